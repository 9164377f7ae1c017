#include "mcp/client_session.hpp"

#include "bounded.hpp"
#include "log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <set>

namespace velk::mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using detail::bounded;
using detail::guarded;
using detail::guarded_void;

namespace {

template <class T>
T parse_result(const json::value& v, const char* method) {
    try {
        return json::value_to<T>(v);
    } catch (const velk::ValidationError& e) {
        throw velk::ValidationError(std::string("invalid ") + method + " result from the MCP server: " + e.what());
    }
}

std::optional<json::object> cursor_params(const std::optional<std::string>& cursor) {
    if (!cursor) return std::nullopt;
    json::object p;
    p["cursor"] = *cursor;
    return p;
}

}  // namespace

// The timer of the current request. Shared with the timer's handler, which may run
// after the request ended (it then finds another sequence number) or after the session
// is gone (it then finds no transport).
struct ClientSession::Deadline {
    explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    ClientTransport* transport = nullptr;
    std::uint64_t seq = 0;
    bool fired = false;
};

ClientSession::ClientSession(std::unique_ptr<ClientTransport> transport, ClientSessionOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

ClientSession::~ClientSession() {
    if (deadline_) {
        deadline_->transport = nullptr;
        deadline_->timer.cancel();
    }
}

asio::awaitable<json::value> ClientSession::exchange_with_deadline(jsonrpc::Request request,
                                                                   std::chrono::milliseconds limit, bool& timed_out) {
    if (!deadline_) deadline_ = std::make_shared<Deadline>(co_await asio::this_coro::executor);
    auto d = deadline_;
    std::uint64_t seq = ++d->seq;
    d->fired = false;
    d->transport = transport_.get();
    d->timer.expires_after(limit);
    d->timer.async_wait([d, seq](boost::system::error_code ec) {
        if (ec || d->seq != seq || !d->transport) return;
        d->fired = true;
        d->transport->cancel_io();
    });
    std::exception_ptr failure;
    json::value result;
    try {
        result = co_await exchange(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    ++d->seq;  // a handler already queued for this request does nothing now
    d->timer.cancel();
    timed_out = d->fired;
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

asio::awaitable<json::value> ClientSession::exchange(jsonrpc::Request request) {
    jsonrpc::Id id = request.id;
    jsonrpc::Message out = std::move(request);
    co_await transport_->send(std::move(out));
    for (;;) {
        jsonrpc::Message in = co_await transport_->receive();
        if (auto* r = std::get_if<jsonrpc::Response>(&in)) {
            if (r->id == id) co_return std::move(r->result);
            detail::log(detail::WARNING, "mcp.client",
                        "dropping a response for unknown request id " + jsonrpc::id_text(r->id));
        } else if (auto* e = std::get_if<jsonrpc::ErrorResponse>(&in)) {
            // A null id answers a request the server could not read: with one request in
            // flight, that is this one.
            if (!e->id || *e->id == id) throw McpError(e->error.code, e->error.message, e->error.data);
            detail::log(detail::WARNING, "mcp.client",
                        "dropping an error for unknown request id " + jsonrpc::id_text(*e->id));
        } else if (auto* q = std::get_if<jsonrpc::Request>(&in)) {
            co_await answer_server_request(*q);
        }
        // Notifications (progress, logging, list changes) are not used by this client.
    }
}

asio::awaitable<void> ClientSession::answer_server_request(const jsonrpc::Request& request) {
    jsonrpc::Message reply;
    if (request.method == "ping") {
        reply = jsonrpc::Response{request.id, json::object{}};
    } else {
        reply = jsonrpc::ErrorResponse{request.id,
                                       jsonrpc::ErrorObject{jsonrpc::METHOD_NOT_FOUND, "Method not found", std::nullopt}};
    }
    co_await transport_->send(std::move(reply));
}

asio::awaitable<json::value> ClientSession::request(std::string method, std::optional<json::object> params,
                                                    std::optional<std::chrono::milliseconds> timeout) {
    if (closed_) throw McpTransportError(broken_.empty() ? "the MCP session is closed" : broken_);
    if (busy_) throw velk::RuntimeError("another request is in progress on this MCP session");
    busy_ = true;
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{busy_};

    jsonrpc::Request req{jsonrpc::Id{next_id_++}, method, std::nullopt};
    if (params) req.params = json::value(std::move(*params));
    auto limit = timeout.value_or(options_.request_timeout);

    std::optional<detail::Outcome<json::value>> outcome;
    bool timed_out = false;
    if (limit.count() > 0 && transport_->can_cancel_io()) {
        auto op = guarded(exchange_with_deadline(std::move(req), limit, timed_out));
        outcome = co_await std::move(op);
        if (timed_out) outcome.reset();
    } else {
        auto op = guarded(exchange(std::move(req)));
        outcome = co_await bounded(std::move(op), limit);
    }
    if (!outcome) {
        closed_ = true;
        broken_ = "the MCP session is closed: request " + method + " timed out";
        throw velk::TimeoutError("MCP request " + method + " timed out after " + std::to_string(limit.count()) +
                                 " ms (" + transport_->describe() + ")");
    }
    if (outcome->error) {
        try {
            std::rethrow_exception(outcome->error);
        } catch (const McpError&) {
            throw;  // the server answered; the session stays usable
        } catch (const std::exception& e) {
            closed_ = true;
            broken_ = std::string("the MCP session is closed: ") + e.what();
            throw;
        }
    }
    co_return std::move(*outcome->value);
}

asio::awaitable<void> ClientSession::notify(std::string method, std::optional<json::object> params) {
    if (closed_) throw McpTransportError(broken_.empty() ? "the MCP session is closed" : broken_);
    if (busy_) throw velk::RuntimeError("another request is in progress on this MCP session");
    jsonrpc::Notification n{method, std::nullopt};
    if (params) n.params = json::value(std::move(*params));
    jsonrpc::Message m = std::move(n);
    auto op = guarded_void(transport_->send(std::move(m)));
    auto outcome = co_await bounded(std::move(op), options_.request_timeout);
    if (!outcome) {
        closed_ = true;
        broken_ = "the MCP session is closed: notification " + method + " timed out";
        throw velk::TimeoutError("MCP notification " + method + " timed out after " +
                                 std::to_string(options_.request_timeout.count()) + " ms (" + transport_->describe() +
                                 ")");
    }
    if (outcome->error) {
        closed_ = true;
        broken_ = "the MCP session is closed after a failed notification";
        std::rethrow_exception(outcome->error);
    }
}

asio::awaitable<InitializeResult> ClientSession::initialize() {
    InitializeParams p;
    p.protocolVersion = options_.protocol_version;
    p.clientInfo = options_.client_info;
    json::value params = json::value_from(p);
    std::string method = "initialize";
    std::optional<json::object> args(std::move(params.as_object()));
    json::value raw = co_await request(std::move(method), std::move(args));
    auto result = parse_result<InitializeResult>(raw, "initialize");
    if (!is_supported_protocol_version(result.protocolVersion)) {
        closed_ = true;
        broken_ = "the MCP session is closed: unsupported protocol version";
        throw McpTransportError("Unsupported protocol version from the server: " + result.protocolVersion);
    }
    transport_->set_protocol_version(result.protocolVersion);
    std::string initialized = "notifications/initialized";
    co_await notify(std::move(initialized));
    initialized_ = result;
    co_return result;
}

asio::awaitable<void> ClientSession::send_ping() {
    std::optional<json::object> none;
    std::string method = "ping";
    json::value raw = co_await request(std::move(method), std::move(none));
    (void)raw;
}

asio::awaitable<ListToolsResult> ClientSession::list_tools(std::optional<std::string> cursor) {
    std::string method = "tools/list";
    auto params = cursor_params(cursor);
    json::value raw = co_await request(std::move(method), std::move(params));
    co_return parse_result<ListToolsResult>(raw, "tools/list");
}

asio::awaitable<CallToolResult> ClientSession::call_tool(std::string name, json::object arguments) {
    json::object params;
    params["name"] = name;
    params["arguments"] = std::move(arguments);
    std::string method = "tools/call";
    std::optional<json::object> args(std::move(params));
    json::value raw = co_await request(std::move(method), std::move(args));
    co_return parse_result<CallToolResult>(raw, "tools/call");
}

asio::awaitable<ListResourcesResult> ClientSession::list_resources(std::optional<std::string> cursor) {
    std::string method = "resources/list";
    auto params = cursor_params(cursor);
    json::value raw = co_await request(std::move(method), std::move(params));
    co_return parse_result<ListResourcesResult>(raw, "resources/list");
}

asio::awaitable<ReadResourceResult> ClientSession::read_resource(std::string uri) {
    json::object params;
    params["uri"] = uri;
    std::string method = "resources/read";
    std::optional<json::object> args(std::move(params));
    json::value raw = co_await request(std::move(method), std::move(args));
    co_return parse_result<ReadResourceResult>(raw, "resources/read");
}

asio::awaitable<ListResourceTemplatesResult> ClientSession::list_resource_templates(std::optional<std::string> cursor) {
    std::string method = "resources/templates/list";
    auto params = cursor_params(cursor);
    json::value raw = co_await request(std::move(method), std::move(params));
    co_return parse_result<ListResourceTemplatesResult>(raw, "resources/templates/list");
}

asio::awaitable<ListPromptsResult> ClientSession::list_prompts(std::optional<std::string> cursor) {
    std::string method = "prompts/list";
    auto params = cursor_params(cursor);
    json::value raw = co_await request(std::move(method), std::move(params));
    co_return parse_result<ListPromptsResult>(raw, "prompts/list");
}

template <class Page, class Item>
asio::awaitable<std::vector<Item>> ClientSession::list_all(const char* method, std::vector<Item> Page::*items) {
    std::vector<Item> out;
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    for (std::size_t page = 0;; ++page) {
        if (page >= options_.max_pages)
            throw McpTransportError(std::string(method) + ": gave up after " + std::to_string(options_.max_pages) +
                                    " pages");
        std::string name = method;
        auto params = cursor_params(cursor);
        json::value raw = co_await request(std::move(name), std::move(params));
        Page result = parse_result<Page>(raw, method);
        for (auto& item : result.*items) out.push_back(std::move(item));
        if (!result.nextCursor) break;
        if (!seen.insert(*result.nextCursor).second)
            throw McpTransportError(std::string(method) + ": the server repeated a page cursor");
        cursor = std::move(result.nextCursor);
    }
    co_return out;
}

asio::awaitable<std::vector<Tool>> ClientSession::list_all_tools() {
    return list_all<ListToolsResult, Tool>("tools/list", &ListToolsResult::tools);
}

asio::awaitable<std::vector<Resource>> ClientSession::list_all_resources() {
    return list_all<ListResourcesResult, Resource>("resources/list", &ListResourcesResult::resources);
}

asio::awaitable<ListToolsResult> ClientSession::list_tools() { return list_tools(std::optional<std::string>()); }
asio::awaitable<CallToolResult> ClientSession::call_tool(std::string name) {
    return call_tool(std::move(name), json::object());
}
asio::awaitable<ListResourcesResult> ClientSession::list_resources() {
    return list_resources(std::optional<std::string>());
}
asio::awaitable<ListResourceTemplatesResult> ClientSession::list_resource_templates() {
    return list_resource_templates(std::optional<std::string>());
}
asio::awaitable<ListPromptsResult> ClientSession::list_prompts() { return list_prompts(std::optional<std::string>()); }
asio::awaitable<json::value> ClientSession::request(std::string method, std::optional<json::object> params) {
    return request(std::move(method), std::move(params), std::optional<std::chrono::milliseconds>());
}
asio::awaitable<void> ClientSession::notify(std::string method) {
    return notify(std::move(method), std::optional<json::object>());
}

asio::awaitable<void> ClientSession::close() {
    closed_ = true;
    if (broken_.empty()) broken_ = "the MCP session is closed";
    if (transport_closed_) co_return;
    transport_closed_ = true;
    co_await transport_->close();
}

}  // namespace velk::mcp
