#pragma once
/// @file
/// @brief Sessions to one configured MCP server, each used for one piece of work and closed
/// again: `create_session`, `with_session`, and the one-call helpers built on them.

#include "velk_tools/mcp/client/config.hpp"

#include <mcp/client_session.hpp>
#include <mcp/types.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk_tools::mcp::client {

/// @brief A new connection to the server of `config`: a session not initialised yet.
///
/// The caller must `co_await session->close()` when done (`with_session` does it); a
/// session dropped without closing still kills and reaps its stdio child.
/// @par Errors
/// `velk::mcp::McpTransportError` when the child cannot be started or the SSE stream not
/// opened.
boost::asio::awaitable<std::unique_ptr<::velk::mcp::ClientSession>> create_session(const MCPConfiguration& config);

/// The body run inside `with_session`.
using SessionBody = std::function<boost::asio::awaitable<void>(::velk::mcp::ClientSession& session)>;

/// @brief Connects, runs `body` with the session (not initialised yet), and closes the
/// session on every path: after success, after an error and after cancellation.
///
/// @par Errors
/// Those of `create_session`, then whatever `body` throws, unchanged, after the session is
/// closed (a stdio child is reaped before this returns).
/// @par Cancellation
/// Terminal cancellation of `body` still closes the session; `operation_aborted` then
/// reaches the caller.
boost::asio::awaitable<void> with_session(MCPConfigurationPtr config, SessionBody body);

/// One `tools/call` in a session of its own: connect, `initialize`, call, close.
/// @par Errors
/// `velk::mcp::McpError` (the server's JSON-RPC error), `McpTransportError` (the server
/// died, closed the connection, sent garbage), `velk::TimeoutError` (no answer within the
/// configuration's time-out). An error result (`isError`) is a result, not an error.
boost::asio::awaitable<::velk::mcp::CallToolResult> call_tool(MCPConfigurationPtr config, std::string name,
                                                              boost::json::object arguments);

/// One `resources/read` in a session of its own.
boost::asio::awaitable<::velk::mcp::ReadResourceResult> read_resource(MCPConfigurationPtr config, std::string uri);

}  // namespace velk_tools::mcp::client
