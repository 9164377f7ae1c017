// MCP server tools of the graph-based agent, against our MCP test server over stdio: tools
// loaded before each run, servers added between runs, clashes refused, configuration errors.

#include "support.hpp"

namespace {

using namespace lgtest;
using velk_agents::types::A2AStreamEventType;
using velk_test::ScopedCapture;

constexpr const char* kLogger = "velk_agents.agent.base_langgraph_agent";

// The outer key is the server's name and its value says how to start it and talk to it.
// MCP_TEST_SERVER is the path of the server program, set by the build.
json::object stdio_server() {
    return json::object{{"ours", json::object{{"command", MCP_TEST_SERVER}, {"args", json::array{"stdio"}}, {"transport", "stdio"}}}};
}

std::vector<std::string> tool_names(const BaseLangGraphAgent& a) {
    std::vector<std::string> out;
    for (const auto& t : a.resolved_tools) out.push_back(t->name);
    return out;
}

TEST(BaseLangGraphMcp, ServerAddedBetweenRunsIsListedBeforeTheNextRun) {
    ScopedCapture log(kLogger);
    ScriptedModel server;
    // Replies are used up in order across the runs: the first run takes one, the second takes the
    // tool call and the sum, and the third takes "again".
    server.script(R"({"models": {"gpt-test": [
      {"text": "no tools yet"},
      {"tool_calls": [{"id": "c1", "name": "add", "args": {"a": 2, "b": 3}}]},
      {"text": "the sum is 5"},
      {"text": "again"}]}})");
    auto agent = make_agent("m", {.model = server.invoker()});
    EXPECT_EQ(velk::run_sync([&] { return agent->arun("hi"); }).at("output"), "no tools yet");
    // Later checks count from here, so they do not depend on how many compiles construction and
    // the first run needed.
    const int compiles = agent->compiles;
    // Adding a server stores its configuration and rebuilds the graph. Its tools are fetched when
    // the next run starts, which is why `mcp_tools` is still empty right after.
    agent->add_mcp_server(stdio_server());
    EXPECT_EQ(agent->compiles, compiles + 1);  // rebuilt, still without the tools
    EXPECT_TRUE(agent->mcp_tools.empty());

    auto result = velk::run_sync([&] { return agent->arun("add 2 and 3"); });
    EXPECT_EQ(result.at("output"), "the sum is 5");
    auto names = tool_names(*agent);
    EXPECT_NE(std::find(names.begin(), names.end(), "add"), names.end());
    const auto& messages = result.at("full_final_state").at("messages").as_array();
    EXPECT_NE(json::serialize(messages).find("5"), std::string::npos);
    // The number of tools is read from the agent rather than written down, so the log text below
    // keeps matching if the test server gains or loses a tool.
    const std::size_t mcp_count = agent->mcp_tools.size();
    EXPECT_GT(mcp_count, 1u);
    auto infos = log.handler().messages(velk::logging::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Agent 'm': Added " + std::to_string(mcp_count) + " new MCP tools to MCP collection."),
              infos.end());

    // The next run lists again, finds every tool taken and leaves the graph alone.
    const int before = agent->compiles;
    // Each listed name is already in use from the run before, so each tool is refused with a
    // warning. Nothing new is left to add, and no compile follows.
    velk::run_sync([&] { return agent->arun("again"); });
    EXPECT_EQ(agent->compiles, before);
    EXPECT_EQ(agent->mcp_tools.size(), mcp_count);
    auto warnings = log.warnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Agent 'm': MCP tool 'add' conflicts with an existing tool. Skipping."),
              warnings.end());
}

TEST(BaseLangGraphMcp, ToolThatClashesWithARegularToolIsRefused) {
    ScopedCapture log(kLogger);
    ScriptedModel server;
    server.script(R"({"models": {"gpt-test": [{"text": "ok"}]}})");
    // Takes the name of a tool the server also offers. Its argument is called "text", so the
    // default field "q" of sync_tool is replaced.
    auto mine = sync_tool("echo", [](const json::object&) -> ToolOutput { return std::string("mine"); }, {"text"});
    auto agent = make_agent("m", {.model = server.invoker(), .tools = std::vector<ToolPtr>{mine}});
    agent->add_mcp_server(stdio_server());
    velk::run_sync([&] { return agent->arun("hi"); });
    // The regular tool is still the same object at the front of the list, and the server's tool of
    // that name has not entered the MCP list either.
    EXPECT_EQ(agent->resolved_tools.front(), mine);
    for (const auto& t : agent->mcp_tools) EXPECT_NE(t->name, "echo");
    auto warnings = log.warnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Agent 'm': MCP tool 'echo' conflicts with an existing tool. Skipping."),
              warnings.end());
}

TEST(BaseLangGraphMcp, ConfigurationErrors) {
    auto agent = make_agent("m");
    try {
        agent->add_mcp_server({});
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "MCP configuration must not be empty or None");
    }
    // An unknown transport is accepted at this point, and the entry stays in the configuration.
    // The next call fails because its entry has no transport key at all, and it does not replace
    // this one: the run below still fails on the transport.
    agent->add_mcp_server(json::object{{"w", json::object{{"command", "x"}, {"transport", "carrier-pigeon"}}}});
    EXPECT_THROW(agent->add_mcp_server(json::object{{"w", json::object{{"url", "u"}}}}), velk::KeyError);
    // The client refuses the transport when a run starts: the run fails before the graph.
    EXPECT_THROW(velk::run_sync([&] { return agent->arun("q"); }), velk::ValueError);
    // The A2A stream reports it as one status item.
    auto items = collect(agent->arun_a2a_stream("q"));
    // The failure is turned into a single plain object with a status, not an A2A event, and the
    // stream then ends normally instead of throwing.
    ASSERT_EQ(items.size(), 1u);
    auto* status = std::get_if<json::object>(&items[0]);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->at("status"), "failed");
    EXPECT_TRUE(std::string(status->at("content").as_string()).starts_with("MCP Error: Unsupported transport"));
}

TEST(BaseLangGraphMcp, RegistrationFailuresAreWrappedAndValueErrorsKept) {
    ScopedCapture log(kLogger);
    auto agent = make_agent("m");
    agent->add_mcp_server(stdio_server());
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the error would be thrown by the call itself and not when the result is awaited.
    auto failing = []() -> asio::awaitable<std::vector<ToolPtr>> {
        throw velk::TimeoutError("connection lost");
        co_return std::vector<ToolPtr>{};
    };
    try {
        velk::run_sync([&] { return agent->_register_mcp_tools(failing); });
        FAIL();
    } catch (const velk::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to register MCP tools: connection lost");
    }
    auto empty = []() -> asio::awaitable<std::vector<ToolPtr>> { co_return std::vector<ToolPtr>{}; };
    // An empty listing is not an error: it leaves a warning and the graph as it was, so the
    // compile count must not move.
    const int before = agent->compiles;
    velk::run_sync([&] { return agent->_register_mcp_tools(empty); });
    EXPECT_EQ(agent->compiles, before);
    auto warnings = log.warnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "No tools retrieved from MCP server. No changes made to agent tools."),
              warnings.end());
    // Two tools of one listing that sanitise alike: the second is refused.
    auto listing = []() -> asio::awaitable<std::vector<ToolPtr>> {
        // "a b" is sanitised to "a_b", so the second tool finds its name taken by the first.
        // Regular tools differ here: two of them with equal names both stay.
        co_return std::vector<ToolPtr>{sync_tool("a b", [](const json::object&) -> ToolOutput { return std::string(); }),
                                       sync_tool("a_b", [](const json::object&) -> ToolOutput { return std::string(); })};
    };
    velk::run_sync([&] { return agent->_register_mcp_tools(listing); });
    EXPECT_EQ(agent->mcp_tools.size(), 1u);
}

}  // namespace
