#pragma once
/// @file
/// @brief The client side of one MCP connection: moves JSON-RPC messages, knows nothing
/// of MCP methods. `ClientSession` drives it.

#include "mcp/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace velk::mcp {

/// @brief One connection to an MCP server (a child process, an SSE stream, an HTTP
/// endpoint).
///
/// @par Thread safety
/// Belongs to the event loop that opened it.
///
/// @par Concurrency
/// `ClientSession` runs one `receive` at a time, from one reader, while any number of
/// `send` calls run beside it; a transport serializes its own writes. `send` must not wait
/// for the server to read (a server that floods us while not reading its input must not
/// deadlock us): a transport may queue the message and return, and report a failure
/// later from `receive`.
///
/// @par Cancellation
/// `send` and `receive` support terminal cancellation; after a cancelled operation the
/// transport is unusable (a message may be half written) and must be closed.
class ClientTransport {
public:
    virtual ~ClientTransport() = default;

    /// Sends one message. On the HTTP transports the answer to the POST may carry
    /// messages, which later `receive` calls return. Throws `McpTransportError`.
    virtual boost::asio::awaitable<void> send(jsonrpc::Message message) = 0;

    /// The next message from the server. Throws `McpTransportError` when the connection
    /// ended or the server sent something that is not a JSON-RPC message.
    virtual boost::asio::awaitable<jsonrpc::Message> receive() = 0;

    /// Ends the connection: the stdio child is shut down and reaped, an HTTP session is
    /// deleted. Never throws; safe to call twice.
    virtual boost::asio::awaitable<void> close() = 0;

    /// Told the negotiated revision after `initialize`; HTTP transports send it as
    /// `MCP-Protocol-Version` from then on.
    virtual void set_protocol_version(const std::string& version) { (void)version; }

    /// Told once `notifications/initialized` went out; streamable HTTP opens its
    /// standalone event stream for server messages then.
    virtual void on_initialized() {}

    /// Transports that can abort their pending I/O cheaply (stdio) say so; the session
    /// then bounds a request with a plain timer that calls `cancel_io`, instead of racing
    /// the exchange against a timer coroutine.
    virtual bool can_cancel_io() const noexcept { return false; }
    /// Makes the pending `send` / `receive` fail with `operation_aborted` (or, for
    /// `receive`, with `McpTransportError`); the session calls it when it is destroyed
    /// unclosed, to end its reader.
    virtual void cancel_io() noexcept {}

    /// A transport that reads frames of text (stdio) offers each one to `filter` before
    /// it decodes it: a frame the filter takes (answers true for) is not returned by
    /// `receive`. `ClientSession` reads the answers it waits for straight from their text
    /// this way. The filter runs inside `receive`; an empty one takes nothing. Other
    /// transports ignore it.
    virtual void set_frame_filter(std::function<bool(std::string_view)> filter) { (void)filter; }

    /// A short description for error texts ("stdio server 'node'", "http://127.0.0.1:8000/mcp").
    virtual std::string describe() const = 0;
};

}  // namespace velk::mcp
