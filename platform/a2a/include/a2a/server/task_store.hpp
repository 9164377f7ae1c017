#pragma once
/// @file
/// @brief `TaskStore` and `InMemoryTaskStore`: where the request handler keeps tasks.

#include <a2a/types.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velk::a2a::server {

/// @brief Storage of tasks by id.
///
/// @par Thread safety
/// Implementations must allow calls from several threads, so that event loops of one
/// process can share a store.
class TaskStore {
public:
    virtual ~TaskStore() = default;
    /// Inserts or replaces the task under its id.
    virtual void save(Task task) = 0;
    /// A copy of the stored task, or none.
    virtual std::optional<Task> get(const std::string& task_id) const = 0;
    /// Runs `change` on the stored task in place; false (and no call) when there is none.
    virtual bool update(const std::string& task_id, const std::function<void(Task&)>& change) = 0;
    /// Removes the task; nothing happens for an unknown id.
    virtual void remove(const std::string& task_id) = 0;
};

/// @brief Tasks in memory, kept until removed.
class InMemoryTaskStore : public TaskStore {
public:
    void save(Task task) override;
    std::optional<Task> get(const std::string& task_id) const override;
    bool update(const std::string& task_id, const std::function<void(Task&)>& change) override;
    void remove(const std::string& task_id) override;
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, Task> tasks_;
};

}  // namespace velk::a2a::server
