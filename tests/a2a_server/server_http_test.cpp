// Our A2A server over HTTP: bad input, a client that drops its stream, and 1,000
// concurrent streams; the server keeps serving and the executor's maps end empty.

#include "a2a_server_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace a2a_test;

namespace {

velk::http::Response post(const std::string& url, std::string body, velk::http::Headers headers = {}) {
    return velk::run_sync([&]() -> boost::asio::awaitable<velk::http::Response> {
        velk::http::Request r;
        r.method = "POST";
        r.url = url + "/";
        r.body = body;
        r.headers = headers;
        r.headers.set("Content-Type", "application/json");
        co_return co_await velk::http::fetch(r);
    });
}

std::string stream_request(const std::string& text, int id = 1) {
    json::object o;
    o["jsonrpc"] = "2.0";
    o["id"] = id;
    o["method"] = "message/stream";
    o["params"] = json::value_from(send_params(user_message(text)));
    return json::serialize(o);
}

// Reads one SSE answer to the end: the JSON-RPC responses it carried.
boost::asio::awaitable<std::vector<json::value>> read_stream(std::string url, std::string body) {
    velk::http::Request r;
    r.method = "POST";
    r.url = url + "/";
    r.body = std::move(body);
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Accept", "text/event-stream");
    auto stream = co_await velk::http::open_stream(std::move(r));
    velk::http::SseParser parser;
    std::vector<json::value> out;
    while (auto bytes = co_await stream->read_some())
        for (auto& e : parser.feed(*bytes)) out.push_back(json::parse(e.data));
    co_return out;
}

// Reads a stream up to its first artifact update: that event's task id, or empty when
// the stream ended before one.
template <class Stream>
boost::asio::awaitable<std::string> read_to_first_chunk(Stream& stream) {
    velk::http::SseParser parser;
    while (auto bytes = co_await stream->read_some())
        for (auto& e : parser.feed(*bytes)) {
            auto result = json::parse(e.data).at("result");
            if (result.at("kind") == "artifact-update") co_return std::string(result.at("taskId").as_string());
        }
    co_return std::string();
}

}  // namespace

TEST(A2AServerHttp, BadInputGetsTheProtocolsErrorAndTheServerKeepsServing) {
    // Named values, not temporaries in the call: g++ 12's debug builds lost the router here.
    velk::http::ServerOptions options;
    options.body_limit = 64 * 1024;
    RoutedAgent::Router router = &default_script;
    OurServer ours(router, options);
    struct Case {
        const char* name;
        std::string body;
        int http_status;
        std::int64_t code;
    } cases[] = {
        {"malformed JSON", "{\"jsonrpc\":", 200, -32700},
        {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"tasks/get","params":{"id":"x"}})", 200, -32600},
        {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"nope","params":{}})", 200, -32601},
        {"ill-typed params", R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":7}})", 200, -32602},
        {"unknown task", R"({"jsonrpc":"2.0","id":1,"method":"tasks/cancel","params":{"id":"x"}})", 200, -32001},
        {"oversized body", std::string(100 * 1024, ' '), 413, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = post(ours.url(), c.body);
        EXPECT_EQ(res.status, c.http_status);
        if (c.code) {
            EXPECT_EQ(res.json().at("error").at("code"), c.code);
        }
    }
    // A foreign page may not drive the agent.
    velk::http::Headers foreign{{"Origin", "https://evil.example"}};
    EXPECT_EQ(post(ours.url(), R"({"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{"id":"x"}})", foreign).status, 403);

    // A message with no text parts fails its task; the server still answers the next one.
    auto no_text = R"({"jsonrpc":"2.0","id":2,"method":"message/send","params":{"message":
        {"kind":"message","messageId":"m1","role":"user","parts":[{"kind":"data","data":{"x":1}}]}}})";
    auto failed = post(ours.url(), no_text).json();
    EXPECT_EQ(failed.at("result").at("status").at("state"), "failed");
    EXPECT_EQ(failed.at("result").at("status").at("message").at("parts").at(0).at("text"), "Extracted query is empty.");
    auto events = velk::run_sync([&] { return read_stream(ours.url(), stream_request("hello")); });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("result").at("status").at("state"), "completed") << json::serialize(events.back());
    EXPECT_TRUE(ours.wait_until_idle());
}

TEST(A2AServerHttp, ClientDroppingItsStreamDoesNotCancelTheTask) {
    OurServer ours([](const std::string& q) {
        if (q == "drop") return std::vector<Step>{Step::item(chunk("first")), Step::sleep(std::chrono::milliseconds(200)),
                                                  Step::item(chunk("second")), Step::item(final_response("end"))};
        return default_script(q);
    });
    std::string task_id;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        velk::http::Request r;
        r.method = "POST";
        r.url = ours.url() + "/";
        r.body = stream_request("drop");
        auto stream = co_await velk::http::open_stream(std::move(r));
        velk::http::SseParser parser;
        while (task_id.empty()) {
            auto bytes = co_await stream->read_some();
            if (!bytes) break;
            for (auto& e : parser.feed(*bytes)) task_id = std::string(json::parse(e.data).at("result").at("taskId").as_string());
        }
        stream->close();  // the client goes away mid-stream
    });
    ASSERT_FALSE(task_id.empty());
    EXPECT_TRUE(ours.wait_until_idle());
    auto stored = ours.handler->task_store()->get(task_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status.state, a2a::TaskState::completed);
    auto& parts = stored->artifacts->back().parts;
    EXPECT_EQ(parts.size(), 3u);  // "first", "second" and the final piece
}

TEST(A2AServerHttp, ThousandConcurrentStreams) {
    OurServer ours;
    constexpr int kStreams = 1000;
    int completed = 0, broken = 0;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        int pending = kStreams;
        for (int i = 0; i < kStreams; ++i) {
            boost::asio::co_spawn(
                ex,
                [&, i]() -> boost::asio::awaitable<void> {
                    auto events = co_await read_stream(ours.url(), stream_request("chunks:5", i));
                    bool ok = !events.empty() && events.back().at("id") == i &&
                              events.back().at("result").at("status").at("state") == "completed" &&
                              events.size() == 9;  // submitted, working, 5 chunks, final piece, completed
                    ok ? ++completed : ++broken;
                },
                [&](std::exception_ptr e) {
                    if (e) ++broken;
                    --pending;
                });
        }
        while (pending > 0) co_await sleep_for(std::chrono::milliseconds(20));
    });
    EXPECT_EQ(completed, kStreams);
    EXPECT_EQ(broken, 0);
    EXPECT_TRUE(ours.wait_until_idle());
    EXPECT_EQ(std::dynamic_pointer_cast<srv::InMemoryTaskStore>(ours.handler->task_store())->size(),
              static_cast<std::size_t>(kStreams));
}


TEST(A2AServerHttp, CardWithoutUrlNamesTheServersOwnAddressNotTheHostHeader) {
    OurServer ours;
    auto port = ours.server->port();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request =
        "GET /.well-known/agent.json HTTP/1.1\r\nHost: evil.example:666\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    auto card = json::parse(body);
    EXPECT_EQ(card.at("url"), json::value("http://127.0.0.1:" + std::to_string(port) + "/"));
}

namespace {

// A client that sends a stream request on a plain socket and keeps the connection open,
// reading only until the answer's first artifact update.
struct HeldStream {
    int fd = -1;
    std::string seen;
    HeldStream(unsigned short port, const std::string& body) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        while (seen.find("artifact-update") == std::string::npos) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
    }
    ~HeldStream() { ::close(fd); }
};

}  // namespace

TEST(A2AServerHttp, StreamOfAnIdleTaskEndsWhenItsClientLeaves) {
    auto agent = RoutedAgent::create(default_script);
    auto executor = std::make_shared<exec::LangGraphA2AExecutor>(agent);
    auto handler = std::make_shared<srv::DefaultRequestHandler>(executor);
    srv::A2AStarletteApplication app(test_card(), handler);
    velk::http::Server server;
    for (auto& route : app.routes()) server.route(route.method, route.path, route.handler);
    server.start();
    // One chunk, then three quiet seconds; the client reads to the chunk, then leaves
    // (closes its side) and reads on until the server closes the connection.
    HeldStream held(server.port(), stream_request("idle:3000"));
    auto at = held.seen.find("\"taskId\":\"");
    ASSERT_NE(at, std::string::npos) << held.seen;
    std::string task_id = held.seen.substr(at + 10, held.seen.find('"', at + 10) - at - 10);
    auto left = std::chrono::steady_clock::now();
    ::shutdown(held.fd, SHUT_WR);
    timeval limit{5, 0};
    ::setsockopt(held.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(held.fd, buf, sizeof buf, 0)) > 0) held.seen.append(buf, static_cast<std::size_t>(n));
    // The stream ends long before the task's next event: the connection closed (no
    // timeout), with no event after the first chunk, and no end of the body.
    EXPECT_EQ(n, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(1500));
    EXPECT_EQ(held.seen.find("woke up"), std::string::npos);
    EXPECT_EQ(held.seen.find("\r\n0\r\n\r\n"), std::string::npos);
    // The task itself goes on to its end.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<a2a::Task> stored;
    while (std::chrono::steady_clock::now() < end) {
        stored = handler->task_store()->get(task_id);
        if (stored && a2a::is_terminal(stored->status.state)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status.state, a2a::TaskState::completed);
    server.stop();
}

// A shutdown does not wait for runs whose clients have gone, nor past its grace for runs
// whose clients still read: they are cancelled once the loop's exchanges are over (or
// closed), and their stored tasks end in a final state.
TEST(A2AServerHttp, StopCancelsRunsWhoseClientsHaveGone) {
    velk::http::ServerOptions options;
    options.shutdown_grace = std::chrono::milliseconds(200);
    OurServer ours(default_script, options);
    std::vector<std::string> task_ids;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {  // each waits a minute after its first chunk
            velk::http::Request r;
            r.method = "POST";
            r.url = ours.url() + "/";
            r.body = stream_request("idle:60000", i);
            auto stream = co_await velk::http::open_stream(std::move(r));
            auto id = co_await read_to_first_chunk(stream);
            EXPECT_FALSE(id.empty());  // the chunk was seen
            task_ids.push_back(id);
            stream->close();  // the client leaves; the run goes on
        }
    });
    HeldStream held(ours.server->port(), stream_request("idle:60000", 9));  // this client stays
    ASSERT_NE(held.seen.find("artifact-update"), std::string::npos);
    EXPECT_EQ(ours.get_state().at("running"), 4);
    auto started = std::chrono::steady_clock::now();
    ours.server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    for (auto& id : task_ids) {
        SCOPED_TRACE(id);
        auto stored = ours.handler->task_store()->get(id);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(a2a::is_terminal(stored->status.state)) << a2a::to_string(stored->status.state);
    }
    EXPECT_EQ(ours.handler->running_count(), 0u);
}
