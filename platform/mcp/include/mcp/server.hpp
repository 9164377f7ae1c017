#pragma once
/// @file
/// @brief `FastMCP`: a named MCP server with function tools, served over stdio, HTTP+SSE
/// or streamable HTTP.

#include "mcp/jsonrpc.hpp"
#include "mcp/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::http {
class Server;
}

namespace velk::mcp {

/// @brief Where and how a `FastMCP` serves.
struct FastMCPSettings {
    /// Address of the HTTP transports; loopback unless another one is given.
    std::string host = "127.0.0.1";
    unsigned short port = 8000;
    /// HTTP+SSE: the event stream, and the path messages are posted to
    /// ("<message_path>?session_id=<hex>").
    std::string sse_path = "/sse";
    std::string message_path = "/messages/";
    /// Streamable HTTP endpoint; served with and without a closing "/".
    std::string streamable_http_path = "/mcp";
    /// Largest request body (HTTP) or line (stdio) accepted.
    std::size_t max_message_bytes = 4u * 1024u * 1024u;
    /// Origins accepted besides loopback ones (HTTP transports).
    std::vector<std::string> allowed_origins;
    /// Streamable HTTP sessions kept at most. When a new one needs room, the session
    /// unused for longest goes, if it has been idle for `session_idle_timeout`; when none
    /// has, the new session is refused (503) and every session in use stays.
    std::size_t max_sessions = 10000;
    /// How long a streamable HTTP session must go unused before a new one may take its
    /// room at `max_sessions`. Below the cap sessions do not expire.
    std::chrono::milliseconds session_idle_timeout = std::chrono::minutes(30);
    /// Bytes of answers waiting for one reader (an SSE stream, the stdio output) at most;
    /// a stream that goes over it is closed with a log line.
    std::size_t max_outbox_bytes = 64u * 1024u * 1024u;
    /// Bytes of answers waiting for all the SSE streams of the server together at most.
    /// An answer that would go over it closes the stream with the most answers waiting,
    /// with a log line, to make room: its own stream when it is that one, when no other
    /// has any waiting, or when the answer alone is larger than this.
    std::size_t max_total_outbox_bytes = 128u * 1024u * 1024u;
    /// Host names (with or without a port) accepted on the HTTP transports besides
    /// loopback ones and `host`, for requests that carry no Origin. A request without
    /// Origin whose Host is none of these is refused (DNS rebinding).
    std::vector<std::string> allowed_hosts;
    /// Sent in the `initialize` answer when set.
    std::optional<std::string> instructions;
    std::string version = "1.0.0";
    /// stdio: how long a read polls its input before it sleeps in the event loop (a
    /// client's next message often follows at once); zero turns it off.
    std::chrono::microseconds stdio_spin_wait{50};
    /// HTTP transports served by `run`: how long a connection alone on the server polls
    /// for its next request before it sleeps (`http::ServerOptions::spin_wait`).
    std::chrono::microseconds http_spin_wait{50};
};

/// A tool's function: takes the call's arguments, answers the result. An exception it
/// throws (other than cancellation) becomes an error result with the text
/// "Error executing tool <name>: <error>".
using ToolHandler = std::function<boost::asio::awaitable<CallToolResult>(boost::json::object arguments)>;
/// A synchronous tool function that answers one text.
using TextToolFunction = std::function<std::string(const boost::json::object& arguments)>;

/// @brief A named MCP server with function tools.
///
/// Answers `initialize`, `ping`, `tools/list`, `tools/call`, and empty lists for
/// `resources/list`, `resources/templates/list` and `prompts/list`; any other request is
/// answered "Method not found" (-32601). A frame that is not JSON is answered -32700,
/// one that is not a JSON-RPC message (a batch included) -32600; the server keeps
/// serving either way.
///
/// @par Thread safety
/// Add tools before serving. Serving is safe from several loops at once.
///
/// @par Lifetimes
/// The routes added by `mount_*` share the server's state, so a mounted `http::Server`
/// may outlive this object.
class FastMCP {
public:
    explicit FastMCP(std::string name, FastMCPSettings settings = {});
    ~FastMCP();
    FastMCP(FastMCP&&) noexcept = default;
    FastMCP& operator=(FastMCP&&) noexcept = default;

    const std::string& name() const noexcept;
    FastMCPSettings& settings() noexcept;

    /// Adds (or replaces, by name) a tool.
    FastMCP& add_tool(Tool tool, ToolHandler handler);
    FastMCP& add_tool(Tool tool, TextToolFunction fn);
    /// The tools in the order they were added.
    std::vector<Tool> list_tools() const;

    /// Answers one message; none for notifications and responses.
    boost::asio::awaitable<std::optional<jsonrpc::Message>> handle(jsonrpc::Message message) const;
    /// Answers one frame of text, errors for bad frames included; none when nothing is to
    /// be sent back.
    boost::asio::awaitable<std::optional<std::string>> handle_frame(std::string frame) const;

    /// Serves one session over the given descriptors (line-delimited JSON) until the input
    /// ends. Logs go to stderr only.
    boost::asio::awaitable<void> serve_stdio(int in_fd = 0, int out_fd = 1) const;

    /// Adds GET `sse_path` and POST `message_path` to `server`.
    void mount_sse(http::Server& server) const;
    /// Adds POST and DELETE at `streamable_http_path` (with and without a closing "/").
    void mount_streamable_http(http::Server& server) const;

    /// Serves until the process is told to stop: "stdio", "sse" or "streamable-http".
    /// Throws `velk::ValueError` for another transport name.
    void run(std::string_view transport = "stdio") const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velk::mcp
