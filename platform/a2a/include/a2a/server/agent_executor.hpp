#pragma once
/// @file
/// @brief `AgentExecutor`: the interface the request handler drives for each request.

#include <a2a/server/event_queue.hpp>
#include <a2a/server/request_context.hpp>

#include <boost/asio/awaitable.hpp>

namespace velk::a2a::server {

/// @brief Runs an agent for A2A requests and reports progress as events.
///
/// The request handler calls `execute` once per incoming message and `cancel` once per
/// cancel request, on the loop that serves the application.
///
/// @par Lifetimes
/// `context` lives until the call returns. `event_queue` is a handle: copies kept by the
/// executor (in task updaters) stay valid after the call.
///
/// @par Cancellation
/// The handler does not cancel `execute` itself: stopping a task's work is `cancel`'s
/// business, which may run while `execute` for the same task is suspended.
class AgentExecutor {
public:
    virtual ~AgentExecutor() = default;

    /// Serves one message: reports the task's progress on `event_queue` and returns when
    /// the run has ended.
    virtual boost::asio::awaitable<void> execute(RequestContext& context, EventQueue& event_queue) = 0;

    /// Serves a cancel request for `context.task_id`.
    virtual boost::asio::awaitable<void> cancel(RequestContext& context, EventQueue& event_queue) = 0;
};

}  // namespace velk::a2a::server
