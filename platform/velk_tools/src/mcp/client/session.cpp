/*
 * Gives each piece of work a session of its own and closes it afterwards. `create_session` opens
 * the connection, `with_session` wraps a body in opening and closing, and `call_tool` and
 * `read_resource` are bodies that initialise the session and send one request. The body has to
 * call `initialize` before any other request, because `with_session` does not.
 */
#include "velk_tools/mcp/client/session.hpp"

#include <mcp/client.hpp>

#include <boost/asio/this_coro.hpp>

namespace velk_tools::mcp::client {

namespace asio = boost::asio;
namespace json = boost::json;
namespace vmcp = ::velk::mcp;

asio::awaitable<std::unique_ptr<vmcp::ClientSession>> create_session(const MCPConfiguration& config) {
    vmcp::ServerParameters params = config.server_parameters();
    vmcp::ClientSessionOptions options = config.session_options();
    auto session = co_await vmcp::open_session(std::move(params), std::move(options));
    co_return session;
}

asio::awaitable<void> with_session(MCPConfigurationPtr config, SessionBody body) {
    std::unique_ptr<vmcp::ClientSession> session = co_await create_session(*config);
    std::exception_ptr failure;
    // An exception is only stored here, since a handler cannot `co_await` the closing.
    try {
        co_await body(*session);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing must run after a cancellation too (the child is reaped here), so it may not
    // throw at its first suspension because the coroutine was cancelled.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await session->close();
    // Destroyed before the failure is rethrown, so the caller sees the error with the session
    // gone.
    session.reset();
    co_await asio::this_coro::throw_if_cancelled(true);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<vmcp::CallToolResult> call_tool(MCPConfigurationPtr config, std::string name, json::object arguments) {
    vmcp::CallToolResult result;
    // The lambda captures this frame's locals by reference. That holds because `with_session` is
    // awaited below and finishes with the body before the frame ends. Moving `name` and
    // `arguments` out is fine as the body runs at most once.
    SessionBody body = [&](vmcp::ClientSession& s) -> asio::awaitable<void> {
        co_await s.initialize();
        result = co_await s.call_tool(std::move(name), std::move(arguments));
    };
    co_await with_session(std::move(config), std::move(body));
    co_return result;
}

asio::awaitable<vmcp::ReadResourceResult> read_resource(MCPConfigurationPtr config, std::string uri) {
    vmcp::ReadResourceResult result;
    SessionBody body = [&](vmcp::ClientSession& s) -> asio::awaitable<void> {
        co_await s.initialize();
        result = co_await s.read_resource(std::move(uri));
    };
    co_await with_session(std::move(config), std::move(body));
    co_return result;
}

}  // namespace velk_tools::mcp::client
