#pragma once
/// @file
/// @brief The HTTP(S) client: one connection per call, whole or streamed bodies.
///
/// @par Thread safety
/// Each call owns its connection. A `ResponseStream` belongs to the event loop that
/// opened it; use it from that loop only.
///
/// @par Cancellation
/// `fetch`, `open_stream` and `ResponseStream::read_some` honour the awaiting coroutine's
/// cancellation slot (terminal cancellation, the default filter of a coroutine): the
/// socket operation in progress is cancelled and `boost::system::system_error` with
/// `operation_aborted` passes through unchanged (never wrapped into `HttpError`). After
/// cancellation a `ResponseStream` is unusable; destroy it.
///
/// @par Errors
/// `HttpError` with a text naming the address and cause: "connect to 127.0.0.1:9 failed:
/// Connection refused", "timed out after 5000 ms reading from http://127.0.0.1:8000/x".
/// An error status (4xx/5xx) is not an error of the call: the response carries it; call
/// `Response::raise_for_status` to turn it into one.
///
/// @par TLS
/// https URLs use OpenSSL with the system's certificate store (or `ClientOptions::ca_file`),
/// SNI, and host-name verification. Verification cannot be switched off.

#include <http/error.hpp>
#include <http/headers.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <exception>
#include <vector>

namespace velk::http {

/// @brief Settings of one client call.
struct ClientOptions {
    /// Bounds connecting (resolve, TCP connect, TLS handshake), sending the request, and
    /// each read of the response: a stream that stays silent this long fails with
    /// `HttpErrorCode::timeout`. A stream may run longer in total as long as data keeps
    /// coming. Zero or negative: no time-out.
    std::chrono::milliseconds timeout{30000};
    /// Follow 301/302/303/307/308 answers. Off by default. When on, a redirect to another
    /// origin drops the Authorization, Proxy-Authorization, Cookie and API-key headers
    /// (any header whose name contains "api-key" or "token"), and 301/302/303 turn a
    /// non-GET/HEAD request into a body-less GET.
    bool follow_redirects = false;
    /// Redirects followed at most; one more fails with `HttpErrorCode::redirect`.
    int max_redirects = 5;
    /// Cap on a whole body read by `fetch` (bytes); more fails with `body_too_large`.
    /// Streams opened with `open_stream` have no total cap (their reader caps events).
    std::size_t max_body = 64u * 1024u * 1024u;
    /// A PEM file of CA certificates to trust instead of the system store (tests, private
    /// CAs). Certificates are always verified.
    std::optional<std::string> ca_file;
    /// HTTP/1.1 keep-alive for `fetch` and `open_stream`: the call takes an idle
    /// connection to the same origin from its event loop's own `ConnectionPool` (or opens
    /// one) and leaves it there when the body has been read to the end. The pool lives
    /// and closes with the loop (an io_context); on any other executor, such as a thread
    /// pool, the call opens a connection of its own as without this flag.
    bool keep_alive = false;
    /// How long a plain (not TLS) call polls its connection for the answer's header
    /// before it sleeps in the event loop: a server on loopback often answers within
    /// microseconds, sooner than a sleeping loop is woken. Zero (the default) turns it off.
    std::chrono::microseconds spin_wait{0};
};

/// @brief An outgoing request. The client adds Host, Content-Length (when a body is
/// present or the method is POST/PUT/PATCH), User-Agent (unless given) and
/// "Connection: close".
struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;

    /// Sets the body to the JSON text of `value` and Content-Type to application/json.
    Request& set_json(const boost::json::value& value);
};

/// @brief A whole response.
struct Response {
    int status = 0;
    std::string reason;
    Headers headers;
    std::string body;
    /// The URL that answered (after redirects).
    std::string url;

    /// The first value of header `name`, or none.
    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    /// True for 2xx.
    bool ok() const noexcept { return status >= 200 && status < 300; }
    /// Parses the body as JSON. Throws `HttpError` (`protocol`) naming the URL when it is
    /// not JSON.
    boost::json::value json() const;
    /// Throws `HttpError` (`status`) for 4xx and 5xx: "HTTP 404 Not Found from
    /// http://host/path". Does nothing otherwise.
    void raise_for_status() const;
};

/// @brief A response whose body is read piece by piece as it arrives (chunked,
/// Content-Length or close-delimited bodies).
///
/// @par Lifetimes
/// Destroying the stream closes its connection. It must not be destroyed while a
/// `read_some` is in progress.
class ResponseStream {
public:
    struct Impl;
    explicit ResponseStream(std::unique_ptr<Impl> impl);
    ~ResponseStream();
    ResponseStream(const ResponseStream&) = delete;
    ResponseStream& operator=(const ResponseStream&) = delete;

    int status() const noexcept;
    const std::string& reason() const noexcept;
    const Headers& headers() const noexcept;
    std::optional<std::string> header(std::string_view name) const { return headers().get(name); }
    /// The URL that answered (after redirects).
    const std::string& url() const noexcept;

    /// The next body bytes as they arrive (never an empty string), or none at the end of
    /// the body. Each call is bounded by `ClientOptions::timeout`. Only one read may run
    /// at a time; a second one fails with `RuntimeError`.
    boost::asio::awaitable<std::optional<std::string>> read_some();
    /// Reads the rest of the body, up to `limit` bytes (more fails with `body_too_large`).
    boost::asio::awaitable<std::string> read_all(std::size_t limit = 64u * 1024u * 1024u);
    /// Closes the connection; later reads answer none.
    void close() noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

/// Sends `request` and reads the whole response.
boost::asio::awaitable<Response> fetch(Request request, ClientOptions options = {});

/// @brief The answers of `ConnectionPool::fetch_all`, in the order of the requests.
struct PipelinedAnswers {
    /// The answers that came, the first ones in order (all of them when `error` is null).
    std::vector<Response> responses;
    /// Why the rest did not come (the connection failed or closed), else null.
    std::exception_ptr error;
};

/// @brief What `ConnectionPool::fetch_all` keeps of the answers, and its bound as a whole.
struct PipelineOptions {
    /// When set, each answer keeps only the header fields of these names (compared
    /// without regard to case), in their order; the others are passed over as they are
    /// parsed. None keeps every field.
    std::optional<std::vector<std::string>> keep_headers;
    /// When set, the batch ends by then: each wait (connecting, sending, each read) is
    /// bounded by the earlier of it and `ClientOptions::timeout`, and one that reaches it
    /// fails with `HttpErrorCode::timeout`, so that a peer that keeps sending a byte now
    /// and then cannot hold the batch longer.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    /// When set, a batch of more than one request waits this long (and no longer than the
    /// deadline) after it is written before it reads its answers: a peer that writes each
    /// answer on its own is then read with a few reads instead of a wake-up and a read an
    /// answer. The wait sleeps the loop's thread, since a wait on the loop would still wake
    /// it for each answer that comes: for a loop that runs the batch alone (a sender's own),
    /// where a cancellation then takes effect when the wait ends.
    std::optional<std::chrono::microseconds> settle;
};

/// @brief HTTP/1.1 keep-alive: connections that `fetch` and `open_stream` through the
/// pool leave open for the next request to the same origin.
///
/// A connection goes back to the pool when its response body has been read to the end
/// and the server did not ask to close it; a stream dropped early closes its connection.
/// A request on a kept connection that the server closed meanwhile (it failed before any
/// byte of the answer came) is sent once more on a new connection. Requests running at
/// the same time each get a connection of their own.
///
/// @par Thread safety
/// One event loop: its connections belong to that loop. Handing connections out and
/// taking them back is locked, so a loop run by several threads may share it. Streams
/// opened through the pool may outlive it (their connections are then closed at the
/// end).
class ConnectionPool {
public:
    /// `max_idle`: idle connections kept per origin at most; more are closed.
    explicit ConnectionPool(std::size_t max_idle = 16);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    boost::asio::awaitable<std::unique_ptr<ResponseStream>> open_stream(Request request, ClientOptions options);
    boost::asio::awaitable<Response> fetch(Request request, ClientOptions options);
    /// Sends `requests`, all to one origin, on one connection without waiting for each
    /// answer (HTTP/1.1 pipelining), then reads the answers in order: a batch costs one
    /// round trip instead of one a request. Redirects are not followed; HEAD is refused.
    /// A connection failure ends the batch: the answers read so far come back with the
    /// error, and the requests after them may or may not have reached the server.
    /// The requests go on the wire as `fetch` sends them on a kept connection; answers
    /// that came together are parsed without another wait on the socket.
    /// @throws std::invalid_argument for requests to several origins or a HEAD request.
    boost::asio::awaitable<PipelinedAnswers> fetch_all(std::vector<Request> requests, ClientOptions options,
                                                       PipelineOptions pipeline = {});
    /// `fetch_all` of the requests that are `head` with each of `bodies` for its body (a
    /// batch of posts of one kind): the head is checked and written once, and no request
    /// is made for each body.
    boost::asio::awaitable<PipelinedAnswers> fetch_all(Request head, std::vector<std::string> bodies,
                                                       ClientOptions options, PipelineOptions pipeline = {});

    /// Connections opened so far (TCP connects, not requests).
    std::size_t connections_opened() const noexcept;
    /// Connections idle in the pool now.
    std::size_t idle() const noexcept;
    /// Closes the idle connections.
    void clear() noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

/// Sends `request`, reads the status line and headers, and hands back the body as a
/// stream. Any status is returned (check `status()`); redirects are followed when asked.
boost::asio::awaitable<std::unique_ptr<ResponseStream>> open_stream(Request request,
                                                                    ClientOptions options = {});

}  // namespace velk::http
