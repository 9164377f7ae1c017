#pragma once
/// @file
/// @brief The HTTP/1.1 server: routes, whole and streamed (chunked, SSE) responses.
///
/// One coroutine per connection, keep-alive, one request at a time per connection.
/// With `threads` > 1 each thread runs its own event loop with its own acceptor on the
/// same port (SO_REUSEPORT): handlers of one connection always run on one loop, and
/// state shared between loops needs the handler's own locking.
///
/// Safe defaults: a request with an Origin header that is not a loopback origin (nor
/// listed in `allowed_origins`) is answered 403, every Origin header being checked; a
/// malformed request (header or chunked body) is answered 400, as is one whose last
/// transfer coding is not chunked, and another coding before chunked is answered 501; a
/// body over `body_limit` is answered 413; an exception escaping a handler is logged
/// and answered 500 with the fixed body "Internal Server Error", never its text.

#include <http/error.hpp>
#include <http/headers.hpp>
#include <http/sse.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::http {

/// @brief Settings of a server.
struct ServerOptions {
    /// Address to bind; loopback unless the caller asks for another one.
    std::string host = "127.0.0.1";
    /// Port to bind; 0 picks a free one (see `Server::port`).
    unsigned short port = 0;
    /// Largest request body accepted (bytes); a larger one is answered 413.
    std::size_t body_limit = 4u * 1024u * 1024u;
    /// Event loops (threads), each with its own acceptor on the port.
    int threads = 1;
    /// A keep-alive connection idle this long between requests, or a request whose
    /// header and body do not arrive within it, is closed.
    std::chrono::seconds idle_timeout{60};
    /// How long `stop()` lets open exchanges run before closing their connections.
    std::chrono::milliseconds shutdown_grace{2000};
    /// Origins accepted besides loopback ones, compared exactly ("https://app.example").
    std::vector<std::string> allowed_origins;
    /// How long a connection polls for its next request before its reader sleeps in the
    /// event loop: a client on loopback often sends it within microseconds of our answer.
    /// Zero (the default) turns it off.
    std::chrono::microseconds spin_wait{0};
};

/// @brief A received request.
struct ServerRequest {
    std::string method;   ///< as sent, e.g. "GET"
    std::string target;   ///< the request target as sent ("/a%20b?x=1")
    std::string path;     ///< the percent-decoded path ("/a b")
    /// The part of `path` after a prefix route's prefix (no leading "/"); empty for
    /// exact routes.
    std::string sub_path;
    /// Query parameters in order, percent-decoded ("+" stays "+").
    std::vector<std::pair<std::string, std::string>> query_params;
    Headers headers;
    std::string body;
    std::string remote_address;
    unsigned short remote_port = 0;
    /// The server's own address and port that this connection reached.
    std::string local_address;
    unsigned short local_port = 0;

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    /// The first value of query parameter `name`, or none.
    std::optional<std::string> query(std::string_view name) const;
    /// Parses the body as JSON; throws `boost::system::system_error` when it is not JSON.
    boost::json::value json() const;
};

/// @brief The answer to a request: either whole (fill `status`, `headers`, `body`, or
/// use `json` / `text`, and return) or streamed (`start_stream`, then `write` /
/// `send_event`; the chunked body ends when the handler returns).
///
/// @par Client gone
/// While a stream is open the server watches the connection: once the client has closed
/// it, or the server is stopping, `write` and `send_event` answer false without sending,
/// so a producer can stop. `closed()` answers the same without writing.
class ServerResponse {
public:
    struct Impl;
    explicit ServerResponse(Impl* impl) : impl_(impl) {}

    int status = 200;
    Headers headers;
    std::string body;

    /// Sets a JSON body (serialized compactly) with Content-Type application/json.
    void json(int status, const boost::json::value& value);
    /// Sets a text body with the given Content-Type.
    void text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");

    /// Sends the status line and headers with chunked transfer encoding. `content_type`
    /// "text/event-stream" also sets Cache-Control: no-cache. Throws `RuntimeError` when
    /// called twice. Answers false when the client is already gone.
    ///
    /// With `hold_header` the header is kept and goes out in the same write as the first
    /// chunk (or the end of the body): for streams whose first chunk follows at once.
    boost::asio::awaitable<bool> start_stream(int status, std::string content_type,
                                              Headers extra_headers = {}, bool hold_header = false);
    /// Sends one chunk (an empty chunk is skipped). False once the client is gone or the
    /// server stops.
    boost::asio::awaitable<bool> write(std::string chunk);
    /// Sends a last chunk and ends the body in the same write; later writes answer false.
    /// The body also ends by itself when the handler returns.
    boost::asio::awaitable<bool> end(std::string chunk);
    /// `write` and `end` of bytes the caller keeps until the returned operation
    /// completes: a writer that reuses its buffers sends from them without a copy.
    boost::asio::awaitable<bool> write_view(std::string_view chunk);
    boost::asio::awaitable<bool> end_view(std::string_view chunk);
    /// Sends `format_sse(event)` as one chunk.
    boost::asio::awaitable<bool> send_event(SseEvent event);
    /// Resumes once the client has gone or the server is stopping (at once if so
    /// already). For handlers that wait for something else to send, such as a channel.
    /// Cancellation of the awaiting coroutine passes through as `operation_aborted`.
    boost::asio::awaitable<void> wait_closed();
    /// Calls `callback` once when the client has gone or the server is stopping (at once
    /// if so already), on the connection's loop; a later call replaces an earlier
    /// callback. For a handler that waits on something else and must be woken then, with
    /// no second coroutine. Dropped, uncalled, when the handler returns.
    void on_closed(std::function<void()> callback);
    bool streaming() const noexcept;
    /// True once the client closed the connection or the server is stopping.
    bool closed() const noexcept;

    /// Takes the exchange out of the handler: when the handler returns, the connection's
    /// coroutine ends, and the exchange goes on through the returned response, on the
    /// connection's loop. For a stream that may wait long between writes: it then keeps no
    /// coroutine of the server's, and its writer may keep none of its own either.
    ///
    /// The exchange ends when the last copy of the returned pointer is dropped: the end of
    /// the body goes out (the whole answer, when no stream was started), unless `abort()`
    /// was called, and the connection reads its next request. The handler uses the
    /// returned response, not this one, from the call on. At most one call; a handler
    /// that throws afterwards cuts the connection as `abort()` does.
    std::shared_ptr<ServerResponse> detach();
    /// Keeps `object` until a detached exchange ends (its last copy dropped), for what must
    /// last as long as the answer does, such as a trace of the request. False, and nothing
    /// kept, when the exchange was not detached: it ends when its handler returns.
    bool hold_until_end(std::shared_ptr<void> object);
    /// Cuts the exchange: no end of the body goes out, and the connection closes when the
    /// handler returns (or the last copy of a detached response is dropped). For a writer
    /// that failed in the middle of a stream, whose client must not take it as complete.
    void abort() noexcept;
    /// Drops `response`, a detached one, from a writer that is done with it. When it was
    /// the last copy, the connection goes on to its next request at once, in this call,
    /// instead of a turn of the loop later. Call it from the writer's own coroutine or its
    /// completion, on the connection's loop, never from a callback of the server's (such
    /// as `on_closed`). `response` is empty afterwards.
    static void release(std::shared_ptr<ServerResponse>& response);

private:
    friend class Server;  // its file route frames a streamed body by Content-Length
    Impl* impl_;
};

using Handler = std::function<boost::asio::awaitable<void>(ServerRequest&, ServerResponse&)>;

/// @brief An HTTP/1.1 server.
///
/// Routes are matched in this order: exact routes on the decoded path, then prefix
/// routes (longest prefix first). A path that matches with no route for the method is
/// answered 405 with an Allow header; no match at all is answered 404. Method "*" matches
/// every method. HEAD is not mapped to GET.
///
/// @par Thread safety
/// Add routes before `start()`. `port()`, `stop()` and `wait()` may be called from any
/// thread but a server thread (`request_stop()` from any thread, handlers included).
class Server {
public:
    explicit Server(ServerOptions options = {});
    ~Server();  ///< stops and joins, as `stop()`
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Adds a route for an exact path ("/", "/mcp"). A later route for the same method
    /// and path replaces the earlier one.
    void route(std::string method, std::string path, Handler handler);
    /// Adds a route for every path that starts with `prefix` ("/static/"); the rest of
    /// the path is in `ServerRequest::sub_path`.
    void route_prefix(std::string method, std::string prefix, Handler handler);
    /// Serves regular files under `folder` at GET `prefix` + relative path. Refuses
    /// (404) "..", paths that leave the folder through a symbolic link, and anything that
    /// is not a regular file. A file goes out in pieces with its Content-Length: an answer
    /// holds one piece at a time, and the loop serves other connections between pieces. A
    /// file that shrinks while it is sent cuts the connection short.
    void static_files(std::string prefix, std::filesystem::path folder);

    /// Binds, listens and starts the event loop threads; returns at once. Throws
    /// `HttpError` (`server`) when the address cannot be bound: "cannot listen on
    /// 127.0.0.1:8000: Address already in use".
    void start();
    /// The bound port (after `start()`).
    unsigned short port() const;
    /// "http://host:port", for clients and logs (after `start()`).
    std::string base_url() const;

    /// Starts (when not started yet) and blocks the calling thread until `stop()` /
    /// `request_stop()` or SIGINT/SIGTERM; then shuts down gracefully and returns
    /// normally (a program can then exit 0).
    void run();
    /// Catches SIGINT/SIGTERM from now on for `run()`. A program that reports its address
    /// before it calls `run()` calls this first: a signal sent as soon as the address is
    /// read then stops the server cleanly instead of killing the process. The signals are
    /// blocked in the calling thread and taken by `run()` (`velk::StopSignals`): call it on
    /// the thread that calls `run()`, before starting other threads. The server's own
    /// threads always start with them blocked.
    void catch_signals();

    /// Stops gracefully and blocks until every thread has ended: closes the acceptors,
    /// closes idle keep-alive connections, makes `write` of open streams answer false,
    /// lets running exchanges end, and after `shutdown_grace` closes what is left.
    /// Safe to call more than once.
    void stop();
    /// Starts the shutdown of `stop()` without waiting.
    void request_stop();
    /// Runs `hook` on each loop's thread during the shutdown, once the loop's exchanges
    /// have ended or (after `shutdown_grace`) were closed: where work that a loop runs for
    /// no exchange is stopped, so that the loop can end. Set before `start()`.
    void on_loop_shutdown(std::function<void()> hook);
    /// Blocks until the server has stopped.
    void wait();

    /// Wraps the handler of every route, those added later included, when the server
    /// starts: `decorator(method, route, handler)` gives the handler that serves the route
    /// (`route` is the path or prefix it was added with). A later call replaces an earlier
    /// one. For tracing each request (the telemetry layer). Set before `start()`.
    using RouteDecorator = std::function<Handler(const std::string& method, const std::string& route, Handler handler)>;
    void decorate_routes(RouteDecorator decorator);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::http
