#include "a2a/server/run_registry.hpp"

namespace velk::a2a::server {

bool RunRegistry::try_add(const std::string& task_id, Owner owner) {
    const DefaultRequestHandler* raw = owner.handler.lock().get();
    std::lock_guard lock(lock_);
    return runs_.try_emplace(task_id, Entry{std::move(owner), raw}).second;
}

void RunRegistry::remove(const std::string& task_id, const DefaultRequestHandler* handler) {
    std::lock_guard lock(lock_);
    auto it = runs_.find(task_id);
    if (it == runs_.end()) return;
    // An owner that is gone leaves its entries to whoever asks. No owner is locked here:
    // dropping the last reference under this lock would run its destructor here.
    if (it->second.raw == handler || it->second.owner.handler.expired()) runs_.erase(it);
}

std::optional<RunRegistry::Owner> RunRegistry::find(const std::string& task_id) const {
    std::lock_guard lock(lock_);
    auto it = runs_.find(task_id);
    if (it == runs_.end()) return std::nullopt;
    return it->second.owner;
}

std::size_t RunRegistry::size() const {
    std::lock_guard lock(lock_);
    return runs_.size();
}

}  // namespace velk::a2a::server
