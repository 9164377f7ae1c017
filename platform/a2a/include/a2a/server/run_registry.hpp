#pragma once
/// @file
/// @brief `RunRegistry`: which event loop runs each task, for the request handlers of
/// several loops that serve one agent.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velk::a2a::server {

class DefaultRequestHandler;

/// @brief The running tasks of a group of request handlers, one per event loop, that
/// share a task store.
///
/// A handler adds a task when its run starts and removes it when the run ends; a request
/// about the task that reaches another loop's handler (a cancel, a resubscribe) finds the
/// owner here and is carried to the owner's loop, and a second message for it is refused
/// whichever loop it reaches.
///
/// @par Thread safety
/// Every operation takes one lock.
class RunRegistry {
public:
    struct Owner {
        /// The executor of the loop that runs the task.
        boost::asio::any_io_executor executor;
        /// The handler that runs it (touched only on that loop).
        std::weak_ptr<DefaultRequestHandler> handler;
    };

    /// Records the task's run; false when the task already runs (on any loop).
    bool try_add(const std::string& task_id, Owner owner);
    /// Forgets the task's run when `handler` is its owner.
    void remove(const std::string& task_id, const DefaultRequestHandler* handler);
    /// The owner of the task's run, or none when it does not run.
    std::optional<Owner> find(const std::string& task_id) const;
    /// Runs recorded.
    std::size_t size() const;

private:
    struct Entry {
        Owner owner;
        const DefaultRequestHandler* raw;  // compared only, never followed
    };
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> runs_;
};

}  // namespace velk::a2a::server
