// Construction, tool resolution, sanitising, compile failures and the rebuild operations of
// the graph-based agent base.

#include "support.hpp"

#include "velk_agents/utils/langgraph/tool_managers.hpp"

namespace {

using namespace lgtest;
using velk_test::ScopedCapture;

constexpr const char* kLogger = "velk_agents.agent.base_langgraph_agent";

// The body would return the arguments as Python-style text, but the tests here compare tools by
// name and pointer and start no run, so it is not called.
ToolPtr echo(std::string name) {
    return sync_tool(std::move(name), [](const json::object& a) -> ToolOutput { return velk::py_str(json::value(a)); });
}

TEST(BaseLangGraphConstruction, ToolListsAreDistinctAndNonToolsAreSkipped) {
    ScopedCapture log(kLogger);
    auto t1 = echo("t1");
    auto t2 = echo("t2");
    // The null entry stays in `tools`, which keeps the caller's list as given (3 entries), and is
    // dropped from `regular_tools` (2). The warning prints it as "None".
    std::vector<ToolPtr> given{t1, nullptr, t2};
    auto agent = make_agent("a", {.tools = given});
    EXPECT_EQ(agent->tools.size(), 3u);
    ASSERT_EQ(agent->regular_tools.size(), 2u);
    EXPECT_EQ(agent->regular_tools[0], t1);
    EXPECT_EQ(agent->regular_tools[1], t2);
    // The lists hold shared pointers, so equality here means the same tool objects in the same
    // order, not tools that merely look alike.
    EXPECT_EQ(agent->resolved_tools, agent->regular_tools);
    EXPECT_TRUE(agent->mcp_tools.empty());
    ASSERT_NE(agent->_compiled_graph, nullptr);
    // MiniAgent counts each entry into define_graph, so 1 shows that construction itself compiled
    // the graph, and did so once.
    EXPECT_EQ(agent->compiles, 1);
    EXPECT_EQ(agent->thread_id_key(), "thread_id");
    // Warnings are compared as a whole list, so one extra warning fails the test. The debug and
    // info lines are searched for instead, which leaves room for other messages at those levels.
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"Agent 'a': Tool None is not a LangChain BaseTool, skipping"});
    auto debug = log.debug();
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Agent 'a': Resolved 2 regular tools for LangGraph"), debug.end());
    auto infos = log.handler().messages(velk::logging::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Agent 'a': Successfully compiled LangGraph with 2 total tools"),
              infos.end());

    agent->resolved_tools.push_back(echo("x"));
    EXPECT_EQ(agent->regular_tools.size(), 2u);  // distinct lists
}

TEST(BaseLangGraphConstruction, NamesAreSanitisedInPlaceForBothRuleSets) {
    // No request is sent in this test; the server merely supplies the invoker with a base address.
    // It is declared before the agents so that it outlives them.
    ScriptedModel server;
    struct Case {
        const char* label;
        velk_agents::agent::ModelArg model;
    };
    // The model decides which naming rules apply: an OpenAI invoker in the first case, no model at
    // all in the second. Both turn "get weather!" into "get_weather": the space becomes an
    // underscore and the trailing mark goes.
    std::vector<Case> cases{{"openai", server.invoker()}, {"unknown provider", std::monostate{}}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto tool = echo("get weather!");
        // This name already has the form the first tool ends up with, so the two collide once
        // sanitising has run.
        auto twin = echo("get_weather");
        auto agent = make_agent("a", {.model = c.model, .tools = std::vector<ToolPtr>{tool, twin}});
        EXPECT_EQ(tool->name, "get_weather");  // the caller's own object
        // Equal names after sanitising both stay.
        ASSERT_EQ(agent->resolved_tools.size(), 2u);
        EXPECT_EQ(agent->resolved_tools[1]->name, "get_weather");
    }
}

TEST(BaseLangGraphConstruction, CompileFailureIsARuntimeErrorWithItsCause) {
    ScopedCapture log(kLogger);
    // Throws from the override that create reaches while it compiles, so the error leaves create
    // itself and the caller gets no agent.
    struct Failing : MiniAgent {
        std::shared_ptr<velk::graph::CompiledStateGraph> define_graph(velk::graph::StateGraph&) override {
            throw velk::ValueError("no nodes");
        }

    protected:
        using MiniAgent::MiniAgent;
    };
    try {
        velk_agents::agent::BaseAgent::create<Failing>(std::string("broken"), std::string("i"),
                                                       with_schema({}));
        FAIL() << "expected a failure";
    } catch (const velk::RuntimeError& e) {
        // The wrapper's text ends with the original message, and the original exception travels
        // along as the cause. Rethrowing the cause is what proves that its type survived as well.
        EXPECT_STREQ(e.what(), "Failed to build LangGraph for agent 'broken': no nodes");
        ASSERT_TRUE(e.cause());
        EXPECT_THROW(std::rethrow_exception(e.cause()), velk::ValueError);
    }
    auto errors = log.handler().messages(velk::logging::ERROR);
    EXPECT_EQ(errors, std::vector<std::string>{"Agent 'broken': Failed to build LangGraph: no nodes"});
}

TEST(BaseLangGraphConstruction, BaseHooksFailWithTheirTexts) {
    auto agent = make_agent("a");
    velk::graph::StateGraph builder(MiniAgent::schema());
    try {
        // The qualified name bypasses MiniAgent's override and reaches the base version; a plain
        // virtual call would build the graph instead of failing. The two hooks below are called
        // the same way.
        agent->BaseLangGraphAgent::define_graph(builder);
        FAIL();
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Agent 'a': Subclasses must implement define_graph method");
    }
    EXPECT_THROW(agent->BaseLangGraphAgent::_prepare_graph_input(json::value("q"), RunKwargs{}),
                 velk::NotImplementedError);
    EXPECT_THROW(agent->BaseLangGraphAgent::_format_graph_output(State{}), velk::NotImplementedError);
}

TEST(BaseLangGraphConstruction, DefaultStateHoldsOnlyMessagesMergedByAddMessages) {
    // Records the state keys of the builder it is handed, before passing on to MiniAgent's graph.
    // The list is cleared first because define_graph runs again on every rebuild, and the keys
    // would otherwise pile up.
    struct Probe : MiniAgent {
        std::vector<std::string> keys;
        std::shared_ptr<velk::graph::CompiledStateGraph> define_graph(velk::graph::StateGraph& builder) override {
            keys.clear();
            for (const auto& f : builder.schema().fields()) keys.push_back(f.key);
            return MiniAgent::define_graph(builder);
        }

    protected:
        using MiniAgent::MiniAgent;
    };
    // These options skip with_schema on purpose: it would fill in MiniAgent's schema and hide the
    // default that the base supplies.
    BaseLangGraphAgentOptions none;
    auto agent = velk_agents::agent::BaseAgent::create<Probe>(std::string("d"), std::string("i"), none);
    EXPECT_EQ(agent->keys, std::vector<std::string>{"messages"});
    auto with = velk_agents::agent::BaseAgent::create<Probe>(std::string("d"), std::string("i"), with_schema({}));
    // MiniAgent's schema has messages, artifacts, references, metadata, total_usage and
    // event_emitter, hence 6.
    EXPECT_EQ(with->keys.size(), 6u);
}

TEST(BaseLangGraphRegistration, EmptyRegistrationsChangeNothing) {
    ScopedCapture log(kLogger);
    auto agent = make_agent("a");
    // Holding the pointer makes the later comparison meaningful: a rebuild would put a different
    // graph object in its place.
    auto graph = agent->_compiled_graph;
    agent->register_a2a_agents({});
    agent->register_delegation_agents({});
    EXPECT_EQ(agent->_compiled_graph, graph);
    auto infos = log.handler().messages(velk::logging::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Agent 'a': No A2A agents to register"), infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Agent 'a': No delegation agents to register"), infos.end());
}

TEST(BaseLangGraphRegistration, ResolvedToolsFollowSourceOrderAndReplaceEachKind) {
    auto r1 = echo("r1");
    auto r2 = echo("r2");
    auto agent = make_agent("coord", {.tools = std::vector<ToolPtr>{r1, r2}});
    auto m1 = echo("m1");
    // Placed in the list directly, without a registration, so nothing is recompiled here. The tool
    // shows up in `resolved_tools` once the next registration puts that list together again.
    agent->mcp_tools.push_back(m1);
    velk::a2a::AgentCard c1;
    c1.name = "remote one";
    c1.description = "answers";
    velk::a2a::AgentCard c2;
    c2.name = "remote2";
    agent->register_a2a_agents({c1, c2});
    auto sub = make_agent("helper");
    agent->register_delegation_agents({sub});
    // One compile at construction and one for each of the two registrations give 3. The helper
    // agent has a counter of its own.
    EXPECT_EQ(agent->compiles, 3);
    std::vector<std::string> names;
    for (const auto& t : agent->resolved_tools) names.push_back(t->name);
    // The order follows the kind of tool, not the time it was added: regular, A2A, delegation,
    // then MCP. So m1 comes last although it was there before the cards.
    EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "remote_one", "remote2", "delegate_to_helper", "m1"}));
    // A second registration of one kind replaces that kind only.
    velk::a2a::AgentCard c3;
    c3.name = "third";
    // "third" takes the place of both remote_one and remote2, while the delegation tool and m1
    // keep their positions behind it.
    agent->register_a2a_agents({c3});
    names.clear();
    for (const auto& t : agent->resolved_tools) names.push_back(t->name);
    EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "third", "delegate_to_helper", "m1"}));
    // The manager's tool is the very object: sanitised name, card name kept as function name.
    auto a2a = std::dynamic_pointer_cast<velk_agents::utils::langgraph::tool_managers::A2ATool>(
        agent->a2a_tool_manager->created_tools.front());
    ASSERT_NE(a2a, nullptr);
    EXPECT_EQ(a2a->function_name, "third");
}

TEST(BaseLangGraphRegistration, FailedRebuildKeepsThePreviousGraph) {
    auto agent = make_agent("a");
    // Construction was compile 1, so the value 2 hits the rebuild that the next registration
    // starts.
    agent->fail_compile_at = 2;
    auto before = agent->_compiled_graph;
    velk::a2a::AgentCard card;
    card.name = "r";
    try {
        agent->register_a2a_agents({card});
        FAIL();
    } catch (const velk::RuntimeError& e) {
        // Each layer puts its own text in front: the rebuild, then the build, then the "bad graph"
        // thrown by define_graph.
        EXPECT_STREQ(e.what(),
                     "Failed to rebuild graph for agent 'a': Failed to build LangGraph for agent 'a': bad graph");
    }
    // The agent keeps its working graph, but the registration is not rolled back: the manager
    // still holds the tool made for the card.
    EXPECT_EQ(agent->_compiled_graph, before);
    EXPECT_EQ(agent->a2a_tool_manager->created_tools.size(), 1u);
}

TEST(BaseLangGraphRegistration, UpdateRegularToolsRebuildsUnlessAskedNot) {
    ScopedCapture log(kLogger);
    auto agent = make_agent("a", {.tools = std::vector<ToolPtr>{echo("old")}});
    auto graph = agent->_compiled_graph;
    // With false the tool lists change and the graph does not. The null entry is left out of
    // `resolved_tools`, yet the log counts the list as passed, hence "from 1 to 2".
    agent->update_regular_tools({echo("new one"), nullptr}, false);
    EXPECT_EQ(agent->_compiled_graph, graph);
    ASSERT_EQ(agent->resolved_tools.size(), 1u);
    EXPECT_EQ(agent->resolved_tools[0]->name, "new one");  // not sanitised until a compile
    auto infos = log.handler().messages(velk::logging::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Agent 'a': Updating regular tools from 1 to 2"), infos.end());
    EXPECT_EQ(std::find(infos.begin(), infos.end(), "Agent 'a': Rebuilding graph with updated tools"), infos.end());
    // Without the second argument the graph is rebuilt, and that compile is also what turns "newer
    // tool" into "newer_tool".
    agent->update_regular_tools({echo("newer tool")});
    EXPECT_NE(agent->_compiled_graph, graph);
    EXPECT_EQ(agent->resolved_tools[0]->name, "newer_tool");
}

}  // namespace
