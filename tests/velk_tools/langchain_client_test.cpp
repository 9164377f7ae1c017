// LangchainMCPClient against our own MCP server over each transport, and against servers
// that die, hang or list malformed tools.

#include "support.hpp"

#include <velk_agents/mcp/client.hpp>
#include <velk_tools/mcp/client.hpp>

#include <mcp/errors.hpp>

#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

namespace asio = boost::asio;
namespace json = boost::json;
namespace chat = velk::chat;
using velk_agents::mcp::client::langchain::LangchainMCPClient;
using velk_tools::mcp::client::langchain::MCPChatTool;
using velk_tools::mcp::client::langchain::MCPToolError;
using namespace tools_test;

namespace {

enum class Kind { stdio, sse, streamable_http };

// For stdio, process stays null because the client starts the server itself from the command in
// config. For the HTTP kinds the process is owned here, so this object has to outlive the calls to
// its tools.
struct OurServer {
    std::unique_ptr<ServerProcess> process;
    json::object config;
};

OurServer start_our_server(Kind kind) {
    OurServer s;
    if (kind == Kind::stdio) {
        s.config = json::object{{"ours", json::object{{"command", MCP_TEST_SERVER}, {"args", json::array{"stdio"}}, {"transport", "stdio"}}}};
        return s;
    }
    const char* mode = kind == Kind::sse ? "sse" : "streamable-http";
    s.process = std::make_unique<ServerProcess>(std::vector<std::string>{MCP_TEST_SERVER, mode});
    int port = s.process->port();
    // A port of 0 is taken as a server that failed to start; throwing here ends the test before a
    // useless URL is built.
    if (port == 0) throw std::runtime_error("the test server did not start");
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    if (kind == Kind::sse) s.config = json::object{{"ours", json::object{{"url", base + "/sse"}, {"transport", "sse"}}}};
    else s.config = json::object{{"ours", json::object{{"url", base + "/mcp/"}, {"transport", "streamable-http"}}}};
    return s;
}

// The client lives only inside the coroutine, so the returned tools must work without it; the
// tests that call them rely on that.
std::vector<chat::ToolPtr> get_tools(const json::object& config) {
    return velk::run_sync([&]() -> asio::awaitable<std::vector<chat::ToolPtr>> {
        LangchainMCPClient client(config);
        auto tools = co_await client.get_tools();
        co_return tools;
    });
}

// Blocks until the call ends and lets its exception through, so tests can catch tool errors with a
// plain try. The captures by reference hold because input and tool outlive the blocking run.
chat::ToolOutput call(const chat::ToolPtr& tool, json::value input) {
    return velk::run_sync([&]() -> asio::awaitable<chat::ToolOutput> {
        chat::ToolOutput out = co_await tool->arun(input);
        co_return out;
    });
}

chat::ToolPtr by_name(const std::vector<chat::ToolPtr>& tools, const std::string& name) {
    for (const auto& t : tools)
        if (t->name == name) return t;
    throw std::runtime_error("no tool " + name);
}

// The mode is passed as the server's one argument and picks how it behaves. The timeout is in
// seconds; its default of 30 is long enough that tests which do not set it should not end by
// timing out.
json::object bad_server(const std::string& mode, double timeout = 30) {
    return json::object{{"bad", json::object{{"command", MCP_BAD_SERVER}, {"args", json::array{json::string(mode)}},
                                               {"transport", "stdio"}, {"timeout", timeout}}}};
}

}  // namespace

class LangchainClientWithOurServer : public ::testing::TestWithParam<Kind> {};

TEST_P(LangchainClientWithOurServer, ListsToolsWithTheirSchemasAndCallsThem) {
    // The children alive at the start are the baseline, so processes that were there already are
    // not counted as left behind.
    const auto before = child_pids();
    {
        OurServer server = start_our_server(GetParam());
        // An HTTP server started by the test is meant to be running still at the inner check, so
        // its pid joins the baseline there. The outer check uses the plain baseline, after the
        // scope has destroyed the server.
        std::set<pid_t> keep = before;
        if (server.process) keep.insert(server.process->pid());

        auto tools = get_tools(server.config);
        std::vector<std::string> names;
        for (const auto& t : tools) names.push_back(t->name);
        EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "fail", "media", "slow"}));

        auto echo = by_name(tools, "echo");
        EXPECT_EQ(echo->description, "Echoes the text it is given.");
        ASSERT_TRUE(echo->args_schema);
        // The model sees the server's schema unchanged.
        json::object fn = echo->to_openai_tool().at("function").as_object();
        EXPECT_EQ(fn.at("name"), "echo");
        EXPECT_EQ(fn.at("parameters"),
                  json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})"));

        EXPECT_EQ(std::get<std::string>(call(echo, json::object{{"text", "héllo\nwörld"}})), "héllo\nwörld");
        // A single value fills the schema's only field.
        EXPECT_EQ(std::get<std::string>(call(echo, "plain")), "plain");
        EXPECT_EQ(std::get<std::string>(call(by_name(tools, "add"), json::object{{"a", 40}, {"b", 2}})), "42");
        // Text items only: the media tool's one caption.
        EXPECT_EQ(std::get<std::string>(call(by_name(tools, "media"), json::object{})), "caption");

        try {
            call(by_name(tools, "fail"), json::object{});
            ADD_FAILURE() << "no error";
        } catch (const MCPToolError& e) {
            EXPECT_NE(std::string(e.what()).find("the tool broke"), std::string::npos) << e.what();
        }
        // Missing required arguments are refused before any session is opened.
        EXPECT_THROW(call(by_name(tools, "add"), json::object{{"a", 1}}), chat::SchemaValidationError);

        EXPECT_TRUE(children_left(keep).empty()) << "a server child was left behind";
    }
    EXPECT_TRUE(children_left(before).empty());
}

TEST_P(LangchainClientWithOurServer, ConcurrentCallsEachHaveTheirOwnSession) {
    OurServer server = start_our_server(GetParam());
    auto tools = get_tools(server.config);
    auto echo = by_name(tools, "echo");
    std::vector<std::string> got(8);
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        int done = 0;
        // The timer is used as a latch: it does not expire by itself, and the eighth completion
        // cancels it to wake the waiting coroutine. Cancelling affects only waits already pending,
        // so the wait must begin before the last call finishes.
        asio::steady_timer all(ex, asio::steady_timer::time_point::max());
        for (int i = 0; i < 8; ++i) {
            // The index is copied because the loop variable changes while the calls are running;
            // the other captures live until the wait below has ended.
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                json::value in = json::object{{"text", "call " + std::to_string(i)}};
                chat::ToolOutput out = co_await echo->arun(in);
                got[i] = std::get<std::string>(out);
            }, [&](std::exception_ptr e) {
                // A failed call leaves its own slot empty, so the final loop reports it even if
                // call 0 later overwrites this mark.
                if (e) got[0] = "failed";
                if (++done == 8) all.cancel();
            });
        }
        // as_tuple returns the cancellation as an error code; without it, the expected wake-up
        // would throw out of the coroutine.
        auto [ec] = co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    });
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "call " + std::to_string(i));
}

INSTANTIATE_TEST_SUITE_P(Transports, LangchainClientWithOurServer,
                         ::testing::Values(Kind::stdio, Kind::sse, Kind::streamable_http),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, hence streamable_http and not the hyphenated form used in
                             // the configuration.
                             return std::string(info.param == Kind::stdio ? "stdio"
                                                : info.param == Kind::sse ? "sse"
                                                                          : "streamable_http");
                         });

TEST(LangchainClient, UnknownTransportFailsAtConstructionWithoutContactingAnything) {
    const auto before = child_pids();
    json::object cfg{{"w", json::object{{"command", MCP_TEST_SERVER}, {"transport", "carrier-pigeon"}}}};
    try {
        // The transport is checked in the constructor, so no listing is needed to raise the error,
        // and no child may be left from it.
        LangchainMCPClient client(cfg);
        ADD_FAILURE() << "no error";
    } catch (const velk::ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unsupported transport 'carrier-pigeon' for MCP server 'w'. Use one of: 'stdio', 'sse', 'streamable-http'");
    }
    EXPECT_TRUE(children_left(before).empty());
}

TEST(LangchainClient, AServerThatDiesDuringACallFailsTheCallAndIsReaped) {
    const auto before = child_pids();
    // Listing succeeds in this mode; the server exits when the tool is called, and the error has
    // to carry its exit status, 5.
    auto tools = get_tools(bad_server("die-on-call"));
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]->description, "A tool.");
    try {
        call(tools[0], json::object{{"x", "1"}});
        ADD_FAILURE() << "no error";
    } catch (const velk::mcp::McpTransportError& e) {
        EXPECT_NE(std::string(e.what()).find("exited with status 5"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(children_left(before).empty());
}

TEST(LangchainClient, AServerThatNeverAnswersTimesOutAndIsReaped) {
    struct Case {
        const char* mode;
        bool at_listing;
    };
    for (const Case c : {Case{"hang-on-call", false}, Case{"hang-on-list", true}}) {
        SCOPED_TRACE(c.mode);
        const auto before = child_pids();
        auto start = std::chrono::steady_clock::now();
        try {
            // The limit is 0.3 seconds. With hang-on-list it expires in get_tools; with
            // hang-on-call the listing succeeds and the call below runs into it.
            auto tools = get_tools(bad_server(c.mode, 0.3));
            ASSERT_FALSE(c.at_listing);
            call(tools.at(0), json::object{});
            ADD_FAILURE() << "no error";
        } catch (const velk::TimeoutError& e) {
            EXPECT_NE(std::string(e.what()).find(c.at_listing ? "tools/list" : "tools/call"), std::string::npos) << e.what();
        }
        // Ten seconds leaves room for starting and reaping the child, yet stays below the 30
        // second default of bad_server, so waiting that long would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(children_left(before).empty());
    }
}

TEST(LangchainClient, ACancelledCallClosesItsSessionAndReapsTheChild) {
    const auto before = child_pids();
    auto tools = get_tools(bad_server("hang-on-call"));
    ASSERT_EQ(tools.size(), 1u);
    asio::io_context io;
    asio::cancellation_signal stop;
    std::exception_ptr outcome;
    bool finished = false;
    asio::co_spawn(io, tools[0]->arun(json::object{}),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, chat::ToolOutput) {
                       outcome = e;
                       finished = true;
                   }));
    // The delay is there to let the call get under way. The configured timeout of 30 seconds is
    // far off, so the call should end through the cancellation and not by timing out.
    asio::steady_timer later(io, std::chrono::milliseconds(300));
    // A coroutine started by co_spawn reacts by default to terminal cancellation only, so a weaker
    // type would be ignored.
    later.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
    // run returns once no work is left on this context, so the children are counted after the
    // cancelled call has completed.
    io.run();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(velk::is_cancellation(outcome));
    EXPECT_TRUE(children_left(before).empty());
}

TEST(LangchainClient, AToolWithAMalformedSchemaFailsTheListingNamingServerAndTool) {
    struct Case {
        const char* mode;
        const char* text;
    };
    // The texts are matched as parts of the message. The first two include the server and tool
    // name; the third gives the reason alone.
    const Case cases[] = {
        {"schema-type", "MCP server 'bad' lists tool 't' with an invalid input schema: the schema's \"type\" must be \"object\""},
        {"schema-properties", "MCP server 'bad' lists tool 't' with an invalid input schema: the schema's \"properties\" must be a mapping"},
        {"schema-not-object", "inputSchema must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto before = child_pids();
        try {
            get_tools(bad_server(c.mode));
            ADD_FAILURE() << "no error";
        } catch (const velk::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_TRUE(children_left(before).empty());
    }
}

// The variable is set in the test's own process and stays set through the listing and the call, so
// a child that inherited the full environment would report it.
TEST(LangchainClient, AStdioServerSeesOnlyTheMinimalEnvironmentAndWhatItsConfigurationNames) {
    ::setenv("MCP_FIXTURE_SECRET", "do-not-leak", 1);
    json::object cfg = bad_server("env");
    cfg["bad"].as_object()["env"] = json::object{{"MCP_FIXTURE_EXTRA", "given"}};
    cfg["bad"].as_object()["cwd"] = "/tmp";
    auto tools = get_tools(cfg);
    json::object env = json::parse(std::get<std::string>(call(tools.at(0), json::object{}))).as_object();
    ::unsetenv("MCP_FIXTURE_SECRET");
    EXPECT_FALSE(env.contains("MCP_FIXTURE_SECRET"));
    EXPECT_EQ(env.at("MCP_FIXTURE_EXTRA"), "given");
    EXPECT_TRUE(env.contains("PATH"));
    EXPECT_EQ(env.at("cwd"), "/tmp");
}

TEST(LangchainClient, AServerThatCannotBeStartedFailsTheListing) {
    json::object cfg{{"gone", json::object{{"command", "/nonexistent/mcp-server"}, {"transport", "stdio"}}}};
    EXPECT_THROW(get_tools(cfg), velk::mcp::McpTransportError);
    // Port 1 on the loopback is expected to have no listener, so the connection fails; the timeout
    // of 2 seconds is there to bound the attempt.
    json::object http{{"gone", json::object{{"url", "http://127.0.0.1:1/mcp"}, {"transport", "streamable-http"}, {"timeout", 2}}}};
    EXPECT_THROW(get_tools(http), velk::mcp::McpTransportError);
}

TEST(LangchainClient, ListsEveryServerInConfigurationOrder) {
    OurServer http = start_our_server(Kind::streamable_http);
    json::object cfg = bad_server("env");
    cfg["ours"] = http.config.at("ours");
    auto tools = get_tools(cfg);
    // One tool from bad and five from ours make six; bad was inserted first, so its t comes before
    // echo.
    ASSERT_EQ(tools.size(), 6u);
    EXPECT_EQ(tools[0]->name, "t");
    EXPECT_EQ(tools[1]->name, "echo");
    auto* t0 = dynamic_cast<MCPChatTool*>(tools[0].get());
    auto* t1 = dynamic_cast<MCPChatTool*>(tools[1].get());
    ASSERT_TRUE(t0 && t1);
    EXPECT_EQ(t0->server_config()->server_name, "bad");
    EXPECT_EQ(t1->server_config()->server_name, "ours");
    // Each tool calls the server that listed it, also after the client is gone.
    EXPECT_EQ(std::get<std::string>(call(tools[1], json::object{{"text", "x"}})), "x");
}

TEST(LangchainClient, ConvertsCallResults) {
    using velk_tools::mcp::client::langchain::convert_call_tool_result;
    namespace vm = velk::mcp;
    vm::CallToolResult empty;
    // No content gives an empty string, not an error.
    EXPECT_EQ(std::get<std::string>(convert_call_tool_result(empty)), "");
    vm::CallToolResult two;
    two.content.emplace_back(vm::TextContent{"a", std::nullopt});
    // The image item is skipped without leaving an empty line: a and b are joined by a single line
    // break.
    two.content.emplace_back(vm::ImageContent{"UE5H", "image/png", std::nullopt});
    two.content.emplace_back(vm::TextContent{"b", std::nullopt});
    EXPECT_EQ(std::get<std::string>(convert_call_tool_result(two)), "a\nb");
    // With the error flag set, the same joined text becomes the message of the exception instead
    // of the result.
    two.isError = true;
    try {
        convert_call_tool_result(two);
        ADD_FAILURE() << "no error";
    } catch (const MCPToolError& e) {
        EXPECT_EQ(std::string(e.what()), "a\nb");
        EXPECT_STREQ(e.kind(), "ToolException");
    }
}
