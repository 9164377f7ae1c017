#pragma once
/// @file
/// @brief `RequestContext`: what an agent executor is told about one request.

#include <a2a/types.hpp>

#include <velk/boxed.hpp>

#include <boost/asio/cancellation_signal.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::a2a::server {

/// @brief The request an executor serves: the send parameters (absent for a cancel), the
/// task and context ids the request handler settled on, and the task as stored when the
/// request arrived (absent for a new task).
struct RequestContext {
    /// The parameters of the `message/send` or `message/stream` request; their message
    /// carries `task_id` and `context_id` as settled below.
    std::optional<MessageSendParams> params;
    std::string task_id;
    std::string context_id;
    /// The stored task, absent when the request starts a new one. Boxed: most requests
    /// start one, and a run keeps its context for as long as it lasts.
    velk::Boxed<Task> current_task;
    /// Tasks named by the message's `referenceTaskIds` that the store holds.
    std::vector<Task> related_tasks;
    /// The signal that cancels the run serving this request, when the request handler
    /// runs it (else null). An executor may emit it, on the run's loop, to cancel work it
    /// awaits in the run itself; it lives as long as the run.
    boost::asio::cancellation_signal* run_cancellation = nullptr;

    /// The request's message, or null when there is none.
    const Message* message() const noexcept { return params ? &params->message : nullptr; }

    /// The metadata of the request parameters, or null when there is none.
    const boost::json::object* metadata() const noexcept {
        return params && params->metadata ? &*params->metadata : nullptr;
    }

    /// The texts of the message's text parts joined with `delimiter`.
    std::string get_user_input(std::string_view delimiter = "\n") const;
};

}  // namespace velk::a2a::server
