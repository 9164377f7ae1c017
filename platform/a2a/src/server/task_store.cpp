#include "a2a/server/task_store.hpp"

namespace velk::a2a::server {

void InMemoryTaskStore::save(Task task) {
    std::lock_guard lock(lock_);
    auto id = task.id;
    tasks_.insert_or_assign(std::move(id), std::move(task));
}

std::optional<Task> InMemoryTaskStore::get(const std::string& task_id) const {
    std::lock_guard lock(lock_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
}

bool InMemoryTaskStore::update(const std::string& task_id, const std::function<void(Task&)>& change) {
    std::lock_guard lock(lock_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return false;
    change(it->second);
    return true;
}

void InMemoryTaskStore::remove(const std::string& task_id) {
    std::lock_guard lock(lock_);
    tasks_.erase(task_id);
}

std::size_t InMemoryTaskStore::size() const {
    std::lock_guard lock(lock_);
    return tasks_.size();
}

}  // namespace velk::a2a::server
