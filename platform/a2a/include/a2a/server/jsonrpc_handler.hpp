#pragma once
/// @file
/// @brief `JsonRpcHandler`: the JSON-RPC 2.0 envelope of the A2A methods, without I/O.

#include <a2a/server/request_handler.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velk::a2a::server {

/// A checked JSON-RPC request: `id` is a string, an integer or null.
struct RpcCall {
    boost::json::value id;
    std::string method;
    std::optional<boost::json::value> params;
};

/// Parses a POST body and checks its envelope: not JSON, or JSON holding a number beyond
/// the range of a double (1e400), gives -32700; not an object, a `jsonrpc` other than
/// "2.0", a missing or non-text `method`, or an `id` that is neither text, integer nor
/// null gives -32600. The error response carries the request's id when
/// it was readable, else null.
std::variant<RpcCall, JsonRpcErrorResponse> parse_rpc_request(std::string_view body);

/// {"jsonrpc": "2.0", "id", "result"}
boost::json::value rpc_result(const boost::json::value& id, boost::json::value result);
/// {"jsonrpc": "2.0", "id", "error"}
boost::json::value rpc_error(const boost::json::value& id, const JsonRpcError& error);

/// A whole JSON answer.
struct RpcReply {
    boost::json::value body;
};

/// A streamed answer: each event goes out as `rpc_result(id, event)`. When `error` is
/// set the stream holds only that one error response.
struct RpcStream {
    boost::json::value id;
    EventStream events;
    std::optional<JsonRpcError> error;
};

using RpcOutcome = std::variant<RpcReply, RpcStream>;

/// @brief Routes JSON-RPC requests to a `DefaultRequestHandler`.
///
/// Methods: `message/send`, `message/stream`, `tasks/get`, `tasks/cancel`,
/// `tasks/resubscribe`; the push-notification configuration methods answer -32003, the
/// authenticated extended card -32004, any other method -32601. Parameters that are
/// missing or malformed answer -32602. For the two streaming methods every error after
/// the envelope check is sent as an event of the stream. An unexpected failure answers
/// -32603 without its text.
class JsonRpcHandler {
public:
    struct Options {
        /// False refuses the streaming methods with -32004 (a card without streaming).
        bool streaming = true;
    };

    JsonRpcHandler(std::shared_ptr<DefaultRequestHandler> handler, Options options);
    explicit JsonRpcHandler(std::shared_ptr<DefaultRequestHandler> handler)
        : JsonRpcHandler(std::move(handler), Options{}) {}

    boost::asio::awaitable<RpcOutcome> handle(std::string body);

    const std::shared_ptr<DefaultRequestHandler>& request_handler() const noexcept { return handler_; }

private:
    boost::asio::awaitable<RpcOutcome> dispatch(RpcCall call);

    std::shared_ptr<DefaultRequestHandler> handler_;
    Options options_;
};

}  // namespace velk::a2a::server
