/*
 * Folds the events of one run into its stored task. The run's queue filter hands each event to
 * `process`, whose false result makes the filter drop it. Changes are made through a callback that
 * the store runs on its own task, with `hint_` carried from one update to the next; when the store
 * has no such task, one is built here, changed and saved. A stored terminal state is not left
 * again: later status and artifact updates are refused. The free functions at the end serve the
 * request handler, adding a follow-up message to a task and shortening the history of a returned
 * copy.
 */
#include "a2a/server/task_manager.hpp"

#include <logging/logging.hpp>

#include <algorithm>

namespace velk::a2a::server {

namespace {

velk::logging::Logger& logger() {
    static auto& l = velk::logging::get_logger("a2a.server.tasks.task_manager");
    return l;
}

// Merges key by key: a new value replaces the old one under the same key, and other keys stay.
void merge_metadata(Task& task, const std::optional<boost::json::object>& metadata) {
    if (!metadata || metadata->empty()) return;
    if (!task.metadata) task.metadata.emplace();
    for (auto& [k, v] : *metadata) (*task.metadata)[k] = v;
}

// Must run before the status is overwritten, or its message would be lost. The reset is needed
// because moving from the optional's value leaves the optional engaged.
void move_status_message_to_history(Task& task) {
    if (!task.status.message) return;
    if (!task.history) task.history.emplace();
    task.history->push_back(std::move(*task.status.message));
    task.status.message.reset();
}

void apply_artifact(Task& task, const TaskArtifactUpdateEvent& e) {
    if (!task.artifacts) task.artifacts.emplace();
    auto& artifacts = *task.artifacts;
    auto it = std::find_if(artifacts.begin(), artifacts.end(),
                           [&](const Artifact& a) { return a.artifact_id == e.artifact.artifact_id; });
    // An unset `append` counts as false: the artifact replaces the one with its id in place, or
    // joins the end of the list.
    if (!e.append.value_or(false)) {
        if (it != artifacts.end()) *it = e.artifact;
        else artifacts.push_back(e.artifact);
        return;
    }
    if (it == artifacts.end()) {
        logger().warning("Received append=True for nonexistent artifact index " + e.artifact.artifact_id +
                         " in task " + task.id + ". Ignoring chunk.");
        return;
    }
    if (e.artifact.parts.size() == 1) it->parts.push_back(e.artifact.parts.front());  // the streamed chunk
    else it->parts.insert(it->parts.end(), e.artifact.parts.begin(), e.artifact.parts.end());
    // Beyond the parts, only metadata is taken from an appended chunk; the artifact's other fields
    // stay as first stored.
    if (e.artifact.metadata) {
        if (!it->metadata) it->metadata.emplace();
        for (auto& [k, v] : *e.artifact.metadata) (*it->metadata)[k] = v;
    }
}

void warn_terminal(const Task& task, TaskState next) {
    logger().warning("Task " + task.id + " is already in terminal state " +
                     std::string(to_string(task.status.state)) + "; status update to " +
                     std::string(to_string(next)) + " dropped.");
}

}  // namespace

// A null `initial_message_` means there was none or it has already been taken.
TaskManager::TaskManager(std::string task_id, std::string context_id, std::shared_ptr<TaskStore> store,
                         std::optional<Message> initial_message)
    : task_id_(std::move(task_id)), context_id_(std::move(context_id)), store_(std::move(store)),
      initial_message_(initial_message ? std::make_unique<Message>(std::move(*initial_message)) : nullptr) {}

// The task starts as submitted, which is not terminal, so the `apply` that `process` runs on it
// next is not refused.
Task TaskManager::new_task() {
    Task t;
    t.id = task_id_;
    t.context_id = context_id_;
    t.status.state = TaskState::submitted;
    if (auto first = take_initial_message()) t.history.emplace().push_back(std::move(*first));
    return t;
}

// The request's message goes into the task once, when the task is first stored; the
// store holds it from then on.
std::unique_ptr<Message> TaskManager::take_initial_message() { return std::move(initial_message_); }

bool TaskManager::process(const Event& event) {
    if (std::holds_alternative<Message>(event)) return true;  // a message is an answer, not task state
    const std::string& id = event_task_id(event);
    if (id != task_id_) {
        logger().warning("Event for task " + id + " dropped: this run serves task " + task_id_ + ".");
        return false;
    }

    if (auto* task_event = std::get_if<Task>(&event)) {
        bool kept = true;
        bool found = store_->update_with_hint(task_id_, [&](Task& stored) {
            // A task event that repeats the stored terminal state is still accepted: completed
            // over completed replaces the task, working over completed is dropped.
            if (is_terminal(stored.status.state) && task_event->status.state != stored.status.state) {
                warn_terminal(stored, task_event->status.state);
                kept = false;
                return;
            }
            stored = *task_event;
        }, hint_);
        if (!found) {
            Task t = *task_event;
            // A history that came with the event is left as it is, even an empty one.
            if (!t.history)
                if (auto first = take_initial_message()) t.history.emplace().push_back(std::move(*first));
            store_->save(std::move(t));
        }
        return kept;
    }

    if (auto* status = std::get_if<TaskStatusUpdateEvent>(&event)) {
        bool kept = true;
        auto apply = [&](Task& stored) {
            if (is_terminal(stored.status.state)) {
                warn_terminal(stored, status->status.state);
                kept = false;
                return;
            }
            move_status_message_to_history(stored);
            merge_metadata(stored, status->metadata);
            stored.status = status->status;
        };
        // On false the callback has not run, so `apply` changes just one task. A first "working"
        // update thus stores a task with the request's message in its history and the state
        // working.
        if (!store_->update_with_hint(task_id_, apply, hint_)) {
            Task t = new_task();
            apply(t);
            store_->save(std::move(t));
        }
        return kept;
    }

    const auto& artifact = std::get<TaskArtifactUpdateEvent>(event);
    bool kept = true;
    auto apply = [&](Task& stored) {
        if (is_terminal(stored.status.state)) {
            logger().warning("Task " + stored.id + " is already in terminal state " +
                             std::string(to_string(stored.status.state)) + "; artifact update " +
                             artifact.artifact.artifact_id + " dropped.");
            kept = false;
            return;
        }
        apply_artifact(stored, artifact);
    };
    if (!store_->update_with_hint(task_id_, apply, hint_)) {
        Task t = new_task();
        apply(t);
        store_->save(std::move(t));
    }
    return kept;
}

std::optional<Task> TaskManager::get_task() const { return store_->get(task_id_); }

// The status message goes in first, so the history keeps an agent's question ahead of the reply to
// it.
void update_with_message(Task& task, Message message) {
    move_status_message_to_history(task);
    if (!task.history) task.history.emplace();
    task.history->push_back(std::move(message));
}

Task apply_history_length(Task task, std::optional<std::int64_t> history_length) {
    if (!history_length || *history_length < 0 || !task.history) return task;
    auto& h = *task.history;
    auto keep = static_cast<std::size_t>(*history_length);
    // Drops the oldest messages: with 5 stored and a length of 2, the first 3 go. A length of 0
    // leaves an empty history.
    if (h.size() > keep) h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(keep));
    return task;
}

}  // namespace velk::a2a::server
