// The HTTP transports: our server's answers to bad requests, and our client against
// HTTP servers that misbehave.

#include "support.hpp"

#include <mcp/client_session.hpp>

#include <http/client.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <atomic>

using namespace mcp_test;
namespace asio = boost::asio;
namespace json = boost::json;
namespace http = velk::http;
using velk::mcp::ClientSessionOptions;
using velk::mcp::McpTransportError;

namespace {

// Sends one raw request and blocks until the reply is in, so tests can check statuses and bodies
// without going through the MCP client. The lambda may capture the arguments by reference because
// run finishes the coroutine before send returns.
http::Response send(const std::string& method, const std::string& url, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return run([&]() -> asio::awaitable<http::Response> {
        http::Request req;
        req.method = method;
        req.url = url;
        req.body = body;
        // Requests without a body, such as GET and DELETE here, go out without a content type.
        if (!body.empty()) req.headers.set("Content-Type", "application/json");
        req.headers.set("Accept", "application/json, text/event-stream");
        for (auto& [k, v] : headers) req.headers.set(k, v);
        http::ClientOptions opts;
        // The limit makes a server that never answers fail the test after three seconds instead of
        // hanging it.
        opts.timeout = std::chrono::milliseconds(3000);
        auto res = co_await http::fetch(std::move(req), opts);
        co_return res;
    });
}

const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";
const char* kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

// The short request timeout serves the silent server below: the client gives up after 400 ms, well
// before that server answers at 1500 ms.
ClientSessionOptions quick() {
    ClientSessionOptions o;
    o.request_timeout = std::chrono::milliseconds(400);
    return o;
}

std::unique_ptr<http::Server> fake_server() {
    http::ServerOptions opts;
    // Port 0 lets the system pick a free port, so tests do not collide. The real address is read
    // from base_url once the server has started.
    opts.port = 0;
    // Keeps teardown short even when a handler is still waiting, as the silent route may be.
    opts.shutdown_grace = std::chrono::milliseconds(100);
    return std::make_unique<http::Server>(opts);
}

// What our client says when a session against `params` fails.
std::string failure_of(velk::mcp::ServerParameters params) {
    // Returned when nothing fails. It matches none of the expected texts, so an unexpected success
    // shows up as a readable mismatch.
    std::string what = "no error";
    run([&]() -> asio::awaitable<void> {
        try {
            // Opening can already fail, as with the SSE cases, and then there is no session to
            // close. That is why it sits in the outer try, apart from the calls on an open
            // session.
            auto session = co_await velk::mcp::open_session(params, quick());
            try {
                co_await session->initialize();
                co_await session->call_tool("x");
            } catch (const std::exception& e) {
                // The text is copied out because C++ forbids co_await inside a catch block. The
                // handler ends first, and the session is closed after it.
                what = std::string(e.what());
            }
            co_await session->close();
        } catch (const std::exception& e) {
            // Catches failures of opening, and of closing too, in which case this text replaces an
            // earlier one.
            what = std::string(e.what());
        }
    });
    return what;
}

}  // namespace

// Walks one session through good and bad requests in a fixed order. The session id from initialize
// is used by the cases, and it must still work after the bad ones, because a rejected request may
// not end the session.
TEST(StreamableHttpServer, SessionsAndStatusesFollowTheTransport) {
    Served s = serve(Kind::streamable_http);
    std::string url = s.http->base_url() + "/mcp";

    auto init = send("POST", url, kInit);
    ASSERT_EQ(init.status, 200);
    auto sid = init.header("Mcp-Session-Id");
    // A fatal check, because the cases below dereference the id and would have nothing to send
    // without it.
    ASSERT_TRUE(sid);
    EXPECT_EQ(sid->size(), 32u);
    EXPECT_EQ(init.json().at("result").at("protocolVersion"), "2025-03-26");

    // status is the HTTP answer and code the JSON-RPC error inside the body, which are separate:
    // an unknown method gives 200 with -32601, while broken JSON gives 400 with -32700. Leaving
    // code empty means that no JSON-RPC error is expected.
    struct Case {
        const char* label;
        std::string method;
        std::string path;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::optional<std::int64_t> code;
    };
    // The order of checks shows in the results: a missing session is 400 but an unknown one is
    // 404, and a foreign origin is turned away with 403 even with a valid session. A loopback
    // origin passes whatever its port.
    const Case cases[] = {
        {"ping in the session", "POST", "/mcp", kPing, {{"Mcp-Session-Id", *sid}}, 200, std::nullopt},
        {"closing slash", "POST", "/mcp/", kPing, {{"Mcp-Session-Id", *sid}, {"MCP-Protocol-Version", "2025-03-26"}}, 200, std::nullopt},
        {"notification", "POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", *sid}}, 202, std::nullopt},
        {"no session", "POST", "/mcp", kPing, {}, 400, -32000},
        {"unknown session", "POST", "/mcp", kPing, {{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}}, 404, -32001},
        {"malformed JSON", "POST", "/mcp", "{nope", {{"Mcp-Session-Id", *sid}}, 400, -32700},
        {"batch", "POST", "/mcp", "[" + std::string(kPing) + "]", {{"Mcp-Session-Id", *sid}}, 400, -32600},
        {"unknown method", "POST", "/mcp", R"({"jsonrpc":"2.0","id":3,"method":"no/such"})", {{"Mcp-Session-Id", *sid}}, 200, -32601},
        {"unsupported revision", "POST", "/mcp", kPing, {{"Mcp-Session-Id", *sid}, {"MCP-Protocol-Version", "1999-01-01"}}, 400, -32000},
        {"foreign origin", "POST", "/mcp", kPing, {{"Mcp-Session-Id", *sid}, {"Origin", "http://evil.example"}}, 403, std::nullopt},
        {"loopback origin", "POST", "/mcp", kPing, {{"Mcp-Session-Id", *sid}, {"Origin", "http://localhost:3000"}}, 200, std::nullopt},
        {"no standalone stream", "GET", "/mcp", "", {{"Mcp-Session-Id", *sid}}, 405, std::nullopt},
        {"delete unknown", "DELETE", "/mcp", "", {{"Mcp-Session-Id", "ffff"}}, 404, -32001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto res = send(c.method, s.http->base_url() + c.path, c.body, c.headers);
        EXPECT_EQ(res.status, c.status);
        // An expected error code is checked whatever the HTTP status. Without one, a 200 must
        // carry the empty result of a ping, and other statuses are judged by the status alone.
        if (c.code) {
            EXPECT_EQ(res.json().at("error").at("code"), *c.code) << res.body;
        } else if (c.status == 200) {
            EXPECT_EQ(res.json().at("result"), json::object{}) << res.body;
        }
    }

    // The session survives all of that, then ends with DELETE.
    EXPECT_EQ(send("POST", url, kPing, {{"Mcp-Session-Id", *sid}}).status, 200);
    // Ending the session forgets its id, so the ping that succeeded just before must now get 404,
    // the same answer as for an id that never existed.
    EXPECT_EQ(send("DELETE", url, "", {{"Mcp-Session-Id", *sid}}).status, 200);
    EXPECT_EQ(send("POST", url, kPing, {{"Mcp-Session-Id", *sid}}).status, 404);
}

TEST(StreamableHttpServer, OversizedBodiesAreRefused) {
    Served s = serve(Kind::streamable_http);
    // The padding alone is 5 MiB, and the JSON around it is valid, so size is the only thing wrong
    // with the body itself.
    std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" + std::string(5 * 1024 * 1024, 'a') + "\"}}";
    // The server answers 413 and may close before the whole body is sent; either way
    // the body is refused.
    try {
        // There is no session header either, yet 413 is expected and not 400, so the size is
        // judged before the session.
        EXPECT_EQ(send("POST", s.http->base_url() + "/mcp", big).status, 413);
    } catch (const http::HttpError& e) {
        // If the connection closes during sending, the client throws instead of returning a
        // status, and the message must then name a failed request.
        EXPECT_NE(std::string(e.what()).find("failed"), std::string::npos) << e.what();
    }
    // A normal request afterwards shows that refusing the large body did not stop the server.
    EXPECT_EQ(send("POST", s.http->base_url() + "/mcp", kInit).status, 200);
}

TEST(SseServer, MessagesNeedAKnownSessionAndValidJson) {
    Served s = serve(Kind::sse);
    std::string base = s.http->base_url();
    // This transport carries the session id in the query string. Leaving it out is a bad request
    // (400), while a well-formed id that nobody holds is not found (404).
    EXPECT_EQ(send("POST", base + "/messages/", kPing).status, 400);
    EXPECT_EQ(send("POST", base + "/messages/?session_id=00000000000000000000000000000000", kPing).status, 404);

    // With a real session: malformed JSON is a 400, and the stream goes on serving.
    run([&]() -> asio::awaitable<void> {
        http::Request get;
        get.url = base + "/sse";
        get.headers.set("Accept", "text/event-stream");
        // Returns with the stream still open, so the events can be read one at a time while other
        // requests are sent beside it.
        auto stream = co_await http::open_stream(std::move(get), http::ClientOptions{});
        EXPECT_EQ(stream->status(), 200);
        auto events = http::sse_events(std::move(stream));
        // The first event must be the endpoint: it tells the client where to post, and no message
        // can be sent before it is known.
        auto endpoint = co_await events.next();
        // The CO_ form is needed in a coroutine, because GoogleTest's own ASSERT macros leave with
        // a plain return, which a coroutine does not allow.
        CO_ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->event, "endpoint");
        EXPECT_EQ(endpoint->data.rfind("/messages/?session_id=", 0), 0u);
        // The event holds a path starting with a slash, not a full URL, so the server's base
        // address goes in front.
        std::string post_url = base + endpoint->data;

        http::Request bad;
        bad.method = "POST";
        bad.url = post_url;
        bad.body = "{nope";
        auto r1 = co_await http::fetch(std::move(bad), http::ClientOptions{});
        EXPECT_EQ(r1.status, 400);
        // The parse error is reported twice, as the 400 above and as this event. It must be read
        // here, or it would be taken for the reply to the ping.
        auto err = co_await events.next();
        CO_ASSERT_TRUE(err);
        EXPECT_EQ(json::parse(err->data).at("error").at("code"), -32700);

        http::Request ping;
        ping.method = "POST";
        ping.url = post_url;
        ping.body = kPing;
        auto r2 = co_await http::fetch(std::move(ping), http::ClientOptions{});
        // The POST is only acknowledged with 202. The real answer to the ping travels over the
        // event stream and is read next.
        EXPECT_EQ(r2.status, 202);
        auto reply = co_await events.next();
        CO_ASSERT_TRUE(reply);
        EXPECT_EQ(reply->event, "message");
        EXPECT_EQ(json::parse(reply->data), json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
        // Closes the stream while the coroutine is still running, since closing has to be awaited.
        co_await events.aclose();
    });
}

// One fake server offers a route for each kind of misbehaviour, and the table below pairs it with
// words the client's error must contain. Routes that fail after the handshake first answer
// initialize properly, so the failure comes from a later request.
TEST(HttpClientBadInput, ErrorStatusesGarbageAndSilenceAreClearErrors) {
    auto fake = fake_server();
    // Atomic because the server's handlers may run on a different thread from the test.
    std::atomic<int> inits{0};
    // Answers an initialize request and returns true, or leaves the response alone and returns
    // false, so that a route can go on with its own misbehaviour.
    auto init_reply = [&inits](http::ServerRequest& req, http::ServerResponse& res) -> bool {
        json::value msg = json::parse(req.body);
        if (msg.at("method") != "initialize") return false;
        ++inits;
        // The reply always has id 1, so it fits only a client whose first request is numbered 1.
        res.json(200, json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"f","version":"1"}}})"));
        // With a session id handed out, the client is in a session, which lets the /forgets route
        // deny knowing it later.
        res.headers.set("Mcp-Session-Id", "s1");
        return true;
    };
    fake->route("POST", "/status500", [](http::ServerRequest&, http::ServerResponse& res) -> asio::awaitable<void> {
        res.text(500, "Internal Server Error");
        co_return;
    });
    fake->route("POST", "/forgets", [init_reply](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
        // Anything after initialize gets this 404, even the notification that completes the
        // handshake, so the client may fail before it gets to the tool call.
        if (!init_reply(req, res)) res.json(404, json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})"));
        co_return;
    });
    fake->route("POST", "/garbage", [init_reply](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
        if (init_reply(req, res)) co_return;
        // The notification is accepted normally, so the handshake succeeds and the bad body meets
        // the tool call instead.
        if (req.body.find("notifications/") != std::string::npos) {
            res.status = 202;
            co_return;
        }
        // The content type claims JSON while the body is HTML, so the client finds out only when
        // it parses the text.
        res.text(200, "<html>surprise</html>", "application/json");
    });
    fake->route("POST", "/silent", [init_reply](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
        if (init_reply(req, res)) co_return;
        if (req.body.find("notifications/") != std::string::npos) {
            res.status = 202;
            co_return;
        }
        // Waits longer than the client's 400 ms limit, so the client must time out by itself. The
        // wait is finite, so the handler still ends.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
        // as_tuple hands back a cancelled wait as a value instead of throwing, so a shutdown
        // during the wait raises no exception here.
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        res.text(200, "{}", "application/json");
    });
    fake->route("POST", "/unauthorized", [](http::ServerRequest&, http::ServerResponse& res) -> asio::awaitable<void> {
        // The body has its own message, and the client's error is expected to show both the HTTP
        // status and that text.
        res.json(401, json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Unauthorized: bad token"}})"));
        co_return;
    });
    fake->route("GET", "/sse401", [](http::ServerRequest&, http::ServerResponse& res) -> asio::awaitable<void> {
        res.text(401, "no");
        co_return;
    });
    fake->route("GET", "/sse-elsewhere", [](http::ServerRequest&, http::ServerResponse& res) -> asio::awaitable<void> {
        co_await res.start_stream(200, "text/event-stream");
        http::SseEvent ev;
        ev.event = "endpoint";
        // Names a different host from the one that served the stream. The client has to refuse it,
        // or a server could direct its messages, and any headers sent with them, somewhere else.
        ev.data = "http://203.0.113.9/messages/?session_id=1";
        co_await res.send_event(std::move(ev));
    });
    fake->route("GET", "/sse-ends", [](http::ServerRequest&, http::ServerResponse& res) -> asio::awaitable<void> {
        co_await res.start_stream(200, "text/event-stream");
        // A line starting with a colon is a comment in the event stream format and yields no
        // event, so the stream ends without naming an endpoint.
        co_await res.write(": nothing here\n\n");
    });
    fake->start();
    // Read only after start, since the port is chosen by the system and is not known earlier.
    std::string base = fake->base_url();

    struct Case {
        const char* label;
        velk::mcp::ServerParameters params;
        const char* expected;
    };
    // The expected texts are fragments, so wording around them may change. The "refused" case
    // needs no route: it aims at a local port where no server is expected, so sending itself
    // fails.
    const Case cases[] = {
        {"500", velk::mcp::StreamableHttpParameters{base + "/status500"}, "answered HTTP 500"},
        {"401 with a JSON-RPC body", velk::mcp::StreamableHttpParameters{base + "/unauthorized"},
         "answered HTTP 401 Unauthorized (Unauthorized: bad token)"},
        {"forgotten session", velk::mcp::StreamableHttpParameters{base + "/forgets"}, "does not know the session (HTTP 404)"},
        {"garbage", velk::mcp::StreamableHttpParameters{base + "/garbage"}, "not a JSON-RPC message"},
        {"silent", velk::mcp::StreamableHttpParameters{base + "/silent"}, "MCP request tools/call timed out after 400 ms"},
        {"no route", velk::mcp::StreamableHttpParameters{base + "/nothing"}, "answered HTTP 404"},
        {"refused", velk::mcp::StreamableHttpParameters{"http://127.0.0.1:1/mcp"}, "sending to the MCP server at http://127.0.0.1:1/mcp failed"},
        {"sse 401", velk::mcp::SseServerParameters{base + "/sse401"}, "answered HTTP 401 to GET"},
        {"sse endpoint on another origin", velk::mcp::SseServerParameters{base + "/sse-elsewhere"}, "named an endpoint on another origin"},
        {"sse stream ends", velk::mcp::SseServerParameters{base + "/sse-ends"}, "closed its event stream before naming an endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto started = std::chrono::steady_clock::now();
        std::string what = failure_of(c.params);
        EXPECT_NE(what.find(c.expected), std::string::npos) << what;
        // Bounds the whole attempt, including opening and closing. Even the silent case, with its
        // 400 ms timeout, has to finish before that server would have answered.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    }
    // The routes /forgets, /garbage and /silent each see at least one initialize. A lower count
    // would mean that those cases failed during the handshake and tested the wrong thing.
    EXPECT_GE(inits.load(), 3);
}

// The fake server writes down what it receives, one line per request, and the test compares the
// full list at the end. That fixes the order of the requests as well as their headers.
TEST(HttpClient, StreamableSessionSendsItsHeadersAndEndsWithDelete) {
    auto fake = fake_server();
    // The mutex guards the lines, since handlers may run on server threads.
    struct Seen {
        std::mutex m;
        std::vector<std::string> lines;
    } seen;
    fake->route("POST", "/mcp", [&seen](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
        json::value msg = json::parse(req.body);
        {
            // The inner block releases the lock before the first co_await. Holding a mutex across
            // a suspension could block other handlers or unlock it on a different thread.
            std::lock_guard<std::mutex> lock(seen.m);
            seen.lines.push_back("POST " + std::string(msg.at("method").as_string()) + " sid=" +
                                 req.header("Mcp-Session-Id").value_or("-") + " v=" +
                                 req.header("MCP-Protocol-Version").value_or("-") + " accept=" + req.header("Accept").value_or("-"));
        }
        if (msg.at("method") == "initialize") {
            res.json(200, json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{},"serverInfo":{"name":"f","version":"1"}}})"));
            res.headers.set("Mcp-Session-Id", "abc");
        } else if (!msg.as_object().contains("id")) {
            res.status = 202;
        } else {
            // Answer as an event stream, with a notification before the reply.
            co_await res.start_stream(200, "text/event-stream");
            http::SseEvent note;
            // Has no id, so the client must not take it for the answer to its call. It has to read
            // past this event and keep waiting.
            note.data = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
            co_await res.send_event(std::move(note));
            http::SseEvent reply;
            // The id is copied from the request, because the client matches a reply to its call by
            // that number.
            json::object r{{"jsonrpc", "2.0"}, {"id", msg.at("id")}, {"result", json::object{{"content", json::array{json::object{{"type", "text"}, {"text", "streamed"}}}}}}};
            reply.data = json::serialize(r);
            co_await res.send_event(std::move(reply));
        }
    });
    fake->route("DELETE", "/mcp", [&seen](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
        std::lock_guard<std::mutex> lock(seen.m);
        seen.lines.push_back("DELETE sid=" + req.header("Mcp-Session-Id").value_or("-"));
        res.status = 200;
        co_return;
    });
    fake->start();
    run([&]() -> asio::awaitable<void> {
        velk::mcp::StreamableHttpParameters p{fake->base_url() + "/mcp"};
        p.headers = {{"Authorization", "Bearer t"}};
        auto session = co_await velk::mcp::open_session(p, quick());
        co_await session->initialize();
        auto r = co_await session->call_tool("x");
        // Getting "streamed" shows that the client picked the second event of the stream as the
        // result of its call.
        EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content.at(0)).text, "streamed");
        // Closing is what sends the DELETE, so it has to finish before the recorded lines are
        // compared.
        co_await session->close();
    });
    const std::string accept = "application/json, text/event-stream";
    // The initialize line shows "-" twice because neither value is known before the server's
    // answer. From then on the client repeats the session id "abc" and the revision the server
    // named, 2025-03-26. The list is read without the lock, as the session is closed and no more
    // requests are due.
    EXPECT_EQ(seen.lines, (std::vector<std::string>{
                              "POST initialize sid=- v=- accept=" + accept,
                              "POST notifications/initialized sid=abc v=2025-03-26 accept=" + accept,
                              "POST tools/call sid=abc v=2025-03-26 accept=" + accept,
                              "DELETE sid=abc",
                          }));
}
