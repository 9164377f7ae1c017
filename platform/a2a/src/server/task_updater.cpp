/*
 * Publishes the progress of one task as events on a queue: each update becomes a status or
 * artifact event stamped with the task and context ids fixed at construction. The named state
 * methods and the two `requires_` methods go through update_status, which settles the `final`
 * flag; add_artifact builds its own event. Both try an enqueue that does not suspend and await the
 * queue only when that is refused. The methods are lazy coroutines: nothing is built or queued
 * until the caller awaits them, and the updater must stay alive until they end.
 */
#include "a2a/server/task_updater.hpp"
#include "a2a/server/utils.hpp"

#include <velk/encoding.hpp>

namespace velk::a2a::server {

TaskUpdater::TaskUpdater(EventQueue event_queue, std::string task_id, std::string context_id)
    : queue_(std::move(event_queue)), task_id_(std::move(task_id)), context_id_(std::move(context_id)) {}

boost::asio::awaitable<void> TaskUpdater::update_status(TaskState state, std::optional<Message> message,
                                                        bool final,
                                                        std::optional<boost::json::object> metadata) {
    TaskStatusUpdateEvent e;
    e.task_id = task_id_;
    e.context_id = context_id_;
    e.status.state = state;
    e.status.message = std::move(message);
    e.status.timestamp = utc_timestamp();
    e.final = final || is_terminal(state);  // a terminal state always ends the exchange
    e.metadata = std::move(metadata);
    Event event(std::move(e));
    // The event is passed by name and not moved, because a refusal leaves it needed for the
    // awaited enqueue below.
    if (queue_.try_enqueue_event(event)) co_return;
    auto op = queue_.enqueue_event(std::move(event));
    co_await std::move(op);
}

boost::asio::awaitable<void> TaskUpdater::add_artifact(std::vector<Part> parts,
                                                       std::optional<std::string> artifact_id,
                                                       std::optional<std::string> name,
                                                       std::optional<boost::json::object> metadata,
                                                       std::optional<bool> append,
                                                       std::optional<bool> last_chunk) {
    TaskArtifactUpdateEvent e;
    e.task_id = task_id_;
    e.context_id = context_id_;
    // Without an id each call starts a new artifact, so a caller that sends one artifact in chunks
    // must pass the same id every time.
    e.artifact.artifact_id = artifact_id ? std::move(*artifact_id) : velk::uuid4();
    e.artifact.name = std::move(name);
    e.artifact.parts = std::move(parts);
    e.artifact.metadata = std::move(metadata);
    // Both flags stay optional: an unset one is left out of the JSON instead of being written as
    // false.
    e.append = append;
    e.last_chunk = last_chunk;
    Event event(std::move(e));
    if (queue_.try_enqueue_event(event)) co_return;
    auto op = queue_.enqueue_event(std::move(event));
    co_await std::move(op);
}

#define VELK_UPDATER_STATE(fn, state, is_final)                                         \
    boost::asio::awaitable<void> TaskUpdater::fn(std::optional<Message> message) {      \
        auto op = update_status(state, std::move(message), is_final);                  \
        co_await std::move(op);                                                         \
    }

VELK_UPDATER_STATE(complete, TaskState::completed, true)
VELK_UPDATER_STATE(failed, TaskState::failed, true)
VELK_UPDATER_STATE(reject, TaskState::rejected, true)
VELK_UPDATER_STATE(submit, TaskState::submitted, false)
VELK_UPDATER_STATE(start_work, TaskState::working, false)
VELK_UPDATER_STATE(cancel, TaskState::canceled, true)

#undef VELK_UPDATER_STATE

boost::asio::awaitable<void> TaskUpdater::requires_input(std::optional<Message> message, bool final) {
    // input_required is not a terminal state, so the caller's `final` reaches the event unchanged.
    auto op = update_status(TaskState::input_required, std::move(message), final);
    co_await std::move(op);
}

boost::asio::awaitable<void> TaskUpdater::requires_auth(std::optional<Message> message, bool final) {
    auto op = update_status(TaskState::auth_required, std::move(message), final);
    co_await std::move(op);
}

Message TaskUpdater::new_agent_message(std::vector<Part> parts, std::optional<boost::json::object> metadata) const {
    // The context id comes before the task id here. Both are strings, so a swap would still
    // compile.
    Message m = new_agent_parts_message(std::move(parts), context_id_, task_id_);
    m.metadata = std::move(metadata);
    return m;
}

}  // namespace velk::a2a::server
