/*
 * Turns the text of a JSON-RPC 2.0 request into a call on the request handler, and the outcome
 * into one reply or a stream of events. `handle` parses first and answers a malformed envelope at
 * once; a sound one goes to `dispatch`, which picks the handler method by name, decodes its params
 * and awaits it. Failures in there become error objects in the shape the method's caller expects:
 * a reply for plain methods, a stream with `error` set for streaming ones. A cancellation is
 * rethrown instead, so it ends the coroutine without an answer.
 */
#include "a2a/server/jsonrpc_handler.hpp"
#include <velk/json_read.hpp>

#include <logging/logging.hpp>
#include <velk/errors.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cmath>

namespace velk::a2a::server {

namespace json = boost::json;

namespace {

velk::logging::Logger& logger() {
    static auto& l = velk::logging::get_logger("a2a.server.request_handlers.jsonrpc_handler");
    return l;
}

json::value detail(std::string_view text) {
    json::object o;
    o["detail"] = text;
    return o;
}

// `id` is null when the request's own id could not be read or is not allowed.
JsonRpcErrorResponse envelope_error(json::value id, ErrorCode code) {
    JsonRpcErrorResponse r;
    r.id = std::move(id);
    r.error = JsonRpcError::make(code);
    return r;
}

// The ids the protocol allows: a text, an integer or null. A fractional or overflowing
// number is no id a client can match its answer by.
bool valid_id(const json::value& id) { return id.is_string() || id.is_int64() || id.is_uint64() || id.is_null(); }

// Absent params and positional ones (a JSON array) are refused alike. Meant to run inside
// `dispatch`'s try, which turns the ServerError thrown here into the answer.
template <class P>
P decode_params(const std::optional<json::value>& params) {
    if (!params || !params->is_object())
        throw ServerError(JsonRpcError::make(ErrorCode::invalid_params,
                                             detail("params must be an object")));
    try {
        return json::value_to<P>(*params);
    } catch (const InvalidData& e) {
        // The text of an InvalidData reaches the client; other failures are answered by the bare
        // code below.
        throw ServerError(JsonRpcError::make(ErrorCode::invalid_params, detail(e.what())));
    } catch (const std::exception&) {
        // Without this a cancellation would be answered as bad params.
        if (velk::is_cancellation(std::current_exception())) throw;
        throw ServerError(ErrorCode::invalid_params);
    }
}

bool is_push_config_method(std::string_view m) {
    return m == "tasks/pushNotificationConfig/set" || m == "tasks/pushNotificationConfig/get" ||
           m == "tasks/pushNotificationConfig/list" || m == "tasks/pushNotificationConfig/delete";
}

}  // namespace

// The id is read before the version and the method, so that errors in those can carry it:
// `{"id":7,"jsonrpc":"1.0"}` is refused with id 7, but an id of 1.5 is refused with a null one.
std::variant<RpcCall, JsonRpcErrorResponse> parse_rpc_request(std::string_view body) {
    boost::system::error_code ec;
    // A number beyond the double range (1e400) is refused here: JSON has no text for the
    // infinity it would read as, so a stored task holding one would be unreadable for good.
    json::value v = velk::read_json(body, ec);
    if (ec) return envelope_error(nullptr, ErrorCode::parse_error);
    if (!v.is_object()) return envelope_error(nullptr, ErrorCode::invalid_request);
    auto& o = v.as_object();
    // A request without an id is handled as one whose id is null.
    json::value id = nullptr;
    if (auto* p = o.if_contains("id")) {
        if (!valid_id(*p)) return envelope_error(nullptr, ErrorCode::invalid_request);
        id = *p;
    }
    // The version must be the text "2.0"; the number 2.0 is refused.
    auto* version = o.if_contains("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0")
        return envelope_error(std::move(id), ErrorCode::invalid_request);
    auto* method = o.if_contains("method");
    if (!method || !method->is_string()) return envelope_error(std::move(id), ErrorCode::invalid_request);
    // The shape of params is left to `decode_params`, so an unknown method with bad params is
    // answered method_not_found.
    RpcCall call;
    call.id = std::move(id);
    call.method = std::string(method->as_string());
    if (auto* p = o.if_contains("params")) call.params = std::move(*p);  // the parsed tree goes with this call
    return call;
}

json::value rpc_result(const json::value& id, json::value result) {
    json::object o;
    o["jsonrpc"] = "2.0";
    o["id"] = id;
    o["result"] = std::move(result);
    return o;
}

json::value rpc_error(const json::value& id, const JsonRpcError& error) {
    json::object o;
    o["jsonrpc"] = "2.0";
    o["id"] = id;
    o["error"] = json::value_from(error);
    return o;
}

JsonRpcHandler::JsonRpcHandler(std::shared_ptr<DefaultRequestHandler> handler, Options options)
    : handler_(std::move(handler)), options_(options) {}

// `body` is taken by value: the coroutine's frame owns the text however late it is first resumed.
boost::asio::awaitable<RpcOutcome> JsonRpcHandler::handle(std::string body) {
    auto parsed = parse_rpc_request(body);
    if (auto* err = std::get_if<JsonRpcErrorResponse>(&parsed)) {
        RpcReply reply{rpc_error(err->id, err->error)};
        co_return RpcOutcome(std::move(reply));
    }
    auto call = std::get<RpcCall>(std::move(parsed));
    auto op = dispatch(std::move(call));
    co_return co_await std::move(op);
}

// `m` refers into `call`, which lives in this frame across the awaits, so `call.method` must not
// be moved from: the log line at the end still reads it.
boost::asio::awaitable<RpcOutcome> JsonRpcHandler::dispatch(RpcCall call) {
    const auto& m = call.method;
    // Set outside the try because both handlers below need it to choose the shape of the answer.
    bool streaming_method = m == "message/stream" || m == "tasks/resubscribe";
    try {
        if (streaming_method) {
            // Checked before the params are decoded, so with streaming off even bad params get
            // this error.
            if (!options_.streaming)
                throw ServerError(ErrorCode::unsupported_operation,
                                  "Method " + m + " requires streaming capability.");
            RpcStream out;
            out.id = call.id;
            if (m == "message/stream") {
                auto params = decode_params<MessageSendParams>(call.params);
                auto op = handler_->on_message_send_stream(std::move(params));
                // Failures up to the end of this await are caught below; there a new RpcStream is
                // made, without events.
                out.events = co_await std::move(op);
            } else {
                auto params = decode_params<TaskIdParams>(call.params);
                auto op = handler_->on_resubscribe_to_task(std::move(params));
                out.events = co_await std::move(op);
            }
            co_return RpcOutcome(std::move(out));
        }
        json::value result;
        if (m == "message/send") {
            auto params = decode_params<MessageSendParams>(call.params);
            auto op = handler_->on_message_send(std::move(params));
            auto r = co_await std::move(op);
            // Converted inside the try, so a result that fails to convert is answered as an
            // internal error.
            result = json::value_from(r);
        } else if (m == "tasks/get") {
            auto params = decode_params<TaskQueryParams>(call.params);
            auto op = handler_->on_get_task(std::move(params));
            auto r = co_await std::move(op);
            result = json::value_from(r);
        } else if (m == "tasks/cancel") {
            auto params = decode_params<TaskIdParams>(call.params);
            auto op = handler_->on_cancel_task(std::move(params));
            auto r = co_await std::move(op);
            result = json::value_from(r);
        } else if (is_push_config_method(m)) {
            throw ServerError(ErrorCode::push_notification_not_supported);
        } else if (m == "agent/getAuthenticatedExtendedCard" || m == "agent/authenticatedExtendedCard") {
            throw ServerError(ErrorCode::unsupported_operation);
        } else {
            throw ServerError(ErrorCode::method_not_found);
        }
        RpcReply reply{rpc_result(call.id, std::move(result))};
        co_return RpcOutcome(std::move(reply));
    } catch (const ServerError& e) {
        if (streaming_method) {
            RpcStream out;
            out.id = call.id;
            out.error = e.error();
            co_return RpcOutcome(std::move(out));
        }
        RpcReply reply{rpc_error(call.id, e.error())};
        co_return RpcOutcome(std::move(reply));
    } catch (...) {
        // Kept once for both the cancellation test and the log entry.
        auto error = std::current_exception();
        if (velk::is_cancellation(error)) throw;
        velk::logging::LogOptions o;
        o.exception = error;
        logger().log(velk::logging::ERROR, "Unexpected error while handling " + m, std::move(o));
        // The client gets the generic error only; the exception's details stay in the log.
        auto internal = JsonRpcError::make(ErrorCode::internal_error);
        if (streaming_method) {
            RpcStream out;
            out.id = call.id;
            out.error = internal;
            co_return RpcOutcome(std::move(out));
        }
        RpcReply reply{rpc_error(call.id, internal)};
        co_return RpcOutcome(std::move(reply));
    }
}

}  // namespace velk::a2a::server
