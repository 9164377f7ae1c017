#include "bounded.hpp"
#include "log.hpp"
#include "transports.hpp"

#include "mcp/errors.hpp"

#include <http/client.hpp>
#include <http/error.hpp>
#include <http/sse.hpp>
#include <http/url.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <deque>

namespace velk::mcp::detail {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Wraps failures of the HTTP layer; cancellation passes unchanged.
[[noreturn]] void rethrow_as_transport(const std::string& what) {
    try {
        throw;
    } catch (const McpTransportError&) {
        throw;
    } catch (const McpError&) {
        throw;
    } catch (const http::HttpError& e) {
        throw McpTransportError(what + ": " + e.what(), e.status(), std::current_exception());
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        throw McpTransportError(what + ": " + e.what(), 0, std::current_exception());
    }
}

jsonrpc::Message decode_from(std::string_view text, const std::string& from) {
    try {
        return jsonrpc::decode(text);
    } catch (const jsonrpc::DecodeError& e) {
        throw McpTransportError(from + " sent something that is not a JSON-RPC message (" + e.what() + ")");
    }
}

// A short hint from an error answer: the peer's JSON-RPC error message when the body
// is one, else nothing (an arbitrary body is not repeated into our texts).
std::string peer_hint(std::string_view body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) return "";
    const json::value* e = v.as_object().if_contains("error");
    if (!e || !e->is_object()) return "";
    const json::value* m = e->as_object().if_contains("message");
    if (!m || !m->is_string()) return "";
    std::string text(m->get_string());
    if (text.size() > 200) text.resize(200);
    return " (" + text + ")";
}

void add_headers(http::Request& req, const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [k, v] : headers) req.headers.set(k, v);
}

// ---- HTTP+SSE (2024-11-05) ----

class SseClientTransport final : public ClientTransport {
public:
    explicit SseClientTransport(SseServerParameters p) : params_(std::move(p)) {
        label_ = "MCP server at " + safe_url(params_.url);
    }

    asio::awaitable<void> start() {
        http::Request req;
        req.method = "GET";
        req.url = params_.url;
        add_headers(req, params_.headers);
        req.headers.set("Accept", "text/event-stream");
        http::ClientOptions opts;
        opts.timeout = params_.sse_read_timeout;
        std::unique_ptr<http::ResponseStream> stream;
        try {
            stream = co_await http::open_stream(std::move(req), opts);
        } catch (...) {
            rethrow_as_transport("cannot open the event stream of the " + label_);
        }
        if (stream->status() != 200) {
            int status = stream->status();
            throw McpTransportError(label_ + " answered HTTP " + std::to_string(status) + " to GET", status);
        }
        events_ = http::sse_events(std::move(stream));
        // The first event names the URL to post messages to.
        for (;;) {
            std::optional<http::SseEvent> ev;
            try {
                ev = co_await events_.next();
            } catch (...) {
                rethrow_as_transport("the event stream of the " + label_ + " failed");
            }
            if (!ev) throw McpTransportError(label_ + " closed its event stream before naming an endpoint");
            if (ev->event != "endpoint") continue;
            std::string target;
            try {
                target = http::resolve(params_.url, ev->data);
            } catch (const http::HttpError&) {
                throw McpTransportError(label_ + " named an endpoint that is not a URL");
            }
            // Messages (and any headers we were given) go only to the server we connected to.
            if (http::parse_url(target).origin() != http::parse_url(params_.url).origin())
                throw McpTransportError(label_ + " named an endpoint on another origin");
            endpoint_ = target;
            break;
        }
    }

    asio::awaitable<void> send(jsonrpc::Message message) override {
        if (closed_) throw McpTransportError(label_ + ": the connection is closed");
        http::Request req;
        req.method = "POST";
        req.url = endpoint_;
        add_headers(req, params_.headers);
        req.headers.set("Content-Type", "application/json");
        req.body = jsonrpc::encode(message);
        http::ClientOptions opts;
        opts.timeout = params_.timeout;
        http::Response res;
        try {
            res = co_await http::fetch(std::move(req), opts);
        } catch (...) {
            rethrow_as_transport("sending to the " + label_ + " failed");
        }
        if (!res.ok())
            throw McpTransportError(label_ + " answered HTTP " + std::to_string(res.status) + " " + res.reason +
                                        " to a message" + peer_hint(res.body),
                                    res.status);
    }

    asio::awaitable<jsonrpc::Message> receive() override {
        if (closed_) throw McpTransportError(label_ + ": the connection is closed");
        for (;;) {
            std::optional<http::SseEvent> ev;
            try {
                ev = co_await events_.next();
            } catch (...) {
                rethrow_as_transport("the event stream of the " + label_ + " failed");
            }
            if (!ev) throw McpTransportError(label_ + " closed its event stream");
            if (ev->event != "message") continue;
            co_return decode_from(ev->data, label_);
        }
    }

    asio::awaitable<void> close() override {
        co_await asio::this_coro::throw_if_cancelled(false);
        if (closed_) co_return;
        closed_ = true;
        co_await events_.aclose();
    }

    std::string describe() const override { return safe_url(params_.url); }

private:
    static std::string safe_url(const std::string& url) {
        try {
            return http::parse_url(url).redacted();
        } catch (...) {
            return "an invalid URL";
        }
    }

    SseServerParameters params_;
    std::string label_;
    std::string endpoint_;
    velk::AsyncStream<http::SseEvent> events_;
    bool closed_ = false;
};

// ---- streamable HTTP (2025-03-26 and later) ----

class StreamableHttpTransport final : public ClientTransport {
public:
    explicit StreamableHttpTransport(StreamableHttpParameters p) : params_(std::move(p)) {
        try {
            url_text_ = http::parse_url(params_.url).redacted();
        } catch (const http::HttpError& e) {
            throw McpTransportError(std::string("invalid MCP server URL: ") + e.what());
        }
        label_ = "MCP server at " + url_text_;
    }

    asio::awaitable<void> send(jsonrpc::Message message) override {
        if (closed_) throw McpTransportError(label_ + ": the connection is closed");
        // Whatever an earlier answer stream still holds belongs to an answered exchange.
        if (events_) events_.close();
        events_ = {};

        http::Request req;
        req.method = "POST";
        req.url = params_.url;
        add_headers(req, params_.headers);
        req.headers.set("Content-Type", "application/json");
        req.headers.set("Accept", "application/json, text/event-stream");
        if (session_id_) req.headers.set("Mcp-Session-Id", *session_id_);
        if (!protocol_version_.empty()) req.headers.set("MCP-Protocol-Version", protocol_version_);
        req.body = jsonrpc::encode(message);
        http::ClientOptions opts;
        opts.timeout = params_.timeout;

        std::unique_ptr<http::ResponseStream> stream;
        try {
            stream = co_await http::open_stream(std::move(req), opts);
        } catch (...) {
            rethrow_as_transport("sending to the " + label_ + " failed");
        }
        int status = stream->status();
        if (status == 404 && session_id_) {
            throw McpTransportError(label_ + " does not know the session (HTTP 404): it expired or was ended",
                                    status);
        }
        if (status < 200 || status >= 300) {
            std::string body;
            try {
                body = co_await stream->read_all(64 * 1024);
            } catch (...) {
                // The status says enough.
            }
            throw McpTransportError(label_ + " answered HTTP " + std::to_string(status) + " " + stream->reason() +
                                        peer_hint(body),
                                    status);
        }
        if (auto sid = stream->header("Mcp-Session-Id"); sid && !sid->empty()) session_id_ = *sid;
        if (status == 202 || status == 204) co_return;

        std::string type = stream->header("Content-Type").value_or("");
        for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (type.rfind("text/event-stream", 0) == 0) {
            events_ = http::sse_events(std::move(stream));
            co_return;
        }
        std::string body;
        try {
            body = co_await stream->read_all(64u * 1024u * 1024u);
        } catch (...) {
            rethrow_as_transport("reading the answer of the " + label_ + " failed");
        }
        if (body.empty()) co_return;
        if (type.rfind("application/json", 0) != 0)
            throw McpTransportError(label_ + " answered with an unexpected content type");
        inbox_.push_back(decode_from(body, label_));
    }

    asio::awaitable<jsonrpc::Message> receive() override {
        if (closed_) throw McpTransportError(label_ + ": the connection is closed");
        for (;;) {
            if (!inbox_.empty()) {
                jsonrpc::Message m = std::move(inbox_.front());
                inbox_.pop_front();
                co_return m;
            }
            if (!events_) throw McpTransportError(label_ + " ended its answer without a reply");
            std::optional<http::SseEvent> ev;
            try {
                ev = co_await events_.next();
            } catch (...) {
                rethrow_as_transport("the answer stream of the " + label_ + " failed");
            }
            if (!ev) {
                events_ = {};
                continue;
            }
            if (ev->event != "message" || ev->data.empty()) continue;
            co_return decode_from(ev->data, label_);
        }
    }

    asio::awaitable<void> close() override {
        co_await asio::this_coro::throw_if_cancelled(false);
        if (closed_) co_return;
        closed_ = true;
        if (events_) co_await events_.aclose();
        if (!session_id_ || !params_.terminate_on_close) co_return;
        http::Request req;
        req.method = "DELETE";
        req.url = params_.url;
        add_headers(req, params_.headers);
        req.headers.set("Mcp-Session-Id", *session_id_);
        if (!protocol_version_.empty()) req.headers.set("MCP-Protocol-Version", protocol_version_);
        http::ClientOptions opts;
        opts.timeout = std::min(params_.timeout, std::chrono::milliseconds(5000));
        try {
            auto res = co_await http::fetch(std::move(req), opts);
            // 405: the server does not let clients end sessions; nothing to do.
            if (!res.ok() && res.status != 405 && res.status != 404)
                log(WARNING, "mcp.client.http", label_ + " answered HTTP " + std::to_string(res.status) + " to DELETE");
        } catch (const std::exception& e) {
            log(WARNING, "mcp.client.http", "ending the session at the " + label_ + " failed: " + e.what());
        }
    }

    void set_protocol_version(const std::string& version) override { protocol_version_ = version; }
    std::string describe() const override { return url_text_; }

private:
    StreamableHttpParameters params_;
    std::string url_text_;
    std::string label_;
    std::optional<std::string> session_id_;
    std::string protocol_version_;
    std::deque<jsonrpc::Message> inbox_;
    velk::AsyncStream<http::SseEvent> events_;
    bool closed_ = false;
};

}  // namespace

asio::awaitable<std::unique_ptr<ClientTransport>> open_sse_transport(SseServerParameters params) {
    auto limit = params.timeout;
    auto t = std::make_unique<SseClientTransport>(std::move(params));
    // The stream's own read time-out is long (it may idle); opening it is bounded here.
    auto op = guarded_void(t->start());
    auto outcome = co_await bounded(std::move(op), limit);
    if (!outcome)
        throw velk::TimeoutError("opening the MCP event stream at " + t->describe() + " timed out after " +
                                 std::to_string(limit.count()) + " ms");
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::unique_ptr<ClientTransport>(std::move(t));
}

std::unique_ptr<ClientTransport> make_streamable_http_transport(StreamableHttpParameters params) {
    return std::make_unique<StreamableHttpTransport>(std::move(params));
}

}  // namespace velk::mcp::detail

namespace velk::mcp {

namespace asio = boost::asio;

asio::awaitable<std::unique_ptr<ClientTransport>> connect_transport(ServerParameters params) {
    if (auto* s = std::get_if<StdioServerParameters>(&params)) {
        auto ex = co_await asio::this_coro::executor;
        co_return detail::start_stdio_transport(ex, std::move(*s));
    }
    if (auto* s = std::get_if<SseServerParameters>(&params)) {
        auto t = co_await detail::open_sse_transport(std::move(*s));
        co_return t;
    }
    co_return detail::make_streamable_http_transport(std::get<StreamableHttpParameters>(std::move(params)));
}

asio::awaitable<std::unique_ptr<ClientSession>> open_session(ServerParameters params, ClientSessionOptions options) {
    auto transport = co_await connect_transport(std::move(params));
    co_return std::make_unique<ClientSession>(std::move(transport), std::move(options));
}

asio::awaitable<std::unique_ptr<ClientSession>> open_session(ServerParameters params) {
    return open_session(std::move(params), ClientSessionOptions());
}

}  // namespace velk::mcp
