// Our server under clients that do not play along: answers nobody reads are bounded in
// bytes, floods of `initialize` do not push out sessions in use, requests for a foreign
// Host are refused, and tool errors do not show our source paths.

#include "support.hpp"

#include <mcp/client_session.hpp>

#include <http/client.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <future>

using namespace mcp_test;
namespace asio = boost::asio;
namespace json = boost::json;
using velk::mcp::FastMCP;
using velk::mcp::FastMCPSettings;

namespace {

// A tool whose answer is large while its request is small.
void add_blob(FastMCP& server, std::size_t bytes) {
    velk::mcp::Tool blob;
    blob.name = "blob";
    server.add_tool(blob, velk::mcp::TextToolFunction([bytes](const json::object&) { return std::string(bytes, 'b'); }));
}

std::string call_line(int id, const char* tool) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":{}}})" + "\n";
}

struct HttpServed {
    std::unique_ptr<FastMCP> mcp;
    std::unique_ptr<velk::http::Server> http;
};

HttpServed serve_http(FastMCPSettings settings, bool sse, std::size_t blob_bytes = 0) {
    HttpServed s;
    s.mcp = std::make_unique<FastMCP>("limits", settings);
    add_tools(*s.mcp);
    if (blob_bytes) add_blob(*s.mcp, blob_bytes);
    velk::http::ServerOptions opts;
    opts.port = 0;
    opts.shutdown_grace = std::chrono::milliseconds(200);
    s.http = std::make_unique<velk::http::Server>(opts);
    if (sse) s.mcp->mount_sse(*s.http);
    else s.mcp->mount_streamable_http(*s.http);
    s.http->start();
    return s;
}

// One request written by hand (the client would set Host itself); answers the status.
int raw_status(unsigned short port, const std::string& head, const std::string& body = "") {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string req = head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    asio::write(sock, asio::buffer(req));
    std::string got;
    boost::system::error_code ec;
    asio::read_until(sock, asio::dynamic_buffer(got), "\r\n", ec);
    if (got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
}

}  // namespace

TEST(ServerLimits, StdioOutputNobodyReadsEndsTheSession) {
    FastMCPSettings settings;
    settings.max_outbox_bytes = 256 * 1024;
    settings.stdio_spin_wait = std::chrono::microseconds(0);
    FastMCP server("limits", settings);
    add_blob(server, 64 * 1024);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::string requests;
    for (int i = 1; i <= 100; ++i) requests += call_line(i, "blob");
    ASSERT_EQ(::write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));

    // The input stays open and the output is never read.
    auto done = std::async(std::launch::async, [&] { velk::run_sync([&] { return server.serve_stdio(in[0], out[1]); }); });
    bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ::close(in[1]);  // lets a server that went on waiting end, so the test can finish
    done.wait();
    EXPECT_TRUE(ended) << "the server held answers without bound for a client that never reads";
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

TEST(ServerLimits, SseStreamOverTheByteBoundIsClosed) {
    FastMCPSettings settings;
    settings.max_outbox_bytes = 1024 * 1024;
    auto served = serve_http(settings, true, 256 * 1024);
    std::string base = served.http->base_url();
    int refused_at = -1;
    run([&]() -> asio::awaitable<void> {
        velk::http::Request get;
        get.url = base + "/sse";
        get.headers.set("Accept", "text/event-stream");
        auto stream = co_await velk::http::open_stream(std::move(get));
        std::string seen;
        while (seen.find("session_id=") == std::string::npos || seen.find("\n\n") == std::string::npos) {
            auto piece = co_await stream->read_some();
            CO_ASSERT_TRUE(piece.has_value());
            seen += *piece;
        }
        auto at = seen.find("/messages/");
        std::string endpoint = seen.substr(at, seen.find('\n', at) - at);
        // The stream is not read any further; the answers pile up.
        for (int i = 1; i <= 150 && refused_at < 0; ++i) {
            velk::http::Request post;
            post.method = "POST";
            post.url = base + endpoint;
            post.headers.set("Content-Type", "application/json");
            post.body = call_line(i, "blob");
            auto res = co_await velk::http::fetch(std::move(post));
            if (res.status == 404) refused_at = i;
            else EXPECT_EQ(res.status, 202);
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
            co_await pause.async_wait(asio::use_awaitable);
        }
        stream->close();
    });
    EXPECT_GT(refused_at, 0) << "150 unread answers of 256 KiB were all held";
}

TEST(ServerLimits, InitializeFloodsEvictFreshSessionsBeforeActiveOnes) {
    FastMCPSettings settings;
    settings.max_sessions = 4;
    auto served = serve_http(settings, false);
    std::string url = served.http->base_url() + "/mcp";
    // A named value: g++ 12 destroys a temporary inside a co_await expression twice.
    velk::mcp::ServerParameters params = velk::mcp::StreamableHttpParameters{url};
    run([&]() -> asio::awaitable<void> {
        std::vector<std::unique_ptr<velk::mcp::ClientSession>> real;
        for (int i = 0; i < 2; ++i) {
            auto s = co_await velk::mcp::open_session(params);
            co_await s->initialize();
            real.push_back(std::move(s));
        }
        for (int i = 0; i < 50; ++i) {
            velk::http::Request post;
            post.method = "POST";
            post.url = url;
            post.headers.set("Content-Type", "application/json");
            post.headers.set("Accept", "application/json, text/event-stream");
            post.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"flood","version":"0"}}})";
            auto res = co_await velk::http::fetch(std::move(post));
            EXPECT_EQ(res.status, 200);
        }
        for (auto& s : real) {
            json::object args{{"text", "still here"}};
            auto r = co_await s->call_tool("echo", args);
            EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content.at(0)).text, "still here");
            co_await s->close();
        }
    });
}

TEST(ServerLimits, WithOnlyActiveSessionsTheLongestIdleGoes) {
    FastMCPSettings settings;
    settings.max_sessions = 2;
    auto served = serve_http(settings, false);
    std::string url = served.http->base_url() + "/mcp";
    // A named value: g++ 12 destroys a temporary inside a co_await expression twice.
    velk::mcp::ServerParameters params = velk::mcp::StreamableHttpParameters{url};
    run([&]() -> asio::awaitable<void> {
        auto a = co_await velk::mcp::open_session(params);
        co_await a->initialize();
        auto b = co_await velk::mcp::open_session(params);
        co_await b->initialize();
        co_await a->send_ping();  // b is now the longest idle
        auto c = co_await velk::mcp::open_session(params);
        co_await c->initialize();
        co_await a->send_ping();
        co_await c->send_ping();
        int status = 0;
        try {
            co_await b->send_ping();
        } catch (const velk::mcp::McpTransportError& e) {
            status = e.status();
        }
        EXPECT_EQ(status, 404);
        for (auto* s : {a.get(), b.get(), c.get()}) co_await s->close();
    });
}

TEST(ServerLimits, RequestsWithoutOriginMustNameALoopbackHost) {
    for (bool sse : {false, true}) {
        auto served = serve_http(FastMCPSettings{}, sse);
        unsigned short port = served.http->port();
        std::string path = sse ? "/sse" : "/mcp";
        std::string method = sse ? "GET " : "POST ";
        std::string body = sse ? "" : R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        struct Case {
            std::string host;
            std::string origin;
            bool allowed;
        };
        const Case cases[] = {
            {"evil.example:" + std::to_string(port), "", false},
            {"evil.example", "", false},
            {"10.1.2.3:8000", "", false},
            {"127.0.0.1:" + std::to_string(port), "", true},
            {"localhost:" + std::to_string(port), "", true},
            {"[::1]:" + std::to_string(port), "", true},
            {"evil.example", "http://evil.example", false},  // the origin check refuses it
        };
        for (const auto& c : cases) {
            SCOPED_TRACE((sse ? "sse " : "streamable ") + c.host + " " + c.origin);
            std::string head = method + path + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
            if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
            if (!sse) head += "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
            // An SSE stream stays open: only its status line is read.
            int status = raw_status(port, head, body);
            if (c.allowed) EXPECT_NE(status, 403);
            else EXPECT_EQ(status, 403);
        }
    }
}

TEST(ServerLimits, ToolErrorTextsCarryNoSourcePaths) {
    FastMCP server("errors");
    velk::mcp::Tool net;
    net.name = "net";
    server.add_tool(net, velk::mcp::TextToolFunction([](const json::object&) -> std::string {
        static constexpr boost::source_location where = BOOST_CURRENT_LOCATION;
        boost::system::error_code ec(ECONNREFUSED, boost::system::system_category(), &where);
        throw boost::system::system_error(ec, "connect");
    }));
    auto reply = velk::run_sync(
        [&] { return server.handle_frame(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"net"}})"); });
    ASSERT_TRUE(reply);
    json::value v = json::parse(*reply);
    std::string text(v.at("result").at("content").at(0).at("text").as_string());
    EXPECT_TRUE(v.at("result").at("isError").as_bool());
    EXPECT_EQ(text.rfind("Error executing tool net: connect: ", 0), 0u) << text;
    EXPECT_NE(text.find(std::strerror(ECONNREFUSED)), std::string::npos) << text;
    EXPECT_EQ(text.find(".cpp"), std::string::npos) << text;
    EXPECT_EQ(text.find(" at "), std::string::npos) << text;
    EXPECT_EQ(text.find("in function"), std::string::npos) << text;
}
