#include "a2a/server/task_store.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>

namespace velk::a2a::server {

InMemoryTaskStore::InMemoryTaskStore(InMemoryTaskStoreOptions options) : options_(std::move(options)) {
    if (options_.max_finished_tasks < 1) options_.max_finished_tasks = 1;  // the answer to a send reads it back
}

InMemoryTaskStore::Clock::time_point InMemoryTaskStore::now() const {
    return options_.clock ? options_.clock() : Clock::now();
}

Task InMemoryTaskStore::unpack(const std::string& packed) {
    return boost::json::value_to<Task>(boost::json::parse(packed));
}

void InMemoryTaskStore::unlist(Entry& entry) const {
    if (!entry.finished) return;
    finished_.erase(entry.finished_pos);
    entry.finished = false;
    std::string().swap(entry.packed);
}

void InMemoryTaskStore::place(Map::iterator it, Task task) const {
    auto& entry = it->second;
    if (!is_terminal(task.status.state)) {
        unlist(entry);
        entry.live = std::move(task);
        return;
    }
    // A finished task is read rarely and changed almost never: its JSON text is a few
    // times smaller than the records, and one block instead of one per part.
    std::string packed;
    write_json(packed, task);
    packed.shrink_to_fit();
    entry.live.reset();
    entry.packed = std::move(packed);
    if (!entry.finished) {
        finished_.push_back(Finished{now(), &it->first});
        entry.finished_pos = std::prev(finished_.end());
        entry.finished = true;
    }
}

void InMemoryTaskStore::evict() const {
    auto limit = now() - options_.finished_ttl;
    while (!finished_.empty() &&
           (finished_.size() > options_.max_finished_tasks || finished_.front().at < limit)) {
        const std::string* id = finished_.front().id;
        finished_.pop_front();
        tasks_.erase(*id);
    }
}

void InMemoryTaskStore::save(Task task) {
    std::lock_guard lock(lock_);
    auto it = tasks_.find(task.id);
    if (it == tasks_.end()) it = tasks_.try_emplace(task.id).first;
    place(it, std::move(task));
    evict();
}

std::optional<Task> InMemoryTaskStore::get(const std::string& task_id) const {
    std::string packed;
    {
        std::lock_guard lock(lock_);
        evict();
        auto it = tasks_.find(task_id);
        if (it == tasks_.end()) return std::nullopt;
        if (it->second.live) return it->second.live;
        packed = it->second.packed;
    }
    return unpack(packed);  // outside the lock: other loops need not wait for the parse
}

bool InMemoryTaskStore::update(const std::string& task_id, const std::function<void(Task&)>& change) {
    std::lock_guard lock(lock_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return false;
    auto& entry = it->second;
    if (entry.live) {
        change(*entry.live);
        if (is_terminal(entry.live->status.state)) {
            Task done = std::move(*entry.live);
            place(it, std::move(done));
            evict();
        }
        return true;
    }
    Task task = unpack(entry.packed);
    change(task);
    place(it, std::move(task));
    evict();
    return true;
}

void InMemoryTaskStore::remove(const std::string& task_id) {
    std::lock_guard lock(lock_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return;
    unlist(it->second);
    tasks_.erase(it);
}

std::size_t InMemoryTaskStore::size() const {
    std::lock_guard lock(lock_);
    return tasks_.size();
}

std::size_t InMemoryTaskStore::finished_count() const {
    std::lock_guard lock(lock_);
    return finished_.size();
}

}  // namespace velk::a2a::server
