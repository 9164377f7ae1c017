// Our client with our server over each transport.

#include "support.hpp"

#include <mcp/client_session.hpp>

#include <velk/encoding.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

using namespace mcp_test;
namespace asio = boost::asio;
namespace json = boost::json;
using velk::mcp::CallToolResult;
using velk::mcp::ClientSession;
using velk::mcp::ClientSessionOptions;

// The parameter is the transport. Each TEST_P below runs once for every kind listed at the end,
// and only serve() and open_session() have to know which one it is.
class SessionOverTransport : public ::testing::TestWithParam<Kind> {};

TEST_P(SessionOverTransport, InitializesListsAndCallsTools) {
    // Created outside the coroutine, so the server side outlives every session opened inside it.
    Served served = serve(GetParam());
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open_session(served.params);
        auto init = co_await session->initialize();
        EXPECT_EQ(init.serverInfo.name, "velk-test-server");
        EXPECT_EQ(init.protocolVersion, velk::mcp::LATEST_PROTOCOL_VERSION);
        // Filled in by the handshake; the checks above look at the same answer as initialize()
        // returned it.
        CO_ASSERT_TRUE(session->server_info());

        auto tools = co_await session->list_all_tools();
        std::vector<std::string> names;
        for (const auto& t : tools) names.push_back(t.name);
        // Compared as a whole, so a tool that is missing, added or moved fails the test. The
        // checks on tools[0] below depend on echo being first.
        EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "fail", "media", "slow"}));
        EXPECT_EQ(tools[0].description, "Echoes the text it is given.");
        EXPECT_EQ(tools[0].inputSchema.at("required"), json::parse(R"(["text"])"));
        CO_ASSERT_TRUE(tools[0].annotations);
        EXPECT_EQ(tools[0].annotations->readOnlyHint, true);

        // Quotes, non-ASCII letters and a line break in one value. On a transport that sends one
        // message per line, a raw line break would split the message, so it must travel escaped
        // and come back unchanged.
        json::object args{{"text", "héllo \"wörld\"\nline two"}};
        CallToolResult echo = co_await session->call_tool("echo", args);
        EXPECT_FALSE(echo.isError);
        CO_ASSERT_EQ(echo.content.size(), 1u);
        EXPECT_EQ(std::get<velk::mcp::TextContent>(echo.content[0]).text, "héllo \"wörld\"\nline two");

        json::object nums{{"a", 40}, {"b", 2}};
        CallToolResult add = co_await session->call_tool("add", nums);
        CO_ASSERT_TRUE(add.structuredContent);
        // The number is also given in structured form, under the key "result": 40 + 2 arrives as
        // the JSON number 42, not as text.
        EXPECT_EQ(add.structuredContent->at("result"), 42);

        // A tool that throws still gives a normal result, marked by isError, so call_tool does not
        // throw. Errors of the protocol itself come as McpError, as read_resource shows below.
        CallToolResult fail = co_await session->call_tool("fail");
        EXPECT_TRUE(fail.isError);
        EXPECT_EQ(std::get<velk::mcp::TextContent>(fail.content.at(0)).text, "Error executing tool fail: the tool broke");

        co_await session->send_ping();
        // The server has no resources, templates or prompts. Asking for them must give empty lists
        // and not an error.
        auto resources = co_await session->list_resources();
        EXPECT_TRUE(resources.resources.empty());
        auto templates = co_await session->list_resource_templates();
        EXPECT_TRUE(templates.resourceTemplates.empty());
        auto prompts = co_await session->list_prompts();
        EXPECT_TRUE(prompts.prompts.empty());

        // A JSON-RPC error is typed and leaves the session usable.
        try {
            // ADD_FAILURE is reached only if the call returns. The expected code -32601 is
            // JSON-RPC's "Method not found".
            co_await session->read_resource("file:///nothing");
            ADD_FAILURE() << "read_resource succeeded";
        } catch (const velk::mcp::McpError& e) {
            EXPECT_EQ(e.code(), -32601);
            EXPECT_STREQ(e.what(), "Method not found");
        }
        co_await session->send_ping();
        co_await session->close();
        EXPECT_TRUE(session->closed());
    });
    // Looked at after the run, when the session is closed: no child process may be left, whatever
    // the transport.
    EXPECT_TRUE(child_pids().empty());
}

TEST_P(SessionOverTransport, CarriesEveryContentType) {
    Served served = serve(GetParam());
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open_session(served.params);
        co_await session->initialize();
        CallToolResult r = co_await session->call_tool("media");
        // Closed before the checks, because CO_ASSERT_EQ leaves the coroutine when it fails and
        // would skip a close placed after it. The result is a value of its own and stays usable.
        co_await session->close();
        CO_ASSERT_EQ(r.content.size(), 6u);
        EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content[0]).text, "caption");
        // std::get throws if the item holds another type, so each of these lines checks the kind
        // of content as well as its value and its place in the order.
        auto& img = std::get<velk::mcp::ImageContent>(r.content[1]);
        EXPECT_EQ(velk::base64_decode(img.data), "PNGDATA");
        EXPECT_EQ(img.mimeType, "image/png");
        EXPECT_EQ(std::get<velk::mcp::AudioContent>(r.content[2]).mimeType, "audio/wav");
        auto& text_res = std::get<velk::mcp::EmbeddedResource>(r.content[3]);
        EXPECT_EQ(std::get<velk::mcp::TextResourceContents>(text_res.resource).text, "hello");
        auto& blob_res = std::get<velk::mcp::EmbeddedResource>(r.content[4]);
        // These bytes are not printable text, so they show that binary data survives the encoding.
        // Neither is zero, so comparing with a plain literal is exact.
        EXPECT_EQ(velk::base64_decode(std::get<velk::mcp::BlobResourceContents>(blob_res.resource).blob), "\x01\x02");
        auto& link = std::get<velk::mcp::ResourceLink>(r.content[5]);
        EXPECT_EQ(link.uri, "file:///c.md");
        EXPECT_EQ(link.name, "c.md");
    });
}

TEST_P(SessionOverTransport, OneSessionPerCallLeavesNothingBehind) {
    Served served = serve(GetParam());
    run([&]() -> asio::awaitable<void> {
        // The sessions run strictly one after another, each closed before the next is opened. The
        // text differs each time, so an answer left over from an earlier session would be noticed.
        for (int i = 0; i < 15; ++i) {
            auto session = co_await open_session(served.params);
            co_await session->initialize();
            json::object args{{"text", std::to_string(i)}};
            CallToolResult r = co_await session->call_tool("echo", args);
            EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content.at(0)).text, std::to_string(i));
            co_await session->close();
        }
    });
    EXPECT_TRUE(child_pids().empty());
}

TEST_P(SessionOverTransport, ARequestTimesOutAndClosesTheSession) {
    Served served = serve(GetParam());
    run([&]() -> asio::awaitable<void> {
        ClientSessionOptions opts;
        // The limit for the whole session. It applies to the tool call below, which passes no
        // limit of its own.
        opts.request_timeout = std::chrono::milliseconds(300);
        auto session = co_await open_session(served.params, opts);
        co_await session->initialize();
        // The tool would take 3000 ms, ten times the limit, so a finish under 1000 ms can only
        // come from the time-out.
        json::object args{{"ms", 3000}};
        auto started = std::chrono::steady_clock::now();
        try {
            co_await session->call_tool("slow", args);
            ADD_FAILURE() << "no time-out";
        } catch (const velk::TimeoutError& e) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
            EXPECT_NE(std::string(e.what()).find("MCP request tools/call timed out after 300 ms"), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(session->closed());
        // The first failure is a TimeoutError, but later requests fail with a transport error that
        // gives the time-out as its reason. No second time-out is waited for.
        try {
            co_await session->send_ping();
            ADD_FAILURE() << "a closed session served";
        } catch (const velk::mcp::McpTransportError& e) {
            EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
        }
        // The time-out has already closed the session, so this second close must simply return.
        co_await session->close();
    });
    EXPECT_TRUE(child_pids().empty());
}

namespace {

// Builds the bare parameters of a tools/call. The tests use it with request(), which takes a time
// limit for the single call.
json::object slow_call(int ms) {
    return json::object{{"name", "slow"}, {"arguments", json::object{{"ms", ms}}}};
}

}  // namespace

// Requests with different time limits in flight together: the one with the shortest
// limit times out at its own deadline (not at the earlier requests' later one), echoes
// sent meanwhile are answered, and the time-out then ends the waiting request at once.
TEST_P(SessionOverTransport, ARequestTimesOutAtItsOwnDeadlineWhileOthersAreAnswered) {
    Served served = serve(GetParam());
    run([&]() -> asio::awaitable<void> {
        ClientSessionOptions opts;
        opts.request_timeout = std::chrono::milliseconds(5000);
        auto session = co_await open_session(served.params, opts);
        co_await session->initialize();
        auto ex = co_await asio::this_coro::executor;
        // Written by one of the spawned coroutines and polled by the test, which has no other way
        // to learn how a detached request ended.
        struct Outcome {
            bool done = false;
            std::string error;
            std::chrono::steady_clock::duration took{};
        };
        auto call = [](ClientSession* s, std::optional<std::chrono::milliseconds> limit,
                       Outcome* out) -> asio::awaitable<void> {
            auto started = std::chrono::steady_clock::now();
            try {
                // Without a limit of its own the request falls under the session's 5000 ms. The
                // tool answers after 3000 ms, so left alone it would succeed.
                co_await s->request("tools/call", slow_call(3000), limit);
                // Not expected for either request. The text matches none of the checks below, so
                // an answer makes them fail.
                out->error = "answered";
            } catch (const velk::TimeoutError& e) {
                out->error = std::string("timeout: ") + e.what();
            } catch (const velk::mcp::McpTransportError& e) {
                out->error = std::string("transport: ") + e.what();
            }
            out->took = std::chrono::steady_clock::now() - started;
            // Set last, so whoever sees done also finds the error and the time taken filled in.
            out->done = true;
        };
        Outcome longer, shorter;
        // The request with the longer limit is started first, so the shorter deadline belongs to
        // the later request.
        asio::co_spawn(ex, call(session.get(), std::nullopt, &longer), asio::detached);
        asio::co_spawn(ex, call(session.get(), std::chrono::milliseconds(300), &shorter), asio::detached);
        asio::steady_timer t(ex);
        t.expires_after(std::chrono::milliseconds(20));
        // Gives both spawned requests time to be sent, so that the echoes really run beside them.
        co_await t.async_wait(asio::use_awaitable);
        for (int i = 0; i < 5; ++i) {
            json::object args{{"text", "echo " + std::to_string(i)}};
            auto r = co_await session->call_tool("echo", args);
            EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content.at(0)).text, "echo " + std::to_string(i));
        }
        // Holds only if all five echoes came back before the 300 ms were over. It shows that they
        // did not have to wait for the slow calls.
        EXPECT_FALSE(shorter.done);
        EXPECT_FALSE(longer.done);
        auto started = std::chrono::steady_clock::now();
        // Polls for at most 6 seconds, which is longer than both the 3000 ms answer and the 5000
        // ms limit. A wrong deadline thus shows up in the checks below and not as a hang.
        while (!(shorter.done && longer.done) && std::chrono::steady_clock::now() - started < std::chrono::seconds(6)) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_NE(shorter.error.find("timeout: MCP request tools/call timed out after 300 ms"), std::string::npos)
            << shorter.error;
        // The lower bound leaves 10 ms for rounding and shows that the request did not fail early;
        // the upper one is well below the tool's 3000 ms.
        EXPECT_GE(shorter.took, std::chrono::milliseconds(290));
        EXPECT_LT(shorter.took, std::chrono::milliseconds(1500));
        // This request did not reach its own limit: it failed because the session was closed under
        // it, hence a transport error that names the time-out as the cause.
        EXPECT_NE(longer.error.find("transport: "), std::string::npos) << longer.error;
        EXPECT_NE(longer.error.find("timed out"), std::string::npos) << longer.error;
        EXPECT_LT(longer.took, std::chrono::milliseconds(1500));
        EXPECT_TRUE(session->closed());
        co_await session->close();
    });
    EXPECT_TRUE(child_pids().empty());
}

// The answer to a timed-out request comes after all: it is dropped, and the session stays
// closed with the time-out as its reason.
TEST_P(SessionOverTransport, ALateAnswerAfterATimeOutIsDropped) {
    Served served = serve(GetParam());
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open_session(served.params);
        co_await session->initialize();
        auto ex = co_await asio::this_coro::executor;
        try {
            // The limit ends at 50 ms while the tool answers at about 200 ms. The wait of 400 ms
            // below lasts until about 450 ms, so the late answer falls inside it.
            co_await session->request("tools/call", slow_call(200), std::chrono::milliseconds(50));
            ADD_FAILURE() << "no time-out";
        } catch (const velk::TimeoutError& e) {
            EXPECT_NE(std::string(e.what()).find("timed out after 50 ms"), std::string::npos) << e.what();
        }
        asio::steady_timer t(ex, std::chrono::milliseconds(400));  // the answer comes meanwhile
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_TRUE(session->closed());
        // The reason must still be the time-out: the late answer may neither reopen the session
        // nor replace what it reports.
        try {
            co_await session->send_ping();
            ADD_FAILURE() << "a closed session served";
        } catch (const velk::mcp::McpTransportError& e) {
            EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
        }
        co_await session->close();
    });
    EXPECT_TRUE(child_pids().empty());
}

// A caller that gives up on its request (terminal cancellation, here by losing a race
// with a timer) gets it back at once; the session is closed as after a time-out.
TEST_P(SessionOverTransport, ACancelledRequestEndsAtOnce) {
    using namespace boost::asio::experimental::awaitable_operators;
    Served served = serve(GetParam());
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open_session(served.params);
        co_await session->initialize();
        auto ex = co_await asio::this_coro::executor;
        // The timer runs from here, so the race is decided after about 100 ms, long before the
        // tool's 3000 ms.
        asio::steady_timer t(ex, std::chrono::milliseconds(100));
        auto started = std::chrono::steady_clock::now();
        // The operator cancels the loser but completes only when both sides have ended. A request
        // that ignored the cancellation would hold this line for the full 3000 ms, which the check
        // on the elapsed time would catch.
        auto which = co_await (session->request("tools/call", slow_call(3000), std::nullopt) ||
                               t.async_wait(asio::use_awaitable));
        // The index counts the operands from 0, so 1 means that the timer won.
        EXPECT_EQ(which.index(), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
        EXPECT_TRUE(session->closed());
        co_await session->close();
    });
    EXPECT_TRUE(child_pids().empty());
}

TEST_P(SessionOverTransport, ServesManyRequestsInFlightAtOnce) {
    Served served = serve(GetParam());
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open_session(served.params);
        co_await session->initialize();
        auto ex = co_await asio::this_coro::executor;
        constexpr int callers = 16;
        int finished = 0;
        ClientSession* s = session.get();
        // Parameters, not captures: the coroutine outlives the lambda object.
        auto caller = [](ClientSession* s, int i, int* finished) -> asio::awaitable<void> {
            json::object wait{{"ms", 300}};
            // All callers wait in the slow tool at the same time. The echo after it carries the
            // caller's number, so an answer given to the wrong caller is noticed.
            auto slow = co_await s->call_tool("slow", wait);
            EXPECT_EQ(std::get<velk::mcp::TextContent>(slow.content.at(0)).text, "done");
            json::object args{{"text", "caller " + std::to_string(i)}};
            auto r = co_await s->call_tool("echo", args);
            EXPECT_EQ(std::get<velk::mcp::TextContent>(r.content.at(0)).text, "caller " + std::to_string(i));
            // Reached only by a caller that got both answers. One that throws ends silently, as
            // asio::detached drops the exception, and the count then stays below 16.
            ++*finished;
        };
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < callers; ++i) asio::co_spawn(ex, caller(s, i, &finished), asio::detached);
        asio::steady_timer t(ex);
        // The 10 second limit keeps a lost answer from hanging the test; the checks below then
        // fail instead.
        while (finished < callers && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
            t.expires_after(std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(finished, callers);
        // One after another they would take 16 x 300 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
        co_await session->send_ping();
        co_await session->close();
    });
}

// Sixteen callers on one stdio session, some with large arguments: their requests fill
// the pipe, so writes end part way and the rest is queued behind them. Each caller must
// still get the answer to its own request, every round.
TEST(StdioSession, CallersSendingTogetherEachGetTheirOwnAnswers) {
    Served served = serve(Kind::stdio);
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open_session(served.params);
        co_await session->initialize();
        auto ex = co_await asio::this_coro::executor;
        constexpr int callers = 16;
        constexpr int rounds = 30;
        int finished = 0;
        int wrong = 0;
        // Wrong answers are counted and not reported one by one, so a general mix-up among the 480
        // echoes gives one failure with a number.
        auto caller = [](ClientSession* s, int i, int* finished, int* wrong) -> asio::awaitable<void> {
            for (int round = 0; round < rounds; ++round) {
                // Every fourth caller sends 100 KiB: sixteen of those fill the pipe many times.
                std::string text = "caller " + std::to_string(i) + " round " + std::to_string(round) + " \"\u00e9\"";
                // Callers 0, 4, 8 and 12 add filler, made of the letters a, e, i and m. Large and
                // small messages are thus mixed, and filler from another caller would change the
                // text.
                if (i % 4 == 0) text += std::string(100 * 1024, static_cast<char>('a' + i % 26));
                json::object args{{"text", text}};
                // Each caller waits for its answer before the next round, so at most 16 requests
                // are under way at a time, one per caller.
                auto r = co_await s->call_tool("echo", args);
                if (std::get<velk::mcp::TextContent>(r.content.at(0)).text != text) ++*wrong;
            }
            ++*finished;
        };
        for (int i = 0; i < callers; ++i) asio::co_spawn(ex, caller(session.get(), i, &finished, &wrong), asio::detached);
        auto started = std::chrono::steady_clock::now();
        asio::steady_timer t(ex);
        // Ends early when all callers are done. If one is stuck or has thrown, the loop stops
        // after 20 seconds and the count of finished callers shows it.
        while (finished < callers && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(finished, callers);
        EXPECT_EQ(wrong, 0);
        // After all the partial writes the stream must still be in step: one more request and its
        // answer have to pass.
        co_await session->send_ping();
        co_await session->close();
    });
}

// The function gives each instance its name. GoogleTest accepts only letters, digits and
// underscores there and wants the names to differ, so kind_name() has to keep to that for every
// kind.
INSTANTIATE_TEST_SUITE_P(Transports, SessionOverTransport,
                         ::testing::Values(Kind::stdio, Kind::sse, Kind::streamable_http),
                         [](const auto& info) { return std::string(kind_name(info.param)); });
