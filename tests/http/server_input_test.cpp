// The server against hand-written request bytes: malformed bodies, repeated Origin
// fields, the address a request reached, and the hook that tells a waiting handler its
// client left.
#include <http/client.hpp>
#include <http/server.hpp>

#include "support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace velk::http;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

// Sends `bytes` on a fresh connection, half-closes it (unless told not to), and reads the
// answer until the server closes (at most `ms`).
std::string raw_exchange(unsigned short port, const std::string& bytes, int ms = 5000, bool half_close = true) {
    // Plain blocking sockets are used here rather than the client under `http/client.hpp`, so the
    // bytes reach the server just as the test wrote them, malformed or not.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // This text stands in place of an answer. It matches no wanted status line, so a failed
        // connect shows up as a readable mismatch in the calling test.
        return "(connect failed)";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Tells the server that no further request will come, so a kept-alive connection ends after
    // its answers. Without it, a request lacking `Connection: close` could keep the loop below
    // reading until the deadline.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in steps of 100 ms so that the deadline is looked at again while the server is
        // silent. A timeout (0) and an error (-1) are both simply tried again.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means that the server closed its side, a negative value an error such as a reset.
        // Either way the bytes read so far are kept and returned.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// An answer without a line end comes back whole, since `find` then gives `npos`. Empty answers and
// "(connect failed)" therefore appear unchanged in the failure message.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Checks `pred` about every 10 ms on the calling thread until it holds or the time is up. What it
// reads is changed by the server's thread, so callers pass predicates over atomics.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds within = 5000ms) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline, so a condition that came true during the last sleep still
    // counts.
    return pred();
}

// Answers every POST to "/" with "got " and its body, counting the requests handled.
void serve_echo(Server& server, std::atomic<int>& handled) {
    // The counter is captured by reference and raised before the answer is set, so a test that has
    // read the answer also sees the count.
    server.route("POST", "/", [&handled](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        ++handled;
        res.text(200, "got " + req.body);
        co_return;
    });
    server.start();
}

// Ends with the blank line of the header block, so tests append only chunks and trailers. It has
// no `Connection: close`: the half-close in `raw_exchange` or a refusal by the server ends the
// connection.
const std::string kChunkedPostHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

}  // namespace

// A body with broken chunk framing has to be refused before the handler runs. In the third bad
// case, for example, size 2 covers "ab", and "cd" stands where the line end of the chunk is due.
TEST(HttpServerInput, MalformedChunkedBodiesAreAnswered400) {
    Server server;
    std::atomic<int> handled{0};
    serve_echo(server, handled);
    const std::string head = kChunkedPostHead;
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    } cases[] = {
        {"well formed", "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"size is not hexadecimal", "zz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"chunk longer than its size", "2\r\nabcdef\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad chunk extension", "3;=\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_line(raw_exchange(server.port(), head + c.body)), c.want);
    }
    // Four requests were sent, but only the well-formed one may reach the handler.
    EXPECT_EQ(handled.load(), 1);
}

// If the end of a body cannot be told, its bytes must not be read as the next request. Codings
// that do not end in chunked get 400. "gzip, chunked" can be framed, but the gzip part is not
// supported, hence 501.
TEST(HttpServerInput, TransferCodingsOtherThanChunkedAreRefusedAndTheirBodyIsNeverARequest) {
    Server server;
    std::atomic<int> handled{0}, hidden{0};
    server.route("POST", "/", [&](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        ++handled;
        res.text(200, "got " + req.body);
        co_return;
    });
    server.route("GET", "/hidden", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        ++hidden;
        res.text(200, "hidden");
        co_return;
    });
    server.start();
    // Each body is also a whole request: a server that took the coded body as empty would
    // answer it as the next one.
    const std::string smuggled = "GET /hidden HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The chunk size is hexadecimal: 29 is 41 bytes, which is 22 for the request line, 17 for the
    // Host line and 2 for the blank line. A change to `smuggled` needs a new size here.
    const std::string chunked_smuggled = "29\r\n" + smuggled + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string codings;
        std::string body;
        std::string want;
    } cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", chunked_smuggled, "HTTP/1.1 200 OK"},
        {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", chunked_smuggled, "HTTP/1.1 200 OK"},
        {"only another coding", "Transfer-Encoding: gzip\r\n", smuggled, "HTTP/1.1 400 Bad Request"},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", smuggled, "HTTP/1.1 400 Bad Request"},
        {"chunked not last, two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", smuggled,
         "HTTP/1.1 400 Bad Request"},
        {"another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_smuggled,
         "HTTP/1.1 501 Not Implemented"},
    };
    // Counted from the table while it runs, so the check of `handled` below stays right when rows
    // are added. With these rows it ends at 2.
    int accepted = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = raw_exchange(server.port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.codings + "\r\n" + c.body);
        EXPECT_EQ(status_line(answer), c.want);
        if (c.want == "HTTP/1.1 200 OK") {
            ++accepted;
            // The inner request must come back as plain body text, which shows that the chunk
            // framing was removed and the content left alone.
            EXPECT_NE(answer.find("got " + smuggled), std::string::npos) << answer;
        } else {
            // The search starts at 1 to pass over the status line at position 0. Another
            // "HTTP/1.1" would be the start of a second answer.
            EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;  // one answer, no second request
        }
    }
    EXPECT_EQ(handled.load(), accepted);
    // Checked apart from the answers, because the hidden route could have run even if its answer
    // never reached the client.
    EXPECT_EQ(hidden.load(), 0);
}

// A client expects no body after the header block of an answer to HEAD, whatever length it states.
// Body bytes sent anyway would be taken for the start of the next answer, so each case sends a GET
// right behind the HEAD.
TEST(HttpServerInput, AnswersToHeadCarryNoBodySoTheNextAnswerOnTheConnectionStaysWhole) {
    Server server;
    server.route("GET", "/card", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "the card");
        co_return;
    });
    server.route("*", "/any", [](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        // Puts the method into the body, so the length shows what the handler saw: "any HEAD" has
        // the 8 characters wanted below, while "any GET" would have 7.
        res.text(200, "any " + req.method);
        co_return;
    });
    server.start();
    struct Case {
        const char* name;
        std::string target;
        std::string want;
        std::string length;
    } cases[] = {
        {"a route of another method", "/card", "HTTP/1.1 405 Method Not Allowed", "Content-Length: 18"},
        {"no route", "/nope", "HTTP/1.1 404 Not Found", "Content-Length: 9"},
        {"a route of every method", "/any", "HTTP/1.1 200 OK", "Content-Length: 8"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // HEAD, then GET on the same connection.
        auto answer = raw_exchange(server.port(), "HEAD " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                                                      "GET /card HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        // The first blank line ends the HEAD answer. As no body may follow, the GET answer has to
        // begin exactly 4 bytes later; stray body bytes would land in front of its status line and
        // fail the check on `second`.
        auto end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << answer;
        auto first = answer.substr(0, end);
        EXPECT_EQ(status_line(first), c.want);
        EXPECT_NE(first.find(c.length), std::string::npos) << first;  // the length the GET answer would have
        auto second = answer.substr(end + 4);
        EXPECT_EQ(status_line(second), "HTTP/1.1 200 OK") << answer;
        EXPECT_TRUE(second.ends_with("\r\n\r\nthe card")) << answer;
    }
}

// HTTP/1.0 has no chunked coding, so the same handler must yield different bytes by version. For
// 1.1 each event of 11 bytes is framed with its size in hexadecimal, "b", and a chunk of size 0
// ends the body; for 1.0 the close marks the end.
TEST(HttpServerInput, AStreamToAnHttp10ClientIsItsBareBytesEndedByClosing) {
    Server server;
    server.route("GET", "/events", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        co_await res.start_stream(200, "text/event-stream");
        co_await res.write("data: one\n\n");
        co_await res.end("data: two\n\n");
    });
    server.start();
    struct Case {
        const char* name;
        std::string version;
        std::string body;  // as it arrives after the header block
        bool chunked;
    } cases[] = {
        {"HTTP/1.1", "HTTP/1.1", "b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n", true},
        {"HTTP/1.0", "HTTP/1.0", "data: one\n\ndata: two\n\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No Connection: close, and the client keeps its side open (a stream takes a
        // half-close for the client leaving): a 1.0 answer must end the connection itself.
        auto request = "GET /events " + c.version + "\r\nHost: 127.0.0.1\r\n" +
                       (c.chunked ? "Connection: close\r\n" : "") + "\r\n";
        auto answer = raw_exchange(server.port(), request, 3000, false);
        auto end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << answer;
        auto head = answer.substr(0, end);
        EXPECT_EQ(status_line(head), c.version + " 200 OK");
        // Compares both ways: the field must be there for 1.1 and must be missing for 1.0, where
        // the client could not decode it.
        EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << head;
        EXPECT_EQ(answer.substr(end + 4), c.body);
    }
}

// A loop reuses the header text of a stream for the next one alike: streams of one loop
// that differ in type, version or connection each get a header of their own.
TEST(HttpServerInput, EachStreamOfALoopHasTheHeaderOfItsOwnTypeVersionAndConnection) {
    Server server;
    // The part of the type before the slash becomes the path, giving "/text" and "/application".
    // The handler holds its own copy of `type`, since the loop variable is gone by the time
    // requests arrive.
    for (std::string type : {"text/event-stream", "application/x-ndjson"})
        server.route("GET", "/" + type.substr(0, type.find('/')), [type](ServerRequest&, ServerResponse& res) -> awaitable<void> {
            co_await res.start_stream(200, type);
            co_await res.end("x");
        });
    server.start();
    // The order of the rows matters. Each differs from the one before it in type or version, and
    // the last repeats the first after other headers were built, so a header text reused for the
    // wrong kind of stream shows up.
    struct Case {
        std::string path, version;
        std::string type;
        bool chunked, close_field;
    } cases[] = {
        {"/text", "HTTP/1.1", "text/event-stream", true, true},
        {"/application", "HTTP/1.1", "application/x-ndjson", true, true},
        {"/text", "HTTP/1.0", "text/event-stream", false, false},
        {"/application", "HTTP/1.0", "application/x-ndjson", false, false},
        {"/text", "HTTP/1.1", "text/event-stream", true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.version);
        auto request = "GET " + c.path + " " + c.version + "\r\nHost: 127.0.0.1\r\n" +
                       (c.version == "HTTP/1.1" ? "Connection: close\r\n" : "") + "\r\n";
        auto answer = raw_exchange(server.port(), request, 3000, false);
        auto head = answer.substr(0, answer.find("\r\n\r\n"));
        EXPECT_EQ(status_line(head), c.version + " 200 OK");
        EXPECT_NE(head.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << head;
        // `Cache-Control: no-cache` belongs to event streams alone, so it must not leak into the
        // header of the other type.
        EXPECT_EQ(head.find("Cache-Control: no-cache") != std::string::npos, c.type == "text/event-stream") << head;
        EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << head;
        // The 1.0 rows neither ask for a close nor get the field, although their connection ends
        // with the stream.
        EXPECT_EQ(head.find("Connection: close") != std::string::npos, c.close_field) << head;
    }
}

TEST(HttpServerInput, OversizedTrailersAndChunkLinesAreAnswered400AndTheServerKeepsServing) {
    Server server;
    std::atomic<int> handled{0};
    serve_echo(server, handled);
    const std::string head = kChunkedPostHead;
    std::string many_fields;
    // Each field is tiny, 8 to 12 bytes with its line end, but 20000 of them come to about 229 KB.
    // This case is thus about the sum of the trailer, while the 70 KB one is about a single field.
    for (int i = 0; i < 20000; ++i) many_fields += "X-" + std::to_string(i) + ": a\r\n";
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    } cases[] = {
        {"a small trailer", "3\r\nabc\r\n0\r\nX-Check: 1\r\n\r\n", "HTTP/1.1 200 OK"},
        // One field past what a header field can hold: storing it would throw.
        {"one trailer field of 70 KB", "3\r\nabc\r\n0\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"trailer fields of 300 KB in all", "3\r\nabc\r\n0\r\n" + many_fields + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"a chunk extension of 1 MB", "3;" + std::string(1024 * 1024, 'e') + "\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_line(raw_exchange(server.port(), head + c.body)), c.want);
        // The loop still serves.
        EXPECT_EQ(status_line(raw_exchange(server.port(), head + "2\r\nok\r\n0\r\n\r\n")), "HTTP/1.1 200 OK");
    }
    // One from the small trailer and four from the follow-up requests; the three oversized ones
    // must not reach the handler.
    EXPECT_EQ(handled.load(), 5);
}

// One foreign origin among several is enough for a 403. It is tried in both positions, since a
// server that looked only at the first or only at the last field would pass one of the two cases.
TEST(HttpServerInput, EveryOriginFieldIsChecked) {
    Server server;
    server.route("GET", "/", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "hi");
        co_return;
    });
    server.start();
    struct Case {
        const char* name;
        std::string origins;
        std::string want;
    } cases[] = {
        {"one loopback origin", "Origin: http://127.0.0.1\r\n", "HTTP/1.1 200 OK"},
        {"two loopback origins", "Origin: http://127.0.0.1\r\nOrigin: http://localhost:3000\r\n", "HTTP/1.1 200 OK"},
        {"foreign origin second", "Origin: http://127.0.0.1\r\nOrigin: https://evil.example\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"foreign origin first", "Origin: https://evil.example\r\nOrigin: http://127.0.0.1\r\n",
         "HTTP/1.1 403 Forbidden"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.origins + "Connection: close\r\n\r\n";
        EXPECT_EQ(status_line(raw_exchange(server.port(), request)), c.want);
    }
}

// The address has to come from the connection, not from what the client claims: the Host field
// names another host and port 666, yet the handler must see the loopback address and the port the
// server listens on.
TEST(HttpServerInput, RequestKnowsTheAddressItReached) {
    Server server;
    std::string local;
    unsigned short local_port = 0;
    server.route("GET", "/", [&](ServerRequest& req, ServerResponse& res) -> awaitable<void> {
        // Stored before the answer is set, so both values are in place once the test has read that
        // answer.
        local = req.local_address;
        local_port = req.local_port;
        res.text(200, "hi");
        co_return;
    });
    server.start();
    auto answer = raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: evil.example:666\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(local, "127.0.0.1");
    EXPECT_EQ(local_port, server.port());
}

// Covers both ends of the hook's life: it runs once if the client leaves while the handler waits,
// and it is dropped when the handler returns. The second part matters because a hook may refer to
// locals of the handler, as the first one does with its timer.
TEST(HttpServerInput, ClosedHookRunsOnceWhenTheClientLeavesAndNotAfterTheHandler) {
    Server server;
    std::atomic<int> calls{0};
    std::atomic<bool> handler_done{false};
    server.route("GET", "/wait", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        std::string ctype = "text/event-stream";
        co_await res.start_stream(200, ctype);
        std::string hello = ": open\n\n";
        co_await res.write(hello);
        // Woken only through the hook: a timer that the hook cancels.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        res.on_closed([&] {
            ++calls;
            t.cancel();
        });
        // With `as_tuple` the cancelled wait returns its error code instead of throwing, so the
        // handler goes on to set `handler_done`.
        auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;
        handler_done = true;
    });
    // A handler that sets a hook and returns at once: the hook must never run later.
    std::atomic<int> stale_calls{0};
    server.route("GET", "/quick", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.on_closed([&] { ++stale_calls; });
        res.text(200, "done");
        co_return;
    });
    server.start();
    velk::run_sync([&]() -> awaitable<void> {
        Request r;
        r.url = server.base_url() + "/wait";
        auto s = co_await open_stream(std::move(r));
        // Waiting for the first bytes makes sure that the handler has opened its stream before the
        // client drops it.
        auto first = co_await s->read_some();
        EXPECT_TRUE(first.has_value());
        s.reset();  // the client leaves
    });
    // The timer is set for an hour, so finishing within 3 seconds means that the hook cancelled
    // it.
    EXPECT_TRUE(eventually([&] { return handler_done.load(); }, 3000ms));
    EXPECT_EQ(calls.load(), 1);

    auto answer = raw_exchange(server.port(), "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    // Stopping before the count is read gives a hook that was wrongly kept the chance to run on
    // the close of the connection or on the shutdown.
    server.stop();
    EXPECT_EQ(stale_calls.load(), 0);
}
