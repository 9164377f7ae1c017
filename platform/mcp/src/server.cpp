#include "mcp/server.hpp"

#include "log.hpp"

#include "mcp/errors.hpp"

#include <velk/spin.hpp>
#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <http/server.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace velk::mcp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

jsonrpc::ErrorResponse rpc_error(std::optional<jsonrpc::Id> id, std::int64_t code, std::string message) {
    return jsonrpc::ErrorResponse{std::move(id), jsonrpc::ErrorObject{code, std::move(message), std::nullopt}};
}

struct InvalidParams : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An error's text for a tool result. Boost's error codes append where they were raised
// (" [system:111 at /usr/include/boost/asio/...:34:5 in function '...']"): a client has
// no use for our source paths, so every such bracket is cut out.
std::string tool_error_text(const std::exception_ptr& failure) {
    std::string text = velk::error_text(failure);
    std::size_t from = 0;
    for (;;) {
        std::size_t open = text.find(" [", from);
        if (open == std::string::npos) break;
        std::size_t close = text.find(']', open);
        if (close == std::string::npos) break;
        std::size_t at = text.find(" at ", open);
        if (at != std::string::npos && at < close) {
            // A function name in the location may itself hold "[]": cut to the bracket
            // that ends the location, the last one before the next " [" or the end.
            std::size_t next = text.find(" [", close);
            std::size_t end = text.rfind(']', next == std::string::npos ? std::string::npos : next);
            if (end == std::string::npos || end < close) end = close;
            text.erase(open, end + 1 - open);
            from = open;
        } else {
            from = close;
        }
    }
    return text;
}

// True for "localhost", "127.0.0.1", "[::1]" and other loopback names, with or without
// a port.
bool is_loopback_host(std::string_view host) {
    std::string h(host);
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        if (close == std::string::npos) return false;
        h = h.substr(1, close - 1);
    } else if (auto colon = h.find(':'); colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) {
        h = h.substr(0, colon);
    }
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(h, ec);
    return !ec && addr.is_loopback();
}

std::string host_name_of(std::string_view host) {
    std::string h(host);
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        return close == std::string::npos ? h : h.substr(0, close + 1);
    }
    if (auto colon = h.find(':'); colon != std::string::npos && h.find(':', colon + 1) == std::string::npos)
        h = h.substr(0, colon);
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

// The bytes of answers waiting in the outboxes of all SSE sessions of a server.
struct SseBudget {
    std::atomic<std::size_t> bytes{0};

    // Takes `size` bytes unless that would go over `max`: the total never does.
    bool reserve(std::size_t size, std::size_t max) {
        std::size_t now = bytes.load(std::memory_order_relaxed);
        do {
            if (size > max || now > max - size) return false;
        } while (!bytes.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
        return true;
    }
    void release(std::size_t size) { bytes.fetch_sub(size, std::memory_order_relaxed); }
};

// One SSE session: the stream's outbox. A concurrent channel, because the POST that
// fills it may run on another loop than the GET that drains it. The channel counts
// messages; `bytes` counts what they weigh, here and in the server's budget, so that a
// client that stops reading cannot make us hold its answers without bound.
struct SseSession {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
    SseSession(const asio::any_io_executor& ex, std::size_t capacity, std::size_t max_bytes,
               std::shared_ptr<SseBudget> budget, std::size_t budget_max, std::string id)
        : outbox(ex, capacity), max_bytes(max_bytes), budget(std::move(budget)), budget_max(budget_max),
          id(std::move(id)) {}
    ~SseSession() {
        if (!closed) budget->release(bytes);
    }
    Channel outbox;
    std::mutex mutex;         // orders offers, takes and the close; guards `bytes`
    std::size_t bytes = 0;    // queued, not yet taken by the stream's writer
    std::atomic<bool> closed{false};
    std::size_t max_bytes;
    std::shared_ptr<SseBudget> budget;
    std::size_t budget_max;
    std::string id;

    enum class Offer { queued, refused, over_budget };

    // Queues one message. Over the session's own bound the stream is closed: its reader is
    // too slow or gone. Over the server's budget nothing changes, and the caller makes
    // room (`FastMCP::Impl::offer_sse`).
    Offer offer(std::string& text) {
        std::size_t size = text.size();
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return Offer::refused;
        if (size > max_bytes || bytes > max_bytes - size) {
            close_locked("more than " + std::to_string(max_bytes) + " bytes of answers wait unread");
            return Offer::refused;
        }
        if (!budget->reserve(size, budget_max)) return Offer::over_budget;
        if (!outbox.try_send(boost::system::error_code{}, std::move(text))) {
            budget->release(size);
            return Offer::refused;
        }
        bytes += size;
        return Offer::queued;
    }
    // The writer took a message of `size` bytes from the outbox; false when the stream
    // was closed meanwhile (the message was counted out then, and is not to be sent).
    bool taken(std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return false;
        bytes -= size;
        budget->release(size);
        return true;
    }
    // Ends the stream: the waiting messages are dropped and later offers refused. The
    // stream's writer may be stuck in a write to that client: this does not wait for it.
    void close(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed) close_locked(why);
    }
    std::size_t queued() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed ? 0 : bytes;
    }

private:
    void close_locked(const std::string& why) {
        closed = true;
        budget->release(std::exchange(bytes, 0));
        if (!why.empty())
            detail::log(detail::WARNING, "mcp.server.sse", "closing the event stream of session " + id + ": " + why);
        outbox.reset();  // frees the waiting messages and wakes the writer
        outbox.close();
    }
};

// Watches an open SSE response while its handler waits for messages.
struct SseWatch {
    explicit SseWatch(const asio::any_io_executor& ex) : timer(ex) {}
    bool done = false;
    asio::steady_timer timer;

    static asio::awaitable<void> run(std::shared_ptr<SseWatch> self, std::shared_ptr<SseSession> session,
                                     http::ServerResponse* res) {
        int ticks = 0;
        while (!self->done) {
            self->timer.expires_after(std::chrono::milliseconds(500));
            auto [ec] = co_await self->timer.async_wait(asio::as_tuple(asio::deferred));
            (void)ec;
            if (self->done) break;  // the handler (and `res`) may be gone
            if (res->closed()) {
                session->close("");
                break;
            }
            if (++ticks >= 30) {  // about every 15 s
                ticks = 0;
                std::string ping;  // an empty message: the writer sends a comment
                session->offer(ping);
            }
        }
    }
};

// A streamable HTTP session, on the server's list of sessions by last use.
struct HttpSession {
    std::string protocol_version;
    std::chrono::steady_clock::time_point last_used;
    std::list<std::string>::iterator lru;
};

// One frame's message, or the error answer to a frame that is not a message.
struct DecodedFrame {
    std::optional<jsonrpc::Message> message;
    std::optional<jsonrpc::ErrorResponse> error;
};

DecodedFrame decode_frame(std::string_view frame) {
    DecodedFrame out;
    try {
        out.message = jsonrpc::decode(frame);
    } catch (const jsonrpc::DecodeError& e) {
        out.error = e.to_response();
    }
    return out;
}

}  // namespace

struct FastMCP::Impl : std::enable_shared_from_this<FastMCP::Impl> {
    std::string name;
    FastMCPSettings settings;
    struct Entry {
        Tool tool;
        ToolHandler handler;
        // Set for tools added as plain functions: those calls are answered without a
        // coroutine (text_tool_call).
        std::shared_ptr<TextToolFunction> text;
    };
    std::vector<Entry> tools;

    mutable std::mutex mutex;  // guards the session tables below
    mutable std::unordered_map<std::string, std::shared_ptr<SseSession>> sse_sessions;
    mutable std::unordered_map<std::string, HttpSession> http_sessions;
    mutable std::list<std::string> http_lru;  // most recently used first
    mutable std::chrono::steady_clock::time_point http_full_logged{};
    // What the outboxes of all SSE sessions hold; shared with the sessions, which may
    // outlive this object in a mounted server's handlers.
    std::shared_ptr<SseBudget> sse_budget = std::make_shared<SseBudget>();

    void put_tool(Entry entry) {
        if (entry.tool.name.empty()) throw velk::ValueError("a tool needs a name");
        for (auto& e : tools) {
            if (e.tool.name == entry.tool.name) {
                e = std::move(entry);
                return;
            }
        }
        tools.push_back(std::move(entry));
    }

    const Entry* find(std::string_view tool) const {
        for (const auto& e : tools)
            if (e.tool.name == tool) return &e;
        return nullptr;
    }

    json::object initialize_result(const jsonrpc::Request& req) const {
        std::string requested;
        if (req.params && req.params->is_object()) {
            if (const json::value* v = req.params->as_object().if_contains("protocolVersion"); v && v->is_string())
                requested = std::string(v->get_string());
        }
        InitializeResult r;
        r.protocolVersion = is_supported_protocol_version(requested) ? requested : LATEST_PROTOCOL_VERSION;
        r.capabilities = json::object{
            {"experimental", json::object{}},
            {"prompts", json::object{{"listChanged", false}}},
            {"resources", json::object{{"subscribe", false}, {"listChanged", false}}},
            {"tools", json::object{{"listChanged", false}}},
        };
        r.serverInfo = Implementation{name, settings.version, std::nullopt};
        r.instructions = settings.instructions;
        json::value out = json::value_from(r);
        return std::move(out.as_object());
    }

    json::object list_tools_result() const {
        ListToolsResult r;
        for (const auto& e : tools) r.tools.push_back(e.tool);
        json::value out = json::value_from(r);
        return std::move(out.as_object());
    }

    // The request's arguments are moved out to the tool: `req` is the handler's own copy.
    asio::awaitable<json::object> call_tool(jsonrpc::Request& req) const {
        json::object* params = req.params ? req.params->if_object() : nullptr;
        if (!params) throw InvalidParams("Invalid params: tools/call needs an object");
        const json::value* name_v = params->if_contains("name");
        if (!name_v || !name_v->is_string()) throw InvalidParams("Invalid params: name must be a string");
        std::string tool_name(name_v->get_string());
        json::object args;
        if (json::value* a = params->if_contains("arguments"); a && !a->is_null()) {
            if (!a->is_object()) throw InvalidParams("Invalid params: arguments must be an object");
            args = std::move(a->get_object());
        }
        const Entry* entry = find(tool_name);
        CallToolResult result;
        if (!entry) {
            result = text_result("Unknown tool: " + tool_name, true);
        } else {
            std::exception_ptr failure;
            try {
                result = co_await entry->handler(std::move(args));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
                result = text_result("Error executing tool " + tool_name + ": " + tool_error_text(failure), true);
            }
        }
        json::value out = json::value_from(result);
        co_return std::move(out.as_object());
    }

    // A tools/call of a tool added as a plain function, answered at once: the answer's
    // text (the text encode() writes for handle()'s answer) is appended to `out`. False,
    // with nothing written, for any other message: those go through handle(). A function
    // that throws a cancellation gets no answer, as in handle().
    bool text_tool_call(const jsonrpc::Message& message, std::string& out) const {
        auto* req = std::get_if<jsonrpc::Request>(&message);
        if (!req || req->method != "tools/call" || !req->params) return false;
        const json::object* params = req->params->if_object();
        if (!params) return false;
        const json::value* name_v = params->if_contains("name");
        if (!name_v || !name_v->is_string()) return false;
        const json::object* args = nullptr;
        if (const json::value* a = params->if_contains("arguments"); a && !a->is_null()) {
            args = a->if_object();
            if (!args) return false;
        }
        const Entry* entry = find(name_v->get_string());
        if (!entry || !entry->text) return false;
        CallToolResult result;
        std::exception_ptr failure;
        try {
            if (args) {
                result = text_result((*entry->text)(*args));
            } else {
                const json::object none;
                result = text_result((*entry->text)(none));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (velk::is_cancellation(failure)) return true;
            result = text_result("Error executing tool " + entry->tool.name + ": " + tool_error_text(failure), true);
        }
        out += R"({"jsonrpc":"2.0","id":)";
        jsonrpc::append_id(out, req->id);
        out += R"(,"result":)";
        append_json(out, result);
        out += '}';
        return true;
    }

    asio::awaitable<std::optional<jsonrpc::Message>> handle(jsonrpc::Message message) const {
        auto* req = std::get_if<jsonrpc::Request>(&message);
        if (!req) co_return std::nullopt;  // notifications and responses need no answer
        const std::string& m = req->method;
        std::exception_ptr failure;
        try {
            json::object result;
            if (m == "initialize") result = initialize_result(*req);
            else if (m == "ping") result = json::object{};
            else if (m == "tools/list") result = list_tools_result();
            else if (m == "tools/call") result = co_await call_tool(*req);
            else if (m == "resources/list") result = json::object{{"resources", json::array{}}};
            else if (m == "resources/templates/list") result = json::object{{"resourceTemplates", json::array{}}};
            else if (m == "prompts/list") result = json::object{{"prompts", json::array{}}};
            else co_return rpc_error(req->id, jsonrpc::METHOD_NOT_FOUND, "Method not found");
            co_return jsonrpc::Response{req->id, std::move(result)};
        } catch (const InvalidParams& e) {
            co_return rpc_error(req->id, jsonrpc::INVALID_PARAMS, e.what());
        } catch (...) {
            failure = std::current_exception();
        }
        if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
        // The error's text stays in our log, never in the answer.
        detail::log(detail::ERROR, "mcp.server", "request " + m + " failed: " + velk::error_text(failure));
        co_return rpc_error(req->id, jsonrpc::INTERNAL_ERROR, "Internal error");
    }

    asio::awaitable<std::optional<std::string>> handle_frame(std::string frame) const {
        auto decoded = decode_frame(frame);
        if (decoded.error) co_return jsonrpc::encode(*decoded.error);
        if (std::string text; text_tool_call(*decoded.message, text)) {
            if (text.empty()) co_return std::nullopt;
            co_return text;
        }
        auto reply = co_await handle(std::move(*decoded.message));
        if (!reply) co_return std::nullopt;
        co_return jsonrpc::encode(*reply);
    }

    // ---- streamable HTTP sessions ----

    // A new session, or none when the server holds `max_sessions` and each of them was
    // used within its idle time: room is only taken from sessions idle longer than that,
    // the longest idle first, so that a flood of new sessions never ends one in use.
    std::optional<std::string> new_http_session(std::string protocol_version) const {
        std::string id = velk::uuid4_hex();
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        while (http_sessions.size() >= std::max<std::size_t>(settings.max_sessions, 1)) {
            auto oldest = http_sessions.find(http_lru.back());
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest->second.last_used);
            if (idle < settings.session_idle_timeout) {
                // Once a minute at most: a flood must not flood the log as well.
                if (now - http_full_logged >= std::chrono::minutes(1)) {
                    http_full_logged = now;
                    detail::log(detail::WARNING, "mcp.server",
                                "refusing new sessions: " + std::to_string(http_sessions.size()) +
                                    " sessions are open and each was used within its idle time");
                }
                return std::nullopt;
            }
            http_sessions.erase(oldest);
            http_lru.pop_back();
        }
        http_lru.push_front(id);
        http_sessions.emplace(id, HttpSession{std::move(protocol_version), now, http_lru.begin()});
        return id;
    }

    // Marks the session used now.
    bool touch_http_session(const std::string& id) const {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        auto it = http_sessions.find(id);
        if (it == http_sessions.end()) return false;
        http_lru.splice(http_lru.begin(), http_lru, it->second.lru);
        it->second.last_used = now;
        return true;
    }

    bool end_http_session(const std::string& id) const {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = http_sessions.find(id);
        if (it == http_sessions.end()) return false;
        http_lru.erase(it->second.lru);
        http_sessions.erase(it);
        return true;
    }

    // Queues an answer for an SSE session's stream. When the outboxes of all streams
    // together would go over their budget, room is made by closing the stream with the
    // most answers waiting (a client that does not read them); the session's own stream
    // is closed when it is that one, when nothing else waits, or when the answer alone is
    // larger than the budget.
    bool offer_sse(const std::shared_ptr<SseSession>& session, std::string text) const {
        for (;;) {
            std::size_t size = text.size();
            auto got = session->offer(text);
            if (got == SseSession::Offer::queued) return true;
            if (got == SseSession::Offer::refused) return false;
            std::shared_ptr<SseSession> fullest;
            if (size <= settings.max_total_outbox_bytes) {
                std::size_t most = 0;
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& entry : sse_sessions) {
                    std::size_t held = entry.second->queued();
                    if (held > most) {
                        most = held;
                        fullest = entry.second;
                    }
                }
            }
            std::string why = "the answers waiting for all event streams would be more than " +
                              std::to_string(settings.max_total_outbox_bytes) + " bytes";
            if (!fullest || fullest == session) {
                session->close(why);
                return false;
            }
            fullest->close(why);
        }
    }

    // Requests that carry no Origin (not from a browser page) must still name us in Host:
    // a page on a rebound DNS name reaches a loopback server with its own name there.
    bool host_allowed(const http::ServerRequest& req) const {
        if (req.header("Origin")) return true;  // the HTTP server checks origins
        auto host = req.header("Host");
        if (!host) return true;  // HTTP/1.0 without Host: nothing a browser sends
        if (is_loopback_host(*host)) return true;
        std::string name = host_name_of(*host);
        if (settings.host != "0.0.0.0" && settings.host != "::" && name == host_name_of(settings.host)) return true;
        for (const auto& allowed : settings.allowed_hosts)
            if (name == host_name_of(allowed) || *host == allowed) return true;
        return false;
    }

    bool refuse_foreign_host(const http::ServerRequest& req, http::ServerResponse& res) const {
        if (host_allowed(req)) return false;
        detail::log(detail::WARNING, "mcp.server", "refused a request for host " + req.header("Host").value_or(""));
        res.text(403, "Forbidden");
        return true;
    }
};

FastMCP::FastMCP(std::string name, FastMCPSettings settings) : impl_(std::make_shared<Impl>()) {
    impl_->name = std::move(name);
    impl_->settings = std::move(settings);
}

FastMCP::~FastMCP() = default;

const std::string& FastMCP::name() const noexcept { return impl_->name; }
FastMCPSettings& FastMCP::settings() noexcept { return impl_->settings; }

FastMCP& FastMCP::add_tool(Tool tool, ToolHandler handler) {
    impl_->put_tool(Impl::Entry{std::move(tool), std::move(handler), nullptr});
    return *this;
}

FastMCP& FastMCP::add_tool(Tool tool, TextToolFunction fn) {
    auto shared = std::make_shared<TextToolFunction>(std::move(fn));
    ToolHandler handler = [shared](json::object args) -> asio::awaitable<CallToolResult> {
        std::string text = (*shared)(args);
        co_return text_result(std::move(text));
    };
    impl_->put_tool(Impl::Entry{std::move(tool), std::move(handler), std::move(shared)});
    return *this;
}

std::vector<Tool> FastMCP::list_tools() const {
    std::vector<Tool> out;
    for (const auto& e : impl_->tools) out.push_back(e.tool);
    return out;
}

asio::awaitable<std::optional<jsonrpc::Message>> FastMCP::handle(jsonrpc::Message message) const {
    return impl_->handle(std::move(message));
}

asio::awaitable<std::optional<std::string>> FastMCP::handle_frame(std::string frame) const {
    return impl_->handle_frame(std::move(frame));
}

// ---- stdio ----

namespace {

// The output side of a stdio session: answers are written whole and one after another,
// also when tool calls finish out of order. What waits to be written is bounded in
// bytes: a client that sends requests but never reads their answers ends the session.
struct StdioOut : std::enable_shared_from_this<StdioOut> {
    StdioOut(const asio::any_io_executor& ex, int fd, std::size_t max_bytes) : out(ex, fd), max_bytes(max_bytes) {
        out.non_blocking(true);
    }
    asio::posix::stream_descriptor out;
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    std::size_t max_bytes;
    bool writing = false;
    bool failed = false;
    std::function<void()> on_fail;  // stops the session's reading

    void push(std::string line) {
        if (failed) return;
        if (writing || !queue.empty()) {
            if (queued_bytes + line.size() > max_bytes) {
                detail::log(detail::WARNING, "mcp.server.stdio",
                            "closing the session: more than " + std::to_string(max_bytes) +
                                " bytes of answers wait for a client that does not read them");
                failed = true;
                queue.clear();
                queued_bytes = 0;
                boost::system::error_code ec;
                out.cancel(ec);
                if (on_fail) on_fail();
                return;
            }
        }
        if (!writing && queue.empty()) {
            // Usually the pipe has room: write at once, without a coroutine.
            ssize_t n = ::write(out.native_handle(), line.data(), line.size());
            if (n == static_cast<ssize_t>(line.size())) return;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                failed = true;
                return;
            }
            if (n > 0) line.erase(0, static_cast<std::size_t>(n));
        }
        queued_bytes += line.size();
        queue.push_back(std::move(line));
        if (!writing) {
            writing = true;
            asio::co_spawn(out.get_executor(), drain(shared_from_this()), asio::detached);
        }
    }

    static asio::awaitable<void> drain(std::shared_ptr<StdioOut> self) {
        while (!self->queue.empty()) {
            std::string line = std::move(self->queue.front());
            self->queue.pop_front();
            self->queued_bytes -= line.size();
            auto [ec, n] = co_await asio::async_write(self->out, asio::buffer(line), asio::as_tuple(asio::deferred));
            (void)n;
            if (ec) {
                self->failed = true;
                self->queue.clear();
                self->queued_bytes = 0;
            }
        }
        self->writing = false;
    }
};

// One answer as a line of the stdio stream.
std::string stdio_line(const jsonrpc::Message& message) {
    std::string line;
    line.reserve(256);
    jsonrpc::encode_to(line, message);
    line += '\n';
    return line;
}

bool is_tool_call(const jsonrpc::Message& message) {
    auto* req = std::get_if<jsonrpc::Request>(&message);
    return req && req->method == "tools/call";
}

}  // namespace

asio::awaitable<void> FastMCP::serve_stdio(int in_fd, int out_fd) const {
    auto impl = impl_;
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor in(ex, ::dup(in_fd));
    // The spin reads below need the descriptor non-blocking; Asio sets that lazily.
    in.non_blocking(true);
    auto out = std::make_shared<StdioOut>(ex, ::dup(out_fd), impl->settings.max_outbox_bytes);
    out->on_fail = [&in] {
        boost::system::error_code ec;
        in.cancel(ec);
    };
    struct Detach {
        std::shared_ptr<StdioOut> out;
        ~Detach() { out->on_fail = nullptr; }
    } detach{out};
    // buf[head, size) is not taken yet; lines are decoded in place, and what is taken is
    // cut off only before the next read.
    std::string buf;
    std::size_t head = 0;
    std::size_t scanned = 0;
    bool discarding = false;  // inside a line over the size cap
    bool spawned = false;
    char chunk[65536];
    for (;;) {
        if (out->failed) break;  // nobody reads our answers any more
        auto nl = buf.find('\n', scanned);
        if (nl == std::string::npos) {
            buf.erase(0, head);
            head = 0;
            if (buf.size() > impl->settings.max_message_bytes) {
                buf.clear();
                discarding = true;
            }
            scanned = buf.size();
            if (spawned) {
                // Let the tool calls just started run first, instead of spinning past them.
                spawned = false;
                co_await asio::post(ex, asio::deferred);
            }
            if (std::size_t got = velk::spin_read(in.native_handle(), chunk, sizeof chunk, impl->settings.stdio_spin_wait)) {
                buf.append(chunk, got);
                continue;
            }
            auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::deferred));
            if (ec) break;  // end of input: the client is done
            buf.append(chunk, n);
            continue;
        }
        std::string_view line(buf.data() + head, nl - head);
        bool too_large = discarding || line.size() > impl->settings.max_message_bytes;
        head = scanned = nl + 1;
        if (too_large) {
            discarding = false;
            out->push(stdio_line(rpc_error(std::nullopt, jsonrpc::INVALID_REQUEST, "Invalid Request: message too large")));
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        auto decoded = decode_frame(line);
        if (decoded.error) {
            out->push(stdio_line(*decoded.error));
            continue;
        }
        auto& msg = decoded.message;
        if (std::string text; impl->text_tool_call(*msg, text)) {
            if (!text.empty()) {
                text += '\n';
                out->push(std::move(text));
            }
            continue;
        }
        if (is_tool_call(*msg)) {
            // Tools may take long: run them beside the reading, so that pings, other
            // calls and the end of input are still seen meanwhile.
            auto one = [](std::shared_ptr<Impl> impl, std::shared_ptr<StdioOut> out,
                          jsonrpc::Message message) -> asio::awaitable<void> {
                auto reply = co_await impl->handle(std::move(message));
                if (reply) out->push(stdio_line(*reply));
            };
            asio::co_spawn(ex, one(impl, out, std::move(*msg)), asio::detached);
            spawned = true;
            continue;
        }
        auto reply = co_await impl->handle(std::move(*msg));
        if (reply) out->push(stdio_line(*reply));
    }
}

// ---- HTTP+SSE ----

void FastMCP::mount_sse(http::Server& server) const {
    auto impl = impl_;
    server.route("GET", impl->settings.sse_path,
                 [impl](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
                     if (impl->refuse_foreign_host(req, res)) co_return;
                     auto ex = co_await asio::this_coro::executor;
                     std::string id = velk::uuid4_hex();
                     auto session = std::make_shared<SseSession>(ex, 1024, impl->settings.max_outbox_bytes,
                                                                 impl->sse_budget,
                                                                 impl->settings.max_total_outbox_bytes, id);
                     {
                         std::lock_guard<std::mutex> lock(impl->mutex);
                         impl->sse_sessions[id] = session;
                     }
                     // Once the stream ends, answers still on their way to it are dropped
                     // at once, not kept for as long as a tool call holds the session.
                     struct Unregister {
                         std::shared_ptr<Impl> impl;
                         std::shared_ptr<SseSession> session;
                         ~Unregister() {
                             session->close("");
                             std::lock_guard<std::mutex> lock(impl->mutex);
                             impl->sse_sessions.erase(session->id);
                         }
                     } unregister{impl, session};

                     bool ok = co_await res.start_stream(200, "text/event-stream");
                     if (!ok) co_return;
                     http::SseEvent endpoint;
                     endpoint.event = "endpoint";
                     endpoint.data = impl->settings.message_path + "?session_id=" + id;
                     ok = co_await res.send_event(std::move(endpoint));
                     // A watcher notices a client that went away (and sends keep-alives), so
                     // that the wait below never races a timer against a message.
                     auto watch = std::make_shared<SseWatch>(ex);
                     struct StopWatch {
                         std::shared_ptr<SseWatch> w;
                         ~StopWatch() {
                             w->done = true;
                             w->timer.cancel();
                         }
                     } stop_watch{watch};
                     asio::co_spawn(ex, SseWatch::run(watch, session, &res), asio::detached);
                     while (ok) {
                         auto [ec, text] =
                             co_await session->outbox.async_receive(asio::as_tuple(asio::deferred));
                         if (ec || !session->taken(text.size())) break;
                         if (text.empty()) {
                             ok = co_await res.write(http::format_sse_comment("ping"));
                             continue;
                         }
                         http::SseEvent ev;
                         ev.event = "message";
                         ev.data = std::move(text);
                         ok = co_await res.send_event(std::move(ev));
                     }
                 });

    server.route("POST", impl->settings.message_path,
                 [impl](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
                     auto sid = req.query("session_id");
                     if (!sid || sid->empty()) {
                         res.text(400, "session_id is required");
                         co_return;
                     }
                     std::shared_ptr<SseSession> session;
                     {
                         std::lock_guard<std::mutex> lock(impl->mutex);
                         auto it = impl->sse_sessions.find(*sid);
                         if (it != impl->sse_sessions.end()) {
                             session = it->second;
                             if (session->closed) {
                                 impl->sse_sessions.erase(it);
                                 session.reset();
                             }
                         }
                     }
                     if (!session) {
                         res.text(404, "Could not find session");
                         co_return;
                     }
                     if (impl->refuse_foreign_host(req, res)) co_return;
                     auto decoded = decode_frame(req.body);
                     auto& msg = decoded.message;
                     if (decoded.error) {
                         // The client learns both ways: the status here, the error on its stream.
                         impl->offer_sse(session, jsonrpc::encode(*decoded.error));
                         res.text(400, "Could not parse message");
                         co_return;
                     }
                     res.text(202, "Accepted");
                     if (std::string text; impl->text_tool_call(*msg, text)) {
                         if (!text.empty() && !impl->offer_sse(session, std::move(text)))
                             detail::log(detail::WARNING, "mcp.server.sse", "dropping an answer: the session's stream is full or gone");
                         co_return;
                     }
                     // The answer goes to the stream; the POST does not wait for the tool.
                     auto ex = co_await asio::this_coro::executor;
                     auto work = [](std::shared_ptr<Impl> impl, std::shared_ptr<SseSession> session,
                                    jsonrpc::Message msg) -> asio::awaitable<void> {
                         auto reply = co_await impl->handle(std::move(msg));
                         if (!reply) co_return;
                         if (!impl->offer_sse(session, jsonrpc::encode(*reply)))
                             detail::log(detail::WARNING, "mcp.server.sse", "dropping an answer: the session's stream is full or gone");
                     };
                     asio::co_spawn(ex, work(impl, session, std::move(*msg)), asio::detached);
                 });
}

// ---- streamable HTTP ----

namespace {

void rpc_http_error(http::ServerResponse& res, int status, std::int64_t code, std::string message) {
    res.json(status, jsonrpc::to_json(rpc_error(std::nullopt, code, std::move(message))));
}

}  // namespace

void FastMCP::mount_streamable_http(http::Server& server) const {
    auto impl = impl_;
    http::Handler post = [impl](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
        if (impl->refuse_foreign_host(req, res)) co_return;
        auto decoded = decode_frame(req.body);
        if (decoded.error) {
            res.json(400, jsonrpc::to_json(*decoded.error));
            co_return;
        }
        auto& msg = decoded.message;
        auto* request = std::get_if<jsonrpc::Request>(&*msg);
        if (request && request->method == "initialize") {
            auto reply = co_await impl->handle(std::move(*msg));
            std::string version = LATEST_PROTOCOL_VERSION;
            if (auto* r = std::get_if<jsonrpc::Response>(&*reply))
                version = std::string(r->result.as_object().at("protocolVersion").as_string());
            auto id = impl->new_http_session(version);
            if (!id) {
                rpc_http_error(res, 503, -32000, "Service Unavailable: too many sessions");
                co_return;
            }
            res.json(200, jsonrpc::to_json(*reply));
            res.headers.set("Mcp-Session-Id", *id);
            co_return;
        }
        auto sid = req.header("Mcp-Session-Id");
        if (!sid || sid->empty()) {
            rpc_http_error(res, 400, -32000, "Bad Request: No valid session ID provided");
            co_return;
        }
        if (!impl->touch_http_session(*sid)) {
            rpc_http_error(res, 404, -32001, "Session not found");
            co_return;
        }
        if (auto v = req.header("MCP-Protocol-Version"); v && !is_supported_protocol_version(*v)) {
            rpc_http_error(res, 400, -32000, "Bad Request: Unsupported protocol version");
            co_return;
        }
        if (std::string text; impl->text_tool_call(*msg, text)) {
            if (text.empty()) res.status = 202;
            else res.text(200, std::move(text), "application/json");
            co_return;
        }
        auto reply = co_await impl->handle(std::move(*msg));
        if (!reply) {
            res.status = 202;
            co_return;
        }
        std::string text;
        jsonrpc::encode_to(text, *reply);
        res.text(200, std::move(text), "application/json");
    };
    http::Handler del = [impl](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
        if (impl->refuse_foreign_host(req, res)) co_return;
        auto sid = req.header("Mcp-Session-Id");
        if (!sid || sid->empty()) {
            rpc_http_error(res, 400, -32000, "Bad Request: No valid session ID provided");
            co_return;
        }
        if (!impl->end_http_session(*sid)) {
            rpc_http_error(res, 404, -32001, "Session not found");
            co_return;
        }
        res.status = 200;
        co_return;
    };
    std::string path = impl->settings.streamable_http_path;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    for (const std::string& p : {path, path + "/"}) {
        server.route("POST", p, post);
        server.route("DELETE", p, del);
    }
}

void FastMCP::run(std::string_view transport) const {
    if (transport == "stdio") {
        asio::io_context ctx;
        velk::LoopScope scope;
        std::exception_ptr error;
        // Once the input ends the session is over: tools still running are abandoned.
        asio::co_spawn(ctx, serve_stdio(0, 1), [&](std::exception_ptr e) {
            error = e;
            ctx.stop();
        });
        ctx.run();
        if (error) std::rethrow_exception(error);
        return;
    }
    if (transport != "sse" && transport != "streamable-http")
        throw velk::ValueError("Unknown transport: " + std::string(transport));
    http::ServerOptions opts;
    opts.host = impl_->settings.host;
    opts.port = impl_->settings.port;
    opts.body_limit = impl_->settings.max_message_bytes;
    opts.allowed_origins = impl_->settings.allowed_origins;
    opts.spin_wait = impl_->settings.http_spin_wait;
    http::Server server(opts);
    if (transport == "sse") mount_sse(server);
    else mount_streamable_http(server);
    server.catch_signals();
    server.start();
    detail::log(detail::INFO, "mcp.server",
                "MCP server " + impl_->name + " serving " + std::string(transport) + " on " + server.base_url());
    server.run();
}

}  // namespace velk::mcp
