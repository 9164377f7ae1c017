// Interop with the official TypeScript SDK: our client against its servers, and its
// client against our server, over stdio, HTTP+SSE and streamable HTTP.

#include "../mcp/fixtures/test_tools.hpp"
#include "../support/child_process.hpp"

#include <mcp/client.hpp>
#include <mcp/client_session.hpp>
#include <mcp/server.hpp>

#include <http/client.hpp>
#include <http/server.hpp>

#include <velk/encoding.hpp>
#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk::mcp;

namespace {

// gtest's ASSERT macros contain a plain return, which a coroutine does not allow. This one records
// the failure and uses co_return, so it ends only the coroutine it stands in, not the test
// function around it.
#define CO_ASSERT_TRUE(cond)                      \
    if (!(cond)) {                                \
        ADD_FAILURE() << "expected true: " #cond; \
        co_return;                                \
    }

const std::string kScripts = std::string(VELK_SOURCE_DIR) + "/tests/interop/";

using Child = velk_test::ChildProcess;

enum class Kind { stdio, sse, streamable_http };
// Used in test names, where gtest accepts only letters, digits and underscores; sdk_mode gives the
// hyphenated form that the node scripts take as an argument.
const char* kind_name(Kind k) { return k == Kind::stdio ? "stdio" : k == Kind::sse ? "sse" : "streamable_http"; }
const char* sdk_mode(Kind k) { return k == Kind::stdio ? "stdio" : k == Kind::sse ? "sse" : "streamable-http"; }

// std::get throws when the block is not text, so a wrong block type fails the test instead of
// being read as something else.
std::string text_of(const ContentBlock& c) { return std::get<TextContent>(c).text; }

}  // namespace

// ---- our client, the SDK's server ----

class OurClientWithSdkServer : public ::testing::TestWithParam<Kind> {};

// One body serves all transports. Only the parameters for opening the session differ, so a failure
// under a single parameter points at that transport.
TEST_P(OurClientWithSdkServer, SpeaksEveryMethodWeUse) {
    std::unique_ptr<Child> node;
    ServerParameters params;
    if (GetParam() == Kind::stdio) {
        // Over stdio the client starts the server itself from this command, so node stays null.
        params = StdioServerParameters{"node", {kScripts + "mcp_sdk_server.mjs", "stdio"}};
    } else {
        // Over HTTP the server is a process of its own. It is declared outside the coroutine so
        // that it outlives the session.
        node = std::make_unique<Child>(std::vector<std::string>{"node", kScripts + "mcp_sdk_server.mjs", sdk_mode(GetParam())});
        std::string port = node->line(15000);
        // rfind with position 0 is a "starts with" test. For "PORT 8123", substr(5) below gives
        // "8123". An empty line after the 15 seconds fails here too.
        ASSERT_EQ(port.rfind("PORT ", 0), 0u) << "the SDK server did not start: " << port;
        std::string base = "http://127.0.0.1:" + port.substr(5);
        if (GetParam() == Kind::sse) params = SseServerParameters{base + "/sse"};
        else params = StreamableHttpParameters{base + "/mcp"};
    }
    velk::run_sync([&]() -> asio::awaitable<void> {
        ClientSessionOptions opts;
        // Bounds each request, so a server that does not answer fails the test instead of hanging
        // it.
        opts.request_timeout = std::chrono::milliseconds(15000);
        auto session = co_await open_session(params, opts);
        // The protocol requires this handshake before any other request on the session.
        auto init = co_await session->initialize();
        EXPECT_EQ(init.serverInfo.name, "sdk-test-server");
        EXPECT_EQ(init.serverInfo.version, "1.2.3");
        EXPECT_EQ(init.instructions, "Be brief.");
        EXPECT_EQ(init.protocolVersion, LATEST_PROTOCOL_VERSION);

        auto tools = co_await session->list_all_tools();
        CO_ASSERT_TRUE(tools.size() == 5u);
        EXPECT_EQ(tools[0].name, "echo");
        EXPECT_EQ(tools[0].inputSchema.at("required"), json::parse(R"(["text"])"));
        CO_ASSERT_TRUE(tools[0].annotations);
        EXPECT_EQ(tools[0].annotations->readOnlyHint, true);
        // Comparing with false, instead of negating, also tells an explicit false from a hint that
        // was not sent.
        EXPECT_EQ(tools[0].annotations->openWorldHint, false);
        EXPECT_TRUE(tools[1].outputSchema);

        // Accents, quotes and a line break exercise UTF-8 and JSON escaping. Over stdio a raw line
        // break would split the message, as each message takes one line.
        json::object echo_args{{"text", "héllo \"wörld\"\nline two"}};
        auto echo = co_await session->call_tool("echo", echo_args);
        EXPECT_EQ(text_of(echo.content.at(0)), "héllo \"wörld\"\nline two");
        json::object add_args{{"a", 40}, {"b", 2}};
        auto add = co_await session->call_tool("add", add_args);
        CO_ASSERT_TRUE(add.structuredContent);
        // to_number accepts the value whichever numeric kind the JSON parser chose for it.
        EXPECT_EQ(add.structuredContent->at("result").to_number<int>(), 42);
        // A tool that fails still answers normally, with isError set. Only protocol errors, like
        // the unknown method further down, are thrown as McpError.
        auto fail = co_await session->call_tool("fail");
        EXPECT_TRUE(fail.isError);
        EXPECT_NE(text_of(fail.content.at(0)).find("the sdk tool broke"), std::string::npos);
        // Wrong on two counts: "a" is no number and "b" is missing. The SDK reports this as a tool
        // result too, not as an exception.
        json::object bad_args{{"a", "x"}};
        auto invalid = co_await session->call_tool("add", bad_args);
        EXPECT_TRUE(invalid.isError);

        // "\ud83d" on the wire reads as U+FFFD, and the session goes on.
        json::object half_args{{"text", "smile \xF0\x9F\x98\x80"}};
        auto half = co_await session->call_tool("half", half_args);
        EXPECT_EQ(text_of(half.content.at(0)), "smile \xEF\xBF\xBD");
        CO_ASSERT_TRUE(half.structuredContent);
        // The same text is checked in the structured result, since it travels there as a separate
        // string.
        EXPECT_EQ(half.structuredContent->at("text"), "smile \xEF\xBF\xBD");

        auto media = co_await session->call_tool("media");
        // Fatal because the blocks are read by index. Each std::get below also fixes the kind of
        // block at that position.
        CO_ASSERT_TRUE(media.content.size() == 6u);
        EXPECT_EQ(velk::base64_decode(std::get<ImageContent>(media.content[1]).data), "PNGDATA");
        EXPECT_EQ(std::get<AudioContent>(media.content[2]).mimeType, "audio/wav");
        EXPECT_EQ(std::get<TextResourceContents>(std::get<EmbeddedResource>(media.content[3]).resource).text, "hello");
        // Compared in its encoded form, whereas the image above is decoded first.
        EXPECT_EQ(std::get<BlobResourceContents>(std::get<EmbeddedResource>(media.content[4]).resource).blob, "AQI=");
        EXPECT_EQ(std::get<ResourceLink>(media.content[5]).name, "c.md");

        auto resources = co_await session->list_all_resources();
        CO_ASSERT_TRUE(resources.size() == 2u);
        EXPECT_EQ(resources[0].uri, "memo://notes");
        EXPECT_EQ(resources[0].description, "Some notes.");
        EXPECT_EQ(resources[1].mimeType, "image/png");
        auto notes = co_await session->read_resource("memo://notes");
        EXPECT_EQ(std::get<TextResourceContents>(notes.contents.at(0)).text, "first note");
        auto logo = co_await session->read_resource("memo://logo");
        EXPECT_EQ(velk::base64_decode(std::get<BlobResourceContents>(logo.contents.at(0)).blob), "LOGO");

        auto templates = co_await session->list_resource_templates();
        CO_ASSERT_TRUE(templates.resourceTemplates.size() == 1u);
        EXPECT_EQ(templates.resourceTemplates[0].uriTemplate, "greeting://{name}");
        // Fills the template's {name} with "Ada"; the reply shows that the server extracted it
        // from the URI.
        auto greeting = co_await session->read_resource("greeting://Ada");
        EXPECT_EQ(std::get<TextResourceContents>(greeting.contents.at(0)).text, "Hello, Ada!");

        auto prompts = co_await session->list_prompts();
        CO_ASSERT_TRUE(prompts.prompts.size() == 1u);
        EXPECT_EQ(prompts.prompts[0].name, "review");
        CO_ASSERT_TRUE(prompts.prompts[0].arguments);
        EXPECT_EQ(prompts.prompts[0].arguments->at(0).name, "code");

        co_await session->send_ping();
        try {
            std::optional<json::object> none;
            co_await session->request("no/such", none);
            // Without this line the test would pass silently if the unknown method were answered.
            ADD_FAILURE() << "unknown method answered";
        } catch (const McpError& e) {
            EXPECT_EQ(e.code(), -32601);
        }
        // Closes the session while the server process still exists; node is destroyed only after
        // run_sync returns.
        co_await session->close();
    });
}

// The lambda puts the transport's name in place of an index, so a test reads as ".../sse" and not
// ".../1".
INSTANTIATE_TEST_SUITE_P(Transports, OurClientWithSdkServer,
                         ::testing::Values(Kind::stdio, Kind::sse, Kind::streamable_http),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// ---- the SDK's client, our server ----

class SdkClientWithOurServer : public ::testing::TestWithParam<Kind> {};

// The direction is reversed: the node script makes all the calls and prints one JSON object with
// the results. Nothing is checked until it has finished.
TEST_P(SdkClientWithOurServer, SpeaksEveryMethodItCalls) {
    std::unique_ptr<FastMCP> mcp;
    // Declared after mcp and therefore destroyed before it, so the HTTP server is gone before the
    // object whose endpoints it serves.
    std::unique_ptr<velk::http::Server> http;
    std::vector<std::string> argv{"node", kScripts + "mcp_sdk_client.mjs", sdk_mode(GetParam())};
    std::string url;
    if (GetParam() == Kind::stdio) {
        // Over stdio the script receives the server program and its argument, and no server is
        // created in this process.
        argv.push_back(MCP_TEST_SERVER);
        argv.push_back("stdio");
    } else {
        mcp = std::make_unique<FastMCP>("velk-test-server");
        mcp_test::add_tools(*mcp);
        velk::http::ServerOptions opts;
        // Port 0 lets the system choose a free port, which is why the URL is built only after
        // start().
        opts.port = 0;
        opts.shutdown_grace = std::chrono::milliseconds(200);
        http = std::make_unique<velk::http::Server>(opts);
        if (GetParam() == Kind::sse) mcp->mount_sse(*http);
        else mcp->mount_streamable_http(*http);
        http->start();
        url = http->base_url() + (GetParam() == Kind::sse ? "/sse" : "/mcp/");
        argv.push_back(url);
    }
    Child client(argv);
    // The line is read before waiting for the exit, so the result is in hand when the exit code is
    // checked.
    std::string line = client.line(30000);
    // Not fatal, so the printed output is still examined when the script exits with an error.
    EXPECT_EQ(client.wait(10000), 0);
    ASSERT_FALSE(line.empty()) << "the SDK client printed nothing";
    json::value out = json::parse(line);

    EXPECT_EQ(out.at("server").at("name"), "velk-test-server");
    EXPECT_EQ(out.at("ping"), json::object{});
    std::vector<std::string> names;
    for (const auto& t : out.at("tools").as_array()) names.emplace_back(t.at("name").as_string());
    // The order of the listing is part of the check.
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "fail", "media", "slow"}));
    EXPECT_EQ(out.at("tools").at(0).at("annotations").at("readOnlyHint"), true);
    EXPECT_EQ(out.at("echo").at("content").at(0).at("text"), "héllo \"wörld\"\nline two");
    EXPECT_EQ(out.at("add").at("structuredContent").at("result"), 42);
    EXPECT_EQ(out.at("fail").at("isError"), true);
    // The server adds the prefix naming the tool; the tool itself only says "the tool broke".
    EXPECT_EQ(out.at("fail").at("content").at(0).at("text"), "Error executing tool fail: the tool broke");
    std::vector<std::string> types;
    for (const auto& c : out.at("media").at("content").as_array()) types.emplace_back(c.at("type").as_string());
    EXPECT_EQ(types, (std::vector<std::string>{"text", "image", "audio", "resource", "resource", "resource_link"}));
    // The server offers tools only, yet these lists have to come back empty and not as errors.
    EXPECT_EQ(out.at("resources"), json::array{});
    EXPECT_EQ(out.at("templates"), json::array{});
    EXPECT_EQ(out.at("prompts"), json::array{});
    // -32601 is JSON-RPC's code for an unknown method.
    EXPECT_EQ(out.at("unknown").at("code"), -32601);

    // The session id and its expiry are checked for this transport only.
    if (GetParam() == Kind::streamable_http) {
        EXPECT_EQ(out.at("protocolVersion"), LATEST_PROTOCOL_VERSION);
        std::string sid(out.at("sessionId").as_string());
        EXPECT_EQ(sid.size(), 32u);
        // The SDK client ended its session with DELETE: the id is unknown now.
        auto res = velk::run_sync([&]() -> asio::awaitable<velk::http::Response> {
            velk::http::Request req;
            req.method = "POST";
            req.url = url;
            req.headers.set("Mcp-Session-Id", sid);
            // The ping itself is valid, so the 404 can only come from the session id that has
            // ended.
            req.set_json(json::parse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
            auto r = co_await velk::http::fetch(std::move(req), velk::http::ClientOptions{});
            co_return r;
        });
        EXPECT_EQ(res.status, 404);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, SdkClientWithOurServer,
                         ::testing::Values(Kind::stdio, Kind::sse, Kind::streamable_http),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// ---- our client, an SDK server that talks back and overlaps calls ----

class OurClientWithBusySdkServer : public ::testing::TestWithParam<Kind> {};

// Two things beyond plain calls are covered: the server sends requests of its own to the client,
// and many calls share one session.
TEST_P(OurClientWithBusySdkServer, AnswersTheServerAndOverlapsCalls) {
    std::unique_ptr<Child> node;
    ServerParameters params;
    const std::string script = kScripts + "mcp_sdk_busy_server.mjs";
    if (GetParam() == Kind::stdio) {
        params = StdioServerParameters{"node", {script, "stdio"}};
    } else {
        // Any parameter other than stdio ends up here as streamable HTTP, so adding Kind::sse to
        // the instantiation below would need a branch of its own.
        node = std::make_unique<Child>(std::vector<std::string>{"node", script, "streamable-http"});
        std::string port = node->line(15000);
        ASSERT_EQ(port.rfind("PORT ", 0), 0u) << "the SDK server did not start: " << port;
        params = StreamableHttpParameters{"http://127.0.0.1:" + port.substr(5) + "/mcp"};
    }
    velk::run_sync([&]() -> asio::awaitable<void> {
        ClientSessionOptions opts;
        opts.request_timeout = std::chrono::milliseconds(15000);
        auto session = co_await open_session(params, opts);
        co_await session->initialize();
        // The timer and the callers spawned below use the executor of this coroutine, so they all
        // run on the same loop.
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);

        // A ping and an unsupported request on the call's own stream.
        auto ask = co_await session->call_tool("ask");
        // The tool's text reports both answers the server got while the call was open: the ping
        // succeeded and the sampling request was refused as an unknown method.
        EXPECT_EQ(text_of(ask.content.at(0)), "ping answered, sampling refused -32601");

        // A ping outside any request (the standalone stream over HTTP).
        co_await session->call_tool("ping-later");
        std::string outcome;
        // The ping is sent after "ping-later" has returned, so its outcome has to be polled. With
        // 30 ms between tries this waits about 3 seconds at most, and then "not yet" fails the
        // check below.
        for (int i = 0; i < 100; ++i) {
            auto r = co_await session->call_tool("ping-outcome");
            outcome = text_of(r.content.at(0));
            if (outcome != "not yet") break;
            timer.expires_after(std::chrono::milliseconds(30));
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(outcome, "answered");

        // (Resuming a closed answer stream is not covered here: the SDK closes streams
        // early only for clients of revisions after 2025-06-18. The scripted server of
        // tests/mcp covers it.)

        // Sixteen callers on the session at once.
        int finished = 0;
        // Captures nothing and takes its state as parameters, which are kept in the coroutine
        // itself, so a running caller does not depend on the lambda object.
        auto caller = [](ClientSession* s, int i, int* finished) -> asio::awaitable<void> {
            json::object wait{{"ms", 300}};
            co_await s->call_tool("slow", wait);
            json::object args{{"text", "caller " + std::to_string(i)}};
            auto r = co_await s->call_tool("echo", args);
            // Each caller sends its own number, so an answer delivered to the wrong caller is
            // noticed.
            EXPECT_EQ(std::get<TextContent>(r.content.at(0)).text, "caller " + std::to_string(i));
            // The spawn is detached, so an exception in a caller is dropped; it shows only as a
            // count below 16.
            ++*finished;
        };
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 16; ++i) asio::co_spawn(ex, caller(session.get(), i, &finished), asio::detached);
        // Waiting on the timer suspends this coroutine and lets the callers run, where a blocking
        // sleep would stall them. The 15 second limit ends the wait if one never finishes.
        while (finished < 16 && std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(finished, 16);
        // One after another, 16 calls of 300 ms would take at least 4800 ms. Staying under 3000 ms
        // is possible only if they overlap.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
        co_await session->close();
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, OurClientWithBusySdkServer,
                         ::testing::Values(Kind::stdio, Kind::streamable_http),
                         [](const auto& info) { return std::string(kind_name(info.param)); });
