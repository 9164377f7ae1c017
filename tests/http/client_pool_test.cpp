// The client's keep-alive pool against our server: requests share one connection, a
// stream dropped early does not hand its connection back, and a connection the server
// closed while idle is replaced without failing the request.

#include <http/client.hpp>
#include <http/server.hpp>

#include <velk/run_sync.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace velk::http;

namespace {

std::unique_ptr<Server> serve(std::chrono::seconds idle = std::chrono::seconds(60)) {
    ServerOptions opts;
    opts.port = 0;
    opts.idle_timeout = idle;
    opts.shutdown_grace = std::chrono::milliseconds(200);
    auto server = std::make_unique<Server>(opts);
    server->route("GET", "/hello", [](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
        res.text(200, "hello");
        co_return;
    });
    server->route("GET", "/big", [](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
        res.text(200, std::string(1 << 20, 'x'));
        co_return;
    });
    server->start();
    return server;
}

asio::awaitable<Response> get(ConnectionPool& pool, std::string url) {
    Request req;
    req.url = std::move(url);
    ClientOptions opts;
    opts.timeout = std::chrono::milliseconds(5000);
    auto res = co_await pool.fetch(std::move(req), opts);
    co_return res;
}

}  // namespace

TEST(ConnectionPool, RequestsOneAfterAnotherShareAConnection) {
    auto server = serve();
    std::string base = server->base_url();
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool pool;
        for (int i = 0; i < 10; ++i) {
            auto res = co_await get(pool, base + "/hello");
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.body, "hello");
        }
        EXPECT_EQ(pool.connections_opened(), 1u);
        EXPECT_EQ(pool.idle(), 1u);
    });
}

TEST(ConnectionPool, AStreamDroppedBeforeItsEndKeepsNoConnection) {
    auto server = serve();
    std::string base = server->base_url();
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool pool;
        {
            Request req;
            req.url = base + "/big";
            ClientOptions opts;
            auto stream = co_await pool.open_stream(std::move(req), opts);
            auto piece = co_await stream->read_some();
            EXPECT_TRUE(piece.has_value());
        }  // dropped with most of the body unread
        EXPECT_EQ(pool.idle(), 0u);
        auto res = co_await get(pool, base + "/hello");
        EXPECT_EQ(res.body, "hello");
        EXPECT_EQ(pool.connections_opened(), 2u);
    });
}

TEST(ConnectionPool, AConnectionTheServerClosedWhileIdleIsReplaced) {
    auto server = serve(std::chrono::seconds(1));
    std::string base = server->base_url();
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool pool;
        auto first = co_await get(pool, base + "/hello");
        EXPECT_EQ(first.status, 200);
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
        co_await t.async_wait(asio::use_awaitable);  // the server drops the idle connection
        auto second = co_await get(pool, base + "/hello");
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.body, "hello");
        EXPECT_EQ(pool.connections_opened(), 2u);
    });
}
