#pragma once
/// @file
/// @brief `A2AStarletteApplication`: the A2A web application (agent card and JSON-RPC
/// endpoint) on the http layer's server.

#include <a2a/server/jsonrpc_handler.hpp>
#include <a2a/server/request_handler.hpp>

#include <http/server.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::a2a::server {

/// @brief Settings of the application's routes.
struct A2AApplicationOptions {
    /// Where JSON-RPC requests are POSTed.
    std::string rpc_path = "/";
    /// Where the agent card is served (GET).
    std::vector<std::string> card_paths = {"/.well-known/agent.json", "/.well-known/agent-card.json"};
};

/// @brief Serves one agent card and one request handler.
///
/// GET on a card path answers the card's JSON (fields the protocol does not define are
/// left out; a card whose `url` is empty gets "http://<address>:<port><rpc_path>" with the
/// server's own address that the request reached).
/// POST on the RPC path runs the JSON-RPC request: a whole JSON answer, or for the
/// streaming methods a `text/event-stream` body with one `data: <response>` event per
/// event of the task. A client that goes away ends only its stream, never the task.
///
/// @par Thread safety
/// Built with one request handler, the handler runs on one loop: serve the application
/// with `ServerOptions::threads` = 1. Built with a handler factory, each event loop of
/// the server gets a request handler of its own, made on the loop's first request, so any
/// number of threads is safe (the handlers share a task store and a `RunRegistry`, see
/// `make_request_handler_factory`).
class A2AStarletteApplication {
public:
    struct Route {
        std::string method;
        std::string path;
        velk::http::Handler handler;
    };

    A2AStarletteApplication(AgentCard agent_card, std::shared_ptr<DefaultRequestHandler> http_handler,
                            A2AApplicationOptions options = {});

    /// Makes the request handler of one event loop.
    using RequestHandlerFactory = std::function<std::shared_ptr<DefaultRequestHandler>()>;
    /// One request handler per event loop, each made by `handler_factory`; the first is
    /// made at once (`request_handler()`).
    A2AStarletteApplication(AgentCard agent_card, RequestHandlerFactory handler_factory,
                            A2AApplicationOptions options = {});

    /// The card and RPC routes, for adding to a server of the caller's.
    std::vector<Route> routes() const;
    /// Adds `routes()` to the server (before it starts), and `loop_shutdown_hook()` as its
    /// loop-shutdown hook.
    void add_routes(velk::http::Server& server) const;
    /// What a server of the application runs on each of its loops at shutdown: cancels the
    /// runs of that loop's handler, so that a run whose client has gone (or that waits on a
    /// silent peer) does not hold the loop, and so the server's `stop()`, past its grace. A
    /// caller that serves `routes()` on a server of its own registers it with
    /// `Server::on_loop_shutdown`.
    std::function<void()> loop_shutdown_hook() const;
    /// A server with the application's routes, not started yet.
    std::unique_ptr<velk::http::Server> build(velk::http::ServerOptions options = {}) const;

    const AgentCard& agent_card() const noexcept;
    /// The request handler (with a factory: the first one made).
    const std::shared_ptr<DefaultRequestHandler>& request_handler() const noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

/// A factory of request handlers for the loops of one server: each gets its own executor
/// from `make_executor`, and all share `task_store` (a new in-memory store when none) and
/// one `RunRegistry`.
A2AStarletteApplication::RequestHandlerFactory make_request_handler_factory(
    std::function<std::shared_ptr<AgentExecutor>()> make_executor, std::shared_ptr<TaskStore> task_store = nullptr,
    RequestHandlerOptions options = {});

/// The text of an SSE frame of a JSON-RPC response up to its result, made once per stream.
std::string sse_result_prefix(const boost::json::value& id);
/// Appends one event as the SSE frame of its JSON-RPC response, "data: <response>\n\n",
/// given the stream's `sse_result_prefix`.
void append_sse_result(std::string& out, std::string_view prefix, const Event& event);

/// Appends the frames of the events ready now and, with `wait_for_more` and when there
/// were some, of those that ready producers add within a few more turns of the loop (up
/// to 64 KiB): what one write of a stream carries. However large each frame is, a batch
/// stops once it holds 1 MiB; the events left stay ready for the next. Call after
/// `events.wait()`.
boost::asio::awaitable<void> gather_sse_batch(EventStream& events, std::string_view prefix, std::string& chunk,
                                              bool wait_for_more = true);

/// Answers the JSON-RPC request in `body`: a JSON reply, or for a streaming method an SSE
/// response with each event as a JSON-RPC response, batching events that are ready
/// together into one write. A stream stops when it ends or the client is gone, also
/// while it waits for the task's next event. A stream goes on out of this coroutine and
/// out of the connection's (`ServerResponse::detach`): while it waits for the task's
/// next event it keeps no coroutine frame, only its writer's state.
boost::asio::awaitable<void> answer_rpc(JsonRpcHandler& rpc, std::string body, velk::http::ServerResponse& response);

}  // namespace velk::a2a::server
