// The HTTP(S) client: one connection per call, on Beast's parser and Asio's SSL stream.
#include <http/client.hpp>
#include <velk/json_read.hpp>

#include <http/url.hpp>
#include <velk/spin.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <mutex>

namespace velk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void rethrow_if_cancelled(const error_code& ec) {
    throw boost::system::system_error(ec);
}

// A line break or NUL in a header field would let a value start a new header or request.
// One pass over the text: `find_first_of` would search the three characters for each.
bool breaks_field(std::string_view text) noexcept {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::shared_ptr<ssl::context> make_tls_context(const std::optional<std::string>& ca_file) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->set_verify_mode(ssl::verify_peer);
    error_code ec;
    if (ca_file) {
        ctx->load_verify_file(*ca_file, ec);
        if (ec)
            throw HttpError(HttpErrorCode::tls, "cannot load CA file '" + *ca_file + "': " + ec.message());
    } else {
        ctx->set_default_verify_paths(ec);
        if (ec) throw HttpError(HttpErrorCode::tls, "cannot load the system certificate store: " + ec.message());
    }
    return ctx;
}

// Contexts are shareable between connections and threads; the system-store one is
// built once because loading the store costs more than a handshake.
std::shared_ptr<ssl::context> tls_context(const std::optional<std::string>& ca_file) {
    if (ca_file) return make_tls_context(ca_file);
    static std::mutex mutex;
    static std::shared_ptr<ssl::context> shared;
    std::lock_guard lock(mutex);
    if (!shared) shared = make_tls_context(std::nullopt);
    return shared;
}

struct Connection {
    Url url;
    std::chrono::milliseconds timeout{0};
    // A bound of a pipelined batch as a whole; each wait ends by it too.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool deadline_bound = false;  // the last arm() was bounded by `deadline`
    bool read_filled = false;     // the last read of answers filled the room it had: more may be there
    std::shared_ptr<ssl::context> tls_ctx;  // declared before the stream: outlives it
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

    void arm() {
        deadline_bound = false;
        if (deadline && (timeout.count() <= 0 || *deadline < std::chrono::steady_clock::now() + timeout)) {
            deadline_bound = true;
            lowest().expires_at(*deadline);
        } else if (timeout.count() > 0) {
            lowest().expires_after(timeout);
        } else {
            lowest().expires_never();
        }
    }

    std::string timeout_text(std::string_view doing) const {
        if (deadline_bound) return "the batch's time ran out " + std::string(doing);
        return "timed out after " + std::to_string(timeout.count()) + " ms " + std::string(doing);
    }

    void close() noexcept {
        error_code ec;
        if (plain || tls) lowest().socket().close(ec);
    }
};

// Moves a connection out, leaving `from` without a stream (a moved-from optional still
// holds a moved-from stream, which must not be closed through).
Connection take_connection(Connection& from) {
    Connection out = std::move(from);
    from.plain.reset();
    from.tls.reset();
    return out;
}

std::string tls_failure_text(Connection& c, const error_code& ec) {
    std::string why = ec.message();
    if (c.tls) {
        long verify = SSL_get_verify_result(c.tls->native_handle());
        if (verify != X509_V_OK)
            why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    return "TLS handshake with " + c.url.endpoint() + " failed: " + why;
}

// Where `c` may connect: an IP literal as it is (no resolver, whose lookups run on a thread
// of their own), a name through the resolver.
asio::awaitable<std::vector<tcp::endpoint>> endpoints_of(Connection& c) {
    std::string_view host = c.url.host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    error_code aec;
    auto address = asio::ip::make_address(host, aec);
    if (!aec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, c.url.port)};

    auto ex = co_await asio::this_coro::executor;
    // The resolver has no per-operation cancellation or deadline of its own: a timer
    // cancels it. Both live in shared state because the timer's handler may run after
    // this frame has moved on.
    struct Resolving {
        explicit Resolving(const asio::any_io_executor& e) : resolver(e), timer(e) {}
        tcp::resolver resolver;
        asio::steady_timer timer;
        bool timed_out = false;
    };
    auto r = std::make_shared<Resolving>(ex);
    if (c.timeout.count() > 0) {
        r->timer.expires_after(c.timeout);
        r->timer.async_wait([r](error_code ec) {
            if (ec) return;
            r->timed_out = true;
            r->resolver.cancel();
        });
    }
    auto [rec, results] = co_await r->resolver.async_resolve(c.url.host, std::to_string(c.url.port), tuple_awaitable);
    r->timer.cancel();
    if (rec == asio::error::operation_aborted && r->timed_out)
        throw HttpError(HttpErrorCode::timeout, c.timeout_text("resolving " + c.url.host));
    if (rec == asio::error::operation_aborted) rethrow_if_cancelled(rec);
    if (rec) throw HttpError(HttpErrorCode::resolve, "cannot resolve host '" + c.url.host + "': " + rec.message());
    std::vector<tcp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    co_return out;
}

asio::awaitable<void> connect(Connection& c, const ClientOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints = co_await endpoints_of(c);

    if (c.url.tls()) {
        c.tls_ctx = tls_context(options.ca_file);
        c.tls.emplace(ex, *c.tls_ctx);
    } else {
        c.plain.emplace(ex);
    }
    c.arm();
    auto [cec, ep] = co_await c.lowest().async_connect(endpoints, tuple_awaitable);
    if (cec == asio::error::operation_aborted) rethrow_if_cancelled(cec);
    if (cec == beast::error::timeout)
        throw HttpError(HttpErrorCode::timeout, c.timeout_text("connecting to " + c.url.endpoint()));
    if (cec)
        throw HttpError(HttpErrorCode::connect, "connect to " + c.url.endpoint() + " failed: " + cec.message());
    error_code ignored;
    c.lowest().socket().set_option(tcp::no_delay(true), ignored);

    if (c.tls) {
        SSL* ssl_handle = c.tls->native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (is_ip_literal(c.url.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, c.url.host.c_str());
        } else {
            // SNI, and the name the certificate must carry.
            SSL_set_tlsext_host_name(ssl_handle, c.url.host.c_str());
            X509_VERIFY_PARAM_set1_host(param, c.url.host.c_str(), 0);
        }
        c.arm();
        auto [hec] = co_await c.tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
        if (hec == asio::error::operation_aborted) rethrow_if_cancelled(hec);
        if (hec == beast::error::timeout)
            throw HttpError(HttpErrorCode::timeout, c.timeout_text("in the TLS handshake with " + c.url.endpoint()));
        if (hec) throw HttpError(HttpErrorCode::tls, tls_failure_text(c, hec));
    }
}

// Maps a write error to the layer's error.
void check_write(Connection& c, error_code ec) {
    if (ec == asio::error::operation_aborted) rethrow_if_cancelled(ec);
    if (ec == beast::error::timeout)
        throw HttpError(HttpErrorCode::timeout, c.timeout_text("sending to " + c.url.redacted()));
    if (ec) throw HttpError(HttpErrorCode::io, "sending to " + c.url.redacted() + " failed: " + ec.message());
}

template <class Message>
asio::awaitable<void> send(Connection& c, Message& msg) {
    c.arm();
    error_code ec;
    if (c.tls) {
        auto [e, n] = co_await bhttp::async_write(*c.tls, msg, tuple_awaitable);
        ec = e;
    } else {
        auto [e, n] = co_await bhttp::async_write(*c.plain, msg, tuple_awaitable);
        ec = e;
    }
    check_write(c, ec);
}

// Writes bytes as they are (requests serialised already). On a plain connection what
// the socket takes at once is written without a wait, so with no timer armed either.
asio::awaitable<void> send_bytes(Connection& c, const std::string& bytes) {
    std::size_t done = 0;
    if (c.plain) {
        while (done < bytes.size()) {
            ssize_t n = ::send(c.plain->socket().native_handle(), bytes.data() + done, bytes.size() - done,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) done += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR) continue;
            else break;  // full (or failed: the wait below reports why)
        }
        if (done == bytes.size()) co_return;
    }
    c.arm();
    error_code ec;
    if (c.tls) {
        auto [e, n] = co_await asio::async_write(*c.tls, asio::buffer(bytes), tuple_awaitable);
        ec = e;
    } else {
        auto [e, n] = co_await asio::async_write(*c.plain, asio::buffer(bytes.data() + done, bytes.size() - done),
                                                 tuple_awaitable);
        ec = e;
    }
    check_write(c, ec);
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Maps a read error to the layer's error; answers normally for a clean end.
void check_read(Connection& c, error_code ec) {
    if (!ec) return;
    if (ec == asio::error::operation_aborted) rethrow_if_cancelled(ec);
    if (ec == beast::error::timeout)
        throw HttpError(HttpErrorCode::timeout, c.timeout_text("reading from " + c.url.redacted()));
    if (ec == bhttp::error::body_limit)
        throw HttpError(HttpErrorCode::body_too_large, "response body from " + c.url.redacted() + " is too large");
    if (ec == bhttp::error::header_limit)
        throw HttpError(HttpErrorCode::protocol, "response header from " + c.url.redacted() + " is too large");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        throw HttpError(HttpErrorCode::io, "connection to " + c.url.endpoint() + " closed before the response ended");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
        throw HttpError(HttpErrorCode::protocol, "invalid HTTP response from " + c.url.redacted() + ": " + ec.message());
    throw HttpError(HttpErrorCode::io, "reading from " + c.url.redacted() + " failed: " + ec.message());
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry credentials: never sent to an origin other than the one they were
// given for.
bool is_credential_header(std::string_view name) {
    std::string n(name);
    for (auto& ch : n)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
           n.find("api-key") != std::string::npos || n.find("apikey") != std::string::npos ||
           n.find("token") != std::string::npos || n.find("secret") != std::string::npos;
}

}  // namespace

// Idle keep-alive connections by origin. Streams hold it weakly: a pool that is gone
// takes no connection back.
struct ConnectionPool::State {
    std::size_t max_idle = 16;
    std::atomic<std::size_t> opened{0};
    std::atomic<std::size_t> in_flight{0};  // calls of the pool between their start and their answer's header
    std::mutex mutex;  // guards `idle`
    std::map<std::string, std::deque<Connection>> idle;

    // An idle connection to `origin` that still looks open, if any.
    std::optional<Connection> take(const std::string& origin) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = idle.find(origin);
        while (it != idle.end() && !it->second.empty()) {
            Connection c = take_connection(it->second.back());
            it->second.pop_back();
            if (still_open(c)) return c;
            c.close();
        }
        return std::nullopt;
    }

    void give(Connection c) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& list = idle[c.url.origin()];
        if (list.size() >= max_idle) {
            c.close();
            return;
        }
        c.lowest().expires_never();
        c.deadline.reset();
        list.push_back(take_connection(c));
    }

    void forget(const std::string& origin) {
        std::deque<Connection> gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = idle.find(origin);
            if (it == idle.end()) return;
            gone = std::move(it->second);
            idle.erase(it);
        }
        for (auto& c : gone) c.close();
    }

    std::size_t idle_count() {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& [origin, list] : idle) n += list.size();
        return n;
    }

    void clear() {
        std::map<std::string, std::deque<Connection>> gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone.swap(idle);
        }
        for (auto& [origin, list] : gone)
            for (auto& c : list) c.close();
    }

    // A kept connection the server closed (or wrote to unasked) is not reused.
    static bool still_open(Connection& c) {
        if (!c.plain && !c.tls) return false;
        if (c.buffer.size() != 0) return false;
        auto& sock = c.lowest().socket();
        if (!sock.is_open()) return false;
        char byte;
        ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

struct ResponseStream::Impl {
    Impl() = default;
    explicit Impl(Connection kept) : conn(std::move(kept)) {}
    Connection conn;
    std::weak_ptr<ConnectionPool::State> pool;  // set when the connection may be kept
    std::unique_ptr<Parser> parser;
    std::array<char, 16384> chunk{};
    int status = 0;
    std::string reason;
    Headers headers;
    std::string url;
    bool reading = false;
    bool done = false;
};

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::~ResponseStream() {
    if (impl_) impl_->conn.close();
}
int ResponseStream::status() const noexcept { return impl_->status; }
const std::string& ResponseStream::reason() const noexcept { return impl_->reason; }
const Headers& ResponseStream::headers() const noexcept { return impl_->headers; }
const std::string& ResponseStream::url() const noexcept { return impl_->url; }

void ResponseStream::close() noexcept {
    impl_->done = true;
    impl_->conn.close();
}

asio::awaitable<std::optional<std::string>> ResponseStream::read_some() {
    Impl& s = *impl_;
    if (s.reading) throw velk::RuntimeError("a read on this response stream is already in progress");
    if (s.done) co_return std::nullopt;
    s.reading = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{s.reading};

    while (true) {
        if (s.parser->is_done()) {
            s.done = true;
            auto pool = s.pool.lock();
            if (pool && s.parser->keep_alive()) pool->give(take_connection(s.conn));
            else s.conn.close();
            co_return std::nullopt;
        }
        auto& body = s.parser->get().body();
        body.data = s.chunk.data();
        body.size = s.chunk.size();
        s.conn.arm();
        error_code ec;
        if (s.conn.tls) {
            auto [e, n] = co_await bhttp::async_read_some(*s.conn.tls, s.conn.buffer, *s.parser, tuple_awaitable);
            ec = e;
            // Many servers close TLS without close_notify; for a body that ends at the
            // close, that is the end of the body.
            if (ec == ssl::error::stream_truncated && s.parser->need_eof()) {
                ec = {};
                s.parser->put_eof(ec);
            }
        } else {
            auto [e, n] = co_await bhttp::async_read_some(*s.conn.plain, s.conn.buffer, *s.parser, tuple_awaitable);
            ec = e;
        }
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t got = s.chunk.size() - s.parser->get().body().size;
        body.data = nullptr;
        if (ec) {
            s.done = true;
            s.conn.close();
            check_read(s.conn, ec);
        }
        if (got > 0) co_return std::string(s.chunk.data(), got);
    }
}

asio::awaitable<std::string> ResponseStream::read_all(std::size_t limit) {
    std::string out;
    while (true) {
        auto piece = co_await read_some();
        if (!piece) break;
        if (out.size() + piece->size() > limit) {
            close();
            throw HttpError(HttpErrorCode::body_too_large, "response body from " + impl_->conn.url.redacted() +
                                                               " is larger than " + std::to_string(limit) + " bytes");
        }
        out += *piece;
    }
    co_return out;
}

Request& Request::set_json(const boost::json::value& value) {
    body = boost::json::serialize(value);
    headers.set("Content-Type", "application/json");
    return *this;
}

boost::json::value Response::json() const {
    error_code ec;
    auto v = velk::read_json(body, ec);
    if (ec) {
        std::string where = url;
        try {
            where = parse_url(url).redacted();
        } catch (...) {
        }
        throw HttpError(HttpErrorCode::protocol, "response from " + where + " is not JSON: " + ec.message(), status);
    }
    return v;
}

void Response::raise_for_status() const {
    if (status < 400) return;
    std::string where = url;
    try {
        where = parse_url(url).redacted();
    } catch (...) {
    }
    std::string text = "HTTP " + std::to_string(status);
    if (!reason.empty()) text += " " + reason;
    throw HttpError(HttpErrorCode::status, text + " from " + where, status);
}

namespace {

// The request as it goes on the wire: its fields checked, Host, User-Agent, Connection
// and Content-Length set.
bhttp::request<bhttp::string_body> wire_request(const Request& request, const Url& url, bool keep) {
    bhttp::request<bhttp::string_body> req;
    auto verb = bhttp::string_to_verb(request.method);
    if (verb == bhttp::verb::unknown) req.method_string(request.method);
    else req.method(verb);
    req.target(url.target);
    req.version(11);
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || breaks_field(name) || breaks_field(value))
            throw HttpError(HttpErrorCode::protocol, "header '" + (breaks_field(name) ? std::string("?") : name) +
                                                         "' contains a line break or NUL");
        req.insert(name, value);
    }
    req.set(bhttp::field::host, url.host_header());
    if (!request.headers.contains("User-Agent")) req.set(bhttp::field::user_agent, "velk-http/0.1");
    if (keep) req.erase(bhttp::field::connection);  // HTTP/1.1 keeps the connection by default
    else req.set(bhttp::field::connection, "close");
    req.erase(bhttp::field::transfer_encoding);
    req.body() = request.body;
    bool wants_length = !request.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put ||
                        verb == bhttp::verb::patch;
    if (wants_length) req.content_length(request.body.size());
    else req.erase(bhttp::field::content_length);
    return req;
}

asio::awaitable<std::unique_ptr<ResponseStream::Impl>> exchange_once(const Request& request, const Url& url,
                                                                    const ClientOptions& options,
                                                                    std::optional<std::uint64_t> body_limit,
                                                                    const std::shared_ptr<ConnectionPool::State>& pool,
                                                                    bool& reused);

asio::awaitable<std::unique_ptr<ResponseStream::Impl>> exchange(const Request& request, const Url& url,
                                                               const ClientOptions& options,
                                                               std::optional<std::uint64_t> body_limit,
                                                               std::shared_ptr<ConnectionPool::State> pool = nullptr) {
    bool reused = false;
    std::exception_ptr failure;
    try {
        auto impl = co_await exchange_once(request, url, options, body_limit, pool, reused);
        co_return impl;
    } catch (const HttpError& e) {
        // A kept connection that the server closed between requests fails on the first
        // write or before the first byte of the answer: the request never got there.
        if (!reused || e.code() != HttpErrorCode::io) throw;
        failure = std::current_exception();
    }
    (void)failure;
    bool again = false;
    auto fresh = std::shared_ptr<ConnectionPool::State>(pool);
    if (fresh) fresh->forget(url.origin());  // its siblings are likely stale too
    auto impl = co_await exchange_once(request, url, options, body_limit, fresh, again);
    co_return impl;
}

asio::awaitable<std::unique_ptr<ResponseStream::Impl>> exchange_once(const Request& request, const Url& url,
                                                                    const ClientOptions& options,
                                                                    std::optional<std::uint64_t> body_limit,
                                                                    const std::shared_ptr<ConnectionPool::State>& pool,
                                                                    bool& reused) {
    struct InFlight {
        std::atomic<std::size_t>* count;
        explicit InFlight(std::atomic<std::size_t>* c) : count(c) {
            if (count) ++*count;
        }
        ~InFlight() {
            if (count) --*count;
        }
        bool alone() const { return !count || *count == 1; }
    } in_flight(pool ? &pool->in_flight : nullptr);
    auto kept = pool ? pool->take(url.origin()) : std::optional<Connection>();
    reused = kept.has_value();
    auto impl = kept ? std::make_unique<ResponseStream::Impl>(take_connection(*kept))
                     : std::make_unique<ResponseStream::Impl>();
    impl->conn.url = url;
    impl->conn.timeout = options.timeout;
    impl->url = url.str();
    if (!reused) {
        co_await connect(impl->conn, options);
        if (pool) ++pool->opened;
    }
    if (pool) impl->pool = pool;

    auto req = wire_request(request, url, pool != nullptr);
    const auto verb = req.method();
    co_await send(impl->conn, req);

    impl->parser = std::make_unique<Parser>();
    impl->parser->header_limit(64 * 1024);
    impl->parser->body_limit(body_limit ? boost::optional<std::uint64_t>(*body_limit) : boost::none);
    if (verb == bhttp::verb::head) impl->parser->skip(true);
    impl->conn.arm();
    error_code ec;
    if (impl->conn.tls) {
        auto [e, n] = co_await bhttp::async_read_header(*impl->conn.tls, impl->conn.buffer, *impl->parser, tuple_awaitable);
        ec = e;
    } else {
        // Only a call alone in its pool polls: beside others it would delay them.
        if (in_flight.alone() && impl->conn.buffer.size() == 0)
            velk::spin_until_readable(impl->conn.plain->socket().native_handle(), options.spin_wait);
        auto [e, n] = co_await bhttp::async_read_header(*impl->conn.plain, impl->conn.buffer, *impl->parser, tuple_awaitable);
        ec = e;
    }
    if (ec) check_read(impl->conn, ec);
    const auto& head = impl->parser->get();
    impl->status = static_cast<int>(head.result_int());
    impl->reason = std::string(head.reason());
    for (const auto& f : head) impl->headers.add(f.name_string(), f.value());
    co_return impl;
}

asio::awaitable<std::unique_ptr<ResponseStream>> open(Request request, ClientOptions options,
                                                      std::optional<std::uint64_t> body_limit,
                                                      std::shared_ptr<ConnectionPool::State> pool = nullptr) {
    Url url = parse_url(request.url);
    for (int redirects = 0;; ++redirects) {
        auto impl = co_await exchange(request, url, options, body_limit, pool);
        if (!options.follow_redirects || !is_redirect(impl->status)) {
            co_return std::make_unique<ResponseStream>(std::move(impl));
        }
        auto location = impl->headers.get("Location");
        impl->conn.close();
        if (!location || location->empty())
            throw HttpError(HttpErrorCode::redirect,
                            "redirect " + std::to_string(impl->status) + " from " + url.redacted() + " has no Location");
        if (redirects >= options.max_redirects)
            throw HttpError(HttpErrorCode::redirect, "too many redirects (more than " +
                                                         std::to_string(options.max_redirects) + ") from " +
                                                         parse_url(request.url).redacted());
        std::string next_text = resolve(url.str(), *location);
        Url next = parse_url(next_text);
        if (next.origin() != url.origin()) {
            Headers kept;
            for (const auto& [name, value] : request.headers)
                if (!is_credential_header(name)) kept.add(name, value);
            request.headers = std::move(kept);
        }
        bool to_get = impl->status == 303 ||
                      ((impl->status == 301 || impl->status == 302) && request.method != "GET" && request.method != "HEAD");
        if (to_get) {
            if (request.method != "HEAD") request.method = "GET";
            request.body.clear();
            request.headers.remove("Content-Type");
        }
        request.url = next_text;
        url = std::move(next);
    }
}

}  // namespace

namespace {

// The keep-alive pool of an event loop, a service of its io_context: created on first
// use, closed when the loop shuts down.
class LoopPool final : public asio::execution_context::service {
public:
    using key_type = LoopPool;
    static asio::execution_context::id id;
    explicit LoopPool(asio::execution_context& ctx) : asio::execution_context::service(ctx), state(std::make_shared<ConnectionPool::State>()) {}
    void shutdown() override { state->clear(); }
    std::shared_ptr<ConnectionPool::State> state;
};

asio::execution_context::id LoopPool::id;

// The keep-alive pool of the loop `ex` runs on, or none off a loop (a thread pool).
std::shared_ptr<ConnectionPool::State> loop_pool(const asio::any_io_executor& ex) {
    asio::io_context* loop = nullptr;
    if (auto* on_loop = ex.target<asio::io_context::executor_type>()) loop = &on_loop->context();
    else if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
        loop = &strand->get_inner_executor().context();
    if (!loop) return nullptr;
    return asio::use_service<LoopPool>(*loop).state;
}

}  // namespace

asio::awaitable<std::unique_ptr<ResponseStream>> open_stream(Request request, ClientOptions options) {
    std::shared_ptr<ConnectionPool::State> pool;
    if (options.keep_alive) pool = loop_pool(co_await asio::this_coro::executor);
    co_return co_await open(std::move(request), std::move(options), std::nullopt, std::move(pool));
}

namespace {

asio::awaitable<Response> fetch_with(Request request, ClientOptions options,
                                     std::shared_ptr<ConnectionPool::State> pool) {
    std::size_t cap = options.max_body;
    auto stream = co_await open(std::move(request), std::move(options), static_cast<std::uint64_t>(cap), std::move(pool));
    Response out;
    out.body = co_await stream->read_all(cap);
    out.status = stream->status();
    out.reason = stream->reason();
    out.headers = stream->headers();
    out.url = stream->url();
    co_return out;
}

}  // namespace

asio::awaitable<Response> fetch(Request request, ClientOptions options) {
    std::shared_ptr<ConnectionPool::State> pool;
    if (options.keep_alive) pool = loop_pool(co_await asio::this_coro::executor);
    co_return co_await fetch_with(std::move(request), std::move(options), std::move(pool));
}

ConnectionPool::ConnectionPool(std::size_t max_idle) : state_(std::make_shared<State>()) {
    state_->max_idle = max_idle;
}

ConnectionPool::~ConnectionPool() { clear(); }

asio::awaitable<std::unique_ptr<ResponseStream>> ConnectionPool::open_stream(Request request, ClientOptions options) {
    co_return co_await open(std::move(request), std::move(options), std::nullopt, state_);
}

asio::awaitable<Response> ConnectionPool::fetch(Request request, ClientOptions options) {
    co_return co_await fetch_with(std::move(request), std::move(options), state_);
}

namespace {

// A header value as the request's fields hold it: without the spaces and tabs around it.
std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += trimmed(value);
    out += "\r\n";
}

// Appends the head of `request` to `out` as it goes on a kept connection, but for its
// Content-Length: the bytes that `wire_request(request, url, true)` serialises to (the
// same checks of the fields, the fields in the same order, duplicates together, then Host
// and User-Agent). `append_wire_tail` ends it.
void append_wire_head(std::string& out, const Request& request, const Url& url) {
    constexpr std::size_t max_field = 65535 - 2;  // what a field of the message can hold
    bool grouped = true;  // no name comes back after another one: the fields keep their order
    const auto& fields = request.headers.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [name, value] = fields[i];
        if (name.empty() || breaks_field(name) || breaks_field(value))
            throw HttpError(HttpErrorCode::protocol, "header '" + (breaks_field(name) ? std::string("?") : name) +
                                                         "' contains a line break or NUL");
        if (name.size() > max_field) throw std::length_error("field name too large");
        if (value.size() > max_field) throw std::length_error("field value too large");
        if (grouped && i > 0 && !iequals(fields[i - 1].first, name))
            for (std::size_t j = 0; j + 1 < i; ++j)
                if (iequals(fields[j].first, name)) grouped = false;
    }
    // Set by the client whatever the request holds.
    auto replaced = [](std::string_view name) {
        return iequals(name, "Host") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding") ||
               iequals(name, "Content-Length");
    };
    const std::string_view method = request.method;
    out += method;
    out += ' ';
    out += url.target;
    out += " HTTP/1.1\r\n";
    if (grouped) {
        for (const auto& [name, value] : fields)
            if (!replaced(name)) append_field(out, name, value);
    } else {
        // Fields of one name go out together, at the first one's place.
        std::vector<bool> written(fields.size(), false);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (written[i]) continue;
            for (std::size_t j = i; j < fields.size(); ++j) {
                if (written[j] || !iequals(fields[j].first, fields[i].first)) continue;
                written[j] = true;
                if (!replaced(fields[j].first)) append_field(out, fields[j].first, fields[j].second);
            }
        }
    }
    append_field(out, "Host", url.host_header());
    if (!request.headers.contains("User-Agent")) append_field(out, "User-Agent", "velk-http/0.1");
}

// The Content-Length of `request`, the end of its head and its body.
void append_wire_tail(std::string& out, std::string_view method, std::string_view body) {
    const bool wants_length = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (wants_length) {
        out += "Content-Length: ";
        out += std::to_string(body.size());
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
}

// Parses one answer into a `Response` as it comes: the status, the reason, the header
// fields asked for (all of them, or those of `keep`), the body.
class AnswerParser final : public bhttp::basic_parser<false> {
public:
    AnswerParser(Response& out, const std::vector<std::string>* keep) : out_(out), keep_(keep) {}

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
        out_.status = code;
        out_.reason.assign(reason.data(), reason.size());
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
        const std::string_view n(name.data(), name.size());
        if (keep_) {
            bool wanted = false;
            for (const auto& k : *keep_)
                if (iequals(k, n)) wanted = true;
            if (!wanted) return;
        }
        out_.headers.add(n, std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (!length) return;
        if (*length > out_.body.max_size()) ec = bhttp::error::buffer_overflow;
        else out_.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        out_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        out_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Response& out_;
    const std::vector<std::string>* keep_;
};

// Reads more bytes of the answers into the connection's buffer: on a plain connection
// whose last read filled its room, what the socket holds already without a wait (and
// without a timer armed); else one read bounded as every read is. A clean end answers
// false.
asio::awaitable<bool> read_more(Connection& c) {
    const std::size_t room = beast::read_size(c.buffer, 65536);
    if (room == 0) check_read(c, bhttp::error::buffer_overflow);
    if (c.deadline && std::chrono::steady_clock::now() >= *c.deadline) {
        c.deadline_bound = true;
        check_read(c, beast::error::timeout);
    }
    auto space = c.buffer.prepare(room);
    error_code ec;
    std::size_t n = 0;
    if (c.plain) {
        if (c.read_filled) {
            ssize_t got;
            do got = ::recv(c.plain->socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
            while (got < 0 && errno == EINTR);
            if (got > 0) {
                c.read_filled = static_cast<std::size_t>(got) == space.size();
                c.buffer.commit(static_cast<std::size_t>(got));
                co_return true;
            }
            if (got == 0) co_return false;
        }
        // Nothing there yet (or an error, which the read below reports): wait for it.
        c.arm();
        auto [e, m] = co_await c.plain->async_read_some(space, tuple_awaitable);
        ec = e;
        n = m;
    } else {
        c.arm();
        auto [e, m] = co_await c.tls->async_read_some(space, tuple_awaitable);
        ec = e;
        n = m;
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return false;
    check_read(c, ec);
    c.read_filled = n == space.size();
    c.buffer.commit(n);
    co_return true;
}

// Reads one whole answer of a pipelined exchange into `out`. Answers that came together
// sit in the connection's buffer: they are parsed from there, and the socket is read only
// when the buffer holds no whole answer.
asio::awaitable<void> read_answer(Connection& c, std::size_t cap, const std::vector<std::string>* keep_headers,
                                  Response& out, bool& keep) {
    AnswerParser parser(out, keep_headers);
    parser.header_limit(64 * 1024);
    parser.body_limit(static_cast<std::uint64_t>(cap));
    parser.eager(true);
    for (;;) {
        if (c.buffer.size() > 0) {
            error_code ec;
            const std::size_t used = parser.put(c.buffer.data(), ec);
            c.buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) check_read(c, ec);
            if (parser.is_done()) break;
            if (!ec && used > 0 && c.buffer.size() > 0) continue;
        }
        if (!co_await read_more(c)) {
            // The peer closed: the end of a body that runs to the close, else a cut answer.
            error_code ec = bhttp::error::end_of_stream;
            if (parser.got_some()) {
                ec = {};
                parser.put_eof(ec);
            }
            check_read(c, ec);
            break;
        }
    }
    keep = parser.keep_alive();
}

// Waits `wait` while the answers of a batch come in; not at all when the batch's deadline
// comes first, which is left whole for reading them. The first read after it takes what
// the socket holds without a wait. The thread sleeps: waiting in the loop, it would wake
// each time an answer arrives on the socket.
void settle(Connection& c, std::chrono::microseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    if (c.deadline && *c.deadline <= until) return;
    std::this_thread::sleep_until(until);
    c.read_filled = true;
}

// Writes `wire` (the requests of a batch, to `url`'s origin) on one connection of `state`
// and reads their answers in order; `answered_url(i)` is the URL of the i-th request.
template <class AnsweredUrl>
asio::awaitable<PipelinedAnswers> send_pipelined(ConnectionPool::State& state, Url url, const std::string& wire,
                                                 std::size_t count, AnsweredUrl answered_url, ClientOptions options,
                                                 PipelineOptions pipeline) {
    PipelinedAnswers answers;
    const std::vector<std::string>* keep_headers = pipeline.keep_headers ? &*pipeline.keep_headers : nullptr;
    // A kept connection that the server closed meanwhile answers nothing: the batch goes
    // once more on a new connection, as `fetch` does.
    for (int attempt = 0;; ++attempt) {
        auto kept = attempt == 0 ? state.take(url.origin()) : std::optional<Connection>();
        const bool reused = kept.has_value();
        Connection conn = kept ? take_connection(*kept) : Connection{};
        conn.url = url;
        conn.timeout = options.timeout;
        conn.deadline = pipeline.deadline;
        answers = PipelinedAnswers{};
        try {
            if (!reused) {
                co_await connect(conn, options);
                ++state.opened;
            }
            // Every request first, then the answers in their order: one wait for all.
            co_await send_bytes(conn, wire);
            if (pipeline.settle && count > 1) settle(conn, *pipeline.settle);
            // Room for many answers a read: they come back to back.
            conn.buffer.reserve(64 * 1024);
            bool keep = true;
            answers.responses.reserve(count);
            while (answers.responses.size() < count) {
                Response& out = answers.responses.emplace_back();
                out.url = answered_url(answers.responses.size() - 1);
                try {
                    co_await read_answer(conn, options.max_body, keep_headers, out, keep);
                } catch (...) {
                    answers.responses.pop_back();
                    throw;
                }
                if (!keep) break;
            }
            if (answers.responses.size() < count)
                throw HttpError(HttpErrorCode::io, "connection to " + url.endpoint() + " closed before every answer came");
            if (keep) state.give(take_connection(conn));
            else conn.close();
            co_return answers;
        } catch (const HttpError& e) {
            conn.close();
            answers.error = std::current_exception();
            if (!(reused && answers.responses.empty() && e.code() == HttpErrorCode::io)) co_return answers;
            state.forget(url.origin());  // its siblings are likely stale too
        }
    }
}

}  // namespace

asio::awaitable<PipelinedAnswers> ConnectionPool::fetch_all(std::vector<Request> requests, ClientOptions options,
                                                            PipelineOptions pipeline) {
    if (requests.empty()) co_return PipelinedAnswers{};
    Url url = parse_url(requests.front().url);
    // All the requests in one text, written at once. A batch mostly goes to one URL: it
    // is parsed once.
    std::string wire;
    {
        std::size_t size = 0;
        for (const auto& r : requests) size += r.body.size() + 256;
        wire.reserve(size);
    }
    const std::string* parsed_text = &requests.front().url;
    Url parsed = url;
    // A batch's requests mostly differ by their bodies only: a head is written once and
    // taken again for the next request of the same method, URL and fields.
    std::string head;
    const Request* head_of = nullptr;
    for (const auto& r : requests) {
        if (r.url != *parsed_text) {
            parsed = parse_url(r.url);
            parsed_text = &r.url;
            if (parsed.origin() != url.origin())
                throw std::invalid_argument("fetch_all: every request must go to the same origin");
        }
        if (r.method == "HEAD") throw std::invalid_argument("fetch_all: HEAD requests cannot be pipelined");
        if (!(head_of && r.method == head_of->method && r.url == head_of->url &&
              r.headers.fields() == head_of->headers.fields())) {
            head.clear();
            append_wire_head(head, r, parsed);
            head_of = &r;
        }
        wire += head;
        append_wire_tail(wire, r.method, r.body);
    }
    co_return co_await send_pipelined(
        *state_, std::move(url), wire, requests.size(), [&](std::size_t i) -> const std::string& { return requests[i].url; },
        std::move(options), std::move(pipeline));
}

asio::awaitable<PipelinedAnswers> ConnectionPool::fetch_all(Request head, std::vector<std::string> bodies,
                                                            ClientOptions options, PipelineOptions pipeline) {
    if (bodies.empty()) co_return PipelinedAnswers{};
    if (head.method == "HEAD") throw std::invalid_argument("fetch_all: HEAD requests cannot be pipelined");
    Url url = parse_url(head.url);
    // The head is written once; each request is that head, its length and its body.
    std::string head_text;
    append_wire_head(head_text, head, url);
    std::string wire;
    {
        std::size_t size = 0;
        for (const auto& b : bodies) size += head_text.size() + b.size() + 32;
        wire.reserve(size);
    }
    for (const auto& b : bodies) {
        wire += head_text;
        append_wire_tail(wire, head.method, b);
    }
    co_return co_await send_pipelined(
        *state_, std::move(url), wire, bodies.size(), [&](std::size_t) -> const std::string& { return head.url; },
        std::move(options), std::move(pipeline));
}

std::size_t ConnectionPool::connections_opened() const noexcept { return state_->opened; }

std::size_t ConnectionPool::idle() const noexcept { return state_->idle_count(); }

void ConnectionPool::clear() noexcept { state_->clear(); }

}  // namespace velk::http
