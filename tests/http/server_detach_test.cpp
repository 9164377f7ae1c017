// Exchanges taken out of their handler (`ServerResponse::detach`): the handler returns at
// once and the answer goes on from elsewhere on the loop; its end sends the end of the
// body and the connection serves its next request, or, after `abort()`, closes.
#include <http/server.hpp>

#include "support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
#include <memory>
#include <string>
#include <thread>

namespace velk::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using asio::awaitable;
using tcp = asio::ip::tcp;

using test::eventually;
using test::pause_for;

// Routes of the tests. GET /later streams "a", and "b" after its handler has long
// returned; /whole answers JSON from a detached response; /cut writes "a" and aborts;
// /released ends its stream and releases it; /plain answers "ok" in its handler.
struct DetachServer {
    Server server;
    std::atomic<int> handlers_open{0};
    std::atomic<int> writers_done{0};

    DetachServer() {
        server.route("GET", "/later", [this](ServerRequest&, ServerResponse& res) -> awaitable<void> {
            ++handlers_open;
            co_await res.start_stream(200, "text/plain", {}, true);
            auto out = res.detach();
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](std::shared_ptr<ServerResponse> out, DetachServer* self) -> awaitable<void> {
                    co_await out->write("a");
                    co_await pause_for(200ms);
                    // The handler is long over by now.
                    EXPECT_EQ(self->handlers_open.load(), 0);
                    co_await out->write("b");
                    ++self->writers_done;
                }(std::move(out), this),
                asio::detached);
            --handlers_open;
        });
        server.route("GET", "/whole", [this](ServerRequest&, ServerResponse& res) -> awaitable<void> {
            auto out = res.detach();
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](std::shared_ptr<ServerResponse> out, DetachServer* self) -> awaitable<void> {
                    co_await pause_for(100ms);
                    out->json(201, boost::json::object{{"late", true}});
                    ++self->writers_done;
                }(std::move(out), this),
                asio::detached);
        });
        server.route("GET", "/cut", [this](ServerRequest&, ServerResponse& res) -> awaitable<void> {
            co_await res.start_stream(200, "text/plain");
            auto out = res.detach();
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](std::shared_ptr<ServerResponse> out, DetachServer* self) -> awaitable<void> {
                    co_await out->write("a");
                    co_await pause_for(50ms);
                    out->abort();
                    ++self->writers_done;
                }(std::move(out), this),
                asio::detached);
        });
        // Ends by `release`: the next session starts in the writer's own call.
        server.route("GET", "/released", [this](ServerRequest&, ServerResponse& res) -> awaitable<void> {
            co_await res.start_stream(200, "text/plain", {}, true);
            auto out = res.detach();
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](std::shared_ptr<ServerResponse> out, DetachServer* self) -> awaitable<void> {
                    co_await pause_for(20ms);
                    co_await out->end("r");
                    auto copy = out;
                    ServerResponse::release(copy);  // not the last copy: only dropped
                    EXPECT_FALSE(copy);
                    ServerResponse::release(out);
                    EXPECT_FALSE(out);
                    ++self->writers_done;
                }(std::move(out), this),
                asio::detached);
        });
        server.route("GET", "/plain", [](ServerRequest&, ServerResponse& res) -> awaitable<void> {
            res.text(200, "ok");
            co_return;
        });
        server.start();
    }
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(HttpServerDetach, AnswersGoOnAfterTheHandlerAndTheConnectionServesTheNextRequest) {
    DetachServer s;
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), s.server.port()});
    boost::beast::flat_buffer buf;
    struct Case {
        std::string path;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {{"/later", 200, "ab"},
                          {"/whole", 201, R"({"late":true})"},
                          {"/released", 200, "r"},
                          {"/later", 200, "ab"},
                          {"/released", 200, "r"},
                          {"/plain", 200, "ok"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        asio::write(sock, asio::buffer(get(c.path)));
        bhttp::response<bhttp::string_body> res;
        boost::system::error_code ec;
        bhttp::read(sock, buf, res, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_TRUE(res.keep_alive());
    }
    EXPECT_EQ(s.writers_done.load(), 5);
    // A request sent right behind one that detaches (both in one write) waits in the read
    // buffer, which the next session takes over.
    std::string both = get("/later") + get("/plain");
    asio::write(sock, asio::buffer(both));
    for (std::string want : {"ab", "ok"}) {
        bhttp::response<bhttp::string_body> res;
        boost::system::error_code ec;
        bhttp::read(sock, buf, res, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(res.body(), want);
    }
}

TEST(HttpServerDetach, AnAbortedStreamIsCutAndItsConnectionCloses) {
    DetachServer s;
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), s.server.port()});
    asio::write(sock, asio::buffer(get("/cut")));
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::read(sock, buf, res, ec);
    // The body never ends: the client learns the stream was cut, not complete.
    EXPECT_EQ(ec, bhttp::error::partial_message) << ec.message();
    EXPECT_EQ(s.writers_done.load(), 1);
}

TEST(HttpServerDetach, AWaitingDetachedStreamLearnsThatItsClientLeftAndTheServerStops) {
    for (bool client_leaves : {true, false}) {
        SCOPED_TRACE(client_leaves ? "client leaves" : "server stops");
        auto server = std::make_unique<Server>();
        std::atomic<bool> told{false};
        std::atomic<bool> started{false};
        // Keeps the response until told the client is gone: no coroutine waits meanwhile.
        std::shared_ptr<std::shared_ptr<ServerResponse>> held = std::make_shared<std::shared_ptr<ServerResponse>>();
        server->route("GET", "/idle", [&](ServerRequest&, ServerResponse& res) -> awaitable<void> {
            co_await res.start_stream(200, "text/plain");
            *held = res.detach();
            (*held)->on_closed([&told, held] {
                told = true;
                held->reset();
            });
            started = true;
        });
        server->start();
        asio::io_context ctx;
        tcp::socket sock(ctx);
        sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
        asio::write(sock, asio::buffer(get("/idle")));
        ASSERT_TRUE(eventually([&] { return started.load(); }, 2s));
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(told.load());
        if (client_leaves) {
            sock.close();
            EXPECT_TRUE(eventually([&] { return told.load(); }, 2s));
        } else {
            auto t0 = std::chrono::steady_clock::now();
            server->stop();
            EXPECT_TRUE(told.load());
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // well within the grace
        }
        server.reset();
    }
}

}  // namespace
}  // namespace velk::http
