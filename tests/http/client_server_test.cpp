// The client against our own server on loopback.
#include <http/client.hpp>
#include <http/server.hpp>
#include <http/sse.hpp>
#include <logging/logging.hpp>

#include "support.hpp"
#include "../support/timing.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace velk::http {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// Waits on a timer tied to the calling coroutine's own executor, so the loop keeps serving other
// work meanwhile. Both handlers and client coroutines use it. Cancelling the coroutine ends the
// wait with operation_aborted, which the shutdown tests rely on.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
}

// Blocking fetch for the plain test thread: run_sync returns once the coroutine has finished, so
// capturing url and options by reference holds. The request's method is left at its default. An
// error status comes back as an ordinary Response; transport failures come out as HttpError.
Response get(const std::string& url, ClientOptions options = {}) {
    return velk::run_sync([&]() -> awaitable<Response> {
        Request r;
        r.url = url;
        co_return co_await fetch(std::move(r), options);
    });
}

// Runs f and hands back a copy of the HttpError it threw, so a test can check code, status and
// text afterwards. An exception of another type is not caught here and fails the test by escaping.
template <class F>
HttpError expect_http_error(F&& f) {
    try {
        f();
    } catch (const HttpError& e) {
        return e;
    }
    ADD_FAILURE() << "no HttpError";
    // The failure above is non-fatal, so the caller still needs a value to go on with. This
    // placeholder carries the code io, which is why a test that expects io should look at the
    // message too.
    return HttpError(HttpErrorCode::io, "none");
}

// Polls a condition from the test thread with a deadline.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds within = 5000ms) {
    // The steady clock keeps the deadline unaffected by changes of the system time.
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final 5 ms sleep.
    return pred();
}

// Sends one POST through every part a handler can see (method, query, path, headers, JSON body)
// and has the handler mirror them back, so that a loss in either direction shows in the answer.
TEST(HttpClientServer, JsonRequestAndResponse) {
    Server server;
    server.route("POST", "/echo", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        json::object out;
        out["method"] = req.method;
        out["got"] = req.json();
        out["q"] = req.query("q").value_or("none");
        out["path"] = req.path;
        // The request sets this header as "X-Custom"; finding it under the lower-case name shows
        // that the lookup ignores case.
        out["x"] = req.header("x-custom").value_or("");
        out["ctype"] = req.header("content-type").value_or("");
        res.json(201, out);
        co_return;
    });
    // Starting comes before base_url() is used, because the port in that address has to be the one
    // really bound.
    server.start();
    ASSERT_NE(server.port(), 0);

    auto resp = velk::run_sync([&]() -> awaitable<Response> {
        Request r;
        r.method = "POST";
        // The query has to be split from the path and decoded: the handler sees "/echo" as the
        // path and "a b" for q. The second parameter z is there so that q ends at the '&'.
        r.url = server.base_url() + "/echo?q=a%20b&z=1";
        r.headers.set("X-Custom", "v1");
        // The non-ASCII letter checks that UTF-8 text survives being serialised and parsed on both
        // sides.
        json::value body = {{"n", 1}, {"s", "héllo"}};
        r.set_json(body);
        co_return co_await fetch(std::move(r));
    });
    EXPECT_EQ(resp.status, 201);
    EXPECT_TRUE(resp.ok());
    EXPECT_EQ(resp.header("content-type"), std::optional<std::string>("application/json"));
    auto v = resp.json();
    EXPECT_EQ(v.at("method"), "POST");
    EXPECT_EQ(v.at("got").at("n"), 1);
    EXPECT_EQ(v.at("got").at("s"), "héllo");
    EXPECT_EQ(v.at("q"), "a b");
    EXPECT_EQ(v.at("path"), "/echo");
    EXPECT_EQ(v.at("x"), "v1");
    EXPECT_EQ(v.at("ctype"), "application/json");
    EXPECT_NO_THROW(resp.raise_for_status());
}

// Four ways for a request to fail (a throwing handler, a status chosen by the handler, an unknown
// path, a known path with the wrong method) must all reach the client as a normal response, which
// turns into an HttpError when raise_for_status() is called.
TEST(HttpClientServer, ErrorStatusesAreSurfaced) {
    Server server;
    server.route("GET", "/boom", [](ServerRequest&, ServerResponse&) -> awaitable<void> {
        throw std::runtime_error("secret detail /etc/shadow");
        // Never reached, yet needed: without a co_return the lambda would be an ordinary function
        // that throws when called, not a coroutine that throws when awaited.
        co_return;
    });
    server.route("GET", "/teapot", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(418, "short and stout");
        co_return;
    });
    // Two methods are registered on one path so that the 405 for a GET has more than one entry to
    // list in its Allow header.
    server.route("POST", "/only-post", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "ok");
        co_return;
    });
    server.route("PUT", "/only-post", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "ok");
        co_return;
    });
    server.start();

    struct C {
        const char* path;
        int status;
        const char* body;
    };
    // For "/boom" the expected body is the bare reason phrase: the text of the handler's exception
    // must stay on the server.
    const C table[] = {
        {"/boom", 500, "Internal Server Error"},
        {"/teapot", 418, "short and stout"},
        {"/missing", 404, "Not Found"},
        {"/only-post", 405, "Method Not Allowed"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.path);
        auto resp = get(server.base_url() + c.path);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.body);
        auto err = expect_http_error([&] { resp.raise_for_status(); });
        EXPECT_EQ(err.code(), HttpErrorCode::status);
        EXPECT_EQ(err.status(), c.status);
        EXPECT_NE(std::string(err.what()).find("HTTP " + std::to_string(c.status)), std::string::npos);
        // The message names the URL that failed, so a log line is enough to tell which request it
        // was.
        EXPECT_NE(std::string(err.what()).find(server.base_url() + c.path), std::string::npos);
    }
    auto r405 = get(server.base_url() + "/only-post");
    EXPECT_EQ(r405.header("Allow"), std::optional<std::string>("POST, PUT"));
    // The query must be left out of the message. Here "?token=abc" is dropped and the text ends at
    // "/missing", so values passed in a query do not spread into error logs.
    auto e404 = expect_http_error([&] { get(server.base_url() + "/missing?token=abc").raise_for_status(); });
    EXPECT_STREQ(e404.what(), ("HTTP 404 Not Found from " + server.base_url() + "/missing").c_str());
}

// Checks the body cap for both ways of framing a request, and that an oversized body is refused
// before the handler is entered.
TEST(HttpClientServer, RequestBodyCapAnswers413) {
    ServerOptions o;
    o.body_limit = 1024;
    Server server(o);
    // Counts handler entries. It is atomic because the handler runs on the server's thread while
    // the test reads it here.
    std::atomic<int> calls{0};
    server.route("POST", "/up", [&](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        ++calls;
        res.text(200, std::to_string(req.body.size()));
        co_return;
    });
    server.start();
    auto post = [&](std::size_t n) {
        return velk::run_sync([&]() -> awaitable<Response> {
            Request r;
            r.method = "POST";
            r.url = server.base_url() + "/up";
            r.body = std::string(n, 'x');
            co_return co_await fetch(std::move(r));
        });
    };
    // The cap is inclusive: a body of exactly 1024 bytes passes and is the single call counted
    // below.
    EXPECT_EQ(post(1024).body, "1024");
    auto big = post(4096);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(calls.load(), 1);

    // A chunked body over the cap (no Content-Length to refuse early) is refused too.
    asio::io_context ctx;
    // The context is never run. Blocking socket calls do not need it to be; it is there to
    // construct the socket.
    asio::ip::tcp::socket sock(ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    std::string req = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk is 0x200 = 512 bytes, so four make 2048. After two the total is exactly the
    // allowed 1024, and the third takes it over.
    for (int i = 0; i < 4; ++i) req += "200\r\n" + std::string(512, 'y') + "\r\n";
    req += "0\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    boost::beast::flat_buffer buf;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 413u);
    // Still 1: neither oversized request got as far as the handler.
    EXPECT_EQ(calls.load(), 1);
}

// The client's own limit, tried against a body whose length is announced and one whose length
// becomes known only by reading it. Both are 10000 bytes against a limit of 5000.
TEST(HttpClientServer, ResponseBodyCapOfClient) {
    Server server;
    server.route("GET", "/big", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, std::string(10000, 'b'));
        co_return;
    });
    server.route("GET", "/big-chunked", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        std::string ctype = "text/plain";
        co_await res.start_stream(200, ctype);
        // Ten pieces of 1000 bytes. No total is announced up front, so the client has to keep
        // count as the pieces arrive.
        for (int i = 0; i < 10; ++i) {
            std::string piece(1000, 'c');
            co_await res.write(std::move(piece));
        }
    });
    server.start();
    ClientOptions small;
    small.max_body = 5000;
    for (const char* path : {"/big", "/big-chunked"}) {
        SCOPED_TRACE(path);
        auto err = expect_http_error([&] { get(server.base_url() + path, small); });
        EXPECT_EQ(err.code(), HttpErrorCode::body_too_large);
        // The same URL under default options returns the full body, which shows that the error
        // above came from the limit and not from the route.
        EXPECT_EQ(get(server.base_url() + path).body.size(), 10000u);
    }
}

// A request with an Origin header is accepted if the origin is a loopback host or is listed in
// allowed_origins; a request without the header is accepted as well.
TEST(HttpClientServer, OriginCheck) {
    ServerOptions o;
    // The loopback origins in the table are not listed here, so they must pass by rule, on
    // whatever port they name.
    o.allowed_origins = {"https://app.example"};
    Server server(o);
    server.route("GET", "/", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "hi");
        co_return;
    });
    server.start();
    struct C {
        std::optional<std::string> origin;
        int status;
    };
    // The refused rows include near misses: "app.example.evil" and "127.0.0.1.evil.example" begin
    // like accepted hosts, so comparing by prefix would let them in. "null" is what browsers send
    // for an origin they will not name.
    const C table[] = {
        {std::nullopt, 200},
        {"http://localhost:3000", 200},
        {"http://127.0.0.1", 200},
        {"http://[::1]:8080", 200},
        {"https://app.example", 200},
        {"http://evil.example", 403},
        {"https://app.example.evil", 403},
        {"http://127.0.0.1.evil.example", 403},
        {"null", 403},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.origin.value_or("(none)"));
        auto resp = velk::run_sync([&]() -> awaitable<Response> {
            Request r;
            r.url = server.base_url() + "/";
            // An empty optional means that no header is sent at all, which is a different case
            // from sending an empty value.
            if (c.origin) r.headers.set("Origin", *c.origin);
            co_return co_await fetch(std::move(r));
        });
        EXPECT_EQ(resp.status, c.status);
    }
}

TEST(HttpClientServer, ARefusedOriginIsCutInTheLog) {
    // A peer chooses the Origin's length: one request must not put all of it on the log.
    struct Sink : velk::logging::Handler {
        void emit(velk::logging::LogRecord& r) override {
            // emit() can run on the server's thread while the test thread owns the vector, so both
            // sides take this mutex.
            std::lock_guard lock(mutex);
            lines.push_back(r.get_message());
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto sink = std::make_shared<Sink>();
    auto& log = velk::logging::get_logger("velk.http.server");
    // The logger is looked up by name and outlives this test, so the sink has to be removed again
    // below or it would go on collecting lines from later tests.
    log.add_handler(sink);
    Server server;
    server.route("GET", "/", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "hi");
        co_return;
    });
    server.start();
    const std::string origin = "http://evil.example/" + std::string(60000, 'a');
    auto resp = velk::run_sync([&]() -> awaitable<Response> {
        Request r;
        r.url = server.base_url() + "/";
        r.headers.set("Origin", origin);
        co_return co_await fetch(std::move(r));
    });
    // Stopping comes before the sink is detached and read, so the refusal has been logged by the
    // time the lines are counted.
    server.stop();
    log.remove_handler(sink);
    EXPECT_EQ(resp.status, 403);
    std::lock_guard lock(sink->mutex);
    std::vector<std::string> refused;
    // Other messages may go to the same logger, so just the refusal lines are picked out.
    for (const auto& line : sink->lines)
        if (line.starts_with("refused a request from origin ")) refused.push_back(line);
    // Fatal, because the checks below index refused[0].
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("refused a request from origin http://evil.example/aaa")) << refused[0].substr(0, 100);
    // 400 leaves room for the fixed wording, a cut piece of the origin and the byte count, and is
    // far below the 60020 bytes received.
    EXPECT_LT(refused[0].size(), 400u);
    EXPECT_NE(refused[0].find("(60020 bytes)"), std::string::npos) << refused[0].substr(0, 400);
}

// Uses a raw socket so that the test, not the client, decides when a connection is reused. The
// handler records the peer's port: one port over several requests means one connection.
TEST(HttpClientServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    Server server;
    std::set<unsigned short> ports;
    std::mutex m;
    server.route("POST", "/n", [&](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        {
            std::lock_guard lock(m);
            ports.insert(req.remote_port);
        }
        res.text(200, "len=" + std::to_string(req.body.size()));
        co_return;
    });
    server.start();
    namespace bhttp = boost::beast::http;
    asio::io_context ctx;
    asio::ip::tcp::socket sock(ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // One buffer serves all reads on this socket, since a read may take in bytes beyond the
    // response it returns and the next read must find them.
    boost::beast::flat_buffer buf;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/n", 11};
        req.set(bhttp::field::host, "x");
        // The bodies are 1, 2 and 3 bytes long, so a byte left over from one request or a stale
        // length would change the next answer.
        req.body() = std::string(static_cast<std::size_t>(i + 1), 'a');
        req.prepare_payload();
        bhttp::write(sock, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(sock, buf, res);
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_TRUE(res.keep_alive());
        EXPECT_EQ(res.body(), "len=" + std::to_string(i + 1));
    }
    // Each handler inserted its port before answering and all three answers have been read, so the
    // set is complete here.
    EXPECT_EQ(ports.size(), 1u);
    // "Connection: close" ends the connection after the answer.
    bhttp::request<bhttp::string_body> last{bhttp::verb::post, "/n", 11};
    last.set(bhttp::field::host, "x");
    last.keep_alive(false);
    // For a POST with an empty body this writes "Content-Length: 0", which tells the server not to
    // wait for more.
    last.prepare_payload();
    bhttp::write(sock, last);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    EXPECT_FALSE(res.keep_alive());
    char c;
    boost::system::error_code ec;
    // A blocking read of one byte: it returns eof once the server has closed its side, and would
    // hand over a byte if anything followed the answer.
    sock.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

// Two timing rules of a connection: the interim answer comes while the server is still waiting for
// the body, and an idle connection is closed after idle_timeout.
TEST(HttpClientServer, IdleConnectionIsClosedAndExpectContinueIsAnswered) {
    ServerOptions o;
    o.idle_timeout = std::chrono::seconds(1);
    Server server(o);
    server.route("POST", "/up", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        res.text(200, "got " + req.body);
        co_return;
    });
    server.start();
    namespace bhttp = boost::beast::http;
    asio::io_context ctx;

    // Expect: 100-continue gets the interim answer before the body is sent.
    asio::ip::tcp::socket sock(ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
    asio::write(sock, asio::buffer(head));
    boost::beast::flat_buffer buf;
    // An interim 100 response has no body and is followed by the real response, so just its header
    // is read; whatever follows stays in buf for the next read.
    bhttp::response_parser<bhttp::empty_body> ip;
    bhttp::read_header(sock, buf, ip);
    EXPECT_EQ(ip.get().result_int(), 100u);
    // The body goes out after the 100 has been seen. A server that waited for the body first would
    // leave both sides waiting.
    asio::write(sock, asio::buffer(std::string("body")));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    EXPECT_EQ(res.body(), "got body");

    // Then silence: the server closes the keep-alive connection after the idle time.
    auto t0 = std::chrono::steady_clock::now();
    char c;
    boost::system::error_code ec;
    sock.read_some(asio::buffer(&c, 1), ec);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ec, asio::error::eof);
    // The lower bound is under the configured second because the server may start its idle clock a
    // little before the test takes t0.
    EXPECT_GE(waited, 800ms);
    EXPECT_LT(waited, 3s);
}

// Guards both directions: a request header set by the caller and a response header built from
// request data must each stay one header.
TEST(HttpClientServer, HeaderLineBreaksCannotInject) {
    Server server;
    server.route("GET", "/loc", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        res.status = 302;
        // query() returns the decoded value, so "%0D%0A" in the URL reaches this line as a real CR
        // and LF.
        res.headers.set("Location", req.query("to").value_or("/"));
        co_return;
    });
    server.start();
    // The client refuses to send a value with a line break.
    auto err = expect_http_error([&] {
        velk::run_sync([&]() -> awaitable<Response> {
            Request r;
            r.url = server.base_url() + "/loc";
            r.headers.set("X-Token", "abc\r\nX-Evil: 1");
            co_return co_await fetch(std::move(r));
        });
    });
    EXPECT_EQ(err.code(), HttpErrorCode::protocol);
    EXPECT_EQ(std::string(err.what()).find("abc"), std::string::npos);  // the value is not shown
    // The server keeps a handler's value on one line.
    auto resp = get(server.base_url() + "/loc?to=/x%0D%0ASet-Cookie:%20a=b");
    EXPECT_EQ(resp.status, 302);
    EXPECT_FALSE(resp.header("set-cookie").has_value());
    // CR and LF are each replaced by a space, hence two spaces between "/x" and "Set-Cookie". The
    // text stays inside Location instead of becoming a header of its own.
    EXPECT_EQ(resp.header("location"), std::optional<std::string>("/x  Set-Cookie: a=b"));
}

// Shows that pieces are handed to the reader as they arrive, by making the server wait for the
// client between the first piece and the second.
TEST(HttpClientServer, StreamedChunkedResponseArrivesIncrementally) {
    Server server;
    // Shared between the handler on the server's thread and the client coroutine, hence atomic.
    std::atomic<bool> client_has_first{false};
    server.route("GET", "/stream", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        Headers extra{{"X-Stream", "yes"}};
        std::string type = "text/plain";
        co_await res.start_stream(200, type, extra);
        std::string first = "first;";
        co_await res.write(first);
        // The second piece is sent only once the client has read the first one, so a
        // client that waits for the whole body would hang here until the test fails.
        for (int i = 0; i < 500 && !client_has_first; ++i) co_await sleep_for(10ms);
        // In chunked framing a chunk of size zero means the end of the body. Writing an empty
        // piece must therefore not end the stream: "third" still has to arrive.
        std::string second = "second;", empty, third = "third";
        co_await res.write(second);
        co_await res.write(empty);
        co_await res.write(third);
    });
    server.start();
    std::vector<std::string> pieces;
    velk::run_sync([&]() -> awaitable<void> {
        Request r;
        r.url = server.base_url() + "/stream";
        auto s = co_await open_stream(std::move(r));
        EXPECT_EQ(s->status(), 200);
        EXPECT_EQ(s->header("x-stream"), std::optional<std::string>("yes"));
        EXPECT_EQ(s->header("transfer-encoding"), std::optional<std::string>("chunked"));
        auto first = co_await s->read_some();
        EXPECT_TRUE(first.has_value());
        // ASSERT macros return from the function, which a coroutine does not allow, so the check
        // above is an EXPECT and the dereference has its own guard.
        if (first) pieces.push_back(*first);
        client_has_first = true;
        while (auto more = co_await s->read_some()) pieces.push_back(*more);
        // Reading past the end is allowed and reports the end again.
        auto after = co_await s->read_some();
        EXPECT_FALSE(after.has_value());
    });
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces[0], "first;");
    std::string all;
    // Pieces written close together may reach the client merged or split, so apart from the first,
    // the concatenation is what gets compared.
    for (auto& p : pieces) all += p;
    EXPECT_EQ(all, "first;second;third");
}

TEST(HttpClientServer, ContentLengthAndCloseDelimitedBodiesStream) {
    // Bodies framed by Content-Length and by the end of the connection, from a raw
    // socket server so the framing is exactly what the test writes.
    struct C {
        const char* name;
        std::string reply;
        std::string body;
    };
    // The third reply carries chunks of 5 and 1 bytes, an extension after the first size and a
    // trailer after the last chunk. Extension and trailer belong to the framing, so the body is
    // just "hello!".
    const C table[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
        {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end"},
        {"chunked with extensions and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n",
         "hello!"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        std::string body = velk::run_sync([&]() -> awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            // Port 0 lets the system pick a free one. The acceptor is listening once constructed,
            // so the client can connect even before the accept below has started.
            asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
            auto port = acc.local_endpoint().port();
            std::string reply = c.reply;
            // Client and server share one loop. The reply is captured by copy; acc is captured by
            // reference and lives in the enclosing coroutine, which stays suspended until it has
            // read the body.
            asio::co_spawn(ex, [&acc, reply]() -> awaitable<void> {
                auto sock = co_await acc.async_accept(use_awaitable);
                char buf[4096];
                // The request is read before answering: closing a socket with unread input can
                // reset the connection and lose the reply.
                co_await sock.async_read_some(asio::buffer(buf), use_awaitable);
                co_await asio::async_write(sock, asio::buffer(reply), use_awaitable);
                // For the close-delimited case this is what marks the end of the body; without it
                // the client would go on reading.
                sock.shutdown(asio::ip::tcp::socket::shutdown_both);
            }, asio::detached);
            Request r;
            r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
            auto s = co_await open_stream(std::move(r));
            co_return co_await s->read_all();
        });
        EXPECT_EQ(body, c.body);
    }
}

// A connection that ends before the announced length must raise an error, or a caller would take a
// partial body for a complete one.
TEST(HttpClientServer, TruncatedBodyIsAnError) {
    auto err = expect_http_error([&] {
        velk::run_sync([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
            auto port = acc.local_endpoint().port();
            asio::co_spawn(ex, [&acc]() -> awaitable<void> {
                auto sock = co_await acc.async_accept(use_awaitable);
                char buf[4096];
                co_await sock.async_read_some(asio::buffer(buf), use_awaitable);
                // 100 bytes are promised and 9 are sent.
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this";
                co_await asio::async_write(sock, asio::buffer(reply), use_awaitable);
                sock.close();
            }, asio::detached);
            Request r;
            r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
            co_await fetch(std::move(r));
        });
    });
    EXPECT_EQ(err.code(), HttpErrorCode::io);
    // The text matters here because expect_http_error's placeholder has the code io as well.
    EXPECT_NE(std::string(err.what()).find("closed before the response ended"), std::string::npos);
}

// Writes events on the server and parses them back on the client, with a comment line between them
// that must not surface as an event.
TEST(HttpClientServer, SseEndToEnd) {
    Server server;
    server.route("GET", "/events", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        std::string ctype = "text/event-stream";
        co_await res.start_stream(200, ctype);
        SseEvent a;
        a.data = "plain";
        co_await res.send_event(a);
        std::string comment = format_sse_comment("keep-alive");
        co_await res.write(comment);
        SseEvent b;
        b.event = "update";
        b.id = "9";
        // A line break in the data has to be sent as two data lines, which the parser joins again
        // with a newline.
        b.data = "line1\nline2";
        co_await res.send_event(b);
        SseEvent c;
        c.data = "{\"final\":true}";
        co_await res.send_event(c);
    });
    server.start();
    std::vector<SseEvent> events;
    std::optional<std::string> cache_control;
    velk::run_sync([&]() -> awaitable<void> {
        Request r;
        r.url = server.base_url() + "/events";
        r.headers.set("Accept", "text/event-stream");
        auto s = co_await open_stream(std::move(r));
        // The header is taken before the stream is moved into sse_events(), after which s no
        // longer holds it.
        cache_control = s->header("cache-control");
        auto stream = sse_events(std::move(s));
        // Collects until the body ends, which happens when the handler returns.
        events = co_await stream.collect();
    });
    // The handler passes no headers to start_stream(), so this value was added by the server for
    // the event stream.
    EXPECT_EQ(cache_control, std::optional<std::string>("no-cache"));
    ASSERT_EQ(events.size(), 3u);
    // An event sent without a name is reported as "message", the default of the event stream
    // format.
    EXPECT_EQ(events[0].event, "message");
    EXPECT_EQ(events[0].data, "plain");
    EXPECT_FALSE(events[0].id.has_value());
    EXPECT_EQ(events[1].event, "update");
    EXPECT_EQ(events[1].data, "line1\nline2");
    EXPECT_EQ(events[1].id, std::optional<std::string>("9"));
    EXPECT_EQ(events[2].data, "{\"final\":true}");
    // The third event was sent without an id. The last id seen stays in force, so it reports "9"
    // from the event before.
    EXPECT_EQ(events[2].id, std::optional<std::string>("9"));
}

TEST(HttpClientServer, ServerThatNeverAnswersTimesOut) {
    asio::io_context ctx;
    // Listening but never accepting: the kernel completes the TCP handshake, then silence.
    asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    ClientOptions o;
    o.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    // The query is in the URL but must be missing from the message checked below.
    auto err = expect_http_error([&] { get("http://127.0.0.1:" + std::to_string(port) + "/slow?k=v", o); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.code(), HttpErrorCode::timeout);
    EXPECT_STREQ(err.what(),
                 ("timed out after 300 ms reading from http://127.0.0.1:" + std::to_string(port) + "/slow").c_str());
    // Slightly under 300 ms to allow for timer slack; the upper bound just shows that the wait was
    // cut and leaves room for a loaded machine.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(HttpClientServer, ConnectTimesOutWhenTheBacklogIsFull) {
    // A listener that never accepts, with its queue filled: the kernel drops further
    // SYNs, so a connect hangs until the client's bound.
    asio::io_context ctx;
    asio::ip::tcp::acceptor acc(ctx);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc.open(ep.protocol());
    acc.bind(ep);
    // A backlog of 0 asks for the shortest queue the system offers, so a few connects are enough
    // to fill it.
    acc.listen(0);
    auto port = acc.local_endpoint().port();
    // Holds the filler sockets open until the end of the test; closing them would give up their
    // places in the queue.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
    for (int i = 0; i < 8; ++i) {
        auto s = std::make_unique<asio::ip::tcp::socket>(ctx);
        s->open(asio::ip::tcp::v4());
        // A plain non-blocking connect: Asio's own connect would wait for it.
        ::fcntl(s->native_handle(), F_SETFL, O_NONBLOCK);
        // The result of the connect is ignored: on a non-blocking socket it normally reports that
        // the attempt is still in progress, and the attempt is what occupies the queue.
        asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
        (void)::connect(s->native_handle(), target.data(), static_cast<socklen_t>(target.size()));
        fillers.push_back(std::move(s));
    }
    ClientOptions o;
    o.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto err = expect_http_error([&] { get("http://127.0.0.1:" + std::to_string(port) + "/", o); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.code(), HttpErrorCode::timeout);
    // "connecting to" with host and port, where the previous test has "reading from" with a URL:
    // the message tells in which phase the time ran out.
    EXPECT_STREQ(err.what(), ("timed out after 300 ms connecting to 127.0.0.1:" + std::to_string(port)).c_str());
    EXPECT_LT(took, 3s);
}

// The timeout applies to each read and not to the stream as a whole. Eight pieces 100 ms apart
// take about 800 ms, twice the bound, and must all arrive; the silence after them must then trip
// it.
TEST(HttpClientServer, TimeoutBoundsEachReadOfAStream) {
    ServerOptions so;
    // When the test stops the server the handler is still asleep, so a short grace keeps stop()
    // from waiting for it.
    so.shutdown_grace = 100ms;
    Server server(so);
    server.route("GET", "/trickle", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        std::string ctype = "text/plain";
        co_await res.start_stream(200, ctype);
        // Pieces every 100 ms: a 400 ms bound on each read lets the stream run past it.
        for (int i = 0; i < 8; ++i) {
            {
                std::string piece = "x";
                co_await res.write(piece);
            }
            co_await sleep_for(100ms);
        }
        co_await sleep_for(1500ms);  // then silence longer than the bound
        {
            std::string piece = "late";
            co_await res.write(piece);
        }
    });
    server.start();
    ClientOptions o;
    o.timeout = 400ms;
    std::string got;
    auto start = std::chrono::steady_clock::now();
    auto err = expect_http_error([&] {
        velk::run_sync([&]() -> awaitable<void> {
            Request r;
            r.url = server.base_url() + "/trickle";
            auto s = co_await open_stream(std::move(r), o);
            while (auto piece = co_await s->read_some()) got += *piece;
        });
    });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, "xxxxxxxx");
    EXPECT_EQ(err.code(), HttpErrorCode::timeout);
    EXPECT_NE(std::string(err.what()).find("timed out after 400 ms reading from"), std::string::npos);
    // The last piece comes at about 700 ms and the bound expires 400 ms later, at around 1100 ms.
    // Ending before 800 ms would mean a limit on the total; ending after 1800 ms would mean the
    // silence was not bounded at 400 ms. The late piece is due at about 2300 ms.
    EXPECT_GT(took, 800ms);
    EXPECT_LT(took, 1800ms);
    server.stop();
}

// Opens and closes a listener to learn a port that was free a moment ago and that nobody listens
// on now.
TEST(HttpClientServer, ConnectionRefused) {
    unsigned short port;
    {
        asio::io_context ctx;
        asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        port = acc.local_endpoint().port();
    }
    auto err = expect_http_error([&] { get("http://127.0.0.1:" + std::to_string(port) + "/"); });
    EXPECT_EQ(err.code(), HttpErrorCode::connect);
    EXPECT_STREQ(err.what(), ("connect to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused").c_str());
}

TEST(HttpClientServer, UnresolvableHostAndBadUrl) {
    ClientOptions o;
    o.timeout = 5000ms;
    // The ".invalid" top-level domain is reserved and does not resolve, so the failure has to come
    // from the lookup.
    auto e1 = expect_http_error([&] { get("http://no-such-host.invalid/", o); });
    EXPECT_EQ(e1.code(), HttpErrorCode::resolve);
    EXPECT_NE(std::string(e1.what()).find("no-such-host.invalid"), std::string::npos);
    // A scheme other than HTTP is rejected as a bad URL, although the host itself is reachable.
    auto e2 = expect_http_error([&] { get("ftp://127.0.0.1/"); });
    EXPECT_EQ(e2.code(), HttpErrorCode::invalid_url);
}

// Cancelling a fetch must come out as asio's own operation_aborted and not as an HttpError, so
// that callers can tell their own cancellation from a network failure. The peer listens but never
// answers, which keeps the fetch waiting until the signal.
TEST(HttpClientServer, CancellationPassesThroughAsOperationAborted) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    auto start = std::chrono::steady_clock::now();
    std::exception_ptr error;
    bool finished = false;
    velk::run_sync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto signal = std::make_shared<asio::cancellation_signal>();
        // A coroutine lambda reads its captures from the closure object, so call has to stay alive
        // until the fetch ends; it sits in this coroutine's frame, which waits for that below.
        auto call = [port]() -> awaitable<void> {
            Request r;
            r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
            ClientOptions o;
            // Far longer than the 150 ms before the signal, so the timeout cannot be what ends the
            // fetch.
            o.timeout = 10000ms;
            co_await fetch(std::move(r), o);
        };
        // The completion handler holds a copy of the shared pointer, which keeps the signal alive
        // as long as the operation is connected to its slot.
        asio::co_spawn(ex, call(), asio::bind_cancellation_slot(signal->slot(), [&, signal](std::exception_ptr e) {
                           error = e;
                           finished = true;
                       }));
        co_await sleep_for(150ms);
        // Terminal is the kind of cancellation that a coroutine started by co_spawn reacts to by
        // default.
        signal->emit(asio::cancellation_type::terminal);
        // Waits up to 3 seconds, so a fetch that ignores the signal makes the test fail instead of
        // hang.
        for (int i = 0; i < 300 && !finished; ++i) co_await sleep_for(10ms);
    });
    ASSERT_TRUE(finished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(error);
    EXPECT_TRUE(velk::is_cancellation(error));
    try {
        std::rethrow_exception(error);
    } catch (const HttpError&) {
        ADD_FAILURE() << "cancellation was wrapped into HttpError";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

// A producer learns that its client has left from the result of its writes: send_event() turns
// false, and the handler is expected to return then.
TEST(HttpClientServer, ClientDroppingAStreamIsSeenByTheServerWrite) {
    Server server;
    std::atomic<int> writes_ok{0};
    std::atomic<bool> saw_false{false};
    server.route("GET", "/forever", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        std::string ctype = "text/event-stream";
        co_await res.start_stream(200, ctype);
        // Bounded, so that a server which never reports the loss ends the loop after about 10
        // seconds of ticks.
        for (int i = 0; i < 1000; ++i) {
            SseEvent ev;
            ev.data = "tick " + std::to_string(i);
            if (!co_await res.send_event(ev)) {
                saw_false = true;
                co_return;
            }
            ++writes_ok;
            co_await sleep_for(10ms);
        }
    });
    server.start();
    velk::run_sync([&]() -> awaitable<void> {
        Request r;
        r.url = server.base_url() + "/forever";
        auto s = co_await open_stream(std::move(r));
        auto events = sse_events(std::move(s));
        auto first = co_await events.next();
        EXPECT_TRUE(first.has_value());
        if (first) {
            EXPECT_EQ(first->data, "tick 0");
        }
        // Closing the event generator gives up the stream it owns and with it the connection;
        // nothing else on the client side holds it.
        co_await events.aclose();
    });
    // The server may notice the loss a few writes later, so the flag is polled.
    EXPECT_TRUE(eventually([&] { return saw_false.load(); }, 3000ms));
    // At 10 ms a tick, 200 writes would be about two seconds of sending to a client that has gone.
    EXPECT_LT(writes_ok.load(), 200);
}

// The counterpart for a handler with nothing to send: it sleeps in wait_closed() and is woken by
// the client's departure.
TEST(HttpClientServer, WaitClosedWakesWhenTheClientLeaves) {
    Server server;
    std::atomic<bool> woke{false};
    server.route("GET", "/idle-stream", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        std::string ctype = "text/event-stream";
        co_await res.start_stream(200, ctype);
        std::string comment = format_sse_comment("open");
        // Something has to be written so that the client's read_some() returns; only then is it
        // certain that the handler is running when the client leaves.
        co_await res.write(comment);
        co_await res.wait_closed();
        // Stores closed() and not plain true, so waking for another reason would not pass the
        // test.
        woke = res.closed();
    });
    server.start();
    velk::run_sync([&]() -> awaitable<void> {
        Request r;
        r.url = server.base_url() + "/idle-stream";
        auto s = co_await open_stream(std::move(r));
        auto first = co_await s->read_some();
        EXPECT_TRUE(first.has_value());
        // Destroying the stream is how the client hangs up here.
        s.reset();
    });
    EXPECT_TRUE(eventually([&] { return woke.load(); }, 3000ms));
}

// The close watch starts a while into an exchange; a handler that has written nothing yet
// still learns that its client left, and one that ended before leaves no watch behind: the
// connection goes on serving.
TEST(HttpClientServer, AHandlerThatHasNotWrittenLearnsThatItsClientLeft) {
    Server server;
    std::atomic<bool> woke{false};
    server.route("GET", "/silent", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        co_await res.wait_closed();
        woke = res.closed();
    });
    server.route("GET", "/quick", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "quick");
        co_return;
    });
    server.start();
    asio::io_context io;
    asio::ip::tcp::socket keep(io);
    keep.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    std::string quick = "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Reads until the text ends in a blank line and the body "quick". That is enough framing
    // because the test sends one request at a time and knows the answer.
    auto answer = [&] {
        std::string got;
        char buf[512];
        while (!got.ends_with("\r\n\r\nquick")) got.append(buf, keep.read_some(asio::buffer(buf)));
        return got;
    };
    asio::write(keep, asio::buffer(quick));
    // The first 15 characters are exactly the status line "HTTP/1.1 200 OK".
    EXPECT_EQ(answer().substr(0, 15), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(300ms);  // past the watch's start, had the quick exchange left one
    // The second request uses the same connection. A watch left reading on it could swallow these
    // bytes, and the answer would not come.
    asio::write(keep, asio::buffer(quick));
    EXPECT_EQ(answer().substr(0, 15), "HTTP/1.1 200 OK");

    asio::ip::tcp::socket leaving(io);
    leaving.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(leaving, asio::buffer(std::string("GET /silent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::this_thread::sleep_for(20ms);  // the handler waits, its watch not started yet
    leaving.close();
    EXPECT_TRUE(eventually([&] { return woke.load(); }, 3000ms));
}

// Stopping with two open streams: one handler ends itself when a write fails, the other never
// looks and has to be cancelled after the grace time. stop() must return with both handlers
// finished.
TEST(HttpClientServer, StopWhileStreamsAreOpen) {
    ServerOptions o;
    o.shutdown_grace = 500ms;
    auto server = std::make_unique<Server>(o);
    std::atomic<int> producers_ended{0};
    std::atomic<int> write_false{0};
    server->route("GET", "/polite", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        std::string ctype = "text/plain";
        co_await res.start_stream(200, ctype);
        while (true) {
            std::string piece = "p";
            // Once the server is stopping, write() returns false; that is the handler's cue to
            // leave within the grace time.
            if (!co_await res.write(piece)) break;
            co_await sleep_for(10ms);
        }
        ++write_false;
        ++producers_ended;
    });
    server->route("GET", "/stubborn", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        std::string ctype = "text/plain";
        co_await res.start_stream(200, ctype);
        {
            std::string piece = "s";
            co_await res.write(piece);
        }
        // Cancellation unwinds the coroutine out of its sleep, so a statement after the sleep
        // would not run. The destructor does, and counts this handler as ended.
        struct End {
            std::atomic<int>& n;
            ~End() { ++n; }
        } end{producers_ended};
        co_await sleep_for(60000ms);  // ignores the shutdown until it is cancelled
    });
    server->start();
    std::string base = server->base_url();

    std::promise<std::string> polite_done, stubborn_done;
    std::atomic<int> started{0};
    // Each reader gets a thread of its own because run_sync blocks. The outcome is passed through
    // the promise, which the test waits for before the captured locals go away.
    auto reader = [&](std::string path, std::promise<std::string>& done) {
        std::thread([&, path] {
            try {
                velk::run_sync([&]() -> awaitable<void> {
                    Request r;
                    r.url = base + path;
                    ClientOptions co;
                    co.timeout = 10000ms;
                    auto s = co_await open_stream(std::move(r), co);
                    auto first = co_await s->read_some();
                    (void)first;
                    // Counted after the first piece has arrived, so at 2 both handlers are known
                    // to be streaming and stop() meets them in the middle.
                    ++started;
                    while (co_await s->read_some()) {
                    }
                });
                done.set_value("ended");
            } catch (const HttpError& e) {
                done.set_value(std::string("error: ") + e.what());
            }
        }).detach();
    };
    reader("/polite", polite_done);
    reader("/stubborn", stubborn_done);
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));

    auto t0 = std::chrono::steady_clock::now();
    server->stop();
    auto took = std::chrono::steady_clock::now() - t0;
    // The stubborn handler sleeps for 60 seconds, so returning within 3 shows that it was
    // cancelled and not waited for.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(write_false.load(), 1);
    // Read directly and without polling: both handlers must have ended by the time stop() returns.
    EXPECT_EQ(producers_ended.load(), 2);
    auto f1 = polite_done.get_future();
    auto f2 = stubborn_done.get_future();
    ASSERT_EQ(f1.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f1.get(), "ended");  // the polite stream ended with its last chunk
    EXPECT_NE(f2.get().find("error"), std::string::npos);  // the stubborn one was cut
    // New connections are refused once stopped.
    auto port = server->port();
    server.reset();
    auto err = expect_http_error([&] { get("http://127.0.0.1:" + std::to_string(port) + "/polite"); });
    EXPECT_EQ(err.code(), HttpErrorCode::connect);
}

// The harder case: a handler that has switched cancellation off. stop() still has to return
// instead of waiting out the sleep.
TEST(HttpClientServer, StopEndsEvenWhenAHandlerIgnoresCancellation) {
    ServerOptions o;
    o.shutdown_grace = 200ms;
    auto server = std::make_unique<Server>(o);
    std::atomic<bool> entered{false};
    server->route("GET", "/deaf", [&](ServerRequest&, ServerResponse&) -> awaitable<void> {
        // From here on the coroutine filters out every cancellation request, so the sleep below
        // runs on when the server asks it to end.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        entered = true;
        co_await sleep_for(60000ms);
    });
    server->start();
    std::string url = server->base_url() + "/deaf";
    // HttpError is swallowed because the connection may be cut under this client; an exception
    // leaving the thread function would terminate the process.
    std::thread client([url] {
        try {
            get(url);
        } catch (const HttpError&) {
        }
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    auto t0 = std::chrono::steady_clock::now();
    server->stop();
    // Far more than the 200 ms grace and far less than the 60 seconds of sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    server.reset();
    client.join();
}

TEST(HttpClientServer, RunBlocksUntilStopped) {
    Server server;
    server.route("GET", "/", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "up");
        co_return;
    });
    std::atomic<bool> returned{false};
    // run() does not return until the server is stopped, so it needs its own thread while the test
    // plays the client.
    std::thread t([&] {
        server.run();
        returned = true;
    });
    // The port becomes non-zero once the server has bound it, which is the sign that base_url()
    // can be used.
    ASSERT_TRUE(eventually([&] { return server.port() != 0; }));
    EXPECT_EQ(get(server.base_url() + "/").body, "up");
    EXPECT_FALSE(returned.load());
    // Asks for the stop from another thread; run() then returns and the join below can finish.
    server.request_stop();
    t.join();
    EXPECT_TRUE(returned.load());
}

TEST(HttpClientServer, SeveralLoopsShareThePort) {
    ServerOptions o;
    o.threads = 3;
    Server server(o);
    // Handlers on different loops run in parallel, so the set of thread ids needs a lock.
    std::mutex m;
    std::set<std::thread::id> threads;
    server.route("GET", "/who", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        {
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        }
        // Holding each request for 20 ms makes the thirty overlap instead of being served one
        // after another.
        co_await sleep_for(20ms);
        res.text(200, "ok");
    });
    server.start();
    int ok = velk::run_sync([&]() -> awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto count = std::make_shared<int>(0);
        // Counted down when a fetch ends, whether it succeeded or threw, so a failure cannot keep
        // the wait below going; it shows as a count under 30 instead.
        auto pending = std::make_shared<int>(30);
        for (int i = 0; i < 30; ++i) {
            auto one = [&server, count]() -> awaitable<void> {
                Request r;
                r.url = server.base_url() + "/who";
                auto resp = co_await fetch(std::move(r));
                if (resp.body == "ok") ++*count;
            };
            asio::co_spawn(ex, one(), [pending](std::exception_ptr) { --*pending; });
        }
        while (*pending > 0) co_await sleep_for(10ms);
        co_return *count;
    });
    EXPECT_EQ(ok, 30);
    // The kernel spreads connections over the acceptors: 30 all landing on one of three
    // loops would mean the other loops do not serve.
    EXPECT_GE(threads.size(), 2u);
    // Each loop has one thread, so no more than three ids can turn up.
    EXPECT_LE(threads.size(), 3u);
}

TEST(HttpClientServer, BindFailureNamesTheAddress) {
    Server first;
    first.start();
    ServerOptions o;
    // Takes the port that the first server is still holding, which makes the second bind fail.
    o.port = first.port();
    Server second(o);
    try {
        second.start();
        FAIL() << "bound twice";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.code(), HttpErrorCode::server);
        // The message has to carry address, port and the system's reason, enough to see which
        // listener clashed.
        EXPECT_EQ(std::string(e.what()),
                  "cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");
    }
}

TEST(HttpClientServer, ListensOnAHostName) {
    ServerOptions o;
    o.host = "localhost";
    Server server(o);
    server.route("GET", "/", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        res.text(200, req.remote_address);
        co_return;
    });
    server.start();
    auto resp = get(server.base_url() + "/");
    EXPECT_EQ(resp.status, 200);
    // Depending on the machine, "localhost" resolves to the IPv4 or the IPv6 loopback address, and
    // both are right.
    EXPECT_TRUE(resp.body == "127.0.0.1" || resp.body == "::1") << resp.body;
    ServerOptions bad;
    bad.host = "no-such-host.invalid";
    Server nowhere(bad);
    // Constructing the server with an unknown host is accepted; the name is looked up in start(),
    // so the error appears there.
    EXPECT_THROW(nowhere.start(), HttpError);
}

// Order of choice between routes: an exact path wins over a prefix, and among prefixes the longest
// match wins, whatever the order of registration.
TEST(HttpClientServer, PrefixRoutesLongestFirst) {
    Server server;
    server.route_prefix("GET", "/a/", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        res.text(200, "a:" + req.sub_path);
        co_return;
    });
    // Registered after the shorter "/a/", which also matches "/a/b/c"; taking the first match
    // would answer "a:b/c".
    server.route_prefix("GET", "/a/b/", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        res.text(200, "ab:" + req.sub_path);
        co_return;
    });
    // "*" accepts any method. The path also lies under the prefix "/a/", so the answer "exact:GET"
    // shows that the exact route is preferred.
    server.route("*", "/a/exact", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        res.text(200, "exact:" + req.method);
        co_return;
    });
    server.start();
    struct C {
        const char* path;
        const char* body;
    };
    const C table[] = {
        {"/a/x/y", "a:x/y"}, {"/a/b/c", "ab:c"}, {"/a/exact", "exact:GET"}, {"/a/b%2Fz", "ab:z"}  /* routes match the decoded path */, {"/b", "Not Found"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get(server.base_url() + c.path).body, c.body);
    }
}

// Builds a small tree for each test: pub is the folder to be served, and secret.txt lies next to
// it, outside. One link in pub leads out to the secret, another stays inside.
class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name are part of the path, so tests running in parallel do not touch
        // each other's files.
        root_ = std::filesystem::temp_directory_path() /
                ("velk_http_static_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "pub" / "sub");
        write(root_ / "pub" / "index.html", "<h1>hi</h1>");
        write(root_ / "pub" / "sub" / "data.json", "{\"a\":1}");
        write(root_ / "secret.txt", "do not serve");
        std::filesystem::create_symlink(root_ / "secret.txt", root_ / "pub" / "link-out.txt");
        std::filesystem::create_symlink(root_ / "pub" / "index.html", root_ / "pub" / "link-in.html");
    }
    // remove_all deletes symbolic links themselves and does not follow them.
    void TearDown() override { std::filesystem::remove_all(root_); }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anyone reads it.
    static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }
    std::filesystem::path root_;
};

TEST_F(StaticFiles, ServesOnlyRegularFilesInsideTheFolder) {
    Server server;
    server.static_files("/static/", root_ / "pub");
    server.start();
    struct C {
        const char* path;
        int status;
        const char* body;
        const char* type;
    };
    // Climbing out is tried with plain dots, encoded dots and encoded slashes, so the check has to
    // hold after decoding. A directory gives 404 as well, even "/static/", whose folder has an
    // index.html. A null type means that the content type is not checked.
    const C table[] = {
        {"/static/index.html", 200, "<h1>hi</h1>", "text/html; charset=utf-8"},
        {"/static/sub/data.json", 200, "{\"a\":1}", "application/json"},
        {"/static/link-in.html", 200, "<h1>hi</h1>", "text/html; charset=utf-8"},
        {"/static/link-out.txt", 404, "Not Found", nullptr},
        {"/static/../secret.txt", 404, "Not Found", nullptr},
        {"/static/%2e%2e/secret.txt", 404, "Not Found", nullptr},
        {"/static/sub/..%2F..%2Fsecret.txt", 404, "Not Found", nullptr},
        {"/static/sub", 404, "Not Found", nullptr},
        {"/static/", 404, "Not Found", nullptr},
        {"/static/missing.txt", 404, "Not Found", nullptr},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.path);
        // Send the target exactly as written (no client-side normalisation).
        namespace bhttp = boost::beast::http;
        asio::io_context ctx;
        asio::ip::tcp::socket sock(ctx);
        sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, c.path, 11};
        req.set(bhttp::field::host, "x");
        bhttp::write(sock, req);
        boost::beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(sock, buf, res);
        EXPECT_EQ(static_cast<int>(res.result_int()), c.status);
        EXPECT_EQ(res.body(), c.body);
        if (c.type) {
            EXPECT_EQ(std::string(res[bhttp::field::content_type]), c.type);
        }
    }
}

// The bytes of the large file of the tests below: a pattern that shows a lost or moved chunk.
char big_byte(std::size_t i) { return static_cast<char>((i * 7 + i / 65521) % 251); }

// Writes in pieces of 1 MiB from one reused buffer. For 24 MiB + 13 bytes that makes 24 full
// pieces and a last one of 13.
void write_big(const std::filesystem::path& p, std::size_t size) {
    std::ofstream out(p, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t at = 0; at < size; at += piece.size()) {
        std::size_t n = std::min(piece.size(), size - at);
        // The pattern goes by the offset in the whole file, not in the piece: byte 36 is 36 * 7 %
        // 251 = 1. The term i / 65521 shifts it by one every 65521 bytes, so that data moved by a
        // multiple of 251 is noticed as well.
        for (std::size_t i = 0; i < n; ++i) piece[i] = big_byte(at + i);
        out.write(piece.data(), static_cast<std::streamsize>(n));
    }
}

// The process's resident memory, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    // The first two fields are the total and the resident size, both counted in pages. If the file
    // cannot be read, both stay 0.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A GET written on a socket of its own, whose answer is read only when the test says so.
struct RawGet {
    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context ctx;
    asio::ip::tcp::socket sock{ctx};
    RawGet(unsigned short port, const std::string& target) {
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        asio::write(sock, asio::buffer(req));
    }
    // The number of bytes that can be read without blocking. On error it is 0, so a polling caller
    // sees it as nothing there yet.
    std::size_t available() {
        boost::system::error_code ec;
        return sock.available(ec);
    }
};

// Static files must be streamed with bounded memory: four stalled downloads may neither block the
// loop nor pull the file into memory four times.
TEST_F(StaticFiles, LargeFilesGoOutInPiecesWhileTheLoopServesOthers) {
    constexpr std::size_t size = 24u << 20;  // and a few bytes over whole pieces
    write_big(root_ / "pub" / "big.bin", size + 13);
    Server server;
    server.static_files("/static/", root_ / "pub");
    server.route("GET", "/", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "ok");
        co_return;
    });
    server.start();
    // One request before the first measurement, so that what the server and client allocate on
    // first use is not counted as growth.
    EXPECT_EQ(get(server.base_url() + "/").body, "ok");
    std::size_t before = resident_bytes();

    // Four downloads whose clients read nothing after the request.
    std::vector<std::unique_ptr<RawGet>> downloads;
    for (int i = 0; i < 4; ++i) downloads.push_back(std::make_unique<RawGet>(server.port(), "/static/big.bin"));
    for (auto& d : downloads) ASSERT_TRUE(test::eventually([&] { return d->available() > 0; }, 10s));
    std::this_thread::sleep_for(200ms);  // the server fills what the sockets take, and waits

    auto start = std::chrono::steady_clock::now();
    // With all four downloads stuck on full sockets, an unrelated request must still be answered
    // promptly.
    EXPECT_EQ(get(server.base_url() + "/").body, "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - start, velk_test::scaled(1s));
    std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    // Four copies of the file would be 96 MiB, so the 12 MiB limit is passed only if a small part
    // of each is held.
    EXPECT_LT(grown, 12u << 20) << "the unread downloads hold " << (grown >> 20) << " MiB";

    // Each download is whole and framed as before.
    for (auto& d : downloads) {
        namespace bhttp = boost::beast::http;
        boost::beast::flat_buffer buf;
        bhttp::response_parser<bhttp::string_body> parser;
        // The parser's default limit for a response body is 8 MiB, less than this file, so it has
        // to be raised.
        parser.body_limit(size + 1024);
        bhttp::read(d->sock, buf, parser);
        auto& res = parser.get();
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(std::string(res[bhttp::field::content_length]), std::to_string(size + 13));
        EXPECT_EQ(std::string(res[bhttp::field::content_type]), "application/octet-stream");
        ASSERT_EQ(res.body().size(), size + 13);
        // Mismatches are summed and checked once, since an EXPECT for each of some 25 million
        // bytes would be slow and flood the output on failure.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < res.body().size(); ++i) wrong += res.body()[i] != big_byte(i);
        EXPECT_EQ(wrong, 0u);
        EXPECT_TRUE(res.keep_alive());
    }
}

// The header has already promised 24 MiB when the file is cut to 1 MiB. The server can no longer
// keep that promise, so it has to break the connection.
TEST_F(StaticFiles, AFileThatShrinksWhileServedCutsTheAnswer) {
    constexpr std::size_t size = 24u << 20;
    auto path = root_ / "pub" / "big.bin";
    write_big(path, size);
    Server server;
    server.static_files("/static/", root_ / "pub");
    server.start();
    RawGet d(server.port(), "/static/big.bin");
    ASSERT_TRUE(test::eventually([&] { return d.available() > 0; }, 10s));
    // Gives the server time to fill the socket buffers and stall partway through the file.
    std::this_thread::sleep_for(200ms);
    std::filesystem::resize_file(path, 1u << 20);

    // The client must not take what came for the whole file: the connection ends short.
    namespace bhttp = boost::beast::http;
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(size + 1024);
    boost::system::error_code ec;
    // The overload with an error code is used because the failure is the expected result here.
    bhttp::read(d.sock, buf, parser, ec);
    EXPECT_TRUE(ec) << "the answer claimed to be whole";
    EXPECT_FALSE(parser.is_done());
}

// Two servers on different ports are two different origins. A redirect within home keeps the
// credentials, one to the other server drops them, and without follow_redirects the redirect
// itself is returned.
TEST(HttpClientServer, RedirectsFollowedOnlyWhenAskedAndCredentialsStayHome) {
    Server other;
    other.route("GET", "/landing", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        json::object o;
        o["auth"] = req.header("authorization").value_or("");
        o["key"] = req.header("x-api-key").value_or("");
        o["plain"] = req.header("x-plain").value_or("");
        o["method"] = req.method;
        res.json(200, o);
        co_return;
    });
    other.start();
    Server home;
    // Registered for any method because the test arrives with a POST and checks what method the
    // redirected request uses.
    home.route("*", "/same", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.status = 302;
        res.headers.set("Location", "/here");
        co_return;
    });
    home.route("GET", "/here", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        json::object o;
        o["auth"] = req.header("authorization").value_or("");
        o["method"] = req.method;
        res.json(200, o);
        co_return;
    });
    // Built after other.start(), since the address contains the port. The handler below captures
    // it by value.
    std::string away = other.base_url() + "/landing";
    home.route("GET", "/away", [away](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.status = 307;
        res.headers.set("Location", away);
        co_return;
    });
    home.route("GET", "/loop", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.status = 301;
        res.headers.set("Location", "/loop");
        co_return;
    });
    home.start();

    auto call = [&](std::string path, bool follow, std::string method = "GET") {
        return velk::run_sync([&]() -> awaitable<Response> {
            Request r;
            r.method = method;
            r.url = home.base_url() + path;
            r.headers.set("Authorization", "Bearer sk-secret");
            r.headers.set("X-Api-Key", "k-secret");
            r.headers.set("X-Plain", "p");
            if (method == "POST") r.body = "data";
            ClientOptions o;
            o.follow_redirects = follow;
            co_return co_await fetch(std::move(r), o);
        });
    };
    // With following off, the 307 comes back as a normal response and its Location is left to the
    // caller.
    auto not_followed = call("/away", false);
    EXPECT_EQ(not_followed.status, 307);
    EXPECT_EQ(not_followed.header("location"), std::optional<std::string>(away));

    auto same = call("/same", true, "POST");
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.json().at("auth"), "Bearer sk-secret");  // same origin keeps it
    EXPECT_EQ(same.json().at("method"), "GET");            // 302 after POST becomes GET
    // The response's url is where the chain ended, not where the request was first sent.
    EXPECT_EQ(same.url, home.base_url() + "/here");

    auto cross = call("/away", true);
    EXPECT_EQ(cross.status, 200);
    // Authorization and X-Api-Key are withheld from the other origin, while the ordinary X-Plain
    // header still travels along.
    EXPECT_EQ(cross.json().at("auth"), "");
    EXPECT_EQ(cross.json().at("key"), "");
    EXPECT_EQ(cross.json().at("plain"), "p");

    // "/loop" redirects to itself, so only the limit on the number of hops can end the chain.
    auto err = expect_http_error([&] { call("/loop", true); });
    EXPECT_EQ(err.code(), HttpErrorCode::redirect);
    EXPECT_NE(std::string(err.what()).find("too many redirects (more than 5)"), std::string::npos);
}

}  // namespace
}  // namespace velk::http
