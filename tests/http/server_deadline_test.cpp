// The server's per-operation deadline: a client that stops sending or reading is cut off
// after the idle timeout, while a long stream whose reads and writes keep completing, or
// whose handler pauses between writes, is not.
#include <http/server.hpp>

#include "support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <poll.h>

namespace velk::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using asio::awaitable;
using tcp = asio::ip::tcp;

using test::eventually;
using test::pause_for;

ServerOptions one_second() {
    ServerOptions o;
    o.idle_timeout = std::chrono::seconds(1);
    return o;
}

TEST(HttpServerDeadline, SilentClientIsClosedAfterTheIdleTimeout) {
    struct Case {
        const char* name;
        std::string sent;  // then the client goes quiet
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"header cut short", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Le"},
        {"body cut short", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
    };
    Server server(one_second());
    std::atomic<int> handled{0};
    server.route("POST", "/up", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        ++handled;
        res.text(200, "ok");
        co_return;
    });
    server.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        tcp::socket sock(ctx);
        sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        if (!c.sent.empty()) asio::write(sock, asio::buffer(c.sent));
        auto t0 = std::chrono::steady_clock::now();
        pollfd p{sock.native_handle(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "the server kept the silent connection open";
        auto waited = std::chrono::steady_clock::now() - t0;
        std::string got;
        boost::system::error_code ec;
        char data[256];
        while (!ec) {
            std::size_t n = sock.read_some(asio::buffer(data), ec);
            got.append(data, n);
        }
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        EXPECT_EQ(got, "");  // closed, not answered
        EXPECT_GE(waited, 800ms);
        EXPECT_LT(waited, 3500ms);
    }
    EXPECT_EQ(handled.load(), 0);
}

// A request's first bytes ending the wait for it do not start a new timeout: the wait and
// the read of the request share one.
TEST(HttpServerDeadline, FirstBytesLateDoNotExtendTheTimeout) {
    Server server(one_second());
    server.route("POST", "/up", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        res.text(200, "ok");
        co_return;
    });
    server.start();
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(700ms);
    asio::write(sock, asio::buffer(std::string("POST /up HTTP/1.1\r\nHost: x\r\nContent-Le")));
    pollfd p{sock.native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the server kept the silent connection open";
    auto waited = std::chrono::steady_clock::now() - t0;
    char data[64];
    boost::system::error_code ec;
    EXPECT_EQ(sock.read_some(asio::buffer(data), ec), 0u);  // closed, not answered
    EXPECT_GE(waited, 800ms);
    EXPECT_LT(waited, 1500ms);  // a timeout restarted by the first bytes would end at 1.7 s
}

TEST(HttpServerDeadline, WriteToAClientThatStopsReadingAnswersFalse) {
    Server server(one_second());
    std::atomic<bool> done{false}, saw_false{false}, threw{false};
    std::atomic<long long> blocked_ms{0};
    std::atomic<int> chunks{0};
    server.route("GET", "/flood", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        try {
            std::string ctype = "application/octet-stream";
            co_await res.start_stream(200, ctype);
            // A pause first, so the write that stalls starts well after the previous one.
            co_await pause_for(600ms);
            const std::string block(64 * 1024, 'x');
            for (int i = 0; i < 4096; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                std::string chunk = block;
                bool ok = co_await res.write(std::move(chunk));
                if (!ok) {
                    blocked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count();
                    saw_false = true;
                    break;
                }
                ++chunks;
            }
        } catch (...) {
            threw = true;
        }
        done = true;
    });
    server.start();
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.open(tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(4096));
    sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    std::string req = "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    // The client reads nothing: the server's write stalls once the buffers are full.
    ASSERT_TRUE(eventually([&] { return done.load(); }, 8000ms)) << "the stalled write never ended";
    EXPECT_FALSE(threw.load()) << "the deadline surfaced as an exception";
    EXPECT_TRUE(saw_false.load());
    EXPECT_GE(blocked_ms.load(), 800);  // the stalled write got its full idle timeout
    EXPECT_LT(blocked_ms.load(), 3500);
    EXPECT_LT(chunks.load(), 4096);
}

TEST(HttpServerDeadline, LongStreamWithPausesIsNotCut) {
    // Runs well past the idle timeout in total, with one pause longer than it while no
    // write is in flight; each write itself completes at once.
    Server server(one_second());
    std::atomic<bool> all_sent{false};
    server.route("GET", "/slow", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
        std::string ctype = "text/plain";
        co_await res.start_stream(200, ctype);
        for (int i = 0; i < 16; ++i) {
            std::string chunk = "part " + std::to_string(i) + "\n";
            if (!co_await res.write(std::move(chunk))) co_return;
            co_await pause_for(i == 5 ? 1500ms : 100ms);
        }
        all_sent = true;
    });
    server.start();
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);  // the second exchange on the same connection starts fresh
        std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
        asio::write(sock, asio::buffer(req));
        boost::beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        boost::system::error_code ec;
        bhttp::read(sock, buf, res, ec);
        ASSERT_FALSE(ec) << ec.message();
        std::string want;
        for (int i = 0; i < 16; ++i) want += "part " + std::to_string(i) + "\n";
        EXPECT_EQ(res.body(), want);
        EXPECT_TRUE(res.keep_alive());
        EXPECT_TRUE(all_sent.load());
        all_sent = false;
    }
}

}  // namespace
}  // namespace velk::http
