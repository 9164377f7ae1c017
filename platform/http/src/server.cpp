// The HTTP/1.1 server: one coroutine per connection on Beast, one event loop per thread.
#include <http/server.hpp>
#include <velk/json_read.hpp>

#include <http/url.hpp>
#include <velk/compact_executor.hpp>
#include <velk/spawn.hpp>
#include <velk/spin.hpp>
#include <velk/stop_signals.hpp>

#include <logging/logger.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// An operation awaited as itself, with no coroutine frame, completing with its results
// as a tuple (no exception for an error code).
constexpr auto as_tuple_op = asio::as_tuple(asio::deferred);

velk::logging::Logger& log() { return velk::logging::get_logger("velk.http.server"); }

bool is_loopback_origin(std::string_view origin) {
    try {
        Url u = parse_url(origin);
        if (u.host == "localhost") return true;
        error_code ec;
        auto addr = asio::ip::make_address(u.host, ec);
        return !ec && addr.is_loopback();
    } catch (const HttpError&) {
        return false;  // "null" and other opaque origins
    }
}

std::string content_type_for(const std::filesystem::path& p) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
        {".ico", "image/x-icon"},              {".webp", "image/webp"},
        {".pdf", "application/pdf"},           {".wasm", "application/wasm"},
    };
    std::string ext = p.extension().string();
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [e, type] : table)
        if (ext == e) return type;
    return "application/octet-stream";
}

// Handlers may build header values from request data; a line break there would split
// the response.
std::string field_value(std::string_view v) {
    std::string out(v);
    for (auto& c : out)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return out;
}

// A parse error of the request itself, as opposed to the connection ending early or failing.
bool is_malformed(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The status that refuses the request's Transfer-Encoding, or 0 when it has none or only
// chunked: 400 when chunked is not the last coding, 501 for any other coding.
template <class Fields>
int refused_transfer_coding(const Fields& head, bool chunked) {
    auto [it, end] = head.equal_range(bhttp::field::transfer_encoding);
    if (it == end) return 0;
    if (!chunked) return 400;
    for (; it != end; ++it)
        for (auto coding : bhttp::token_list{it->value()})
            if (!beast::iequals(coding, "chunked")) return 501;
    return 0;
}

// The most a request's header block, and any one line or trailer of its chunked body, may
// take.
constexpr std::size_t kHeadLimit = 64 * 1024;

struct Route {
    std::string method;
    std::string path;
    Handler handler;
};

}  // namespace

using steady = std::chrono::steady_clock;
// A connection's socket and timers name their loop's executor type, not `any_io_executor`:
// each is smaller by the type-erased executor it would hold, as is every wait and read
// pending on them. The awaiting coroutines' executor compares equal to it, so their
// completions are still invoked directly.
using loop_executor = asio::io_context::executor_type;
using socket_type = asio::basic_stream_socket<tcp, loop_executor>;
using timer_type = asio::basic_waitable_timer<steady, asio::wait_traits<steady>, loop_executor>;

// Allocates at the exact size, from the heap. With the standard allocator an operation
// takes a block the loop recycles: one freed by a large operation (a request's read)
// would then be held by a small wait for as long as its connection lasts.
template <class T>
struct OwnBlockAllocator {
    using value_type = T;
    OwnBlockAllocator() = default;
    template <class U>
    OwnBlockAllocator(const OwnBlockAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    template <class U>
    bool operator==(const OwnBlockAllocator<U>&) const noexcept { return true; }
};

// The handler of a wait that lasts as long as its connection, in a block of its own.
template <class Handler>
auto own_block(Handler handler) {
    return asio::bind_allocator(OwnBlockAllocator<void>(), std::move(handler));
}

// One accepted connection. Shared between its session coroutine, the close watcher of a
// stream, the deadline timer and the loop's connection list (for shutdown).
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(socket_type s, steady::duration timeout)
        : socket(std::move(s)), deadline(socket.get_executor()), timeout(timeout) {}
    socket_type socket;
    timer_type deadline;      // closes the socket when a read or write outlasts `timeout`
    // Made by the first `wait_closed()` (few handlers wait so), cancelled once the client is gone.
    std::unique_ptr<timer_type> closed_timer;
    asio::cancellation_signal cancel;  // emitted at the end of the shutdown grace
    steady::time_point expiry;          // of the read or write in flight
    steady::duration timeout;
    unsigned watch_generation = 0;
    bool idle = false;
    bool gone = false;
    // Called once when the client is gone or the server is stopping, while a handler runs
    // (`ServerResponse::on_closed`); cleared when the handler returns.
    std::function<void()> closed_hook;
    bool busy = false;              // a read or write with a deadline is in flight
    bool deadline_waiting = false;  // the deadline timer has a wait pending
    bool timed_out = false;         // the deadline closed the socket
    // An exchange was taken out of its handler (`ServerResponse::detach`): the session
    // that ended leaves the connection open, and a new one starts when the exchange ends.
    bool detached = false;
    bool in_session = false;  // a session coroutine runs for it
    std::list<std::shared_ptr<Connection>>::iterator place;  // in its loop's list
    // Read once: every request of the connection reports them, and a session starts per
    // exchange that left its handler.
    tcp::endpoint remote, local;

    void mark_gone() {
        if (gone) return;
        gone = true;
        wake_closed_waiters();
        run_closed_hook();
    }
    void wake_closed_waiters() {
        if (closed_timer) closed_timer->cancel();
    }
    void run_closed_hook() {
        if (auto hook = std::exchange(closed_hook, nullptr)) hook();
    }

    // Gives the next read or write `timeout` to complete. The timer is not re-armed per
    // operation: it waits for the expiry it saw, and when it fires early (operations went
    // on meanwhile) it waits again for the current one. Back-to-back writes cost a clock
    // read each.
    void start_deadline() {
        auto now = steady::now();
        expiry = timeout >= steady::time_point::max() - now ? steady::time_point::max() : now + timeout;
        busy = true;
        if (!deadline_waiting) wait_deadline();
    }
    void end_deadline() noexcept { busy = false; }
    void stop_deadline() {
        busy = false;
        deadline.cancel();
    }

private:
    void wait_deadline() {
        deadline_waiting = true;
        deadline.expires_at(expiry);
        deadline.async_wait(own_block([self = shared_from_this()](error_code ec) { self->on_deadline(ec); }));
    }
    void on_deadline(error_code ec) {
        deadline_waiting = false;
        if (ec || !busy) return;
        if (steady::now() < expiry) {
            wait_deadline();
            return;
        }
        // As a stream timeout does: the pending operation fails and the connection ends.
        timed_out = true;
        error_code ignored;
        socket.close(ignored);
    }
};

struct Exchange;

struct Loop {
    asio::io_context ctx{1};
    std::optional<tcp::acceptor> acceptor;
    std::list<std::shared_ptr<Connection>> connections;
    std::optional<asio::steady_timer> grace;
    std::thread thread;
    // Exchanges whose close watch starts once they have run for a while, oldest first,
    // and the one timer that starts them.
    struct PendingWatch {
        std::weak_ptr<Connection> conn;
        unsigned generation;
        steady::time_point due;
    };
    std::deque<PendingWatch> pending_watches;
    std::optional<asio::steady_timer> watch_timer;
    bool watch_timer_set = false;
};

struct Server::Impl {
    ServerOptions options;
    std::vector<Route> exact;
    std::vector<Route> prefixes;
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<unsigned short> port{0};  // read from other threads while run() starts
    bool started = false;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    std::function<void()> stop_hook;
    std::vector<std::function<void()>> loop_shutdown_hooks;
    RouteDecorator decorator;
    std::vector<std::thread::id> thread_ids;
    // SIGINT/SIGTERM, caught from catch_signals() on; run() waits on them.
    std::unique_ptr<velk::StopSignals> signals;

    bool on_server_thread() const {
        auto self = std::this_thread::get_id();
        return std::find(thread_ids.begin(), thread_ids.end(), self) != thread_ids.end();
    }

    asio::awaitable<void> accept_loop(Loop& loop);
    void serve(Loop& loop, socket_type socket);
    // Runs the connection's session: from its first request, or from the end of an
    // exchange that was detached from its handler (`resumed`).
    void start_session(Loop& loop, std::shared_ptr<Connection> conn, std::unique_ptr<Exchange> resumed);
    asio::awaitable<void> session(Loop& loop, std::shared_ptr<Connection> conn, std::unique_ptr<Exchange> resumed);
    struct ReadResult;
    // Waits until the next request's first bytes arrive; false when the connection ends
    // first (closed by the deadline, cancelled). `alone`: the only connection of its loop,
    // which may then poll for it.
    asio::awaitable<bool> wait_request(Connection& conn, beast::flat_buffer& buffer, bool alone);
    // Reads one request whose first bytes are in `buffer` or on the socket. `waited`: the
    // wait for them started its deadline.
    asio::awaitable<ReadResult> read_request(Connection& conn, beast::flat_buffer& buffer, ServerRequest& req,
                                             bool waited);
    enum class Next { more, finish, drop };
    // Ends an exchange whose handler is done: the end of a stream, or the whole answer,
    // and says whether the connection goes on to its next request. Its own coroutine, so
    // the session's frame keeps none of its state.
    static asio::awaitable<Next> end_exchange(Connection& conn, ServerResponse::Impl& r, ServerResponse& res,
                                              bool ok, bool head);
    const Route* choose_route(ServerRequest& req, ServerResponse& res) const;
    void shutdown_loop(Loop& loop);
    void run_loop_shutdown_hooks();
};

struct ServerResponse::Impl {
    const ServerOptions* options = nullptr;
    const std::atomic<bool>* stopping = nullptr;
    Connection* conn = nullptr;
    beast::flat_buffer* buffer = nullptr;  // the connection's read buffer
    unsigned version = 11;
    bool keep_alive = true;
    bool streaming = false;
    bool broken = false;  // a write failed: the connection cannot carry another message
    bool ended = false;   // the last chunk went out
    // HTTP/1.0 knows no chunked coding: its stream is the bare bytes, ended by closing.
    bool chunked = true;
    bool aborted = false;  // `abort()`: the connection closes without the end of the body
    bool head = false;     // of a detached exchange: the request was HEAD
    std::string held_header;  // start_stream(hold_header): sent with the first write

    // Set by `detach()` until the handler returns: the session then hands it the exchange.
    std::shared_ptr<struct DetachedResponse> detached;
    struct DetachedResponse* owner = nullptr;  // of a detached exchange's response

    // One write of [held header][chunk][last chunk].
    asio::awaitable<bool> send(std::string_view chunk, bool last);
};

// An exchange out of its handler's coroutine: the response and the connection's read
// buffer, which the next session takes over.
struct Exchange {
    ServerResponse::Impl impl;
    ServerResponse res{&impl};
    beast::flat_buffer buffer;
};

// What `detach()` hands out. Its end (the last copy dropped) starts the connection's next
// session, a turn of the loop later: it may come from inside the writer's own frames.
struct DetachedResponse {
    std::unique_ptr<Exchange> exchange = std::make_unique<Exchange>();
    // Set when the handler has returned and its session handed the exchange over: starts
    // the next session (`Server::Impl::start_session`).
    void (*start)(void* server, Loop& loop, std::shared_ptr<Connection> conn, std::unique_ptr<Exchange> resumed) =
        nullptr;
    void* server = nullptr;
    Loop* loop = nullptr;
    // Keeps the loop running while the exchange waits; of the loop's own executor type.
    std::optional<velk::TrackedLoopExecutor> work;
    std::shared_ptr<Connection> conn;  // from the detach on: the writer may outlive the session
    // What `hold_until_end` keeps: let go when the exchange ends, before the next session.
    std::vector<std::shared_ptr<void>> held;

    ~DetachedResponse() {
        held.clear();
        // Not handed over: the handler's session ended first (cancelled), and closed the
        // connection. A stopped loop runs nothing more.
        if (!start || loop->ctx.stopped()) return;
        asio::post(loop->ctx, [start = start, server = server, loop = loop, conn = std::move(conn),
                               exchange = std::move(exchange)]() mutable {
            start(server, *loop, std::move(conn), std::move(exchange));
        });
    }
    // Starts the next session here, instead of from the destructor a turn later.
    void start_now() {
        held.clear();
        auto go = std::exchange(start, nullptr);
        if (!go || loop->ctx.stopped()) return;
        go(server, *loop, std::move(conn), std::move(exchange));
    }
};

// ---------------------------------------------------------------------------------------
// ServerRequest / ServerResponse

std::optional<std::string> ServerRequest::query(std::string_view name) const {
    for (const auto& [k, v] : query_params)
        if (k == name) return v;
    return std::nullopt;
}

boost::json::value ServerRequest::json() const { return velk::read_json(body); }

void ServerResponse::json(int code, const boost::json::value& value) {
    status = code;
    body = boost::json::serialize(value);
    headers.set("Content-Type", "application/json");
}

void ServerResponse::text(int code, std::string text, std::string content_type) {
    status = code;
    body = std::move(text);
    headers.set("Content-Type", content_type);
}

bool ServerResponse::streaming() const noexcept { return impl_->streaming; }

std::shared_ptr<ServerResponse> ServerResponse::detach() {
    Impl& s = *impl_;
    if (s.detached || !s.conn) throw velk::RuntimeError("the response was already detached");
    auto out = std::make_shared<DetachedResponse>();
    auto& e = *out->exchange;
    e.impl.options = s.options;
    e.impl.stopping = s.stopping;
    e.impl.conn = s.conn;
    e.impl.version = s.version;
    e.impl.keep_alive = s.keep_alive;
    e.impl.streaming = s.streaming;
    e.impl.broken = s.broken;
    e.impl.ended = s.ended;
    e.impl.chunked = s.chunked;
    e.impl.aborted = s.aborted;
    e.impl.held_header = std::move(s.held_header);
    e.res.status = status;
    e.res.headers = std::move(headers);
    e.res.body = std::move(body);
    out->conn = s.conn->shared_from_this();
    e.impl.owner = out.get();
    s.detached = out;
    return std::shared_ptr<ServerResponse>(out, &e.res);
}

void ServerResponse::abort() noexcept { impl_->aborted = true; }

bool ServerResponse::hold_until_end(std::shared_ptr<void> object) {
    // The handler's own response hands the exchange over; a detached one is the exchange.
    DetachedResponse* exchange = impl_->detached ? impl_->detached.get() : impl_->owner;
    if (!exchange) return false;
    exchange->held.push_back(std::move(object));
    return true;
}

void ServerResponse::release(std::shared_ptr<ServerResponse>& response) {
    auto* owner = response ? response->impl_->owner : nullptr;
    if (!owner || response.use_count() != 1) {
        response.reset();
        return;
    }
    // The last copy: the exchange leaves the response before it goes, which the next
    // session then holds.
    auto keep = std::exchange(response, nullptr);
    std::shared_ptr<DetachedResponse> self(keep, owner);
    keep.reset();
    self->start_now();
}

bool ServerResponse::closed() const noexcept {
    return impl_->conn->gone || impl_->broken || impl_->stopping->load();
}

namespace {

// Watches a streaming connection for the client going away: the socket turns readable
// with nothing to read (end of stream) or fails. Pipelined request bytes would also make
// it readable; then it stops watching and leaves the connection alone.
void watch_close(const std::shared_ptr<Connection>& conn, unsigned generation) {
    conn->socket.async_wait(tcp::socket::wait_read, own_block([conn, generation](error_code ec) {
        if (ec == asio::error::operation_aborted || conn->watch_generation != generation) return;
        error_code aec;
        std::size_t available = conn->socket.available(aec);
        if (ec || aec || available == 0) conn->mark_gone();
    }));
}

// How long an exchange runs before its connection is watched for the client leaving (a
// tick more at most). Starting the watch costs a system call, and most exchanges end well
// within this; one that runs on learns within it that its client left, and a write to a
// client that left fails at once. The timer goes off once a tick, for every watch due.
constexpr auto kCloseWatchDelay = std::chrono::milliseconds(100), kCloseWatchTick = std::chrono::milliseconds(50);

void arm_watch_timer(Loop& loop) {
    if (!loop.watch_timer) loop.watch_timer.emplace(loop.ctx);
    loop.watch_timer_set = true;
    loop.watch_timer->expires_at(std::max(loop.pending_watches.front().due, steady::now() + kCloseWatchTick));
    loop.watch_timer->async_wait([&loop](error_code ec) {
        loop.watch_timer_set = false;
        if (ec) return;  // the loop shuts down
        auto now = steady::now();
        while (!loop.pending_watches.empty() && loop.pending_watches.front().due <= now) {
            auto pending = std::move(loop.pending_watches.front());
            loop.pending_watches.pop_front();
            // Still the same exchange: one that ended moved the generation on.
            auto conn = pending.conn.lock();
            if (conn && conn->watch_generation == pending.generation && !conn->gone)
                watch_close(conn, pending.generation);
        }
        if (!loop.pending_watches.empty()) arm_watch_timer(loop);
    });
}

// Watches the connection for the client leaving while its exchange runs, from
// kCloseWatchDelay on. `close_watch` ends it, started or not.
void watch_close_soon(Loop& loop, const std::shared_ptr<Connection>& conn) {
    unsigned generation = ++conn->watch_generation;
    loop.pending_watches.push_back(Loop::PendingWatch{conn, generation, steady::now() + kCloseWatchDelay});
    if (!loop.watch_timer_set) arm_watch_timer(loop);
}

}  // namespace

namespace {

// The header block of a streamed response as text: with `content_length` when the body's
// size is known, else chunked unless for HTTP/1.0. A plain function, so the message and
// its serializer never sit in a coroutine frame.
std::string serialize_stream_header(int code, unsigned version, bool keep_alive, const Headers& headers,
                                    const Headers& extra_headers, const std::string& content_type,
                                    std::optional<std::uint64_t> content_length = std::nullopt) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(code), version};
    for (const auto& [name, value] : headers) res.insert(name, field_value(value));
    for (const auto& [name, value] : extra_headers) res.set(name, field_value(value));
    res.set(bhttp::field::content_type, content_type);
    if (content_type.rfind("text/event-stream", 0) == 0 && !res.count(bhttp::field::cache_control))
        res.set(bhttp::field::cache_control, "no-cache");
    res.set(bhttp::field::server, "velk");
    res.keep_alive(keep_alive);
    if (content_length) res.content_length(*content_length);
    else res.chunked(version >= 11);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    sr.split(true);
    std::string out;
    error_code ec;
    while (!sr.is_header_done()) {
        sr.next(ec, [&](error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            sr.consume(n);
        });
        if (ec) throw velk::RuntimeError("cannot serialize the response header: " + ec.message());
    }
    return out;
}

// The header of a stream whose handler set no fields of its own, the common case, is the
// same text for the same status, version, keep-alive and type: each thread makes it once.
std::string stream_header(int code, unsigned version, bool keep_alive, const Headers& headers,
                          const Headers& extra_headers, const std::string& content_type) {
    if (!headers.empty() || !extra_headers.empty())
        return serialize_stream_header(code, version, keep_alive, headers, extra_headers, content_type);
    struct Made {
        int code;
        unsigned version;
        bool keep_alive;
        std::string content_type, text;
    };
    constexpr std::size_t kKept = 16;
    thread_local std::vector<Made> made;
    for (const auto& m : made)
        if (m.code == code && m.version == version && m.keep_alive == keep_alive && m.content_type == content_type)
            return m.text;
    std::string text = serialize_stream_header(code, version, keep_alive, headers, extra_headers, content_type);
    if (made.size() < kKept) made.push_back(Made{code, version, keep_alive, content_type, text});
    return text;
}

// Starts a streamed body of `length` bytes framed by Content-Length, not by chunks: its
// writes are the bare bytes, and the connection may carry the next request after them.
// The header goes out with the first write.
void start_sized_stream(ServerResponse& res, ServerResponse::Impl& s, int code, const std::string& content_type,
                        std::uint64_t length) {
    s.streaming = true;
    s.chunked = false;
    res.status = code;
    s.held_header = serialize_stream_header(code, s.version, s.keep_alive, res.headers, {}, content_type, length);
}

// The bytes a file answer reads and sends at a time.
constexpr std::size_t kFilePiece = 64 * 1024;

}  // namespace

asio::awaitable<bool> ServerResponse::start_stream(int code, std::string content_type, Headers extra_headers,
                                                   bool hold_header) {
    Impl& s = *impl_;
    if (s.streaming) throw velk::RuntimeError("the response stream was already started");
    s.streaming = true;
    status = code;
    // A stream may stay open long: its read buffer gives back what it does not hold
    // (bytes of a pipelined request stay).
    if (s.buffer) s.buffer->shrink_to_fit();
    // Serialized once, written alone or with the first chunk.
    s.chunked = s.version >= 11;
    if (!s.chunked) s.keep_alive = false;  // the end of the body is the end of the connection
    std::string header = stream_header(code, s.version, s.keep_alive, headers, extra_headers, content_type);
    if (closed()) co_return false;
    s.held_header = std::move(header);
    if (hold_header) co_return true;
    co_return co_await s.send({}, false);
}

asio::awaitable<bool> ServerResponse::Impl::send(std::string_view chunk, bool last) {
    char size_line[24];
    bool framed = chunked && !chunk.empty();
    std::size_t size_len = 0;  // the chunk's size in hex, then CRLF
    if (framed) {
        char* end = std::to_chars(size_line, size_line + sizeof size_line - 2, chunk.size(), 16).ptr;
        end[0] = '\r';
        end[1] = '\n';
        size_len = static_cast<std::size_t>(end + 2 - size_line);
    }
    static constexpr std::string_view crlf = "\r\n", last_chunk = "0\r\n\r\n";
    std::array<asio::const_buffer, 5> buffers{
        asio::buffer(held_header), asio::buffer(size_line, size_len),
        asio::buffer(chunk.data(), chunk.size()), asio::buffer(crlf.data(), framed ? crlf.size() : 0),
        asio::buffer(last_chunk.data(), last && chunked ? last_chunk.size() : 0)};
    if (last) ended = true;
    // The first write (with the header) is tried here, at once: it fits in the socket's
    // buffer, and the bytes the caller keeps for it can go right away. Streams that open
    // together would otherwise all hold their first events at once, until their writes'
    // completions get their turns of the loop. Later writes wait for their completion,
    // in which the stream's producers add to its next batch. The socket is in
    // non-blocking mode: what does not fit is written by an operation.
    error_code ec;
    std::size_t total = asio::buffer_size(buffers), n = 0;
    if (!held_header.empty()) {
        n = conn->socket.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            n = 0;
        }
    }
    if (!ec && n < total) {
        beast::buffers_suffix<decltype(buffers)> rest(buffers);
        rest.consume(n);
        conn->start_deadline();
        auto [wec, wn] = co_await asio::async_write(conn->socket, rest, as_tuple_op);
        conn->end_deadline();
        ec = wec;
    }
    // The header goes out once; its memory need not stay with the stream.
    if (!held_header.empty()) std::string().swap(held_header);
    if (ec) {
        broken = true;
        conn->mark_gone();
        // An aborted write is a cancellation, unless the deadline closed the socket.
        if (ec == asio::error::operation_aborted && !conn->timed_out) throw boost::system::system_error(ec);
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> ServerResponse::write(std::string chunk) {
    co_return co_await write_view(chunk);
}

asio::awaitable<bool> ServerResponse::end(std::string chunk) {
    co_return co_await end_view(chunk);
}

asio::awaitable<bool> ServerResponse::write_view(std::string_view chunk) {
    Impl& s = *impl_;
    if (!s.streaming) throw velk::RuntimeError("write() needs start_stream() first");
    if (closed() || s.ended) co_return false;
    if (chunk.empty()) co_return true;
    co_return co_await s.send(chunk, false);
}

asio::awaitable<bool> ServerResponse::end_view(std::string_view chunk) {
    Impl& s = *impl_;
    if (!s.streaming) throw velk::RuntimeError("end() needs start_stream() first");
    if (closed() || s.ended) co_return false;
    co_return co_await s.send(chunk, true);
}

asio::awaitable<bool> ServerResponse::send_event(SseEvent event) {
    std::string text = format_sse(event);
    co_return co_await write(std::move(text));
}

void ServerResponse::on_closed(std::function<void()> callback) {
    Impl& s = *impl_;
    if (closed()) {
        if (callback) callback();
        return;
    }
    s.conn->closed_hook = std::move(callback);
}

asio::awaitable<void> ServerResponse::wait_closed() {
    Impl& s = *impl_;
    if (closed()) co_return;
    auto& timer = s.conn->closed_timer;
    if (!timer) timer = std::make_unique<timer_type>(s.conn->socket.get_executor(), steady::time_point::max());
    auto [ec] = co_await timer->async_wait(as_tuple_op);
    if (ec == asio::error::operation_aborted && !closed()) {
        // Cancelled from outside (not by the client leaving): let it through.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
    }
}

// ---------------------------------------------------------------------------------------
// Server

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Server::~Server() {
    try {
        stop();
    } catch (...) {
    }
}

void Server::route(std::string method, std::string path, Handler handler) {
    for (auto& r : impl_->exact) {
        if (r.method == method && r.path == path) {
            r.handler = std::move(handler);
            return;
        }
    }
    impl_->exact.push_back({std::move(method), std::move(path), std::move(handler)});
}

void Server::route_prefix(std::string method, std::string prefix, Handler handler) {
    for (auto& r : impl_->prefixes) {
        if (r.method == method && r.path == prefix) {
            r.handler = std::move(handler);
            return;
        }
    }
    impl_->prefixes.push_back({std::move(method), std::move(prefix), std::move(handler)});
    std::stable_sort(impl_->prefixes.begin(), impl_->prefixes.end(),
                     [](const Route& a, const Route& b) { return a.path.size() > b.path.size(); });
}

void Server::static_files(std::string prefix, std::filesystem::path folder) {
    std::error_code fec;
    auto root = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), fec);
    if (fec) root = std::filesystem::absolute(folder);
    route_prefix("GET", std::move(prefix), [root](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        res.text(404, "Not Found");
        std::filesystem::path rel;
        std::string_view sub = req.sub_path;
        std::size_t pos = 0;
        while (pos <= sub.size()) {
            std::size_t end = sub.find('/', pos);
            if (end == std::string_view::npos) end = sub.size();
            std::string_view seg = sub.substr(pos, end - pos);
            pos = end + 1;
            if (seg.empty()) continue;
            if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
                seg.find('\0') != std::string_view::npos)
                co_return;
            rel /= std::string(seg);
        }
        if (rel.empty()) co_return;
        std::error_code ec;
        auto real = std::filesystem::canonical(root / rel, ec);  // follows every link
        if (ec) co_return;
        auto [r, c] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (r != root.end()) co_return;  // a link led outside the folder
        if (!std::filesystem::is_regular_file(real, ec)) co_return;
        // `real` has no link in it: one put in its place since is not followed. Opened
        // without blocking, for a FIFO put there.
        struct File {
            int fd;
            ~File() {
                if (fd >= 0) ::close(fd);
            }
        } file{::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
        struct stat st {};
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) co_return;
        auto size = static_cast<std::uint64_t>(st.st_size);
        res.body.clear();
        res.headers = Headers{};
        start_sized_stream(res, *res.impl_, 200, content_type_for(real), size);
        auto piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kFilePiece));
        auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
        for (std::uint64_t sent = 0; sent < size;) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, kFilePiece));
            ssize_t n = ::pread(file.fd, piece.get(), want, static_cast<off_t>(sent));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Shrunk or unreadable: the client must not take what it got for the file.
                log().warning("cannot read " + real.string() + " to its end");
                res.abort();
                co_return;
            }
            bool ok = co_await res.write_view(std::string_view(piece.get(), static_cast<std::size_t>(n)));
            if (!ok) {
                res.abort();  // gone, or the server stops: no end of the body
                co_return;
            }
            sent += static_cast<std::uint64_t>(n);
        }
    });
}

void Server::decorate_routes(RouteDecorator decorator) { impl_->decorator = std::move(decorator); }

void Server::start() {
    auto& s = *impl_;
    if (s.started) return;
    if (s.decorator) {
        for (auto* routes : {&s.exact, &s.prefixes})
            for (auto& r : *routes) r.handler = s.decorator(r.method, r.path, std::move(r.handler));
        s.decorator = nullptr;
    }
    if (s.options.threads < 1) s.options.threads = 1;
    error_code ec;
    auto address = asio::ip::make_address(s.options.host, ec);
    if (ec) {
        // A host name ("localhost"): listen on its first address.
        asio::io_context tmp;
        tcp::resolver resolver(tmp);
        auto results = resolver.resolve(s.options.host, "", ec);
        if (ec || results.empty())
            throw HttpError(HttpErrorCode::server, "cannot listen on " + s.options.host + ": " +
                                                       (ec ? ec.message() : std::string("no address")));
        address = results.begin()->endpoint().address();
    }
    unsigned short port = s.options.port;
    for (int i = 0; i < s.options.threads; ++i) {
        auto loop = std::make_unique<Loop>();
        tcp::endpoint ep(address, port);
        auto fail = [&](const error_code& e) {
            std::string where = address.is_v6() ? "[" + s.options.host + "]" : s.options.host;
            throw HttpError(HttpErrorCode::server,
                            "cannot listen on " + where + ":" + std::to_string(port) + ": " + e.message());
        };
        tcp::acceptor acc(loop->ctx);
        acc.open(ep.protocol(), ec);
        if (ec) fail(ec);
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (s.options.threads > 1) {
            using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
            acc.set_option(reuse_port(true), ec);
            if (ec) fail(ec);
        }
        acc.bind(ep, ec);
        if (ec) fail(ec);
        acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) fail(ec);
        port = acc.local_endpoint().port();
        loop->acceptor.emplace(std::move(acc));
        s.loops.push_back(std::move(loop));
    }
    s.port = port;
    s.started = true;
    s.running = static_cast<int>(s.loops.size());
    // The loops never take SIGINT/SIGTERM: those are for the thread that waits in run().
    velk::StopSignalsBlocked blocked;
    for (auto& loop_ptr : s.loops) {
        Loop& loop = *loop_ptr;
        asio::co_spawn(loop.ctx, s.accept_loop(loop), asio::detached);
        loop.thread = std::thread([this, &loop] {
            {
                velk::LoopScope scope;
                try {
                    loop.ctx.run();
                } catch (const std::exception& e) {
                    log().error(std::string("server loop ended by an error: ") + e.what());
                }
            }
            std::lock_guard lock(impl_->mutex);
            --impl_->running;
            impl_->cv.notify_all();
        });
        s.thread_ids.push_back(loop.thread.get_id());
    }
}

unsigned short Server::port() const { return impl_->port; }

std::string Server::base_url() const {
    const auto& host = impl_->options.host;
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + h + ":" + std::to_string(impl_->port.load());
}

void Server::Impl::run_loop_shutdown_hooks() {
    for (auto& hook : loop_shutdown_hooks) {
        try {
            hook();
        } catch (const std::exception& e) {
            log().warning(std::string("a loop's shutdown hook failed: ") + e.what());
        }
    }
}

void Server::Impl::shutdown_loop(Loop& loop) {
    error_code ec;
    if (loop.acceptor) loop.acceptor->close(ec);
    loop.pending_watches.clear();  // the closed hooks below tell every exchange
    if (loop.watch_timer) loop.watch_timer->cancel();
    for (auto& c : loop.connections) {
        if (c->idle) c->socket.cancel(ec);
        c->wake_closed_waiters();  // writes now answer false
        c->run_closed_hook();
    }
    if (loop.connections.empty()) {
        run_loop_shutdown_hooks();
        return;
    }
    loop.grace.emplace(loop.ctx, options.shutdown_grace);
    loop.grace->async_wait([this, &loop](error_code e) {
        if (e) {  // cancelled when the loop's last exchange ended within the grace
            run_loop_shutdown_hooks();
            return;
        }
        // Exchanges still running after the grace: cancel their coroutines and close.
        auto open = loop.connections;  // completions may erase from the list
        for (auto& c : open) {
            c->cancel.emit(asio::cancellation_type::terminal);
            error_code ignored;
            c->socket.close(ignored);
        }
        run_loop_shutdown_hooks();
        // A handler that ignores cancellation must not hold the shutdown forever.
        loop.grace->expires_after(std::chrono::seconds(1));
        loop.grace->async_wait([&loop](error_code e2) {
            if (!e2 && !loop.connections.empty()) {
                log().warning(std::to_string(loop.connections.size()) +
                              " connection(s) did not end after cancellation; stopping the loop");
                loop.ctx.stop();
            }
        });
    });
}

void Server::request_stop() {
    auto& s = *impl_;
    if (s.stopping.exchange(true)) return;
    for (auto& loop_ptr : s.loops) {
        Loop* loop = loop_ptr.get();
        asio::post(loop->ctx, [this, loop] { impl_->shutdown_loop(*loop); });
    }
    // Called under the lock, so that run() cannot drop what the hook uses meanwhile.
    std::lock_guard lock(s.mutex);
    if (s.stop_hook) s.stop_hook();
}

void Server::wait() {
    auto& s = *impl_;
    if (!s.started) return;
    if (s.on_server_thread()) return;  // a loop cannot wait for itself
    {
        std::unique_lock lock(s.mutex);
        s.cv.wait(lock, [&] { return s.running == 0; });
    }
    for (auto& loop : s.loops)
        if (loop->thread.joinable()) loop->thread.join();
}

void Server::on_loop_shutdown(std::function<void()> hook) {
    if (hook) impl_->loop_shutdown_hooks.push_back(std::move(hook));
}

void Server::stop() {
    if (!impl_->started) {
        impl_->stopping = true;
        return;
    }
    request_stop();
    wait();
}

void Server::catch_signals() {
    if (!impl_->signals) impl_->signals = std::make_unique<velk::StopSignals>();
}

void Server::run() {
    catch_signals();  // first: the loops' threads then start with the signals blocked too
    try {
        start();
    } catch (...) {
        impl_->signals.reset();
        throw;
    }
    auto& signals = *impl_->signals;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop_hook = [&signals] { signals.cancel(); };
    }
    // A signal that came before this wait is still pending and ends it at once.
    if (!impl_->stopping && signals.wait() != 0) request_stop();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop_hook = nullptr;
    }
    impl_->signals.reset();
    stop();
}

asio::awaitable<void> Server::Impl::accept_loop(Loop& loop) {
    while (true) {
        auto [ec, socket] = co_await loop.acceptor->async_accept(loop.ctx, as_tuple_op);
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping || !loop.acceptor->is_open()) co_return;
            // Out of descriptors and the like: pause a little, keep serving.
            log().warning("accept failed: " + ec.message());
            asio::steady_timer t(loop.ctx, std::chrono::milliseconds(50));
            co_await t.async_wait(as_tuple_op);
            continue;
        }
        if (stopping) co_return;
        serve(loop, std::move(socket));
        // A burst of clients: take every connection already waiting now, so that none
        // waits a turn of the whole loop for its accept.
        loop.acceptor->non_blocking(true, ec);
        for (int n = 0; !ec && n < 256 && !stopping; ++n) {
            socket_type more(loop.ctx);
            loop.acceptor->accept(more, ec);
            if (!ec) serve(loop, std::move(more));
        }
    }
}

namespace {

// An address as text, as Asio writes it: an IPv4 one formatted here, since Asio's goes
// through inet_ntop, a few thousand instructions for each request.
std::string address_text(const boost::asio::ip::address& address) {
    if (!address.is_v4()) return address.to_string();
    auto bytes = address.to_v4().to_bytes();
    char text[16];
    char* at = text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) *at++ = '.';
        at = std::to_chars(at, text + sizeof text, static_cast<unsigned>(bytes[i])).ptr;
    }
    return std::string(text, at);
}

}  // namespace

void Server::Impl::serve(Loop& loop, socket_type socket) {
    auto conn = std::make_shared<Connection>(std::move(socket), options.idle_timeout);
    {
        error_code ec;
        conn->remote = conn->socket.remote_endpoint(ec);
        conn->local = conn->socket.local_endpoint(ec);
        conn->socket.set_option(tcp::no_delay(true), ec);
        // Streamed chunks are written at once when they fit (`ServerResponse::Impl::send`).
        conn->socket.non_blocking(true, ec);
    }
    loop.connections.push_back(conn);
    conn->place = std::prev(loop.connections.end());
    start_session(loop, std::move(conn), nullptr);
}

void Server::Impl::start_session(Loop& loop, std::shared_ptr<Connection> conn, std::unique_ptr<Exchange> resumed) {
    auto slot = conn->cancel.slot();
    auto* c = conn.get();
    c->in_session = true;
    velk::spawn_here(
        loop.ctx.get_executor(), session(loop, std::move(conn), std::move(resumed)),
        [this, &loop, c](std::exception_ptr e) {
            c->in_session = false;
            // The connection's exchange went on out of the session: it stays open.
            if (!e && c->detached) {
                // The session's cancellation state, and what its reads left in it, stay in
                // the connection's slot until the next session replaces them: a detached
                // stream may wait long. Cleared a turn later, when the session's frames
                // are gone, unless a next session has started by then.
                asio::post(loop.ctx, [conn = *c->place] {
                    if (!conn->in_session) conn->cancel.slot().clear();
                });
                return;
            }
            auto conn = *c->place;  // the list holds it until this erases it
            if (e && !velk::is_cancellation(e)) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    log().error(std::string("connection failed: ") + ex.what());
                } catch (...) {
                    log().error("connection failed");
                }
            }
            conn->detached = false;
            error_code ignored;
            conn->socket.close(ignored);
            conn->stop_deadline();  // drops the timer's hold on the connection
            loop.connections.erase(conn->place);
            if (stopping && loop.connections.empty() && loop.grace) loop.grace->cancel();
        },
        slot);
}

namespace {

asio::awaitable<void> write_simple(Connection& conn, unsigned version, int status, std::string_view text,
                                   bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
    res.set(bhttp::field::server, "velk");
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    conn.start_deadline();
    co_await bhttp::async_write(conn.socket, res, as_tuple_op);  // the connection ends either way
    conn.end_deadline();
}

// Writes a whole response. Its own coroutine, so the message is not kept in the frame of
// the exchange. The answer to HEAD keeps its Content-Length but carries no body: the
// client reads none, and body bytes would be taken for the start of the next response.
asio::awaitable<bool> write_whole(Connection& conn, unsigned version, bool keep_alive, bool head,
                                  ServerResponse& res) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    for (const auto& [n, v] : res.headers) out.insert(n, field_value(v));
    if (!out.count(bhttp::field::server)) out.set(bhttp::field::server, "velk");
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    if (head) std::string().swap(out.body());
    conn.start_deadline();
    auto [ec, n] = co_await bhttp::async_write(conn.socket, out, as_tuple_op);
    conn.end_deadline();
    co_return !ec;
}

// Logs a handler failure and, when nothing was sent yet, turns the answer into the fixed
// 500. False when a stream was already under way (the connection cannot be reused).
bool handler_failed(const ServerRequest& req, ServerResponse& res, const std::exception_ptr& e) {
    // The text goes to the log only; the client gets the fixed 500 body.
    log().error("handler for " + req.method + " " + req.path + " failed: " + velk::error_kind(e) + ": " +
                velk::error_text(e));
    if (res.streaming()) return false;
    res.status = 500;
    res.headers = Headers{};
    res.text(500, "Internal Server Error");
    return true;
}

}  // namespace

const Route* Server::Impl::choose_route(ServerRequest& req, ServerResponse& res) const {
    const Route* chosen = nullptr;
    std::vector<std::string> allowed;
    auto consider = [&](const Route& r) {
        if (chosen) return;
        if (r.method == "*" || r.method == req.method) chosen = &r;
        else if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
    };
    for (const auto& r : exact)
        if (r.path == req.path) consider(r);
    for (const auto& r : prefixes) {
        if (req.path.compare(0, r.path.size(), r.path) == 0) {
            if (!chosen && (r.method == "*" || r.method == req.method)) {
                req.sub_path = req.path.substr(r.path.size());
                while (!req.sub_path.empty() && req.sub_path.front() == '/') req.sub_path.erase(0, 1);
            }
            consider(r);
        }
    }
    if (!chosen) {
        if (allowed.empty()) {
            res.text(404, "Not Found");
        } else {
            std::string allow;
            for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
            res.text(405, "Method Not Allowed");
            res.headers.set("Allow", allow);
        }
    }
    return chosen;
}

struct Server::Impl::ReadResult {
    Next next = Next::drop;  // `more`: `req` is filled
    unsigned version = 11;
    bool keep_alive = false;
};

namespace {

// Reads what has arrived of the next request, without waiting: 1 when bytes came, 0 when
// none has yet, -1 when the client closed or the socket failed. Under load the request is
// most often there by the time the last answer is out, and a wait for it would cost a
// system call before the read. Read onto the stack, so that a connection that then waits
// holds no buffer.
int read_arrived(Connection& conn, beast::flat_buffer& buffer) {
    char bytes[2048];
    ssize_t n = ::recv(conn.socket.native_handle(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0) {
        auto room = buffer.prepare(static_cast<std::size_t>(n));
        std::memcpy(room.data(), bytes, static_cast<std::size_t>(n));
        buffer.commit(static_cast<std::size_t>(n));
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

}  // namespace

// An idle keep-alive connection waits here, holding no parser and no read buffer: both
// come with the request's first bytes. The deadline started here also bounds the read
// that follows, as it bounds one whole request.
asio::awaitable<bool> Server::Impl::wait_request(Connection& conn, beast::flat_buffer& buffer, bool alone) {
    buffer.shrink_to_fit();
    conn.idle = true;
    conn.start_deadline();
    // Polling while other connections of the loop wait would only delay them.
    if (alone) velk::spin_until_readable(conn.socket.native_handle(), options.spin_wait);
    int got = read_arrived(conn, buffer);
    if (got > 0) co_return true;
    if (got == 0) {  // nothing yet: wait for it
        auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, as_tuple_op);
        if (!ec) co_return true;
    }
    conn.end_deadline();
    conn.idle = false;
    co_return false;
}

// Reads one request into `req`, or answers the errors that end the connection. The parser
// (with its header fields) lives in this coroutine's frame, so it is gone once the
// request is filled, before the handler runs.
asio::awaitable<Server::Impl::ReadResult> Server::Impl::read_request(Connection& conn, beast::flat_buffer& buffer,
                                                                     ServerRequest& req, bool waited) {
    ReadResult out;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(options.body_limit);
    conn.idle = true;
    if (!waited) conn.start_deadline();
    auto [hec, hn] = co_await bhttp::async_read_header(conn.socket, buffer, parser, as_tuple_op);
    conn.end_deadline();
    conn.idle = false;
    if (hec) {
        if (hec == bhttp::error::body_limit) {
            co_await write_simple(conn, 11, 413, "Payload Too Large", false);
        } else if (is_malformed(hec)) {
            co_await write_simple(conn, 11, 400, "Bad Request", false);
        }
        co_return out;
    }
    if (stopping) co_return out;
    auto& head = parser.get();
    out.version = head.version();
    out.keep_alive = head.keep_alive();

    // Every Origin field counts: a second one must not slip a foreign page past the first.
    for (auto [it, end] = head.equal_range(bhttp::field::origin); it != end; ++it) {
        std::string o(it->value());
        bool listed = std::find(options.allowed_origins.begin(), options.allowed_origins.end(), o) !=
                      options.allowed_origins.end();
        if (!listed && !is_loopback_origin(o)) {
            // The peer picks the Origin's length: the log keeps its start and its size.
            constexpr std::size_t kLogged = 200;
            std::string shown = field_value(o.size() > kLogged ? std::string_view(o).substr(0, kLogged) : o);
            if (o.size() > kLogged) shown += "... (" + std::to_string(o.size()) + " bytes)";
            log().warning("refused a request from origin " + shown);
            co_await write_simple(conn, out.version, 403, "Forbidden", false);
            co_return out;
        }
    }
    if (auto len = parser.content_length(); len && *len > options.body_limit) {
        co_await write_simple(conn, out.version, 413, "Payload Too Large", false);
        co_return out;
    }
    // Chunked is the one transfer coding understood. A body whose last coding is another
    // has no length the server can know: reading on would take its bytes for the next
    // request. One with another coding before chunked would reach the handler still coded.
    if (int refused = refused_transfer_coding(head, parser.chunked())) {
        co_await write_simple(conn, out.version, refused, refused == 400 ? "Bad Request" : "Not Implemented", false);
        co_return out;
    }
    if (auto expect = head.find(bhttp::field::expect);
        expect != head.end() && iequals(expect->value(), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, out.version};
        conn.start_deadline();
        auto [cec, cn] = co_await bhttp::async_write(conn.socket, cont, as_tuple_op);
        conn.end_deadline();
        if (cec) co_return out;
    }
    if (!parser.is_done()) {
        conn.start_deadline();
        auto [bec, bn] = co_await bhttp::async_read(conn.socket, buffer, parser, as_tuple_op);
        conn.end_deadline();
        if (bec == bhttp::error::body_limit) {
            co_await write_simple(conn, out.version, 413, "Payload Too Large", false);
            co_return out;
        }
        if (bec && is_malformed(bec)) {
            // A broken chunked body (bad chunk size, bad extension): the client still
            // gets an answer before the connection ends.
            co_await write_simple(conn, out.version, 400, "Bad Request", false);
            co_return out;
        }
        if (bec) co_return out;
    }

    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& f : head) req.headers.add(f.name_string(), f.value());
    req.body = std::move(head.body());
    auto target = boost::urls::parse_origin_form(req.target);
    if (!target) {
        co_await write_simple(conn, out.version, 400, "Bad Request", false);
        co_return out;
    }
    req.path = target->path();
    for (auto param : target->params()) req.query_params.emplace_back(param.key, param.value);
    out.next = Next::more;
    co_return out;
}

namespace {

// Stops watching the connection for its client leaving, once its handler is done.
void close_watch(Connection& conn) {
    ++conn.watch_generation;
    conn.closed_hook = nullptr;
    error_code ec;
    conn.socket.cancel(ec);
}

}  // namespace

asio::awaitable<Server::Impl::Next> Server::Impl::end_exchange(Connection& conn, ServerResponse::Impl& r,
                                                               ServerResponse& res, bool ok, bool head) {
    if (r.streaming) {
        if (!ok || r.aborted || r.broken || conn.gone) co_return Next::drop;
        if (!r.ended) {
            bool sent = co_await r.send({}, true);
            if (!sent) co_return Next::drop;
        }
    } else {
        if (r.aborted) co_return Next::drop;
        // Written even when the watcher saw the client half-close: it may still read.
        bool sent = co_await write_whole(conn, r.version, r.keep_alive, head, res);
        if (!sent) co_return Next::drop;
    }
    co_return r.keep_alive ? Next::more : Next::finish;
}

// The connection's requests and their answers, one after the other. One coroutine for
// the whole connection: an open stream keeps this frame and its handler's, no more, and
// none of them when its handler detached it.
asio::awaitable<void> Server::Impl::session(Loop& loop, std::shared_ptr<Connection> conn,
                                            std::unique_ptr<Exchange> resumed) {
    // What the parser has not taken yet stays in this buffer: a header block, a chunk
    // size line with its extensions, or the trailer fields after the last chunk. The
    // parser bounds only the first; the cap bounds all three (a longer one is answered
    // 400), and keeps any one trailer field below the size at which storing it throws,
    // which would end the whole loop.
    beast::flat_buffer buffer(kHeadLimit);
    Next next = Next::more;
    if (resumed) {
        // The end of an exchange that went on out of its handler.
        conn->detached = false;
        buffer = std::move(resumed->buffer);
        resumed->impl.buffer = &buffer;
        close_watch(*conn);
        auto op = end_exchange(*conn, resumed->impl, resumed->res, true, resumed->impl.head);
        next = co_await std::move(op);
        resumed.reset();
        if (next == Next::drop) co_return;
    }
    while (next == Next::more && !stopping) {
        bool waited = buffer.size() == 0;  // else a request was pipelined behind the last one
        if (waited) {
            auto wait = wait_request(*conn, buffer, loop.connections.size() == 1);
            if (!co_await std::move(wait)) co_return;
        }
        ServerRequest req;
        ReadResult head = co_await read_request(*conn, buffer, req, waited);
        if (head.next == Next::drop) co_return;
        if (head.next == Next::finish) break;
        req.remote_address = address_text(conn->remote.address());
        req.remote_port = conn->remote.port();
        req.local_address = address_text(conn->local.address());
        req.local_port = conn->local.port();

        ServerResponse::Impl rimpl;
        rimpl.options = &options;
        rimpl.stopping = &stopping;
        rimpl.conn = conn.get();
        rimpl.buffer = &buffer;
        rimpl.version = head.version;
        rimpl.keep_alive = head.keep_alive && !stopping;
        ServerResponse res(&rimpl);
        bool ok = true;
        if (const Route* chosen = choose_route(req, res)) {
            // The close watcher runs while a handler works (from a short while on), so a
            // stream learns that its client left even before its first write.
            conn->gone = false;
            watch_close_soon(loop, conn);
            // The hook may point into the handler's frames: it must not outlive them. A
            // detached exchange keeps it, and the watcher, until it ends.
            struct ClearHook {
                Connection& c;
                ~ClearHook() {
                    if (!c.detached) c.closed_hook = nullptr;
                }
            } clear_hook{*conn};
            try {
                co_await chosen->handler(req, res);
            } catch (...) {
                auto e = std::current_exception();
                if (velk::is_cancellation(e)) throw;
                ok = handler_failed(req, res, e);
            }
            if (auto detached = std::move(rimpl.detached)) {
                // The exchange goes on out of this coroutine, which ends here; the next
                // session starts when the exchange does.
                auto& e = *detached->exchange;
                e.buffer = std::move(buffer);
                e.impl.buffer = &e.buffer;
                e.impl.head = req.method == "HEAD";
                if (!ok) e.impl.aborted = true;
                detached->start = [](void* server, Loop& l, std::shared_ptr<Connection> c,
                                     std::unique_ptr<Exchange> x) {
                    static_cast<Impl*>(server)->start_session(l, std::move(c), std::move(x));
                };
                detached->server = this;
                detached->loop = &loop;
                detached->work.emplace(asio::prefer(loop.ctx.get_executor(), asio::execution::outstanding_work.tracked));
                conn->detached = true;
                co_return;
            }
            close_watch(*conn);
        }

        auto op = end_exchange(*conn, rimpl, res, ok, req.method == "HEAD");
        next = co_await std::move(op);
        if (next == Next::drop) co_return;
        if (next == Next::finish) break;
    }
    error_code ec;
    conn->socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace velk::http
