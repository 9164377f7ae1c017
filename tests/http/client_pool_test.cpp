// The client's keep-alive pool against our server: requests share one connection, a
// stream dropped early does not hand its connection back, a connection the server
// closed while idle is replaced without failing the request, and pipelined batches go on
// the wire as kept fetches do and get their answers in order however they arrive.

#include "../support/loopback.hpp"

#include <http/client.hpp>
#include <http/server.hpp>

#include <velk/run_sync.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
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
    // Echoes the X-Kind field before the body.
    server->route("POST", "/kind", [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        res.text(200, req.headers.get("X-Kind").value_or("") + ":" + req.body);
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

namespace {

// Runs `body(pool, options)` on a loop of its own, with a pool and the options of the
// batch tests (a 5 s timeout).
template <class Body>
void with_pool(Body body) {
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool pool;
        ClientOptions opts;
        opts.timeout = std::chrono::milliseconds(5000);
        co_await body(pool, opts);
    });
}

}  // namespace

TEST(ConnectionPool, APipelinedBatchGetsItsAnswersInOrderOnOneConnection) {
    auto server = serve();
    std::string base = server->base_url();
    with_pool([&](ConnectionPool& pool, ClientOptions& opts) -> asio::awaitable<void> {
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

// The batch of one head with many bodies: each body goes as a request of that head (its
// fields included), and the answers come in order, on the connection the other batches use.
TEST(ConnectionPool, OneHeadWithManyBodiesIsABatchOfThosePosts) {
    auto server = serve();
    std::string base = server->base_url();
    with_pool([&](ConnectionPool& pool, ClientOptions& opts) -> asio::awaitable<void> {
        Request head;
        head.method = "POST";
        head.url = base + "/kind";
        head.headers.set("X-Kind", "envelope");
        std::vector<std::string> bodies;
        for (int i = 0; i < 40; ++i) bodies.push_back(std::string(static_cast<std::size_t>(i) * 37, 'x') + std::to_string(i));
        bodies.push_back("");  // an empty body still goes, with its length
        const auto sent = bodies;
        auto answers = co_await pool.fetch_all(head, std::move(bodies), opts);
        EXPECT_FALSE(answers.error);
        EXPECT_EQ(answers.responses.size(), sent.size());
        for (std::size_t i = 0; i < answers.responses.size(); ++i) {
            EXPECT_EQ(answers.responses[i].status, 200) << i;
            EXPECT_EQ(answers.responses[i].body, "envelope:" + sent[i]) << i;
            EXPECT_EQ(answers.responses[i].url, head.url) << i;
        }
        // And a batch of whole requests after it takes the same connection.
        auto more = co_await pool.fetch_all(posts(base, std::vector<std::string>(1, "/echo")), opts);
        EXPECT_FALSE(more.error);
        EXPECT_EQ(more.responses.size(), 1u);
        if (!more.responses.empty()) {
            EXPECT_EQ(more.responses[0].body, "body-0");
        }
        EXPECT_EQ(pool.connections_opened(), 1u);
        // A HEAD head is refused, as in a batch of requests.
        Request heads = head;
        heads.method = "HEAD";
        bool refused = false;
        try {
            co_await pool.fetch_all(heads, std::vector<std::string>(1, "a"), opts);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
    });
}

// A peer that answers the first request of a connection with "Connection: close" and
// closes it, whatever else was sent.
class AnswersOnceThenCloses {
public:
    AnswersOnceThenCloses() {
        listener_ = velk_test::loopback_listener(4, port_);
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
    unsigned short port_ = 0;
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
        if (!answers.responses.empty()) {
            EXPECT_EQ(answers.responses[0].body, "first");
        }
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
        if (second.responses.size() == 2) {
            EXPECT_EQ(second.responses[1].body, "body-1");
        }
        EXPECT_EQ(pool.connections_opened(), 2u);
    });
}

namespace {

// Takes every whole request (header and Content-Length body) off the front of `seen`.
std::vector<std::string> take_requests(std::string& seen) {
    std::vector<std::string> out;
    for (;;) {
        auto end = seen.find("\r\n\r\n");
        if (end == std::string::npos) return out;
        std::size_t length = 0;
        std::string head = seen.substr(0, end + 2);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 17));
        if (seen.size() < end + 4 + length) return out;
        out.push_back(seen.substr(0, end + 4 + length));
        seen.erase(0, end + 4 + length);
    }
}

// A loopback peer that runs `serve(fd)` for each connection on a thread of its own.
class RawPeer {
public:
    explicit RawPeer(std::function<void(int)> serve) : serve_(std::move(serve)) {
        listener_ = velk_test::loopback_listener(8, port_);
        thread_ = std::thread([this] {
            std::vector<std::thread> conns;
            for (;;) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                {
                    std::lock_guard lock(mutex_);
                    fds_.push_back(fd);
                }
                conns.emplace_back([this, fd] { serve_(fd); });
            }
            for (auto& t : conns) t.join();
        });
    }
    ~RawPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
        for (int fd : fds_) ::close(fd);
        ::close(listener_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::thread thread_;
};

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Request make_request(std::string method, std::string url, Headers headers, std::string body) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

}  // namespace

// A batch's requests go on the wire byte for byte as `fetch` sends each one on a kept
// connection: the same fields in the same order, those the client sets replaced, values
// trimmed, fields of one name together.
TEST(ConnectionPool, APipelinedRequestGoesOnTheWireAsAKeptFetchSendsIt) {
    std::mutex mutex;
    std::vector<std::string> seen;  // every request, in the order it came
    RawPeer peer([&](int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto& r : take_requests(buffer)) {
                {
                    std::lock_guard lock(mutex);
                    seen.push_back(std::move(r));
                }
                send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
        }
    });
    const std::string base = peer.base();
    std::vector<Request> table = {
        make_request("POST", base + "/api/1/envelope/",
                     {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", "Sentry sentry_key=k"}},
                     "{\"event_id\":\"1\"}\n"),
        // Fields the client sets itself are replaced; a given User-Agent stays where it is.
        make_request("GET", base + "/q?a=1&b=2",
                     {{"host", "elsewhere"}, {"User-Agent", "mine/2"}, {"Connection", "close"},
                      {"Transfer-Encoding", "chunked"}, {"content-length", "99"}, {"Accept", "*/*"}},
                     ""),
        // Values lose the blanks around them; fields of one name go out together.
        make_request("PUT", base + "/x", {{"X-A", "  1 \t"}, {"X-B", "2"}, {"x-a", "3"}, {"X-C", ""}}, ""),
        make_request("PROPFIND", base + "/dav", {{"Depth", "1"}}, ""),
        make_request("post", base + "/lower", {}, ""),
        make_request("GET", base + "/with-body", {}, "abc"),
        // Requests that differ by their bodies only share a head; one other field does not.
        make_request("POST", base + "/api/1/envelope/", {{"X-Sentry-Auth", "Sentry sentry_key=k"}}, "first body"),
        make_request("POST", base + "/api/1/envelope/", {{"X-Sentry-Auth", "Sentry sentry_key=k"}}, "second, longer body"),
        make_request("POST", base + "/api/1/envelope/", {{"X-Sentry-Auth", "Sentry sentry_key=k"}}, ""),
        make_request("POST", base + "/api/1/envelope/", {{"X-Sentry-Auth", "Sentry sentry_key=other"}}, "third"),
        make_request("POST", base + "/api/1/other/", {{"X-Sentry-Auth", "Sentry sentry_key=other"}}, "fourth"),
    };
    std::vector<std::string> one_by_one, pipelined;
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool pool;
        ClientOptions opts;
        opts.timeout = std::chrono::milliseconds(5000);
        for (const auto& r : table) {
            auto res = co_await pool.fetch(r, opts);
            EXPECT_EQ(res.body, "ok");
        }
        auto answers = co_await pool.fetch_all(table, opts);
        EXPECT_FALSE(answers.error);
        EXPECT_EQ(answers.responses.size(), table.size());
        EXPECT_EQ(pool.connections_opened(), 1u);
    });
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2 * table.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(seen[table.size() + i], seen[i]) << "request " << i;
    EXPECT_NE(seen[1].find("\r\nUser-Agent: mine/2\r\nAccept: */*\r\nHost: 127.0.0.1:"), std::string::npos) << seen[1];
    EXPECT_NE(seen[2].find("\r\nX-A: 1\r\nx-a: 3\r\nX-B: 2\r\nX-C: \r\n"), std::string::npos) << seen[2];
}

TEST(ConnectionPool, APipelinedRequestWithALineBreakInAFieldIsRefused) {
    auto server = serve();
    auto batch = posts(server->base_url(), {"/echo", "/echo"});
    batch[1].headers.add("X-Evil", "a\r\nInjected: 1");
    velk::run_sync([&]() -> asio::awaitable<void> {
        ConnectionPool pool;
        bool refused = false;
        try {
            co_await pool.fetch_all(std::move(batch), ClientOptions{});
        } catch (const HttpError& e) {
            refused = e.code() == HttpErrorCode::protocol;
        }
        EXPECT_TRUE(refused);
        EXPECT_EQ(pool.connections_opened(), 0u);
    });
}

namespace {

// How a scripted peer answers a batch: once it has read `requests` requests, it writes
// each piece after its pause, then closes the connection or keeps it open.
struct Script {
    struct Piece {
        std::string bytes;
        int pause_ms = 0;
    };
    std::vector<Piece> pieces;
    bool close_after = false;
};

struct AnswerCase {
    std::string name;
    std::size_t requests;
    Script script;
    PipelineOptions pipeline;
    // What comes back: each answer's status and body, the headers of the last one, and
    // the error's code when there is one.
    std::vector<std::pair<int, std::string>> answers;
    std::optional<HttpErrorCode> error;
    Headers last_headers;
    std::size_t idle_after;
};

std::vector<Script::Piece> byte_by_byte(const std::string& text, int pause_ms) {
    std::vector<Script::Piece> out;
    for (char c : text) out.push_back({std::string(1, c), pause_ms});
    return out;
}

}  // namespace

// The answers of a batch however they come: many in one read, one across many reads,
// chunked, ending at the close, cut short, malformed, slower than the batch's deadline.
TEST(ConnectionPool, APipelinedBatchParsesItsAnswersHoweverTheyArrive) {
    const std::string ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    PipelineOptions only_retry;
    only_retry.keep_headers = std::vector<std::string>{"Retry-After", "X-Sentry-Rate-Limits"};
    PipelineOptions soon;  // its deadline is 300 ms after the case starts
    soon.deadline = std::chrono::steady_clock::time_point{};
    PipelineOptions settled;  // waits after writing before it reads
    settled.settle = std::chrono::milliseconds(20);
    PipelineOptions settled_past_deadline = soon;  // a wait longer than the batch may take
    settled_past_deadline.settle = std::chrono::seconds(10);
    std::vector<AnswerCase> cases = {
        {"three in one read", 3, {{{ok2 + ok2 + "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc", 0}}}, {},
         {{200, "ok"}, {200, "ok"}, {201, "c"}}, std::nullopt, {{"Content-Length", "1"}}, 1},
        {"one across many reads", 2, {byte_by_byte(ok2 + "HTTP/1.1 404 Not Found\r\nX-Y: z\r\nContent-Length: 3\r\n\r\nnot", 1)},
         {}, {{200, "ok"}, {404, "not"}}, std::nullopt, {{"X-Y", "z"}, {"Content-Length", "3"}}, 1},
        {"chunked then sized", 2,
         {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" + ok2, 0}}}, {},
         {{200, "abcde"}, {200, "ok"}}, std::nullopt, {{"Content-Length", "2"}}, 1},
        {"only the asked headers", 1,
         {{{"HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\nretry-after: 7\r\nX-Other: 1\r\n"
            "Content-Length: 0\r\n\r\n", 0}}},
         only_retry, {{429, ""}}, std::nullopt, {{"retry-after", "7"}}, 1},
        {"a body that ends at the close", 2, {{{ok2 + "HTTP/1.1 200 OK\r\n\r\nto the end", 0}}, true}, {},
         {{200, "ok"}, {200, "to the end"}}, std::nullopt, {}, 0},
        {"cut short", 2, {{{ok2 + "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0}}, true}, {},
         {{200, "ok"}}, HttpErrorCode::io, {{"Content-Length", "2"}}, 0},
        {"malformed second", 3, {{{ok2 + "HTTP/1.1 2x0 OK\r\n\r\n" + ok2, 0}}}, {},
         {{200, "ok"}}, HttpErrorCode::protocol, {{"Content-Length", "2"}}, 0},
        {"settled, three in one read", 3, {{{ok2 + ok2 + "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc", 0}}},
         settled, {{200, "ok"}, {200, "ok"}, {201, "c"}}, std::nullopt, {{"Content-Length", "1"}}, 1},
        {"settled, answers one by one", 3, {{{ok2, 0}, {ok2, 5}, {ok2, 30}}}, settled,
         {{200, "ok"}, {200, "ok"}, {200, "ok"}}, std::nullopt, {{"Content-Length", "2"}}, 1},
        {"a settle past the deadline", 2, {{{ok2 + ok2, 0}}}, settled_past_deadline,
         {{200, "ok"}, {200, "ok"}}, std::nullopt, {{"Content-Length", "2"}}, 1},
        {"slower than the deadline", 1, {byte_by_byte("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 40)}, soon,
         {}, HttpErrorCode::timeout, {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer([&c](int fd) {
            std::string buffer;
            std::size_t got = 0;
            char chunk[4096];
            while (got < c.requests) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
                got += take_requests(buffer).size();
            }
            for (const auto& piece : c.script.pieces) {
                if (piece.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(piece.pause_ms));
                if (!send_all(fd, piece.bytes)) return;  // the client gave up
            }
            if (c.script.close_after) ::shutdown(fd, SHUT_WR);
            else ::recv(fd, chunk, sizeof chunk, 0);  // held open until the client or the peer's end closes it
        });
        std::vector<std::string> paths(c.requests, "/p");
        auto batch = posts(peer.base(), paths);
        if (c.pipeline.deadline) c.pipeline.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        const auto start = std::chrono::steady_clock::now();
        velk::run_sync([&]() -> asio::awaitable<void> {
            ConnectionPool pool;
            ClientOptions opts;
            opts.timeout = std::chrono::milliseconds(5000);
            auto answers = co_await pool.fetch_all(std::move(batch), opts, c.pipeline);
            EXPECT_EQ(answers.responses.size(), c.answers.size());
            for (std::size_t i = 0; i < answers.responses.size() && i < c.answers.size(); ++i) {
                EXPECT_EQ(answers.responses[i].status, c.answers[i].first) << i;
                EXPECT_EQ(answers.responses[i].body, c.answers[i].second) << i;
                EXPECT_EQ(answers.responses[i].url, peer.base() + "/p");
            }
            if (!answers.responses.empty()) {
                EXPECT_EQ(answers.responses.back().headers.fields(), c.last_headers.fields());
            }
            std::optional<HttpErrorCode> error;
            if (answers.error) {
                try {
                    std::rethrow_exception(answers.error);
                } catch (const HttpError& e) {
                    error = e.code();
                }
            }
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(pool.idle(), c.idle_after);
        });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

// A batch waiting for answers that do not come ends at once when its caller is cancelled
// (a sender's shutdown relies on it): operation_aborted passes through.
TEST(ConnectionPool, ACancelledBatchEndsAtOnce) {
    RawPeer silent([](int fd) {
        char chunk[4096];
        while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
    });
    auto batch = posts(silent.base(), {"/a", "/b"});
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    std::exception_ptr error;
    bool done = false;
    ClientOptions opts;
    opts.timeout = std::chrono::milliseconds(5000);
    ConnectionPool pool;
    asio::co_spawn(ctx, pool.fetch_all(std::move(batch), opts),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, PipelinedAnswers) {
                       error = std::move(e);
                       done = true;
                   }));
    asio::steady_timer later(ctx, std::chrono::milliseconds(100));
    later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    ctx.run();
    EXPECT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    bool aborted = false;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
    }
    EXPECT_TRUE(aborted);
}
