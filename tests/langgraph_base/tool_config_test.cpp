// Per-tool configuration set-up while the agent resolves its regular tools: the
// injector's operations attached to tools that declare a schema, and the agent's default
// for each tool applied through them.

#include "support.hpp"

#include "velk_agents/tools/tool_config_injector.hpp"

#include <chat/schema.hpp>

namespace {

using namespace lgtest;
using velk_test::ScopedCapture;
namespace vt = velk_agents::tools;

// The captures below listen on this name alone, so the log checks hold only while the agent writes
// its lines under it.
constexpr const char* kLogger = "velk_agents.agent.base_langgraph_agent";

// tenant_id has no default and is therefore required, while region falls back to "eu". A mapping
// with only tenant_id is accepted and completed; one with only region is refused, which the second
// test relies on.
velk::chat::SchemaPtr tenant_schema() {
    auto s = std::make_shared<velk::chat::Schema>(
        "TenantConfig", "",
        std::vector<velk::chat::FieldSpec>{velk::chat::FieldSpec{.name = "tenant_id"},
                                           velk::chat::FieldSpec{.name = "region", .default_value = json::value("eu")}});
    return s;
}

// Sets only the declaration. The callable config_schema and the default are put on this same tool
// object while an agent is being made with it, so the tests look at the tool after make_agent.
ToolPtr configurable_tool(std::string name) {
    auto tool = sync_tool(std::move(name), [](const json::object&) -> ToolOutput { return std::string("ok"); });
    tool->tool_config_schema = tenant_schema();
    return tool;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(BaseLangGraphToolConfig, InjectsAndAppliesTheDefaultUnderTheGivenName) {
    // Has to exist before make_agent, because the lines checked at the end are written while the
    // agent is being built.
    ScopedCapture log(kLogger);
    auto tool = configurable_tool("tenant lookup");
    auto plain = sync_tool("plain", [](const json::object&) -> ToolOutput { return std::string("ok"); });
    auto agent = make_agent("a", {.tools = std::vector<ToolPtr>{tool, plain},
                                  .tool_configs = json::object{{"tenant lookup", {{"tenant_id", "t-secret-42"}}},
                                                               {"plain", {{"tenant_id", "x"}}}}});
    // Looked up before sanitising, so the name the caller gave finds the entry.
    EXPECT_EQ(tool->name, "tenant_lookup");
    ASSERT_NE(tool->config_schema, nullptr);
    ASSERT_TRUE(vt::has_tool_config(*tool));
    // The agent gave only tenant_id; region "eu" comes from the schema, so the stored default is
    // the completed configuration and not the raw entry.
    EXPECT_EQ(*vt::get_default_config(*tool), (json::object{{"tenant_id", "t-secret-42"}, {"region", "eu"}}));
    // The per-call configuration still wins over the agent's default.
    velk::chat::RunnableConfig call;
    // Per-call entries are keyed by the sanitised name "tenant_lookup", unlike the agent's
    // tool_configs, which used "tenant lookup".
    call.metadata = json::object{{"tool_configs", {{"tenant_lookup", {{"tenant_id", "per-call"}}}}}};
    EXPECT_EQ(vt::get_tool_config(*tool, call)->at("tenant_id"), "per-call");

    // A tool without a schema is left alone, whatever the agent holds under its name.
    EXPECT_EQ(plain->config_schema, nullptr);
    EXPECT_FALSE(plain->config.has_value());

    auto debug = log.debug();
    EXPECT_TRUE(contains(debug, "Agent 'a': Auto-injected config capabilities into tool 'tenant lookup'"));
    EXPECT_TRUE(contains(debug, "Agent 'a': Configured tool 'tenant lookup' with agent defaults: tenant_id"));
    // The debug line names the configured keys but must not show their values, so the tenant's
    // value is searched for in every captured line.
    for (const auto& line : debug) EXPECT_EQ(line.find("t-secret-42"), std::string::npos) << line;
    for (const auto& line : debug) EXPECT_EQ(line.find("'plain'"), std::string::npos) << line;
}

TEST(BaseLangGraphToolConfig, RefusedDefaultsAreWarnedAndTheToolIsKept) {
    struct Case {
        const char* label;
        json::value entry;
        const char* warning;
    };
    // A null warning means that only the prefix is compared, since the rest of that text comes
    // from the schema's validation.
    const Case cases[] = {
        {"not a mapping", json::value("t-1"),
         "Agent 'a': Failed to configure tool 't': Config must be an instance of TenantConfig or dict, got str"},
        {"a required field missing", json::value(json::object{{"region", "zz-region-77"}}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedCapture log(kLogger);
        auto tool = configurable_tool("t");
        auto agent = make_agent("a", {.tools = std::vector<ToolPtr>{tool}, .tool_configs = json::object{{"t", c.entry}}});
        ASSERT_EQ(agent->regular_tools.size(), 1u);
        EXPECT_NE(tool->config_schema, nullptr);  // injected all the same
        // Injection and configuration are separate steps: a refused default leaves the tool
        // injected but without any default.
        EXPECT_FALSE(vt::has_tool_config(*tool));
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        if (c.warning) EXPECT_EQ(warnings[0], c.warning);
        else EXPECT_EQ(warnings[0].rfind("Agent 'a': Failed to configure tool 't': ", 0), 0u) << warnings[0];
        // The refused value never reaches a log line.
        EXPECT_EQ(warnings[0].find("zz-region-77"), std::string::npos) << warnings[0];
    }
}

TEST(BaseLangGraphToolConfig, AnInjectedToolIsNotConfiguredAgain) {
    auto tool = configurable_tool("t");
    auto first = make_agent("a", {.tools = std::vector<ToolPtr>{tool}, .tool_configs = json::object{{"t", {{"tenant_id", "one"}}}}});
    // Opened after the first agent is made, so that agent's own "Configured tool" line is not
    // captured and the search below sees only what the second one wrote.
    ScopedCapture log(kLogger);
    auto second = make_agent("b", {.tools = std::vector<ToolPtr>{tool}, .tool_configs = json::object{{"t", {{"tenant_id", "two"}}}}});
    // Both agents share one tool object, so the first default, "one", stays in force for the
    // second agent too.
    EXPECT_EQ(vt::get_default_config(*tool)->at("tenant_id"), "one");
    for (const auto& line : log.debug()) EXPECT_EQ(line.find("Configured tool"), std::string::npos) << line;
}

}  // namespace
