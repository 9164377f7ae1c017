#pragma once
/// @file
/// @brief `ClientSession`: MCP requests over one `ClientTransport`.

#include "mcp/errors.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/transport.hpp"
#include "mcp/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::mcp {

struct ClientSessionOptions {
    /// Every request (and the sending of every notification) must complete within this;
    /// otherwise it fails with `velk::TimeoutError` and the session is closed. Zero: no
    /// time-out.
    std::chrono::milliseconds request_timeout{30000};
    Implementation client_info{"velk-mcp", "0.1.0", std::nullopt};
    /// Revision asked for in `initialize`.
    std::string protocol_version = LATEST_PROTOCOL_VERSION;
    /// `list_all_*` stop with an error after this many pages.
    std::size_t max_pages = 100;
};

/// @brief An MCP client session: `initialize`, then any of the requests below, then
/// `close`.
///
/// Any number of requests may be in flight at once (from coroutines of the session's
/// loop); each answer is matched to its request by id. One reader takes every message
/// the server sends: requests of the server are answered (`ping` with an empty result,
/// anything else with "Method not found") without holding up that reading, and its
/// notifications are logged ("mcp.client", DEBUG) and dropped.
///
/// @par Errors
/// - `McpError`: the server answered with a JSON-RPC error (its code and message).
/// - `McpTransportError`: the connection failed, the server exited, or sent something
///   that is not JSON-RPC.
/// - `velk::TimeoutError`: no answer within `request_timeout` ("MCP request tools/call
///   timed out after 5000 ms").
/// After a transport error or a time-out the session is closed: requests still waiting
/// and every later one fail with `McpTransportError`.
///
/// @par Cancellation
/// Terminal cancellation of a request closes the session's connection state as a
/// time-out does; `operation_aborted` reaches the caller.
///
/// @par Thread safety
/// One event loop; not thread-safe.
class ClientSession {
public:
    explicit ClientSession(std::unique_ptr<ClientTransport> transport, ClientSessionOptions options = {});
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    /// Sends `initialize`, checks the revision the server answers, then sends
    /// `notifications/initialized`. Throws `McpTransportError` for a revision we do not
    /// speak.
    boost::asio::awaitable<InitializeResult> initialize();
    /// The `initialize` answer, once there is one.
    const std::optional<InitializeResult>& server_info() const noexcept { return initialized_; }

    // No default arguments on these coroutines: g++ 12 copies a coroutine's defaulted
    // non-trivial parameters bitwise into its frame. The shorter overloads are plain
    // functions that forward.

    boost::asio::awaitable<void> send_ping();
    boost::asio::awaitable<ListToolsResult> list_tools();
    boost::asio::awaitable<ListToolsResult> list_tools(std::optional<std::string> cursor);
    /// Every tool, following `nextCursor`. Fails with `McpTransportError` when the server
    /// repeats a cursor or after `max_pages` pages.
    boost::asio::awaitable<std::vector<Tool>> list_all_tools();
    boost::asio::awaitable<CallToolResult> call_tool(std::string name);
    boost::asio::awaitable<CallToolResult> call_tool(std::string name, boost::json::object arguments);
    boost::asio::awaitable<ListResourcesResult> list_resources();
    boost::asio::awaitable<ListResourcesResult> list_resources(std::optional<std::string> cursor);
    boost::asio::awaitable<std::vector<Resource>> list_all_resources();
    boost::asio::awaitable<ReadResourceResult> read_resource(std::string uri);
    boost::asio::awaitable<ListResourceTemplatesResult> list_resource_templates();
    boost::asio::awaitable<ListResourceTemplatesResult> list_resource_templates(std::optional<std::string> cursor);
    boost::asio::awaitable<ListPromptsResult> list_prompts();
    boost::asio::awaitable<ListPromptsResult> list_prompts(std::optional<std::string> cursor);

    /// Any request; answers the raw result. `timeout` replaces the session's for this one.
    boost::asio::awaitable<boost::json::value> request(std::string method, std::optional<boost::json::object> params);
    boost::asio::awaitable<boost::json::value> request(std::string method, std::optional<boost::json::object> params,
                                                       std::optional<std::chrono::milliseconds> timeout);
    /// Sends a notification.
    boost::asio::awaitable<void> notify(std::string method);
    boost::asio::awaitable<void> notify(std::string method, std::optional<boost::json::object> params);

    /// Closes the connection (see `ClientTransport::close`). Never throws; the session
    /// refuses requests afterwards.
    boost::asio::awaitable<void> close();
    bool closed() const noexcept;

    ClientTransport& transport() noexcept { return *transport_; }

private:
    struct Core;
    template <class Page, class Item>
    boost::asio::awaitable<std::vector<Item>> list_all(const char* method, std::vector<Item> Page::*items);
    void break_session(std::string why);
    // request(), and for tools/call an answer of the common shape read into `tool_result`.
    boost::asio::awaitable<boost::json::value> exchange(std::string method, std::optional<boost::json::object> params,
                                                        std::optional<std::chrono::milliseconds> timeout,
                                                        std::optional<CallToolResult>* tool_result);

    // Shared with the reader coroutine and the answers to server requests, which may
    // outlive the session by a moment.
    std::shared_ptr<ClientTransport> transport_;
    std::shared_ptr<Core> core_;
    ClientSessionOptions options_;
    std::optional<InitializeResult> initialized_;
    std::int64_t next_id_ = 1;
    bool transport_closed_ = false;
};

}  // namespace velk::mcp
