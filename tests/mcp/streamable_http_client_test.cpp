// Our streamable HTTP client against a scripted server that sends exactly the frames of
// each case: server requests on a call's answer stream, bodies on a notification's
// answer, the standalone GET stream, resumption, keep-alive and overlapping requests.

#include "scripted_http.hpp"
#include "support.hpp"

#include <mcp/client_session.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

using namespace mcp_test;
namespace asio = boost::asio;
namespace json = boost::json;
using velk::mcp::ClientSession;
using velk::mcp::ClientSessionOptions;
using velk::mcp::McpTransportError;
using velk::mcp::ServerParameters;
using velk::mcp::StreamableHttpParameters;

namespace {

// Only the result part; standard() parses it and joins it to the id of the request it answers.
const std::string kInitResult =
    R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"scripted","version":"1"}})";

// The parts every script shares: initialize (session "s-1"), notifications (202), no GET
// stream (405), DELETE. Answers true when it answered.
bool standard(const ScriptedRequest& r, ScriptedConn& c) {
    // Runs before any look at the JSON body. A script that needs its own answer to a GET or to a
    // notification has to handle it before calling this function, since it would be answered here.
    if (r.method == "DELETE") {
        c.write(http_empty(200, "OK"));
        return true;
    }
    if (r.method == "GET") {
        c.write(http_empty(405, "Method Not Allowed"));
        return true;
    }
    std::string m = r.rpc_method();
    if (m == "initialize") {
        c.write(http_json(rpc_result(r.rpc_id(), json::parse(kInitResult)), "Mcp-Session-Id: s-1\r\n"));
        return true;
    }
    // A message without a method is the client's reply to a request from the server. It gets 202
    // like a notification, which lets scripts send a ping and leave the acknowledgement to this
    // function.
    if (m.rfind("notifications/", 0) == 0 || (m.empty() && r.json.is_object())) {
        c.write(http_empty(202, "Accepted"));
        return true;
    }
    // Nothing has been written at this point, so the calling script has to answer.
    return false;
}

// Throws when the content is empty or its first item is not text, which fails the test that called
// it.
std::string text_of(const velk::mcp::CallToolResult& r) { return std::get<velk::mcp::TextContent>(r.content.at(0)).text; }

// The default is generous because some scripts hold their answer back until further messages from
// the client have arrived.
ClientSessionOptions quick(int ms = 5000) {
    ClientSessionOptions o;
    o.request_timeout = std::chrono::milliseconds(ms);
    return o;
}

// Waits in the loop (the client must go on reading meanwhile).
asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// The script sends two requests on the open answer stream and gives the call its reply only after
// waiting for the client's answers to both. A client that read the stream to its end before
// answering could not make this work.
TEST(StreamableHttpClient, ServerRequestsOnTheAnswerStreamAreAnsweredAndTheCallGoesOn) {
    ScriptedHttpServer server([](const ScriptedRequest& r, ScriptedConn& c, ScriptedHttpServer& s) {
        if (standard(r, c)) return;
        // Any other message is refused, so an unexpected request from the client shows up as an
        // error.
        if (r.rpc_method() != "tools/call") return c.write(http_empty(400, "Bad Request"));
        c.write(sse_head());
        c.write(sse_message(R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})"));
        c.write(sse_message(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})"));
        c.write(sse_message(R"({"jsonrpc":"2.0","id":"srv-2","method":"sampling/createMessage","params":{}})"));
        // Holds this handler, and with it the answer stream, while the client's replies come in as
        // requests of their own.
        bool both = s.wait_for([](const auto& seen) {
            return ScriptedHttpServer::answered(seen, "srv-1", false) && ScriptedHttpServer::answered(seen, "srv-2", true);
        });
        // The outcome travels back as the tool's text, so a missing reply fails the comparison in
        // the test with readable words.
        c.write(sse_message(rpc_result(r.rpc_id(), text_content(both ? "both answered" : "no answers"))));
        c.write(last_chunk());
    });
    ServerParameters params = StreamableHttpParameters{server.url()};
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick());
        co_await session->initialize();
        auto r = co_await session->call_tool("work");
        EXPECT_EQ(text_of(r), "both answered");
        EXPECT_FALSE(session->closed());
        // A second call shows that the session and its matching of ids still work after the mixed
        // stream.
        auto again = co_await session->call_tool("work");
        EXPECT_EQ(text_of(again), "both answered");
        co_await session->close();
    });
    // The unsupported request got the JSON-RPC error for an unknown method.
    bool coded = false;
    // Comparing the id first matters: GET and DELETE requests carry no JSON object, and
    // as_object() would throw on them.
    for (const auto& r : server.requests())
        if (r.rpc_id() == json::value("srv-2") && r.json.as_object().contains("error"))
            coded = r.json.at("error").at("code") == json::value(-32601);
    EXPECT_TRUE(coded);
}

// Runs one session per kind of answer. The body must neither fail the notification nor be taken
// for the reply to some request.
TEST(StreamableHttpClient, ABodyOnTheAnswerToANotificationIsIgnored) {
    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"202 empty", http_empty(202, "Accepted")},
        {"200 empty", http_empty(200, "OK")},
        {"200 JSON without id", http_json(R"({"jsonrpc":"2.0","result":{}})")},
        {"200 JSON not JSON-RPC", http_json(R"({"ok":true})")},
        {"202 text", "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nAccepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures its own copy by value, so it does not depend on the loop variable.
        std::string answer = c.answer;
        ScriptedHttpServer server([answer](const ScriptedRequest& r, ScriptedConn& conn, ScriptedHttpServer&) {
            // Comes before standard(), which would answer this notification with its own 202.
            if (r.rpc_method() == "notifications/initialized") return conn.write(answer);
            if (standard(r, conn)) return;
            conn.write(http_json(rpc_result(r.rpc_id(), json::object{})));
        });
        ServerParameters params = StreamableHttpParameters{server.url()};
        run([&]() -> asio::awaitable<void> {
            auto session = co_await velk::mcp::open_session(params, quick());
            co_await session->initialize();
            // The check proper: a request sent after the odd answer still gets its own reply.
            co_await session->send_ping();
            co_await session->close();
        });
    }
}

TEST(StreamableHttpClient, TheStandaloneStreamCarriesServerMessages) {
    ScriptedHttpServer server([](const ScriptedRequest& r, ScriptedConn& c, ScriptedHttpServer& s) {
        // Has to come before standard(), which would refuse the GET with 405.
        if (r.method == "GET") {
            c.write(sse_head());
            c.write(sse_message(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"hello"}})"));
            // The ids are numbers here, while the test of the answer stream uses strings; the
            // client has to send each back as it came.
            c.write(sse_message(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"));
            c.write(sse_message(R"({"jsonrpc":"2.0","id":8,"method":"roots/list"})"));
            // Open until the session ends.
            s.wait_for([](const auto& seen) { return !seen.empty() && seen.back().method == "DELETE"; });
            // Sends the closing chunk, so the stream ends in an orderly way once the session is
            // over.
            c.write(last_chunk());
            return;
        }
        if (standard(r, c)) return;
        c.write(http_json(rpc_result(r.rpc_id(), json::object{})));
    });
    ServerParameters params = StreamableHttpParameters{server.url()};
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick());
        co_await session->initialize();
        // Polls for up to 300 × 10 ms, three seconds. Waiting in the coroutine leaves the loop
        // free to read the stream and post the answers. Running out is not an error here; the
        // checks after the run report it.
        for (int i = 0; i < 300; ++i) {
            auto seen = server.requests();
            if (ScriptedHttpServer::answered(seen, 7, false) && ScriptedHttpServer::answered(seen, 8, true)) break;
            co_await sleep_ms(10);
        }
        co_await session->send_ping();  // the session is fine
        co_await session->close();
    });
    auto seen = server.requests();
    EXPECT_TRUE(ScriptedHttpServer::answered(seen, 7, false));
    EXPECT_TRUE(ScriptedHttpServer::answered(seen, 8, true));
    // Each GET overwrites the flag, so with several of them the last one decides. Without a GET it
    // stays false and the test fails.
    bool get_with_session = false;
    for (const auto& r : seen)
        if (r.method == "GET")
            get_with_session = r.header("mcp-session-id") == "s-1" && r.header("accept") == "text/event-stream";
    EXPECT_TRUE(get_with_session);
}

TEST(StreamableHttpClient, AServerWithoutAStandaloneStreamIsFine) {
    // `standard` answers the GET with 405.
    ScriptedHttpServer server([](const ScriptedRequest& r, ScriptedConn& c, ScriptedHttpServer&) {
        if (standard(r, c)) return;
        c.write(http_json(rpc_result(r.rpc_id(), text_content("ok"))));
    });
    ServerParameters params = StreamableHttpParameters{server.url()};
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick());
        co_await session->initialize();
        // Leaves time for the GET, and for a mistaken second one, to arrive before the requests
        // are counted.
        co_await sleep_ms(100);
        auto r = co_await session->call_tool("x");
        EXPECT_EQ(text_of(r), "ok");
        co_await session->close();
    });
    int gets = 0;
    // The comparison adds 1 for each GET and 0 for every other request.
    for (const auto& r : server.requests()) gets += r.method == "GET";
    EXPECT_EQ(gets, 1);  // 405 is taken as "no stream", not retried
}

TEST(StreamableHttpClient, ABrokenAnswerStreamIsResumedWithLastEventId) {
    // Set by the server's handler and read after the session has ended. Declared before the
    // server, so it outlives the handler that refers to it.
    std::chrono::steady_clock::time_point broke;
    ScriptedHttpServer server([&broke](const ScriptedRequest& r, ScriptedConn& c, ScriptedHttpServer& s) {
        // Picks out the resuming GET only. The standalone GET carries no such header and goes on
        // to standard(), which answers 405.
        if (r.method == "GET" && r.header("last-event-id") == "ev-1") {
            auto call = s.requests();
            // The resumed stream has to answer the original call, so its id is looked up among the
            // recorded requests; the GET itself has none.
            json::value id;
            for (const auto& q : call)
                if (q.rpc_method() == "tools/call") id = q.rpc_id();
            c.write(sse_head());
            c.write(sse_message(rpc_result(id, text_content("resumed")), "id: ev-2\n"));
            c.write(last_chunk());
            return;
        }
        if (standard(r, c)) return;
        c.write(sse_head());
        c.write(chunk("id: ev-0\nretry: 150\ndata:\n\n"));  // a priming event: an id, no data
        // Moves the last seen id on from ev-0 to ev-1. A client that resumed from ev-0 would get
        // 405 and never see the reply.
        c.write(sse_message(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})",
                            "id: ev-1\n"));
        // Taken before the last chunk goes out, so the client cannot have begun its wait earlier
        // than this.
        broke = std::chrono::steady_clock::now();
        c.write(last_chunk());  // the answer stream ends before the reply
    });
    ServerParameters params = StreamableHttpParameters{server.url()};
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick());
        co_await session->initialize();
        auto r = co_await session->call_tool("long");
        EXPECT_EQ(text_of(r), "resumed");
        co_await session->close();
    });
    bool resumed = false;
    for (const auto& r : server.requests()) {
        if (r.method != "GET" || r.header("last-event-id") != "ev-1") continue;
        resumed = true;
        // The script asked for 150 ms; the check allows 30 ms less for timer differences.
        EXPECT_GE(r.at - broke, std::chrono::milliseconds(120)) << "the retry time was not honoured";
        EXPECT_EQ(r.header("mcp-session-id"), "s-1");
    }
    // Needed because the loop checks nothing when no GET matched.
    EXPECT_TRUE(resumed);
}

// With no event id there is nothing to resume from, so the client has to fail the call when the
// stream ends instead of waiting for the time-out.
TEST(StreamableHttpClient, AnAnswerStreamWithoutEventIdsThatEndsEarlyFailsTheCall) {
    ScriptedHttpServer server([](const ScriptedRequest& r, ScriptedConn& c, ScriptedHttpServer&) {
        if (standard(r, c)) return;
        c.write(sse_head());
        c.write(sse_message(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})"));
        c.write(last_chunk());
    });
    ServerParameters params = StreamableHttpParameters{server.url()};
    // Stays empty when the call does not throw, and the search below then fails.
    std::string what;
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick());
        co_await session->initialize();
        try {
            co_await session->call_tool("long");
        } catch (const McpTransportError& e) {
            what = e.what();
        }
        co_await session->close();
    });
    EXPECT_NE(what.find("ended its answer without a reply"), std::string::npos) << what;
}

TEST(StreamableHttpClient, MessagesOfASessionShareKeptAliveConnections) {
    struct Case {
        const char* name;
        bool drop_every_third;  // the server closes a kept connection without saying so
    };
    for (const Case c : {Case{"kept", false}, Case{"closed under us", true}}) {
        SCOPED_TRACE(c.name);
        // Atomic because the handler counts on the server's side. Declared before the server, so
        // that it is destroyed after it.
        std::atomic<int> answered{0};
        bool drop = c.drop_every_third;
        ScriptedHttpServer server([&answered, drop](const ScriptedRequest& r, ScriptedConn& conn, ScriptedHttpServer&) {
            if (standard(r, conn)) return;
            conn.write(http_json(rpc_result(r.rpc_id(), text_content("ok"))));
            // Counts tool answers only, since standard() returns earlier. With 20 calls the
            // connection is closed after the 3rd, 6th and so on up to the 18th, six times. Three
            // connections plus six replacements make nine, within the limit of 11 below; a client
            // that opened one for each message would need 24.
            if (drop && ++answered % 3 == 0) conn.close();
        });
        ServerParameters params = StreamableHttpParameters{server.url()};
        run([&]() -> asio::awaitable<void> {
            auto session = co_await velk::mcp::open_session(params, quick());
            co_await session->initialize();
            for (int i = 0; i < 20; ++i) {
                auto r = co_await session->call_tool("x");
                EXPECT_EQ(text_of(r), "ok");
                co_await sleep_ms(1);  // lets a dropped connection's close arrive
            }
            co_await session->close();
        });
        // initialize, initialized, GET, 20 calls and DELETE: 24 messages.
        if (drop) EXPECT_LE(server.connections(), 11);
        else EXPECT_LE(server.connections(), 3);
    }
}

TEST(StreamableHttpClient, SixteenRequestsInFlightAreMatchedById) {
    ScriptedHttpServer server([](const ScriptedRequest& r, ScriptedConn& c, ScriptedHttpServer& s) {
        if (standard(r, c)) return;
        // Each answer waits until all sixteen calls have arrived: a client that sends one
        // request at a time never gets there.
        bool all = s.wait_for([](const auto& seen) {
            // Counts the calls recorded so far. The sixteenth to arrive meets the condition for
            // all the waiting handlers.
            int calls = 0;
            for (const auto& q : seen) calls += q.rpc_method() == "tools/call";
            return calls >= 16;
        });
        // Each answer repeats the text of its own request, so a reply given to the wrong caller
        // shows a wrong number.
        std::string text = all ? std::string(r.json.at("params").at("arguments").at("text").as_string()) : "alone";
        c.write(sse_head());
        c.write(sse_message(rpc_result(r.rpc_id(), text_content(text))));
        c.write(last_chunk());
    });
    ServerParameters params = StreamableHttpParameters{server.url()};
    run([&]() -> asio::awaitable<void> {
        auto session = co_await velk::mcp::open_session(params, quick(8000));
        co_await session->initialize();
        auto ex = co_await asio::this_coro::executor;
        int finished = 0;
        // Takes its data as parameters and captures nothing. Parameters are copied into the
        // coroutine's frame, while captures stay in the lambda object, which a detached coroutine
        // may outlive. The two pointers need the session and the counter to last until the callers
        // are done.
        auto caller = [](ClientSession* s, int i, int* finished) -> asio::awaitable<void> {
            json::object args{{"text", "caller " + std::to_string(i)}};
            auto r = co_await s->call_tool("echo", args);
            EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content.at(0)).text, "caller " + std::to_string(i));
            ++*finished;
        };
        // With detached, an exception from a caller is dropped. A failed call therefore shows only
        // as a count below sixteen.
        for (int i = 0; i < 16; ++i) asio::co_spawn(ex, caller(session.get(), i, &finished), asio::detached);
        // Waits up to 800 × 10 ms, the same eight seconds as the request time-out. It also keeps
        // the session and the counter alive while the callers use them.
        for (int i = 0; i < 800 && finished < 16; ++i) co_await sleep_ms(10);
        EXPECT_EQ(finished, 16);
        co_await session->close();
    });
}
