// Our server under clients that do not play along: answers nobody reads are bounded in
// bytes, per stream and over all streams, floods of new sessions do not push out sessions
// in use, requests for a foreign Host are refused, and tool errors do not show our source
// paths.

#include "support.hpp"
#include "../support/timing.hpp"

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
    // The tool is described by name only. The size is captured by value, so the callable stays
    // valid after this function returns and every call builds a fresh string of that many bytes.
    velk::mcp::Tool blob;
    blob.name = "blob";
    server.add_tool(blob, velk::mcp::TextToolFunction([bytes](const json::object&) { return std::string(bytes, 'b'); }));
}

// The closing newline ends the frame on stdio; in an HTTP body it is only white space after the
// JSON. The tool name is pasted in as it stands, so it must need no JSON escaping.
std::string call_line(int id, const char* tool) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":{}}})" + "\n";
}

// Both objects live on the heap, so their addresses hold while the struct is returned and moved.
// Members are destroyed in reverse order: the HTTP server goes first, then the MCP server that was
// mounted on it.
struct HttpServed {
    std::unique_ptr<FastMCP> mcp;
    std::unique_ptr<velk::http::Server> http;
};

// A blob size of 0 means no blob tool. The flag picks one transport, so a served instance speaks
// SSE or streamable HTTP, not both.
HttpServed serve_http(FastMCPSettings settings, bool sse, std::size_t blob_bytes = 0) {
    HttpServed s;
    s.mcp = std::make_unique<FastMCP>("limits", settings);
    add_tools(*s.mcp);
    if (blob_bytes) add_blob(*s.mcp, blob_bytes);
    velk::http::ServerOptions opts;
    // Port 0 lets the system pick a free port, so callers must ask the started server for
    // base_url() or port().
    opts.port = 0;
    opts.shutdown_grace = std::chrono::milliseconds(200);
    s.http = std::make_unique<velk::http::Server>(opts);
    if (sse) s.mcp->mount_sse(*s.http);
    else s.mcp->mount_streamable_http(*s.http);
    // Started only after mounting, so no request can arrive before its route is there.
    s.http->start();
    return s;
}

// One request written by hand (the client would set Host itself); answers the status.
int raw_status(unsigned short port, const std::string& head, const std::string& body = "") {
    // The calls below all block, so this context is never run; the socket just needs one to be
    // built on.
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    // The head must end with the line break of its last header and without the blank line: the
    // remaining headers and that blank line are added here.
    std::string req = head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    asio::write(sock, asio::buffer(req));
    std::string got;
    boost::system::error_code ec;
    // The error goes into ec instead of being thrown, so a connection closed early shows only as
    // too short a text in the check that follows.
    asio::read_until(sock, asio::dynamic_buffer(got), "\r\n", ec);
    // "HTTP/1.1 " is 9 characters long, so the status sits at positions 9 to 11 and 12 characters
    // are the least that hold it: "HTTP/1.1 403 Forbidden" gives 403. Anything shorter answers 0.
    if (got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
}

}  // namespace

// One hundred answers of 64 KiB make 6.25 MiB, against a bound of 256 KiB and whatever the output
// pipe takes. The session therefore has to end by itself, with its input still open.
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
    // All requests are written before the server runs. They come to less than 10 KB, which fits in
    // a pipe's buffer on Linux, so the write does not block although nobody reads yet.
    ASSERT_EQ(::write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));

    // The input stays open and the output is never read.
    auto done = std::async(std::launch::async, [&] { velk::run_sync([&] { return server.serve_stdio(in[0], out[1]); }); });
    // Decided before the input is closed. After the close, end of input would stop the server in
    // any case and the result would say nothing about the bound.
    bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ::close(in[1]);  // lets a server that went on waiting end, so the test can finish
    // wait() rather than get(): a session that ends by throwing counts as ended too, and its
    // exception stays in the future.
    done.wait();
    EXPECT_TRUE(ended) << "the server held answers without bound for a client that never reads";
    // Closed only once the server's thread is done, so that it never works on a descriptor number
    // that was closed or given out again.
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

// With answers of 256 KiB, four of them reach the 1 MiB bound. Socket buffers and the client take
// some more, so the test does not fix the number of the request that is refused; it only asks for
// a refusal within 150.
TEST(ServerLimits, SseStreamOverTheByteBoundIsClosed) {
    FastMCPSettings settings;
    settings.max_outbox_bytes = 1024 * 1024;
    auto served = serve_http(settings, true, 256 * 1024);
    std::string base = served.http->base_url();
    // Stays -1 until a POST is answered 404, then holds that request's id, which also ends the
    // posting loop.
    int refused_at = -1;
    run([&]() -> asio::awaitable<void> {
        velk::http::Request get;
        get.url = base + "/sse";
        get.headers.set("Accept", "text/event-stream");
        auto stream = co_await velk::http::open_stream(std::move(get));
        std::string seen;
        // A piece may end anywhere, so reading goes on until both the session id and the blank
        // line that closes the event have come. Stopping at the id alone could cut it short.
        while (seen.find("session_id=") == std::string::npos || seen.find("\n\n") == std::string::npos) {
            auto piece = co_await stream->read_some();
            CO_ASSERT_TRUE(piece.has_value());
            seen += *piece;
        }
        // The event names a path, not a full URL: it is taken from "/messages/" to the end of its
        // line and later appended to the base URL.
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
            // The POST only reports that the request was accepted (202); the answer itself goes to
            // the stream. Once the stream is closed its session is unknown, and the POST gets 404.
            // That is how the closing is seen from here.
            if (res.status == 404) refused_at = i;
            else EXPECT_EQ(res.status, 202);
            // A 202 can come before the tool's answer is queued. The short pause gives the server
            // time to queue it before the next request.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
            co_await pause.async_wait(asio::use_awaitable);
        }
        stream->close();
    });
    // Held in full, the answers would come to 150 x 256 KiB, or 37.5 MiB.
    EXPECT_GT(refused_at, 0) << "150 unread answers of 256 KiB were all held";
}

namespace {

// The process's resident memory, in bytes.
std::size_t resident_bytes() {
    // The first two fields of statm are the total and the resident size, both in pages, hence the
    // multiplication by the page size. If the file cannot be read, the result is 0.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// An SSE stream whose client reads its endpoint event and nothing after, with a small
// receive buffer: what the server sends it stays with the server.
struct UnreadStream {
    // Declared before the socket, which is built on it and must be destroyed before it.
    asio::io_context io;
    asio::ip::tcp::socket sock{io};
    std::string endpoint;
    explicit UnreadStream(unsigned short port) {
        sock.open(asio::ip::tcp::v4());
        // Set between open and connect, because the receive window is agreed on during the TCP
        // handshake. A smaller buffer leaves less room for answers on the client's side.
        sock.set_option(asio::socket_base::receive_buffer_size(4096));
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        std::string get = "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        asio::write(sock, asio::buffer(get));
        std::string seen;
        char piece[512];
        // The id counts as complete only when a line end follows it; otherwise a piece that ends
        // in the middle of the id would give a truncated endpoint.
        auto has_endpoint = [&] {
            auto at = seen.find("session_id=");
            return at != std::string::npos && seen.find('\n', at) != std::string::npos;
        };
        while (!has_endpoint()) seen.append(piece, sock.read_some(asio::buffer(piece)));
        auto at = seen.find("/messages/");
        // Stops at whichever of CR and LF comes first, so both kinds of line ending give the same
        // path.
        endpoint = seen.substr(at, seen.find_first_of("\r\n", at) - at);
    }
};

}  // namespace

// Six unread streams asking for 16 answers of 1 MiB each would hold 96 MiB. The budget for all of
// them is 8 MiB, so some must be closed, while a seventh client that does read loses nothing.
TEST(ServerLimits, UnreadSseStreamsShareOneBudget) {
    FastMCPSettings settings;
    constexpr std::size_t answer = 1u << 20, budget = 8u << 20;
    settings.max_total_outbox_bytes = budget;  // each stream alone may hold more (64 MiB)
    auto served = serve_http(settings, true, answer);
    std::string base = served.http->base_url();
    std::vector<std::unique_ptr<UnreadStream>> unread;
    for (int i = 0; i < 6; ++i) unread.push_back(std::make_unique<UnreadStream>(served.http->port()));
    // Taken after the unread streams are connected, so that their own cost belongs to the baseline
    // and not to the growth.
    std::size_t before = resident_bytes();
    int refused = 0, read_answers = 0;
    constexpr int rounds = 16;
    run([&]() -> asio::awaitable<void> {
        // One client reads its stream all along, and must get every answer.
        velk::http::Request get;
        get.url = base + "/sse";
        get.headers.set("Accept", "text/event-stream");
        auto reader = co_await velk::http::open_stream(std::move(get));
        std::string seen;
        while (seen.find("session_id=") == std::string::npos || seen.find("\n\n") == std::string::npos) {
            auto piece = co_await reader->read_some();
            CO_ASSERT_TRUE(piece.has_value());
            seen += *piece;
        }
        auto at = seen.find("/messages/");
        std::string endpoint = seen.substr(at, seen.find('\n', at) - at);
        // Drops the endpoint event, so that the buffer begins at the start of an event. The reader
        // below relies on this when it looks for "data: " at position 0.
        seen.erase(0, seen.find("\n\n") + 2);
        auto ex = co_await asio::this_coro::executor;
        // Its state in parameters: a lambda's captures end with the lambda, before its coroutine does.
        auto read = [](velk::http::ResponseStream* stream, std::string* seen, int* answers) -> asio::awaitable<void> {
            while (*answers < rounds) {
                auto piece = co_await stream->read_some();
                // The stream ended early. The count then stays below the number of rounds, and the
                // check after the run reports it.
                if (!piece) co_return;
                // Only the new bytes (and the one before them) can end an event.
                std::size_t from = seen->empty() ? 0 : seen->size() - 1;
                *seen += *piece;
                // Say the buffer holds "data: x\n" and "\ndata: y\n\n" arrives. The search starts
                // at 7, finds the break across the two pieces and erases 9 bytes. The rest now
                // begins at 0, so the next search must start there to find the second event.
                for (std::size_t end; (end = seen->find("\n\n", from)) != std::string::npos; from = 0) {
                    if (seen->compare(0, 6, "data: ") == 0) ++*answers;  // an answer, not a keep-alive
                    seen->erase(0, end + 2);
                }
            }
        };
        // Runs alongside the posting loop below, which watches read_answers to learn that an
        // answer has come.
        asio::co_spawn(ex, read(reader.get(), &seen, &read_answers), asio::detached);

        // Marks the streams whose session has answered 404, so that each is counted once and gets
        // no further requests.
        std::vector<bool> gone(unread.size(), false);
        auto post = [&](std::string to, int id) -> asio::awaitable<int> {
            velk::http::Request req;
            req.method = "POST";
            req.url = base + to;
            req.headers.set("Content-Type", "application/json");
            req.body = call_line(id, "blob");
            auto res = co_await velk::http::fetch(std::move(req));
            co_return res.status;
        };
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < unread.size(); ++i) {
                if (gone[i]) continue;
                int status = co_await post(unread[i]->endpoint, round);
                if (status == 404) {
                    gone[i] = true;
                    ++refused;
                } else {
                    EXPECT_EQ(status, 202);
                }
            }
            // This client waits for each answer before it asks again.
            int status = co_await post(endpoint, round);
            // The pressure on the shared budget must fall on the streams nobody reads: this
            // client's requests are accepted in every round, also while others are being closed.
            EXPECT_EQ(status, 202);
            // In round 0 this waits until one answer has been read, in round 1 until two, and so
            // on. It gives up after 1000 pauses of 5 ms, so a lost answer leads to a failed count
            // and not to a hang.
            for (int i = 0; i < 1000 && read_answers <= round; ++i) {
                asio::steady_timer pause(ex, std::chrono::milliseconds(5));
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
        reader->close();
    });
    // Measured while the server and the unread connections still exist, so what is held for them
    // is included. Client and server share this process, so the client's buffers count as well.
    std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    EXPECT_EQ(read_answers, rounds) << "the stream that is read lost answers";
    EXPECT_GT(refused, 0) << "no unread stream was closed";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed blocks for a while: resident memory tells nothing there.
    EXPECT_LT(grown, budget + 40 * answer) << (grown >> 20) << " MiB held for streams nobody reads";
#else
    (void)grown;
#endif
}

TEST(ServerLimits, FloodsOfNewSessionsNeverPushOutOnesInUse) {
    // A flood that only initializes, and one that also uses each session once.
    for (bool ping : {false, true}) {
        SCOPED_TRACE(ping ? "initialize and ping" : "initialize only");
        FastMCPSettings settings;
        // Two of the 8 places go to the real sessions below. Of the 30 flood requests 6 can then
        // be admitted, and 24 must be refused.
        settings.max_sessions = 8;
        auto served = serve_http(settings, false);
        std::string url = served.http->base_url() + "/mcp";
        // A named value: g++ 12 destroys a temporary inside a co_await expression twice.
        velk::mcp::ServerParameters params = velk::mcp::StreamableHttpParameters{url};
        run([&]() -> asio::awaitable<void> {
            std::vector<std::unique_ptr<velk::mcp::ClientSession>> real;
            // Both sessions are initialized before the flood begins, so they already hold their
            // places and are older than anything the flood creates.
            for (int i = 0; i < 2; ++i) {
                auto s = co_await velk::mcp::open_session(params);
                co_await s->initialize();
                real.push_back(std::move(s));
            }
            int admitted = 0, refused = 0;
            for (int i = 0; i < 30; ++i) {
                velk::http::Request post;
                post.method = "POST";
                post.url = url;
                post.headers.set("Content-Type", "application/json");
                post.headers.set("Accept", "application/json, text/event-stream");
                // Carries no session id, so each of these posts asks for a new session. The client
                // never goes on to confirm the initialization.
                post.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"flood","version":"0"}}})";
                auto res = co_await velk::http::fetch(std::move(post));
                // 503 is the answer when there is no room. No session came of it, so there is
                // nothing to ping.
                if (res.status == 503) {
                    ++refused;
                    continue;
                }
                EXPECT_EQ(res.status, 200);
                ++admitted;
                if (!ping) continue;
                velk::http::Request use;
                use.method = "POST";
                use.url = url;
                use.headers.set("Content-Type", "application/json");
                use.headers.set("Accept", "application/json, text/event-stream");
                // The id of the new session comes back as a header of the initialize answer.
                // Sending it with the ping is what makes this a use of that session.
                use.headers.set("Mcp-Session-Id", res.headers.get("Mcp-Session-Id").value_or(""));
                use.body = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
                auto pong = co_await velk::http::fetch(std::move(use));
                EXPECT_EQ(pong.status, 200);
            }
            // The room left beside the two sessions in use, and no more.
            EXPECT_EQ(admitted, 6);
            EXPECT_EQ(refused, 24);
            // The real sessions were not used during the flood. A tool call that still works on
            // each shows that they were not dropped in favour of newer ones.
            for (auto& s : real) {
                json::object args{{"text", "still here"}};
                auto r = co_await s->call_tool("echo", args);
                EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content.at(0)).text, "still here");
                co_await s->close();
            }
        });
    }
}

// Before scaling, the idle time is 500 ms and the loop below lasts 6 x 120 = 720 ms. The session
// pinged every 120 ms stays well within its time; the one left alone goes past it.
TEST(ServerLimits, AtTheCapOnlySessionsIdlePastTheirTimeGo) {
    FastMCPSettings settings;
    settings.max_sessions = 2;
    settings.session_idle_timeout = std::chrono::milliseconds(velk_test::scaled_ms(500));
    auto served = serve_http(settings, false);
    std::string url = served.http->base_url() + "/mcp";
    // A named value: g++ 12 destroys a temporary inside a co_await expression twice.
    velk::mcp::ServerParameters params = velk::mcp::StreamableHttpParameters{url};
    // Only a transport error carries an HTTP status. Any other exception gives -1, and the caller
    // uses 0 for no failure, so neither can pass for the expected 503.
    auto status_of = [](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const velk::mcp::McpTransportError& t) {
            return t.status();
        } catch (...) {
            return -1;
        }
    };
    run([&]() -> asio::awaitable<void> {
        auto a = co_await velk::mcp::open_session(params);
        co_await a->initialize();
        auto b = co_await velk::mcp::open_session(params);
        co_await b->initialize();
        // Both were used just now: the third is refused.
        auto c = co_await velk::mcp::open_session(params);
        std::exception_ptr failure;
        try {
            // The refusal is expected here and not in open_session, which stands outside the try
            // block.
            co_await c->initialize();
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(failure ? status_of(failure) : 0, 503);
        // Closing must also work for a client whose session was refused; an exception here would
        // fail the test.
        co_await c->close();
        // These pings show that the refused attempt cost neither session its place. They also
        // restart the idle time of both, from which the wait below is measured.
        co_await a->send_ping();
        co_await b->send_ping();

        // b stays unused past its idle time while a goes on: b's room goes to a new session.
        for (int i = 0; i < 6; ++i) {
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(velk_test::scaled_ms(120)));
            co_await pause.async_wait(asio::use_awaitable);
            co_await a->send_ping();
        }
        auto d = co_await velk::mcp::open_session(params);
        co_await d->initialize();
        co_await a->send_ping();
        co_await d->send_ping();
        int status = 0;
        // The client object for b still takes itself for open. Only the server's answer tells it
        // that the session is gone.
        try {
            co_await b->send_ping();
        } catch (const velk::mcp::McpTransportError& e) {
            status = e.status();
        }
        EXPECT_EQ(status, 404);
        // b is closed like the others although the server no longer knows it, so close() must not
        // throw for a lost session.
        for (auto* s : {a.get(), b.get(), d.get()}) co_await s->close();
    });
}

TEST(ServerLimits, RequestsWithoutOriginMustNameALoopbackHost) {
    for (bool sse : {false, true}) {
        auto served = serve_http(FastMCPSettings{}, sse);
        unsigned short port = served.http->port();
        std::string path = sse ? "/sse" : "/mcp";
        std::string method = sse ? "GET " : "POST ";
        // This ping names no session, so even a request that passes the Host check need not
        // succeed.
        std::string body = sse ? "" : R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        // An empty origin means that no Origin header is sent at all.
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
            // Every line ends in CR LF but the blank line is left out, since raw_status adds its
            // own headers after these.
            std::string head = method + path + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
            if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
            if (!sse) head += "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
            // An SSE stream stays open: only its status line is read.
            int status = raw_status(port, head, body);
            // 403 is the refusal under test. An allowed request may get some other error status
            // for its content, so only 403 is ruled out.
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
        // Static, because the error code keeps a pointer to the location. The exception carries
        // that pointer out of the tool, where a local variable would no longer exist.
        static constexpr boost::source_location where = BOOST_CURRENT_LOCATION;
        boost::system::error_code ec(ECONNREFUSED, boost::system::system_category(), &where);
        // With a location attached, Boost adds the file, line and function to what(). Passing that
        // text on unchanged would show them to the client.
        throw boost::system::system_error(ec, "connect");
    }));
    // The frame goes straight to the server, with no transport and no initialize before it.
    auto reply = velk::run_sync(
        [&] { return server.handle_frame(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"net"}})"); });
    ASSERT_TRUE(reply);
    json::value v = json::parse(*reply);
    std::string text(v.at("result").at("content").at(0).at("text").as_string());
    EXPECT_TRUE(v.at("result").at("isError").as_bool());
    // rfind with position 0 looks only at the start of the text, so this is a test for the prefix.
    EXPECT_EQ(text.rfind("Error executing tool net: connect: ", 0), 0u) << text;
    // The cause itself has to stay in the text: removing the location must not remove the system's
    // message.
    EXPECT_NE(text.find(std::strerror(ECONNREFUSED)), std::string::npos) << text;
    // These three checks cover the parts of Boost's location text: the file name, the " at "
    // before it and the "in function" after it.
    EXPECT_EQ(text.find(".cpp"), std::string::npos) << text;
    EXPECT_EQ(text.find(" at "), std::string::npos) << text;
    EXPECT_EQ(text.find("in function"), std::string::npos) << text;
}
