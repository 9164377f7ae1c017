#pragma once
/// @file
/// @brief `TaskUpdater`: reports one task's status and artifacts on an event queue.

#include <a2a/server/event_queue.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::a2a::server {

/// @brief Puts the events of one task (`task_id` in `context_id`) on an event queue.
///
/// Every status change carries the current UTC time. The updater does not police the
/// task's lifecycle: a report after a terminal one is still sent, and the request
/// handler's task store keeps the first terminal state.
///
/// @par Lifetimes
/// Holds a handle to the queue; copies of an updater report on the same queue.
class TaskUpdater {
public:
    TaskUpdater(EventQueue event_queue, std::string task_id, std::string context_id);

    const std::string& task_id() const noexcept { return task_id_; }
    const std::string& context_id() const noexcept { return context_id_; }
    EventQueue& event_queue() noexcept { return queue_; }

    /// A status update in `state` with the optional message; `final` marks the last
    /// event of the exchange.
    boost::asio::awaitable<void> update_status(TaskState state, std::optional<Message> message = std::nullopt,
                                               bool final = false,
                                               std::optional<boost::json::object> metadata = std::nullopt);

    /// An artifact update: `parts` under `artifact_id` (a new id when none), with the
    /// append and last-chunk flags as given.
    boost::asio::awaitable<void> add_artifact(std::vector<Part> parts,
                                              std::optional<std::string> artifact_id = std::nullopt,
                                              std::optional<std::string> name = std::nullopt,
                                              std::optional<boost::json::object> metadata = std::nullopt,
                                              std::optional<bool> append = std::nullopt,
                                              std::optional<bool> last_chunk = std::nullopt);

    /// completed, final.
    boost::asio::awaitable<void> complete(std::optional<Message> message = std::nullopt);
    /// failed, final.
    boost::asio::awaitable<void> failed(std::optional<Message> message = std::nullopt);
    /// rejected, final.
    boost::asio::awaitable<void> reject(std::optional<Message> message = std::nullopt);
    /// submitted.
    boost::asio::awaitable<void> submit(std::optional<Message> message = std::nullopt);
    /// working.
    boost::asio::awaitable<void> start_work(std::optional<Message> message = std::nullopt);
    /// canceled, final.
    boost::asio::awaitable<void> cancel(std::optional<Message> message = std::nullopt);
    /// input-required.
    boost::asio::awaitable<void> requires_input(std::optional<Message> message = std::nullopt, bool final = false);
    /// auth-required.
    boost::asio::awaitable<void> requires_auth(std::optional<Message> message = std::nullopt, bool final = false);

    /// An agent message of this task with a new id.
    Message new_agent_message(std::vector<Part> parts,
                              std::optional<boost::json::object> metadata = std::nullopt) const;

private:
    EventQueue queue_;
    std::string task_id_;
    std::string context_id_;
};

}  // namespace velk::a2a::server
