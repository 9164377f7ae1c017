#pragma once
/// @file
/// @brief `TaskManager`: applies one task's events to the task store.

#include <a2a/server/event_queue.hpp>
#include <a2a/server/task_store.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velk::a2a::server {

/// @brief Keeps the stored form of one task up to date with its events.
///
/// - The first status or artifact event of a task that the store does not hold yet
///   creates it, with the request's message as its history.
/// - A status update replaces the status; the message of the status it replaces moves to
///   the history. Event metadata is merged into the task's metadata.
/// - An artifact update with `append` adds its parts to the artifact of the same id (an
///   unknown id is dropped with a warning); without it the artifact is added or replaced.
/// - A task event replaces the stored task.
/// - A task in a terminal state stays there: a later status or artifact update, or a
///   task event that would move it to another state, is dropped with a warning.
/// - Events of another task are dropped with a warning.
///
/// @par Thread safety
/// One manager belongs to one event loop; the store does its own locking.
class TaskManager {
public:
    TaskManager(std::string task_id, std::string context_id, std::shared_ptr<TaskStore> store,
                std::optional<Message> initial_message = std::nullopt);

    /// Applies the event; false when it was dropped.
    bool process(const Event& event);

    /// The stored task, or none.
    std::optional<Task> get_task() const;

    const std::string& task_id() const noexcept { return task_id_; }
    const std::string& context_id() const noexcept { return context_id_; }

private:
    Task new_task();
    std::unique_ptr<Message> take_initial_message();

    std::string task_id_;
    std::string context_id_;
    std::shared_ptr<TaskStore> store_;
    TaskStore::UpdateHint hint_;  // the store's, for this task's many updates
    // Until the task is first stored: from then on the store holds it in the history.
    std::unique_ptr<Message> initial_message_;
};

/// Appends `message` to the task's history, first moving the message of its current
/// status there (the status keeps its state and loses its message).
void update_with_message(Task& task, Message message);

/// The task with at most the last `history_length` messages of its history; a negative
/// or absent length keeps all of it.
Task apply_history_length(Task task, std::optional<std::int64_t> history_length);

}  // namespace velk::a2a::server
