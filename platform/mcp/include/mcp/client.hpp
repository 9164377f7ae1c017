#pragma once
/// @file
/// @brief Connecting to an MCP server over stdio, HTTP+SSE or streamable HTTP, and the
/// settings of each.

#include "mcp/client_session.hpp"
#include "mcp/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::mcp {

/// @brief A server started as a child process, speaking one JSON message per line on its
/// stdin and stdout.
///
/// The child is started from `command` and `args` directly (never through a shell), in a
/// process group of its own that is ended with it on close; it sees only HOME, LOGNAME,
/// PATH, SHELL, TERM and USER from our environment plus `env`.
/// Each line it writes to stderr goes to `stderr_line` when set, else to the log
/// ("mcp.client.stdio", INFO).
struct StdioServerParameters {
    std::string command;
    std::vector<std::string> args;
    /// Variables added to (or replacing those of) the minimal environment.
    std::map<std::string, std::string> env;
    /// Working directory of the child; ours when unset.
    std::optional<std::string> cwd;
    /// Longest line accepted from the child; a longer one fails the session.
    std::size_t max_line_bytes = 16u * 1024u * 1024u;
    /// Bytes of messages waiting to be written to the child's stdin at most (a child that
    /// does not read its input); more fails the send with `McpTransportError`.
    std::size_t max_queued_input_bytes = 64u * 1024u * 1024u;
    /// On close: time the child gets to exit after its stdin is closed, and again after
    /// SIGTERM, before it is killed.
    std::chrono::milliseconds shutdown_grace{2000};
    std::function<void(std::string_view line)> stderr_line;
    /// How long a read polls the pipe before it sleeps in the event loop. An answer that
    /// comes within it skips a sleep and wake-up of this thread, which on virtual machines
    /// costs tens of microseconds per message; zero turns it off.
    std::chrono::microseconds spin_wait{50};
};

/// @brief A server speaking HTTP+SSE (revision 2024-11-05): GET `url` opens the event
/// stream, whose first `endpoint` event names where to POST messages.
struct SseServerParameters {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    /// Bounds connecting and each POST.
    std::chrono::milliseconds timeout{30000};
    /// How long the event stream may stay silent before the connection counts as lost.
    std::chrono::milliseconds sse_read_timeout{300000};
};

/// @brief A server speaking streamable HTTP (revisions 2025-03-26 and later) at one
/// endpoint.
///
/// Each message is a POST on a kept-alive connection of the session's own pool; requests
/// overlap. An answer stream that ends before its reply is resumed with a GET carrying
/// `Last-Event-ID` (after the server's `retry` time) when its events had ids. After
/// `initialize` a GET opens the standalone stream for server messages (405: none).
struct StreamableHttpParameters {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    /// Bounds connecting and each read of an answer.
    std::chrono::milliseconds timeout{30000};
    /// How long the standalone event stream (GET) may stay silent before it is opened
    /// again.
    std::chrono::milliseconds sse_read_timeout{300000};
    /// Send DELETE for the session on close.
    bool terminate_on_close = true;
    /// How long a request alone on its connection pool polls for its answer before it
    /// sleeps in the event loop (a server on loopback often answers within
    /// microseconds); zero turns it off.
    std::chrono::microseconds spin_wait{50};
};

using ServerParameters = std::variant<StdioServerParameters, SseServerParameters, StreamableHttpParameters>;

/// Starts the child (stdio) or opens the event stream and waits for its endpoint (SSE);
/// streamable HTTP connects lazily on the first message. Throws `McpTransportError`.
boost::asio::awaitable<std::unique_ptr<ClientTransport>> connect_transport(ServerParameters params);

/// A session over a new connection, not initialised yet. Close it with `close()`.
boost::asio::awaitable<std::unique_ptr<ClientSession>> open_session(ServerParameters params,
                                                                    ClientSessionOptions options);
boost::asio::awaitable<std::unique_ptr<ClientSession>> open_session(ServerParameters params);

}  // namespace velk::mcp
