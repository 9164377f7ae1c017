// The client's keep-alive pool against our server: requests share one connection, a
// stream dropped early does not hand its connection back, a connection the server
// closed while idle is replaced without failing the request, and pipelined batches get
// their answers in order.

#include <http/client.hpp>
#include <http/server.hpp>

#include <velk/run_sync.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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
    // Echoes the body, so that a pipelined batch shows which answer is whose.
    server->route("POST", "/echo", [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        res.text(200, req.body);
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

namespace {

std::vector<Request> posts(const std::string& base, const std::vector<std::string>& paths) {
    std::vector<Request> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Request req;
        req.method = "POST";
        req.url = base + paths[i];
        req.body = "body-" + std::to_string(i);
        out.push_back(std::move(req));
    }
    return out;
}

}  // namespace

TEST(ConnectionPool, APipelinedBatchGetsItsAnswersInOrderOnOneConnection) {
    auto server = serve();
    std::string base = server->base_url();
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool pool;
        ClientOptions opts;
        opts.timeout = std::chrono::milliseconds(5000);
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> paths(40, "/echo");
            auto answers = co_await pool.fetch_all(posts(base, paths), opts);
            EXPECT_FALSE(answers.error);
            EXPECT_EQ(answers.responses.size(), 40u);
            for (std::size_t i = 0; i < answers.responses.size(); ++i) {
                EXPECT_EQ(answers.responses[i].status, 200);
                EXPECT_EQ(answers.responses[i].body, "body-" + std::to_string(i));
            }
        }
        // Both batches went on the one connection, which is kept.
        EXPECT_EQ(pool.connections_opened(), 1u);
        EXPECT_EQ(pool.idle(), 1u);
    });
}

// A peer that answers the first request of a connection with "Connection: close" and
// closes it, whatever else was sent.
class AnswersOnceThenCloses {
public:
    AnswersOnceThenCloses() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string seen;
            char buf[4096];
            while (seen.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                seen.append(buf, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfirst";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        });
    }
    ~AnswersOnceThenCloses() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(ConnectionPool, APipelinedBatchEndsWhereTheServerClosesTheConnection) {
    AnswersOnceThenCloses peer;
    // Made outside the coroutine: g++ 12 cannot keep a braced list in a coroutine frame.
    auto batch = posts(peer.base(), {"/a", "/b", "/c"});
    auto to_refused = posts("http://127.0.0.1:1", {"/echo"});
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool pool;
        ClientOptions opts;
        opts.timeout = std::chrono::milliseconds(5000);
        auto answers = co_await pool.fetch_all(std::move(batch), opts);
        EXPECT_EQ(answers.responses.size(), 1u);
        if (!answers.responses.empty()) EXPECT_EQ(answers.responses[0].body, "first");
        EXPECT_TRUE(answers.error);
        EXPECT_EQ(pool.idle(), 0u);
        // A refused peer: the error comes back, nothing thrown.
        auto refused = co_await pool.fetch_all(std::move(to_refused), opts);
        EXPECT_TRUE(refused.error);
        EXPECT_TRUE(refused.responses.empty());
    });
}

TEST(ConnectionPool, APipelinedBatchGoesAgainWhenItsKeptConnectionWasClosed) {
    auto server = serve(std::chrono::seconds(1));
    std::string base = server->base_url();
    auto one = posts(base, {"/echo"});
    auto two = posts(base, {"/echo", "/echo"});
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool pool;
        ClientOptions opts;
        opts.timeout = std::chrono::milliseconds(5000);
        auto first = co_await pool.fetch_all(std::move(one), opts);
        EXPECT_FALSE(first.error);
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
        co_await t.async_wait(asio::use_awaitable);  // the server drops the idle connection
        auto second = co_await pool.fetch_all(std::move(two), opts);
        EXPECT_FALSE(second.error);
        EXPECT_EQ(second.responses.size(), 2u);
        if (second.responses.size() == 2) EXPECT_EQ(second.responses[1].body, "body-1");
        EXPECT_EQ(pool.connections_opened(), 2u);
    });
}
