// Polling for the next request (server) and for the answer (client): it ends as soon as
// data comes, and only a connection (or call) that is alone on its loop (or pool) polls,
// so that it never holds up the others.

#include <http/client.hpp>
#include <http/server.hpp>

#include <velk/run_sync.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace velk::http;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<Server> serve(std::chrono::microseconds spin) {
    ServerOptions opts;
    opts.port = 0;
    opts.shutdown_grace = std::chrono::milliseconds(200);
    opts.spin_wait = spin;
    auto server = std::make_unique<Server>(opts);
    server->route("GET", "/hello", [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        res.text(200, "hello " + req.query("n").value_or(""));
        co_return;
    });
    server->route("GET", "/slow", [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        auto ms = std::chrono::milliseconds(std::stoi(req.query("ms").value_or("200")));
        asio::steady_timer timer(co_await asio::this_coro::executor, ms);
        co_await timer.async_wait(asio::use_awaitable);
        res.text(200, "slow");
    });
    server->start();
    return server;
}

asio::awaitable<Response> get(ConnectionPool& pool, std::string url, std::chrono::microseconds spin) {
    Request req;
    req.url = std::move(url);
    ClientOptions opts;
    opts.timeout = std::chrono::milliseconds(5000);
    opts.spin_wait = spin;
    auto res = co_await pool.fetch(std::move(req), opts);
    co_return res;
}

}  // namespace

// Both ends poll far longer than a request takes: requests one after another on one
// connection, and alternating between two connections, are answered at once all the same.
TEST(Spin, PollingEndsWhenDataComesAndOnlyALoneConnectionPolls) {
    constexpr auto spin = std::chrono::microseconds(300ms);
    auto server = serve(spin);
    std::string base = server->base_url();
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool one;
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            auto res = co_await get(one, base + "/hello?n=" + std::to_string(i), spin);
            EXPECT_EQ(res.body, "hello " + std::to_string(i));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
        EXPECT_EQ(one.connections_opened(), 1u);

        // With two connections open, a server that polled one of them would keep the
        // request on the other waiting until its poll ran out.
        ConnectionPool two;
        auto first = co_await get(two, base + "/hello?n=x", spin);
        EXPECT_EQ(first.body, "hello x");
        started = std::chrono::steady_clock::now();
        for (int i = 0; i < 6; ++i) {
            auto res = co_await get(i % 2 ? two : one, base + "/hello?n=" + std::to_string(i), spin);
            EXPECT_EQ(res.body, "hello " + std::to_string(i));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
        EXPECT_EQ(one.connections_opened() + two.connections_opened(), 2u);
    });
}

// Two calls in flight on one pool: had the slow one polled for its answer, the quick
// one's answer would have waited for the end of that poll.
TEST(Spin, ACallBesideOthersDoesNotPoll) {
    auto server = serve(std::chrono::microseconds(0));
    std::string base = server->base_url();
    velk::run_sync([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        ConnectionPool pool;
        constexpr auto spin = std::chrono::microseconds(2s);
        auto started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration quick_took{};
        auto quick = [&]() -> asio::awaitable<Response> {
            auto res = co_await get(pool, base + "/slow?ms=50", spin);
            quick_took = std::chrono::steady_clock::now() - started;
            co_return res;
        };
        auto [a, b] = co_await (get(pool, base + "/slow?ms=400", spin) && quick());
        EXPECT_EQ(a.body, "slow");
        EXPECT_EQ(b.body, "slow");
        EXPECT_LT(quick_took, 250ms);
        EXPECT_EQ(pool.connections_opened(), 2u);
    });
}
