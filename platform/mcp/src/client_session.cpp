/*
 * Runs JSON-RPC requests over one transport and matches each answer to the coroutine waiting for
 * it. Requests pass through `exchange`, which registers a `Pending` under a fresh id, starts the
 * reader if none runs, sends the message and parks; the reader, or the frame filter inside it,
 * fills in the outcome and wakes it. Table, timer and closing reason sit in a `Core` the reader
 * co-owns, without locks, so everything must run on one event loop. A timeout or transport failure
 * closes the session for all requests, whereas an error answer with an id fails just its own. MCP
 * expects `initialize` before other requests.
 */
#include "mcp/client_session.hpp"

#include "bounded.hpp"
#include "log.hpp"

#include "mcp/tool_answer.hpp"

#include <velk/parked.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace velk::mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using detail::bounded;
using detail::guarded_void;

namespace {

// Runs after the exchange is over, so a malformed result throws to this caller but leaves the
// session open. Only `ValidationError` gets the method name added; other exceptions pass
// unchanged.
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

// What the session shares with its reader coroutine: the requests waiting for answers
// and why the session broke. The reader holds it (and the transport), so it stays valid
// when the session goes first.
struct ClientSession::Core {
    using Clock = std::chrono::steady_clock;

    // One request in flight. It lives in the coroutine frame of `exchange` and the table holds a
    // bare pointer to it, so it must be removed before that frame goes. Once `done` is set the
    // outcome is final: later answers, timeouts and failures check it and leave the entry alone.
    struct Pending {
        velk::Parked wake;  // the request's coroutine waits here for its answer
        Clock::time_point deadline = Clock::time_point::max();
        std::optional<json::value> result;
        // Set for tools/call: an answer of the common shape is read into it straight
        // from its text (take_frame), and `result` stays empty.
        std::optional<CallToolResult>* tool_result = nullptr;
        std::exception_ptr error;
        bool done = false;
        bool timed_out = false;

        void finish() {
            done = true;
            wake.wake();
        }
    };

    // The pending requests by id. Ids only grow, so a vector in their order is searched
    // by halves and takes a new one at its end: no allocation per request. A request that
    // ends leaves a hole, and the holes are swept out once they outnumber the requests.
    class Table {
    public:
        // Ids must come in rising order for the search by halves; `exchange` takes its id and adds
        // it without suspending in between.
        void add(std::int64_t id, Pending* p) {
            slots_.emplace_back(id, p);
            ++live_;
        }
        Pending* find(std::int64_t id) const {
            auto it = at(id);
            return it == slots_.end() ? nullptr : it->second;
        }
        void remove(std::int64_t id) {
            auto it = at(id);
            if (it == slots_.end()) return;
            // The slot is emptied in place, which keeps the order and avoids shifting the ones
            // behind it. With 3 requests left, the sweep waits until there are more than 2 * 3 +
            // 16 = 22 slots, so its cost is spread over many removals.
            slots_[static_cast<std::size_t>(it - slots_.begin())].second = nullptr;
            if (--live_ == 0) slots_.clear();
            else if (slots_.size() > 2 * live_ + 16) std::erase_if(slots_, [](const auto& s) { return !s.second; });
        }
        std::size_t size() const noexcept { return live_; }
        bool empty() const noexcept { return live_ == 0; }
        template <class F>
        void each(F&& f) const {
            for (const auto& [id, p] : slots_)
                if (p) f(p);
        }

    private:
        using Slots = std::vector<std::pair<std::int64_t, Pending*>>;
        // A hole counts as not found, so removing the same id twice lowers `live_` once.
        Slots::const_iterator at(std::int64_t id) const {
            auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                                       [](const auto& s, std::int64_t v) { return s.first < v; });
            return it != slots_.end() && it->first == id && it->second ? it : slots_.end();
        }
        Slots slots_;
        std::size_t live_ = 0;
    };

    std::weak_ptr<Core> self;
    std::shared_ptr<ClientTransport> transport;
    Table pending;
    std::size_t tool_calls = 0;  // pending requests with a tool_result
    bool reading = false;
    bool closed = false;
    std::string broken;  // why the session stopped, for later requests

    // One timer serves the deadlines of every pending request: it is set for the
    // earliest one it was told of and, when it fires, ends the requests past theirs and
    // is set again for the next. An answered request leaves it set; it is stopped when
    // no request waits, so that it never keeps the loop running.
    std::optional<asio::steady_timer> clock;
    Clock::time_point clock_at = Clock::time_point::max();  // max: not set
    std::uint64_t clock_round = 0;                          // tells a stale firing apart

    // Suppose the timer is set for second 30 and a request due at second 5 arrives: the timer
    // moves to 5, and the aborted wait for 30 still runs its handler, which finds its round out of
    // date and returns. A request due at second 40 changes nothing.
    void watch(const asio::any_io_executor& ex, Clock::time_point deadline) {
        if (deadline >= clock_at) return;  // it fires sooner and then looks again
        if (!clock) clock.emplace(ex);
        clock_at = deadline;
        clock->expires_at(deadline);  // ends a wait for a later deadline
        // The error code is ignored because the round already tells: a wait that fired just before
        // it was replaced reports success, yet its round is old.
        clock->async_wait([self = self, round = ++clock_round](const boost::system::error_code&) {
            auto core = self.lock();
            if (!core || core->clock_round != round) return;
            // Cleared before `expire`, or the `watch` call in there would take the passed deadline
            // for a sooner one and leave the timer unset.
            core->clock_at = Clock::time_point::max();
            core->expire();
        });
    }

    // With now at 10 and deadlines 8, 12 and 15, the first request is marked timed out and the
    // timer is set for 12. Requests without a limit hold `max` and never set it.
    void expire() {
        auto now = Clock::now();
        auto next = Clock::time_point::max();
        pending.each([&](Pending* p) {
            if (p->done) return;
            if (p->deadline <= now) {
                p->timed_out = true;
                p->finish();
            } else {
                next = std::min(next, p->deadline);
            }
        });
        if (next != Clock::time_point::max()) watch(clock->get_executor(), next);
    }

    Pending* only() const {
        Pending* one = nullptr;
        pending.each([&](Pending* p) { one = p; });
        return one;
    }

    // Raising the round matters as much as the cancel: a handler already queued can no longer be
    // cancelled and is turned away by its number.
    void unwatch() {
        if (clock_at == Clock::time_point::max()) return;
        clock_at = Clock::time_point::max();
        ++clock_round;
        clock->cancel();
    }

    // Ends every waiting request with `error` (or the transport error of `broken`).
    void fail_all(std::exception_ptr error) {
        // `broken` must already be set when `error` is null. Finished requests keep their own
        // outcome.
        pending.each([&](Pending* p) {
            if (p->done) return;
            p->error = error ? error : std::make_exception_ptr(McpTransportError(broken));
            p->finish();
        });
    }

    // The transport's frame filter: the answer to a waiting tools/call, when it has the
    // common shape, goes to its caller without a JSON value in between.
    bool take_frame(std::string_view frame) {
        if (tool_calls == 0) return false;
        auto answer = decode_tool_answer(frame);
        if (!answer) return false;
        Pending* p = pending.find(answer->id);
        // A frame turned down is not lost: the transport decodes it the ordinary way and it comes
        // back through `receive` to `deliver`, which logs it when no request waits under its id.
        if (!p || p->done || !p->tool_result) return false;
        *p->tool_result = std::move(answer->result);
        p->finish();
        return true;
    }

    // The reader passes either a result or an error. Ids sent from here are integers, so an id of
    // another kind matches nothing; neither does an answer whose request has ended, and both are
    // logged and dropped.
    void deliver(const jsonrpc::Id& id, std::optional<json::value> result, std::exception_ptr error) {
        auto* n = std::get_if<std::int64_t>(&id);
        Pending* p = n ? pending.find(*n) : nullptr;
        if (!p || p->done) {
            detail::log(detail::WARNING, "mcp.client",
                        std::string("dropping ") + (error ? "an error" : "a response") + " for unknown request id " +
                            jsonrpc::id_text(id));
            return;
        }
        p->result = std::move(result);
        p->error = std::move(error);
        p->finish();
    }

    // Runs as its own coroutine, so the reader goes on receiving while the reply is sent. It takes
    // the core by value to keep core and transport alive until then. Ping gets an empty object;
    // every other method is refused.
    static asio::awaitable<void> answer(std::shared_ptr<Core> core, jsonrpc::Request request) {
        jsonrpc::Message reply;
        if (request.method == "ping") {
            reply = jsonrpc::Response{request.id, json::object{}};
        } else {
            reply = jsonrpc::ErrorResponse{
                request.id, jsonrpc::ErrorObject{jsonrpc::METHOD_NOT_FOUND, "Method not found", std::nullopt}};
        }
        try {
            co_await core->transport->send(std::move(reply));
        } catch (const std::exception& e) {
            // The reader sees a broken transport too; this only loses one answer.
            if (!core->closed)
                detail::log(detail::WARNING, "mcp.client",
                            "answering the server's " + request.method + " failed: " + e.what());
        }
    }

    // Takes every message of the server until the transport ends.
    static asio::awaitable<void> read(std::shared_ptr<Core> core) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            jsonrpc::Message in;
            try {
                in = co_await core->transport->receive();
            } catch (...) {
                auto error = std::current_exception();
                // If the session was closed earlier, by `close` or a timeout, that reason stays in
                // `broken`; requests still waiting get the transport's own exception.
                if (!core->closed) {
                    core->closed = true;
                    core->broken = "the MCP session is closed: " + velk::error_text(error);
                }
                core->fail_all(error);
                break;
            }
            if (auto* r = std::get_if<jsonrpc::Response>(&in)) {
                core->deliver(r->id, std::move(r->result), nullptr);
            } else if (auto* e = std::get_if<jsonrpc::ErrorResponse>(&in)) {
                auto error = std::make_exception_ptr(McpError(e->error.code, e->error.message, e->error.data));
                if (e->id) {
                    core->deliver(*e->id, std::nullopt, error);
                } else if (Pending* only = core->pending.size() == 1 ? core->only() : nullptr; only && !only->done) {
                    // A null id answers a request the server could not read: with one
                    // request in flight, that is this one.
                    only->error = error;
                    only->finish();
                } else {
                    detail::log(detail::WARNING, "mcp.client",
                                "dropping an error without a request id: " + e->error.message);
                }
            } else if (auto* q = std::get_if<jsonrpc::Request>(&in)) {
                asio::co_spawn(ex, answer(core, std::move(*q)), asio::detached);
            } else if (auto* n = std::get_if<jsonrpc::Notification>(&in)) {
                detail::log(detail::DEBUG, "mcp.client", "notification from the server: " + n->method);
            }
        }
        // By now `closed` is set, so no later request starts a second reader.
        core->reading = false;
    }
};

// Takes the transport over and shares it with the core. The reader starts with the first request,
// not here. The filter gets a bare core pointer because a shared one would close a ring of
// ownership: core, transport, filter, core.
ClientSession::ClientSession(std::unique_ptr<ClientTransport> transport, ClientSessionOptions options)
    : transport_(std::move(transport)), core_(std::make_shared<Core>()), options_(std::move(options)) {
    core_->self = core_;
    core_->transport = transport_;
    // The filter runs only inside receive(), which only the reader calls, and the reader
    // holds the core.
    transport_->set_frame_filter([core = core_.get()](std::string_view frame) { return core->take_frame(frame); });
}

ClientSession::~ClientSession() {
    // Without a reader nothing else keeps the core alive for the filter's bare pointer, so the
    // filter is removed. With one running it can stay, as the core lives as long as that reader.
    if (!core_->reading) transport_->set_frame_filter(nullptr);
    if (!core_->closed) {
        core_->closed = true;
        core_->broken = "the MCP session is closed";
    }
    // An unclosed session's reader would keep the connection (and a child) alive.
    if (core_->reading && !transport_closed_) transport_->cancel_io();
}

bool ClientSession::closed() const noexcept { return core_->closed; }

// The first reason wins; later calls do nothing. This only marks the session and fails the waiting
// requests, while the transport stays open until `close` or the destructor acts on it.
void ClientSession::break_session(std::string why) {
    if (core_->closed) return;
    core_->closed = true;
    core_->broken = std::move(why);
    core_->fail_all(nullptr);
}

asio::awaitable<json::value> ClientSession::request(std::string method, std::optional<json::object> params,
                                                    std::optional<std::chrono::milliseconds> timeout) {
    return exchange(std::move(method), std::move(params), timeout, nullptr);
}

asio::awaitable<json::value> ClientSession::exchange(std::string method, std::optional<json::object> params,
                                                     std::optional<std::chrono::milliseconds> timeout,
                                                     std::optional<CallToolResult>* tool_result) {
    Core& core = *core_;
    if (core.closed) throw McpTransportError(core.broken.empty() ? "the MCP session is closed" : core.broken);
    auto ex = co_await asio::this_coro::executor;
    std::int64_t id = next_id_++;
    jsonrpc::Request req{jsonrpc::Id{id}, method, std::nullopt};
    if (params) req.params = json::value(std::move(*params));
    // An absent `timeout` means the session's default; zero or less means no limit.
    auto limit = timeout.value_or(options_.request_timeout);

    Core::Pending waiting;
    waiting.tool_result = tool_result;
    core.pending.add(id, &waiting);
    if (tool_result) ++core.tool_calls;
    // Runs on every way out, including cancellation, and is declared after `waiting` so that it is
    // destroyed first: the table drops the pointer while the object still exists. The last request
    // out stops the timer.
    struct Forget {
        Core& core;
        std::int64_t id;
        bool tool_call;
        ~Forget() {
            core.pending.remove(id);
            if (tool_call) --core.tool_calls;
            if (core.pending.empty()) core.unwatch();
        }
    } forget{core, id, tool_result != nullptr};
    if (limit.count() > 0) {
        waiting.deadline = Core::Clock::now() + limit;
        core.watch(ex, waiting.deadline);
    }
    if (!core.reading) {
        // Set before the spawn, so a request that comes in before the reader has run does not
        // start another. The reader serves the whole session and outlives this request.
        core.reading = true;
        asio::co_spawn(ex, Core::read(core_), asio::detached);
    }

    std::exception_ptr failure;
    bool timed_out = false;
    try {
        jsonrpc::Message out = std::move(req);
        co_await transport_->send(std::move(out));
        // The answer can come while `send` is still suspended; then there is nothing to wait for.
        // After a wait, `done` decides whether an outcome arrived, whatever `ec` says.
        if (!waiting.done) {
            auto [ec] = co_await waiting.wake.wait(asio::as_tuple(asio::deferred));
            if (!waiting.done) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);  // cancelled
        }
        timed_out = waiting.timed_out;
    } catch (...) {
        failure = std::current_exception();
    }
    // This request is already done, so closing the session fails the other waiting ones and leaves
    // its own `TimeoutError` undisturbed.
    if (timed_out) {
        break_session("the MCP session is closed: request " + method + " timed out");
        throw velk::TimeoutError("MCP request " + method + " timed out after " + std::to_string(limit.count()) +
                                 " ms (" + transport_->describe() + ")");
    }
    if (!failure && waiting.error) failure = waiting.error;
    if (failure) {
        try {
            // Sorted by type: a server error passes through, whereas a failed send, a cancellation
            // or a lost transport closes the session, since a message may be half written.
            // `McpError` must be caught first, or the general handler would close the session for
            // it too.
            std::rethrow_exception(failure);
        } catch (const McpError&) {
            throw;  // the server answered; the session stays usable
        } catch (const std::exception& e) {
            break_session(std::string("the MCP session is closed: ") + e.what());
            throw;
        }
    }
    if (!waiting.result) co_return json::value();  // the answer went to `tool_result`
    co_return std::move(*waiting.result);
}

asio::awaitable<void> ClientSession::notify(std::string method, std::optional<json::object> params) {
    if (core_->closed) throw McpTransportError(core_->broken.empty() ? "the MCP session is closed" : core_->broken);
    jsonrpc::Notification n{method, std::nullopt};
    if (params) n.params = json::value(std::move(*params));
    jsonrpc::Message m = std::move(n);
    auto op = guarded_void(transport_->send(std::move(m)));
    auto outcome = co_await bounded(std::move(op), options_.request_timeout);
    // No outcome means the timer won and the send was cancelled, after which the transport cannot
    // be used again.
    if (!outcome) {
        break_session("the MCP session is closed: notification " + method + " timed out");
        throw velk::TimeoutError("MCP notification " + method + " timed out after " +
                                 std::to_string(options_.request_timeout.count()) + " ms (" + transport_->describe() +
                                 ")");
    }
    // `guarded_void` turned the exception into a value so that the race could end early; it is
    // thrown again here, once the session is closed.
    if (outcome->error) {
        break_session("the MCP session is closed after a failed notification");
        std::rethrow_exception(outcome->error);
    }
}

// The order matters: the revision is checked, then given to the transport so that the notification
// already goes out under it, and `on_initialized` follows the notification. `initialized_` is set
// last, so a failure at an earlier step leaves it as it was.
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
        break_session("the MCP session is closed: unsupported protocol version");
        throw McpTransportError("Unsupported protocol version from the server: " + result.protocolVersion);
    }
    transport_->set_protocol_version(result.protocolVersion);
    std::string initialized = "notifications/initialized";
    co_await notify(std::move(initialized));
    transport_->on_initialized();
    initialized_ = result;
    co_return result;
}

// The content of the answer is ignored. An unanswered ping times out like any other request and so
// closes the session.
asio::awaitable<void> ClientSession::send_ping() {
    std::optional<json::object> none;
    std::string method = "ping";
    json::value raw = co_await request(std::move(method), std::move(none));
    (void)raw;
}

// Fetches one page; the caller passes `nextCursor` back in for the next. The listings of
// resources, templates and prompts work the same way.
asio::awaitable<ListToolsResult> ClientSession::list_tools(std::optional<std::string> cursor) {
    std::string method = "tools/list";
    auto params = cursor_params(cursor);
    json::value raw = co_await request(std::move(method), std::move(params));
    co_return parse_result<ListToolsResult>(raw, "tools/list");
}

asio::awaitable<CallToolResult> ClientSession::call_tool(std::string name, json::object arguments) {
    json::object params;
    params.reserve(2);  // a small object grows one entry at a time
    params["name"] = name;
    params["arguments"] = std::move(arguments);
    std::string method = "tools/call";
    std::optional<json::object> args(std::move(params));
    // `direct` lives in this coroutine's frame, which stays put while `exchange` is awaited, so
    // the pointer holds. The frame filter fills it when the answer has the plain text shape;
    // otherwise `raw` carries the answer to be parsed.
    std::optional<CallToolResult> direct;
    std::optional<std::chrono::milliseconds> timeout;
    json::value raw = co_await exchange(std::move(method), std::move(args), timeout, &direct);
    if (direct) co_return std::move(*direct);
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

// Collects a paged listing; `items` names the vector member to read, so tools and resources share
// the loop. `method` is kept as a bare pointer across suspensions and must outlive the coroutine,
// as the literals passed below do.
template <class Page, class Item>
asio::awaitable<std::vector<Item>> ClientSession::list_all(const char* method, std::vector<Item> Page::*items) {
    std::vector<Item> out;
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    for (std::size_t page = 0;; ++page) {
        // With `max_pages` 3, pages 0, 1 and 2 are fetched; if the third still names a next
        // cursor, this throws and the items gathered so far are dropped.
        if (page >= options_.max_pages)
            throw McpTransportError(std::string(method) + ": gave up after " + std::to_string(options_.max_pages) +
                                    " pages");
        std::string name = method;
        auto params = cursor_params(cursor);
        json::value raw = co_await request(std::move(name), std::move(params));
        Page result = parse_result<Page>(raw, method);
        for (auto& item : result.*items) out.push_back(std::move(item));
        if (!result.nextCursor) break;
        // Cursors A, B, A stop at the third page, where the insert finds A already present;
        // without this the loop would run on to the page limit.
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

// The short overloads are not coroutines: each builds the default argument and returns the full
// overload's awaitable, so nothing is sent until the caller awaits it.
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
    // Comes first so that waiting requests fail with this reason, not with whatever error the
    // reader meets as the transport goes down.
    break_session("the MCP session is closed");
    if (transport_closed_) co_return;
    // Set before the await: a second `close` during the first returns at once, though the
    // transport may still be closing.
    transport_closed_ = true;
    co_await transport_->close();
}

}  // namespace velk::mcp
