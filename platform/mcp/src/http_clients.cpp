/*
 * Connects an MCP client to its server and carries JSON-RPC messages over HTTP, in two styles
 * behind one transport interface. In the older style a single long GET stream brings messages in
 * and separate POSTs take them out, so start() must finish before send or receive. In the newer
 * style each request is POSTed by a background task, and a shared State holds the inbox, the
 * session id, the first failure and the running tasks. receive() drains that inbox and sleeps on a
 * timer that push, fail and stop cancel. State has no lock, so its users must not run concurrently
 * on several threads.
 */
#include "bounded.hpp"
#include <velk/json_read.hpp>
#include "log.hpp"
#include "transports.hpp"

#include "mcp/errors.hpp"

#include <http/client.hpp>
#include <http/error.hpp>
#include <http/sse.hpp>
#include <http/url.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <http/sse_parser.hpp>

#include <deque>
#include <list>

namespace velk::mcp::detail {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Wraps failures of the HTTP layer; cancellation passes unchanged.
[[noreturn]] void rethrow_as_transport(const std::string& what) {
    try {
        // Call this from inside a catch block: a bare throw with no exception in flight ends the
        // program through std::terminate. Exception types not caught below pass through as they
        // are.
        throw;
    } catch (const McpTransportError&) {
        // Errors that already carry a full text keep it, so nested helpers do not prefix the same
        // failure twice.
        throw;
    } catch (const McpError&) {
        throw;
    } catch (const http::HttpError& e) {
        // The HTTP status travels along with the text, and the original exception is attached as
        // the cause.
        throw McpTransportError(what + ": " + e.what(), e.status(), std::current_exception());
    } catch (const boost::system::system_error& e) {
        // Cancellation must stay recognisable: cancelled() looks for exactly this error code to
        // tell a deliberate stop from a failure.
        if (e.code() == asio::error::operation_aborted) throw;
        throw McpTransportError(what + ": " + e.what(), 0, std::current_exception());
    }
}

// Turns a decode failure into a transport error that names the sender, so callers deal with one
// error family for both broken connections and broken content.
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
    // With an error_code the parse reports malformed input without throwing, so a plain HTML or
    // empty body just yields no hint.
    boost::system::error_code ec;
    json::value v = velk::read_json(body, ec);
    if (ec || !v.is_object()) return "";
    const json::value* e = v.as_object().if_contains("error");
    if (!e || !e->is_object()) return "";
    const json::value* m = e->as_object().if_contains("message");
    if (!m || !m->is_string()) return "";
    std::string text(m->get_string());
    // Caps the peer's text at 200 bytes so an error message stays short: a 5000-byte message is
    // cut to its first 200.
    if (text.size() > 200) text.resize(200);
    return " (" + text + ")";
}

void add_headers(http::Request& req, const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [k, v] : headers) req.headers.set(k, v);
}

// ---- HTTP+SSE (2024-11-05) ----

class SseClientTransport final : public ClientTransport {
public:
    // State machine of the two-channel transport: start() opens the stream and learns endpoint_,
    // send() posts there, receive() reads the stream, and close() ends both. The label is built
    // once from the redacted URL because it goes into error texts.
    explicit SseClientTransport(SseServerParameters p) : params_(std::move(p)) {
        label_ = "MCP server at " + safe_url(params_.url);
    }

    // Opens the event stream and waits until the server has named its endpoint. There is no
    // overall deadline in here; open_sse_transport wraps the call in one.
    asio::awaitable<void> start() {
        http::Request req;
        req.method = "GET";
        req.url = params_.url;
        add_headers(req, params_.headers);
        req.headers.set("Accept", "text/event-stream");
        http::ClientOptions opts;
        // This limit governs the stream for its whole life, so it is the long read time-out and
        // not the one used for single POSTs.
        opts.timeout = params_.sse_read_timeout;
        std::unique_ptr<http::ResponseStream> stream;
        try {
            stream = co_await http::open_stream(std::move(req), opts);
        } catch (...) {
            rethrow_as_transport("cannot open the event stream of the " + label_);
        }
        if (stream->status() != 200) {
            int status = stream->status();
            // Anything but 200 is refused here, including other 2xx codes, before the body is
            // treated as events.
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
            // An empty optional means the stream ended in good order, which is still a failure
            // while no endpoint is known.
            if (!ev) throw McpTransportError(label_ + " closed its event stream before naming an endpoint");
            // Events of other types that arrive before the endpoint are dropped, so a message sent
            // that early never reaches receive().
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
        // Relies on start() having filled endpoint_; the reply to a request does not come back
        // here but through receive().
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
            res = co_await pool_.fetch(std::move(req), opts);
        } catch (...) {
            rethrow_as_transport("sending to the " + label_ + " failed");
        }
        // The body of a successful answer is ignored. For a failure, the peer's own JSON-RPC error
        // text is added when there is one.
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
            // Other event types are skipped silently and the loop waits for the next one.
            if (ev->event != "message") continue;
            co_return decode_from(ev->data, label_);
        }
    }

    asio::awaitable<void> close() override {
        // Lets the clean-up run even when the calling coroutine has been cancelled; otherwise the
        // next co_await would throw and the stream would stay open.
        co_await asio::this_coro::throw_if_cancelled(false);
        if (closed_) co_return;
        // Set before the first suspension, so a second close() that comes in while aclose is
        // pending returns at once.
        closed_ = true;
        co_await events_.aclose();
        pool_.clear();
    }

    // Closes the stream without waiting and leaves closed_ alone, so a later close() still does
    // its full work.
    void cancel_io() noexcept override { events_.close(); }

    std::string describe() const override { return safe_url(params_.url); }

private:
    // Gives a form of the URL fit for labels and error texts. It swallows parse errors so that the
    // constructor can build its label even from a bad URL; start() then meets the bad URL itself.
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
    http::ConnectionPool pool_;  // the POSTs share kept-alive connections
    bool closed_ = false;
};

// ---- streamable HTTP (2025-03-26 and later) ----

// Every request is a POST of its own, answered in the background: its answer (a JSON
// body, or an event stream that may carry server requests and notifications before the
// reply) goes to one inbox that `receive` drains. So requests overlap, and the reader is
// never held up by a POST. The standalone GET stream feeds the same inbox.
class StreamableHttpTransport final : public ClientTransport {
public:
    // The URL is parsed at construction, so a malformed one is reported before any message is
    // sent. No connection is made here.
    explicit StreamableHttpTransport(StreamableHttpParameters p) : st_(std::make_shared<State>()) {
        st_->params = std::move(p);
        try {
            st_->url_text = http::parse_url(st_->params.url).redacted();
        } catch (const http::HttpError& e) {
            throw McpTransportError(std::string("invalid MCP server URL: ") + e.what());
        }
        st_->label = "MCP server at " + st_->url_text;
    }

    // Only signals the tasks and does not wait for them. They hold their own shared_ptr to State,
    // which therefore stays valid until the last one has finished.
    ~StreamableHttpTransport() override { st_->stop(); }

    // A request returns as soon as its task is spawned, so a failed POST surfaces in receive() and
    // not here. Notifications and answers are posted in place, and their failures are thrown to
    // the caller.
    asio::awaitable<void> send(jsonrpc::Message message) override {
        auto st = st_;
        if (st->closed) throw McpTransportError(st->label + ": the connection is closed");
        auto ex = co_await asio::this_coro::executor;
        if (auto* req = std::get_if<jsonrpc::Request>(&message)) {
            // Copied before the message is moved into the task, since req points into that
            // message. The task takes both by value because it outlives this call.
            jsonrpc::Id id = req->id;
            st->spawn(ex, post_request(st, std::move(message), std::move(id)));
            co_return;
        }
        // Notifications and our answers: the POST is answered 202 (or 200; a body on it
        // is not for us and is read past).
        auto stream = co_await open_post(st, message);
        co_await check_status(st, *stream);
        try {
            // Reading the body to its end completes the exchange; the contents are discarded.
            co_await stream->read_all(64u * 1024u * 1024u);
        } catch (...) {
            rethrow_as_transport("reading the answer of the " + st->label + " failed");
        }
    }

    asio::awaitable<jsonrpc::Message> receive() override {
        // A local copy keeps State alive should the transport be destroyed while this coroutine is
        // suspended.
        auto st = st_;
        for (;;) {
            // Queued messages come before failure and closure. If two replies are waiting when a
            // third POST fails, both are delivered first and the error is thrown on the next call.
            if (!st->inbox.empty()) {
                jsonrpc::Message m = std::move(st->inbox.front());
                st->inbox.pop_front();
                co_return m;
            }
            // The failure is never cleared, so once the inbox is empty each later call throws it
            // again.
            if (st->failure) std::rethrow_exception(st->failure);
            if (st->closed) throw McpTransportError(st->label + ": the connection is closed");
            if (!st->wake) st->wake.emplace(co_await asio::this_coro::executor);
            // The timer never expires by itself; it serves as a wake-up signal that cancel()
            // fires. Setting the expiry also cancels a wait already pending, so keep to one
            // receive at a time.
            st->wake->expires_at(asio::steady_timer::time_point::max());
            // as_tuple returns the cancelled wait's error as a value, so a wake-up simply goes
            // round the loop and looks at the state again.
            co_await st->wake->async_wait(asio::as_tuple(asio::deferred));
        }
    }

    asio::awaitable<void> close() override {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto st = st_;
        if (st->closed) co_return;
        // Background tasks are stopped first. The pool is kept until the end because the DELETE
        // below still needs it.
        st->stop();
        // Without a session id there is nothing to end on the server, and terminate_on_close lets
        // the owner leave a session alive.
        if (!st->session_id || !st->params.terminate_on_close) {
            st->pool.clear();
            co_return;
        }
        http::Request req;
        req.method = "DELETE";
        req.url = st->params.url;
        add_headers(req, st->params.headers);
        req.headers.set("Mcp-Session-Id", *st->session_id);
        if (!st->protocol_version.empty()) req.headers.set("MCP-Protocol-Version", st->protocol_version);
        http::ClientOptions opts;
        // Closing must not hang on a slow server: a 30000 ms time-out is cut to 5000 ms, while one
        // of 2000 ms stays.
        opts.timeout = std::min(st->params.timeout, std::chrono::milliseconds(5000));
        try {
            auto res = co_await st->pool.fetch(std::move(req), opts);
            // 405: the server does not let clients end sessions; nothing to do.
            if (!res.ok() && res.status != 405 && res.status != 404)
                log(WARNING, "mcp.client.http",
                    st->label + " answered HTTP " + std::to_string(res.status) + " to DELETE");
        } catch (const std::exception& e) {
            // Failure to end the session is logged and not thrown, so close() can still clear the
            // pool.
            log(WARNING, "mcp.client.http", "ending the session at the " + st->label + " failed: " + e.what());
        }
        st->pool.clear();
    }

    // Until this is called the version is empty, and requests go out without the
    // MCP-Protocol-Version header.
    void set_protocol_version(const std::string& version) override { st_->protocol_version = version; }

    void on_initialized() override {
        // The executor is remembered by the first spawn, that is by the first request sent.
        // Without one there is nowhere to run the listener, and nothing is started.
        if (st_->closed || !st_->wake_executor) return;
        st_->spawn(*st_->wake_executor, listen(st_));
    }

    // Sets closed as well, so a close() after this returns at once and sends no DELETE.
    void cancel_io() noexcept override { st_->stop(); }

    std::string describe() const override { return st_->url_text; }

private:
    struct State : std::enable_shared_from_this<State> {
        StreamableHttpParameters params;
        std::string url_text;
        std::string label;
        std::optional<std::string> session_id;
        std::string protocol_version;
        http::ConnectionPool pool;
        std::deque<jsonrpc::Message> inbox;
        std::optional<asio::steady_timer> wake;  // the waiting `receive`
        std::optional<asio::any_io_executor> wake_executor;
        // Holds the first failure alone; later ones are often just consequences of it.
        std::exception_ptr failure;
        bool closed = false;
        // Background work (answers being read, the GET stream), cancelled on close. Each
        // signal is held by its task's completion handler too, so it outlives the task.
        std::list<std::shared_ptr<asio::cancellation_signal>> tasks;

        void push(jsonrpc::Message m) {
            // Append before waking: the receiver checks the inbox again as soon as it resumes.
            inbox.push_back(std::move(m));
            if (wake) wake->cancel();
        }
        void fail(std::exception_ptr e) {
            if (!failure) failure = std::move(e);
            if (wake) wake->cancel();
        }
        // May be called repeatedly, and is, from close, cancel_io and the destructor. It does not
        // wait for the tasks to end.
        void stop() {
            closed = true;
            // Iterates over a copy because a completion handler erases its entry from tasks; the
            // copied shared_ptrs also keep each signal alive while it is emitted.
            auto running = tasks;
            // Coroutines started with co_spawn react to terminal cancellation by default, so a
            // weaker type would be ignored.
            for (auto& sig : running) sig->emit(asio::cancellation_type::terminal);
            if (wake) wake->cancel();
        }
        template <class Work>
        void spawn(const asio::any_io_executor& ex, Work work) {
            if (!wake_executor) wake_executor = ex;
            auto sig = std::make_shared<asio::cancellation_signal>();
            tasks.push_back(sig);
            // A list iterator stays valid while other entries come and go, which lets the handler
            // erase exactly its own entry whatever order the tasks finish in.
            auto it = std::prev(tasks.end());
            // The handler ignores the exception, so work passed in has to report its own errors,
            // as post_request does through fail(). Capturing self keeps the list alive for the
            // erase.
            asio::co_spawn(ex, std::move(work),
                           asio::bind_cancellation_slot(sig->slot(), [self = shared_from_this(), it, sig](std::exception_ptr) {
                               self->tasks.erase(it);
                           }));
        }
    };

    // True just for a system_error with operation_aborted, the form in which rethrow_as_transport
    // lets cancellation through.
    static bool cancelled(const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
            return err.code() == asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }

    // Session id and version are read when the request is built, so a resuming GET carries the
    // values known by then, not those of the first POST.
    static http::Request base_request(const State& st, std::string method) {
        http::Request req;
        req.method = std::move(method);
        req.url = st.params.url;
        add_headers(req, st.params.headers);
        if (st.session_id) req.headers.set("Mcp-Session-Id", *st.session_id);
        if (!st.protocol_version.empty()) req.headers.set("MCP-Protocol-Version", st.protocol_version);
        return req;
    }

    // The message is taken by reference, so the caller has to keep it alive until this is awaited
    // to the end. Returns once the response has a status; the body is still unread.
    static asio::awaitable<std::unique_ptr<http::ResponseStream>> open_post(std::shared_ptr<State> st,
                                                                           const jsonrpc::Message& message) {
        http::Request req = base_request(*st, "POST");
        req.headers.set("Content-Type", "application/json");
        req.headers.set("Accept", "application/json, text/event-stream");
        req.body = jsonrpc::encode(message);
        http::ClientOptions opts;
        opts.timeout = st->params.timeout;
        opts.spin_wait = st->params.spin_wait;
        std::unique_ptr<http::ResponseStream> stream;
        try {
            stream = co_await st->pool.open_stream(std::move(req), opts);
        } catch (...) {
            rethrow_as_transport("sending to the " + st->label + " failed");
        }
        co_return stream;
    }

    // Throws for an error status; takes the session id the server hands out.
    static asio::awaitable<void> check_status(std::shared_ptr<State> st, http::ResponseStream& stream) {
        int status = stream.status();
        // A 404 means a lost session only if we hold a session id. Otherwise it falls through to
        // the general error below.
        if (status == 404 && st->session_id) {
            stream.close();
            throw McpTransportError(st->label + " does not know the session (HTTP 404): it expired or was ended",
                                    status);
        }
        if (status < 200 || status >= 300) {
            std::string body;
            try {
                // The body is wanted just for a hint, so it is read with a small limit and a
                // failure to read it does not hide the status.
                body = co_await stream.read_all(64 * 1024);
            } catch (...) {
                // The status says enough.
            }
            throw McpTransportError(st->label + " answered HTTP " + std::to_string(status) + " " + stream.reason() +
                                        peer_hint(body),
                                    status);
        }
        // An answer without the header leaves the known id in place.
        if (auto sid = stream.header("Mcp-Session-Id"); sid && !sid->empty()) st->session_id = *sid;
    }

    static bool is_event_stream(const http::ResponseStream& stream) {
        std::string type = stream.header("Content-Type").value_or("");
        // Media types ignore case and may carry parameters, so Text/Event-Stream; charset=utf-8
        // matches as well. The cast to unsigned char is needed because tolower is undefined for
        // negative values.
        for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return type.rfind("text/event-stream", 0) == 0;
    }

    static asio::awaitable<void> pause(std::uint64_t ms) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
    }

    // Reads an event stream to its end into the inbox; `replied` turns true once the
    // answer to `id` went by. Remembers the last event id and retry time for resuming.
    struct Cursor {
        // Kept by the caller across reconnections, while each drain starts with a fresh parser.
        // Thus a new stream that sends no ids does not wipe the last one known.
        std::optional<std::string> last_id;
        std::uint64_t retry_ms = 1000;
    };
    static asio::awaitable<void> drain_events(std::shared_ptr<State> st, http::ResponseStream& stream,
                                              const jsonrpc::Id* id, bool& replied, Cursor& cursor, bool& any) {
        // One parser lives for the whole stream, since an event may be split over several pieces.
        http::SseParser parser;
        std::vector<http::SseEvent> events;
        for (;;) {
            auto piece = co_await stream.read_some();
            if (!piece) break;
            events.clear();
            parser.feed(*piece, events);
            // Taken over before the events are filtered, so an event with an id but no data still
            // moves the resume point forward.
            if (parser.last_event_id()) cursor.last_id = parser.last_event_id();
            if (parser.retry()) cursor.retry_ms = *parser.retry();
            for (auto& ev : events) {
                if (ev.event != "message" || ev.data.empty()) continue;
                jsonrpc::Message msg = decode_from(ev.data, st->label);
                // Set through the reference before any later throw, so the caller sees that
                // messages arrived even when the stream breaks afterwards.
                any = true;
                // Reading goes on after the reply until the stream ends, so later messages on it
                // still reach the inbox.
                if (id && jsonrpc::answers(msg, *id)) replied = true;
                st->push(std::move(msg));
            }
        }
    }

    // GET with Last-Event-ID: the server replays what the broken stream missed.
    static asio::awaitable<std::unique_ptr<http::ResponseStream>> open_get(std::shared_ptr<State> st,
                                                                          const std::optional<std::string>& last_id,
                                                                          std::chrono::milliseconds timeout) {
        http::Request req = base_request(*st, "GET");
        req.headers.set("Accept", "text/event-stream");
        if (last_id) req.headers.set("Last-Event-ID", *last_id);
        http::ClientOptions opts;
        opts.timeout = timeout;
        std::unique_ptr<http::ResponseStream> stream;
        try {
            stream = co_await st->pool.open_stream(std::move(req), opts);
        } catch (...) {
            rethrow_as_transport("opening an event stream of the " + st->label + " failed");
        }
        co_return stream;
    }

    // Carries one request from POST to reply. It ends in one of three ways: the reply was pushed,
    // fail() recorded an error, or a cancellation or closure was passed over in silence.
    static asio::awaitable<void> post_request(std::shared_ptr<State> st, jsonrpc::Message message, jsonrpc::Id id) {
        try {
            auto stream = co_await open_post(st, message);
            // Stores the session id before any reply is pushed, so whoever receives the first
            // reply can already send the next message within the session.
            co_await check_status(st, *stream);
            int status = stream->status();
            // These statuses promise no content, yet a request must have a reply, so they count as
            // a failure.
            if (status == 202 || status == 204) {
                co_await stream->read_all(64 * 1024);
                throw McpTransportError(st->label + " ended its answer without a reply");
            }
            if (!is_event_stream(*stream)) {
                std::string type = stream->header("Content-Type").value_or("");
                std::string body;
                try {
                    body = co_await stream->read_all(64u * 1024u * 1024u);
                } catch (...) {
                    rethrow_as_transport("reading the answer of the " + st->label + " failed");
                }
                if (body.empty()) throw McpTransportError(st->label + " ended its answer without a reply");
                if (type.find("json") == std::string::npos)
                    throw McpTransportError(st->label + " answered with an unexpected content type");
                // A JSON body holds the one message; it is pushed without comparing its id to the
                // request's.
                st->push(decode_from(body, st->label));
                co_return;
            }
            Cursor cursor;
            bool replied = false;
            // Attempt 0 reads the POST's own stream, and attempts 1 to 5 read resumed GET streams.
            // So at most five resumes are made before giving up.
            for (int attempt = 0;; ++attempt) {
                std::exception_ptr broke;
                bool any = false;
                try {
                    co_await drain_events(st, *stream, &id, replied, cursor, any);
                } catch (const http::HttpError&) {
                    broke = std::current_exception();
                }
                // A break after the reply has passed is harmless to this request, so broke is
                // dropped.
                if (replied) co_return;
                // Without an event id there is nothing to resume from.
                if (!cursor.last_id || attempt >= 5) {
                    // A broken stream reports its own cause, whereas one that ended in good order
                    // without the reply gets the plain text below.
                    if (broke) {
                        try {
                            std::rethrow_exception(broke);
                        } catch (...) {
                            rethrow_as_transport("the answer stream of the " + st->label + " failed");
                        }
                    }
                    throw McpTransportError(st->label + " ended its answer without a reply");
                }
                // Waits as long as the server asked, or 1000 ms if it named no time. Cancellation
                // ends the wait by throwing.
                co_await pause(cursor.retry_ms);
                stream = co_await open_get(st, cursor.last_id, st->params.timeout);
                co_await check_status(st, *stream);
                if (!is_event_stream(*stream))
                    throw McpTransportError(st->label + " did not resume the answer stream (HTTP " +
                                            std::to_string(stream->status()) + ")");
            }
        } catch (...) {
            auto e = std::current_exception();
            // Errors during shutdown are expected and not recorded; any other is stored and wakes
            // receive().
            if (!cancelled(e) && !st->closed) st->fail(e);
        }
    }

    // The standalone stream of server messages. 405 means the server offers none.
    static asio::awaitable<void> listen(std::shared_ptr<State> st) {
        Cursor cursor;
        int idle_failures = 0;
        // Counts rounds in a row that brought no message. A stream that ends cleanly but empty
        // counts too, so a silent server is asked three times and then left alone.
        while (!st->closed && idle_failures < 3) {
            bool any = false;
            try {
                auto stream = co_await open_get(st, cursor.last_id, st->params.sse_read_timeout);
                int status = stream->status();
                // The statuses handled here end the listener quietly and never reach fail(), since
                // requests work without this stream.
                if (status == 405) co_return;
                if (status < 200 || status >= 300 || !is_event_stream(*stream)) {
                    log(DEBUG, "mcp.client.http",
                        st->label + " answered HTTP " + std::to_string(status) + " to the GET for its event stream");
                    co_return;
                }
                bool replied = false;
                // No id is passed, so no message counts as the awaited reply and replied stays
                // false.
                co_await drain_events(st, *stream, nullptr, replied, cursor, any);
            } catch (...) {
                auto e = std::current_exception();
                if (cancelled(e) || st->closed) co_return;
                log(DEBUG, "mcp.client.http", "the event stream of the " + st->label + " failed: " + velk::error_text(e));
            }
            // Any message resets the count, even if the stream broke after it: with two empty
            // rounds, then one with a message, the count goes 1, 2, 0.
            idle_failures = any ? 0 : idle_failures + 1;
            if (st->closed) co_return;
            try {
                co_await pause(cursor.retry_ms);
            } catch (...) {
                co_return;
            }
        }
    }

    std::shared_ptr<State> st_;
};

}  // namespace

asio::awaitable<std::unique_ptr<ClientTransport>> open_sse_transport(SseServerParameters params) {
    // Read before params is moved into the transport on the next line.
    auto limit = params.timeout;
    auto t = std::make_unique<SseClientTransport>(std::move(params));
    // The stream's own read time-out is long (it may idle); opening it is bounded here.
    auto op = guarded_void(t->start());
    auto outcome = co_await bounded(std::move(op), limit);
    if (!outcome)
        throw velk::TimeoutError("opening the MCP event stream at " + t->describe() + " timed out after " +
                                 std::to_string(limit.count()) + " ms");
    // guarded_void hands back a failure as a value, so a time-out (no outcome) and a failed start
    // (outcome with an error) are told apart and thrown separately.
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::unique_ptr<ClientTransport>(std::move(t));
}

std::unique_ptr<ClientTransport> make_streamable_http_transport(StreamableHttpParameters params) {
    return std::make_unique<StreamableHttpTransport>(std::move(params));
}

}  // namespace velk::mcp::detail

namespace velk::mcp {

namespace asio = boost::asio;

// Picks the transport by the alternative held in params. An SSE transport comes back already
// connected, while the streamable one has done no network I/O yet, so an unreachable server shows
// up there only at the first message.
asio::awaitable<std::unique_ptr<ClientTransport>> connect_transport(ServerParameters params) {
    if (auto* s = std::get_if<StdioServerParameters>(&params)) {
        auto ex = co_await asio::this_coro::executor;
        co_return detail::start_stdio_transport(ex, std::move(*s));
    }
    if (auto* s = std::get_if<SseServerParameters>(&params)) {
        auto t = co_await detail::open_sse_transport(std::move(*s));
        co_return t;
    }
    // With the two other alternatives ruled out, std::get takes the remaining one.
    co_return detail::make_streamable_http_transport(std::get<StreamableHttpParameters>(std::move(params)));
}

// Builds the session around a transport it then owns; errors from connecting are thrown before any
// session exists.
asio::awaitable<std::unique_ptr<ClientSession>> open_session(ServerParameters params, ClientSessionOptions options) {
    auto transport = co_await connect_transport(std::move(params));
    co_return std::make_unique<ClientSession>(std::move(transport), std::move(options));
}

// Not a coroutine itself: it passes on the other overload's awaitable, which holds its arguments
// by value and so does not depend on this call's locals.
asio::awaitable<std::unique_ptr<ClientSession>> open_session(ServerParameters params) {
    return open_session(std::move(params), ClientSessionOptions());
}

}  // namespace velk::mcp
