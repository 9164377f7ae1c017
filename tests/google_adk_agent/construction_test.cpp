/*
 * Checks how a GoogleADKAgent turns its settings into a native ADK agent and when it builds that
 * agent anew. Creation cleans names, limits the iteration count, wraps functions as tools and
 * builds sub-agents; _load_agent and A2A registration replace the native agent later. Comparing
 * the adk_native_agent pointer before and after a call shows whether a rebuild took place. The A2A
 * tool and the MCP configuration are also tested, including their refusals.
 */
#include "agent_support.hpp"
#include "support.hpp"

#include <velk/errors.hpp>

namespace {

using namespace adk_agent_test;
using velk_agents::agent::AdkToolArg;
using velk_agents::agent::GoogleADKAgentOptions;
namespace va = velk_agents::agent;

// The name is passed on as given, so any cleaning seen later was done by the agent.
adk::ToolPtr named_tool(std::string name) {
    return std::make_shared<adk::FunctionTool>(
        adk::Function::make_sync(std::move(name), "doc", std::nullopt, [](const json::object&) { return json::value(1); }));
}

// The cast throws std::bad_cast if the native agent is of another type. The reference points into
// the current build, and a rebuild replaces that agent, so keep a shared pointer to it when using
// the reference afterwards.
const adk::LlmAgent& native(const GoogleADKAgent& a) { return dynamic_cast<const adk::LlmAgent&>(*a.adk_native_agent); }

TEST(GoogleADKAgentConstruction, DefaultsAndTheBuiltAdkAgent) {
    agent_core_test::LogCapture logs("velk_agents.agent.google_adk_agent");
    auto a = plain_agent("my agent");
    // The space becomes an underscore in the wrapper's name as well as in the native agent's.
    EXPECT_EQ(a->name, "my_agent");
    EXPECT_EQ(a->model, "gem-x");
    EXPECT_EQ(a->max_iterations, 3);
    // With no description given, the instruction is used instead.
    EXPECT_EQ(a->description, std::optional<std::string>("Be helpful."));
    EXPECT_TRUE(a->tools.empty());
    EXPECT_TRUE(a->agents.empty());
    EXPECT_TRUE(a->mcp_config.empty());
    EXPECT_FALSE(a->lm_invoker);
    EXPECT_EQ(a->class_name(), "GoogleADKAgent");
    ASSERT_TRUE(a->adk_native_agent);
    const auto& n = native(*a);
    EXPECT_EQ(n.name, "my_agent");
    EXPECT_EQ(n.instruction, "Be helpful.");
    EXPECT_EQ(n.model_name(), "gem-x");
    EXPECT_EQ(n.generate_content_config.temperature, std::optional<double>(0.2));
    EXPECT_TRUE(n.tools.empty());
    EXPECT_TRUE(n.sub_agents.empty());
    // An agent without tools or sub-agents doesn't write this line; the sub-agent test below
    // expects it with counts.
    EXPECT_EQ(logs.all_text().find("Initializing Google ADK agent"), std::string::npos);
}

TEST(GoogleADKAgentConstruction, MaxIterationsIsKeptInRange) {
    // Values are held between 1 and 10: 0 and -4 become 1, 11 becomes 10, and both 5 and 10 stay.
    // The option is a JSON value, so text is refused at run time with a TypeError.
    const std::pair<json::value, int> cases[] = {{0, 1}, {-4, 1}, {5, 5}, {11, 10}, {10, 10}};
    for (const auto& [given, kept] : cases) {
        SCOPED_TRACE(json::serialize(given));
        auto a = GoogleADKAgent::create("a", "i", "m", GoogleADKAgentOptions{.max_iterations = given});
        EXPECT_EQ(a->max_iterations, kept);
    }
    EXPECT_THROW(GoogleADKAgent::create("a", "i", "m", GoogleADKAgentOptions{.max_iterations = "many"}), velk::TypeError);
}

TEST(GoogleADKAgentConstruction, ToolsKeepTheirOrderAndAreRenamedInPlace) {
    // The ready tools must come back as the same pointers, so the rename of "first tool" is
    // visible through the caller's own variable.
    auto first = named_tool("first tool");
    auto third = named_tool("third");
    // A name that starts with a digit gets the prefix "Tool_".
    auto func = adk::Function::make_sync("1st_fn", "Does it.", std::nullopt, [](const json::object&) { return json::value(2); });
    auto a = GoogleADKAgent::create("a", "i", "m",
                                    GoogleADKAgentOptions{.tools = std::vector<AdkToolArg>{first, func, third}});
    ASSERT_EQ(a->tools.size(), 3u);
    EXPECT_EQ(std::get<adk::ToolPtr>(a->tools[0]), first);
    EXPECT_EQ(std::get<adk::ToolPtr>(a->tools[2]), third);
    // A bare function is wrapped in a FunctionTool that still points to the caller's function
    // object.
    auto made = std::dynamic_pointer_cast<adk::FunctionTool>(std::get<adk::ToolPtr>(a->tools[1]));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->func, func);
    EXPECT_EQ(first->name, "first_tool");
    EXPECT_EQ(func->name, "Tool_1st_fn");  // the caller's function is renamed too
    EXPECT_EQ(made->name, "Tool_1st_fn");
    const auto& n = native(*a);
    ASSERT_EQ(n.tools.size(), 3u);
    EXPECT_EQ(n.tools[1]->name, "Tool_1st_fn");
}

TEST(GoogleADKAgentConstruction, UnsupportedToolTypes) {
    const std::pair<json::value, const char*> cases[] = {
        {"text", "Unsupported tool type: str"}, {42, "Unsupported tool type: int"},
        {json::object{{"k", 1}}, "Unsupported tool type: dict"}};
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        // The text is compared as well as the type, hence a try block. ADD_FAILURE lets the
        // remaining cases run.
        try {
            GoogleADKAgent::create("a", "i", "m", GoogleADKAgentOptions{.tools = std::vector<AdkToolArg>{value}});
            ADD_FAILURE() << "expected an error";
        } catch (const velk::ValueError& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

TEST(GoogleADKAgentConstruction, SubAgentsOneLevelDeepWithSanitisedNames) {
    agent_core_test::LogCapture logs("velk_agents.agent.google_adk_agent");
    // Three levels are set up, root over child over grandchild, to show where the native build
    // stops.
    auto grandchild = GoogleADKAgent::create("grand", "g", "m-g");
    auto child = GoogleADKAgent::create("sub-agent", "Child.", "m-child",
                                        GoogleADKAgentOptions{.tools = std::vector<AdkToolArg>{named_tool("child_tool")},
                                                              .agents = std::vector{grandchild}});
    auto a = GoogleADKAgent::create("root", "Root.", "m-root",
                                    GoogleADKAgentOptions{.tools = std::vector<AdkToolArg>{named_tool("t")},
                                                          .agents = std::vector{child}});
    const auto& n = native(*a);
    ASSERT_EQ(n.sub_agents.size(), 1u);
    auto sub = std::dynamic_pointer_cast<adk::LlmAgent>(n.sub_agents[0]);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->name, "sub_agent");
    EXPECT_EQ(sub->instruction, "Child.");
    EXPECT_EQ(sub->model_name(), "m-child");
    EXPECT_EQ(sub->generate_content_config.temperature, std::optional<double>(0.2));
    ASSERT_EQ(sub->tools.size(), 1u);
    EXPECT_EQ(sub->tools[0]->name, "child_tool");
    EXPECT_TRUE(sub->sub_agents.empty());  // the grandchild is not below this agent
    // The counts cover the root's direct entries: its one tool and the child, not the child's own
    // tool or the grandchild.
    EXPECT_NE(logs.all_text().find("Initializing Google ADK agent with 1 tools and 1 sub-agents using model m-root"),
              std::string::npos);

    // Every build makes new ADK agents.
    auto before = a->adk_native_agent;
    // The variable before still owns the first build, which keeps the reference n valid for the
    // comparison after the reload.
    a->_load_agent();
    EXPECT_NE(a->adk_native_agent, before);
    EXPECT_NE(native(*a).sub_agents[0], n.sub_agents[0]);
}

TEST(GoogleADKAgentConstruction, FailedBuildKeepsThePreviousAgent) {
    auto a = plain_agent();
    auto before = a->adk_native_agent;
    // Adding to the tools list directly skips the checks made at creation, so the bad value is
    // first met by the reload.
    a->tools.emplace_back(json::value("not a tool"));
    try {
        a->_load_agent();
        FAIL();
    } catch (const velk::ValueError& e) {
        // A reload puts its own prefix before the text and keeps the first error as the cause,
        // whereas creation reports the bare text.
        EXPECT_STREQ(e.what(), "Failed to initialize ADK agent: Unsupported tool type: str");
        EXPECT_TRUE(e.cause());
    }
    // The native agent is replaced after a successful build, so a failed one leaves the agent
    // usable as it was.
    EXPECT_EQ(a->adk_native_agent, before);
}

// The default address is port 1 on the local machine, where no agent is expected to answer.
velk::a2a::AgentCard card(std::string name, std::string description = "", std::string url = "http://127.0.0.1:1/") {
    velk::a2a::AgentCard c;
    c.name = std::move(name);
    c.description = std::move(description);
    c.url = std::move(url);
    c.version = "1.0";
    return c;
}

TEST(GoogleADKAgentA2ATool, CreateKeepsTheCardNameAndFormatsTheDescription) {
    // The name keeps its spaces here; cleaning happens when a card goes through
    // register_a2a_agents.
    auto plain = va::create_a2a_tool(card("Weather Agent v2"));
    EXPECT_EQ(plain->name, "Weather Agent v2");
    EXPECT_EQ(plain->description, "");
    auto with_skills = card("w", "Weather.");
    velk::a2a::AgentSkill s;
    s.id = "f";
    s.name = "Forecast";
    s.description = "Forecasts";
    s.tags = {"weather"};
    with_skills.skills = {s};
    auto t = va::create_a2a_tool(with_skills);
    EXPECT_EQ(t->description, velk_agents::agent::BaseAgent::format_agent_description(with_skills));
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(t->description.rfind("Weather.\n\nSkills:", 0), 0u);
    auto decl = t->declaration();
    ASSERT_TRUE(decl && decl->parameters);
    EXPECT_TRUE(decl->parameters->at("properties").as_object().contains("query"));
    // The outer tool is an ADK wrapper; the A2ATool that holds the card sits inside it.
    auto inner = std::dynamic_pointer_cast<va::A2ATool>(t->tool);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->agent_card.name, "w");
}

TEST(GoogleADKAgentA2ATool, DefaultsAndTheMissingCard) {
    // Built directly, the tool keeps its generic name and doesn't take the card's, unlike with
    // create_a2a_tool.
    va::A2ATool tool(card("x"));
    EXPECT_EQ(tool.name, "a2a_tool");
    EXPECT_EQ(tool.description, "A tool that communicates with an A2A agent.");
    EXPECT_EQ(tool.args_schema, va::A2AToolInput());
    try {
        // The card is required: a null one is refused at construction, with an error that names
        // the field.
        va::A2ATool missing(std::nullopt);
        FAIL();
    } catch (const velk::ValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("agent_card"), std::string::npos);
    }
}

TEST(GoogleADKAgentA2ATool, UnreachableAgentGivesTheConnectorsErrorMapping) {
    va::A2ATool tool(card("x", "", "http://127.0.0.1:1/"));
    // A failed connection comes back as a normal result with an error status, not as an exception.
    auto out = velk::chat::to_json(tool.run(json::object{{"query", "hi"}}));
    ASSERT_TRUE(out.is_object());
    const auto& o = out.as_object();
    EXPECT_EQ(o.at("status"), "error");
    EXPECT_EQ(o.at("task_state"), "failed");
    std::vector<std::string> keys;
    for (const auto& [k, v] : o) keys.emplace_back(k);
    // The order of the keys is checked too, which works because a Boost.JSON object iterates in
    // insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "task_state", "content", "task_id", "context_id", "final",
                                              "artifacts", "metadata"}));
}

TEST(GoogleADKAgentRegistration, A2AAgentsBecomeSanitisedTools) {
    agent_core_test::LogCapture logs("velk_agents.agent.google_adk_agent");
    auto a = plain_agent();
    auto before = a->adk_native_agent;
    // An empty list is logged and causes no rebuild, so the pointer stays the same.
    a->register_a2a_agents({});
    EXPECT_EQ(a->adk_native_agent, before);
    EXPECT_TRUE(a->tools.empty());
    EXPECT_NE(logs.all_text().find("No A2A agents to register"), std::string::npos);

    // Here the names are cleaned, "my agent" to "my_agent" and "b.c" to "b_c", and the native
    // agent is rebuilt so that it carries the new tools.
    a->register_a2a_agents({card("my agent"), card("b.c")});
    ASSERT_EQ(a->tools.size(), 2u);
    EXPECT_EQ(std::get<adk::ToolPtr>(a->tools[0])->name, "my_agent");
    EXPECT_EQ(std::get<adk::ToolPtr>(a->tools[1])->name, "b_c");
    EXPECT_NE(a->adk_native_agent, before);
    EXPECT_EQ(native(*a).tools.size(), 2u);
    EXPECT_NE(logs.all_text().find("Registered 2 A2A Agents: \n1. my_agent\n2. b_c"), std::string::npos);
    a->register_a2a_agents({card("my agent")});
    EXPECT_EQ(a->tools.size(), 3u);  // the same name again is another tool
}

TEST(GoogleADKAgentRegistration, McpServersAreCheckedAndRecorded) {
    auto a = plain_agent();
    // A call with no servers at all is refused, although a single server with an empty
    // configuration is accepted further down.
    EXPECT_THROW(a->add_mcp_server({}), velk::ValueError);
    json::object first{{"command", "x"}};
    try {
        a->add_mcp_server(json::object{{"one", first}, {"two", "text"}});
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Configuration for server 'two' must be a dictionary");
    }
    // Servers are recorded in order as they are checked, so "one" stays in place after "two" has
    // failed, and the next call finds it there.
    EXPECT_TRUE(a->mcp_config.contains("one"));
    try {
        // A name that is already taken raises a KeyError, even though this configuration is empty;
        // the earlier entry is kept.
        a->add_mcp_server(json::object{{"one", json::object{}}});
        FAIL();
    } catch (const velk::KeyError& e) {
        EXPECT_NE(std::string(e.what()).find("Server 'one' already exists in MCP configuration"), std::string::npos);
    }
    a->add_mcp_server(json::object{{"empty", json::object{}}});
    EXPECT_TRUE(a->mcp_config.contains("empty"));
    // The configuration was copied on its way in, so changing the caller's object afterwards
    // doesn't reach the recorded one.
    first["command"] = "changed";
    EXPECT_EQ(a->mcp_config.at("one").at("command"), "x");
}

}  // namespace
