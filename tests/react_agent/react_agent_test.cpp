// The ReAct agent's construction with sub-agents and its own schema, the invoker path of the
// model node, tool outputs of every kind, and the executor table of to_a2a.

#include "react_support.hpp"

#include "log_capture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <type_traits>

#include <gtest/gtest.h>

namespace {

using namespace react_test;
namespace asio = boost::asio;
using velk_agents::agent::AgentInterface;
using velk_agents::agent::LangChainAgent;
using velk_agents::agent::LangGraphAgent;
using velk_agents::agent::RunKwargs;
using velk_agents::agent::ToolCallResult;
using velk_agents::agent::ToolMap;

// Name of the logger that the capture in the construction test listens to. The compile counts
// depend on it: if the base agent logged under another name, compile_lines would find nothing and
// give 0.
constexpr const char* kBaseLogger = "velk_agents.agent.base_langgraph_agent";

// Counts graph compilations from the log, as the number of captured INFO lines that contain the
// success text. A construction that compiles twice gives 2. The wording of that log line is
// therefore part of what the test relies on.
std::size_t compile_lines(const velk_test::ScopedCapture& cap) {
    std::size_t n = 0;
    for (const auto& line : cap.handler().messages(velk::logging::INFO))
        n += line.find("Successfully compiled LangGraph with") != std::string::npos;
    return n;
}

// Answers with the tool's own name, a colon and the text, so a test can tell from the content
// which tool ran and with what: "echo" called with text "a" gives "echo:a". The callback captures
// the name by value because it is called after this function has returned.
chat::ToolPtr echo_tool(std::string name) {
    return tool(name, {chat::FieldSpec{.name = "text"}},
                [name](const json::object& a, const chat::RunnableConfig&) -> chat::ToolOutput {
                    return name + ":" + std::string(a.at("text").as_string());
                });
}

TEST(ReactConstruction, SubAgentsCompileTheGraphTwiceAndAddTheToolNode) {
    // The sub-agent is built once and shared by the case table. It is never run here, so its
    // scripted answer stays unused; what counts is that the coordinator finds an agent to wrap.
    auto sub_model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{answer_turn("sub answer")});
    auto sub = agent_on(sub_model, {});
    struct Case {
        const char* name;
        // Keeps "not given" (nullopt) apart from "given but empty". Both must behave the same: one
        // compilation and no tools.
        std::optional<std::vector<std::shared_ptr<AgentInterface>>> agents;
        std::size_t compiles;
        std::size_t tools;
    };
    // With one sub-agent the expected count is 2 rather than 1, because the graph is compiled
    // again once the delegation tool exists. The two cases without agents pin that this second
    // compilation does not happen for nothing.
    const Case cases[] = {
        {"no agents", std::nullopt, 1, 0},
        {"empty agents", std::vector<std::shared_ptr<AgentInterface>>{}, 1, 0},
        {"one agent", std::vector<std::shared_ptr<AgentInterface>>{sub}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture must exist before make is called, since the compilation happens during
        // construction. A fresh one in each pass keeps the lines of one case out of the count of
        // the next.
        velk_test::ScopedCapture cap(kBaseLogger);
        LangGraphReactAgent::Options o;
        o.model = velk_agents::agent::ChatModelPtr(
            std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{answer_turn("x")}));
        o.agents = c.agents;
        auto agent = LangGraphReactAgent::make("coordinator", "Delegate.", o);
        EXPECT_EQ(compile_lines(cap), c.compiles);
        EXPECT_EQ(agent->resolved_tools.size(), c.tools);
        // The compiled graph's schema is read, not the options, so this shows that "references"
        // survives the second compilation as well as the first.
        EXPECT_TRUE(agent->_compiled_graph->builder().schema().has("references"));
        // The index is guarded because the first two cases resolve no tools. The tool's name is
        // "delegate_to_" followed by the sub-agent's name.
        if (c.tools > 0) { EXPECT_EQ(agent->resolved_tools[0]->name, "delegate_to_helper"); }
    }
}

TEST(ReactConstruction, DelegationRunsTheSubAgent) {
    auto sub_model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{answer_turn("It is sunny.")});
    auto sub = agent_on(sub_model, {});
    LangGraphReactAgent::Options o;
    // The coordinator needs two turns: the first asks for the delegation tool with a query, the
    // second is the answer it gives after reading the tool's result.
    auto coord_model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{
        call_turn({chat::ToolCall{"d1", "delegate_to_helper", json::object{{"query", "Weather?"}}}}),
        answer_turn("The helper says it is sunny.")});
    o.model = velk_agents::agent::ChatModelPtr(coord_model);
    o.agents = std::vector<std::shared_ptr<AgentInterface>>{sub};
    auto coord = LangGraphReactAgent::make("coordinator", "Delegate.", o);
    auto result = velk::run_sync([&] { return coord->arun(json::value("Weather?"), RunKwargs{}); });
    EXPECT_EQ(result.at("output"), "The helper says it is sunny.");
    // One call proves that the sub-agent's own model was asked, and that it was asked once; the
    // coordinator's answer alone would come out the same from its script.
    EXPECT_EQ(sub_model->calls(), 1u);
    const auto& msgs = result.at("full_final_state").at("messages").as_array();
    // The four messages are the user's question, the coordinator's tool call, the tool's answer
    // and the final answer, so index 2 below is the sub-agent's reply. The size is asserted first
    // because that index would otherwise be out of range.
    ASSERT_EQ(msgs.size(), 4u);
    // A substring search, so text that the delegation tool may put around the sub-agent's answer
    // does not matter.
    EXPECT_NE(std::string(msgs[2].at("content").as_string()).find("It is sunny."), std::string::npos) << msgs[2];
}

TEST(ReactConstruction, OwnStateSchemaReachesTheBase) {
    // A schema with a single field and its reducer, deliberately lacking "artifacts", so that a
    // default schema slipping in shows up in the checks below.
    graph::StateSchema only_messages;
    only_messages.field("messages", chat::add_messages);
    LangGraphReactAgent::Options o;
    o.state_schema = only_messages;
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{answer_turn("ok")});
    auto agent = agent_on(model, {}, o);
    ASSERT_TRUE(agent->state_schema);
    EXPECT_EQ(agent->state_schema->fields().size(), 1u);
    // The agent's member and the compiled graph are checked separately: storing the schema would
    // not help if the graph were still built from a default one.
    EXPECT_FALSE(agent->_compiled_graph->builder().schema().has("artifacts"));
    // The run has to work with the smaller schema too, from the input to the final state, without
    // "artifacts" appearing in the result.
    auto result = velk::run_sync([&] { return agent->arun(json::value("hi"), RunKwargs{}); });
    EXPECT_EQ(result.at("output"), "ok");
    EXPECT_FALSE(result.at("full_final_state").as_object().contains("artifacts"));
}

// ---------------------------------------------------------------------------------------

class RecordingHandler : public velk_core::BaseEventHandler {
public:
    // Handler that keeps the values of the events it is sent, so a test can tell which of two
    // emitters a run used by looking at which handler stayed empty.
    RecordingHandler() : BaseEventHandler("recording") {}
    // The co_return is what makes this body a coroutine, as the awaitable return type needs;
    // nothing is awaited, so the value is stored as soon as the coroutine runs.
    asio::awaitable<void> emit(const velk_core::Event& event) override {
        values.push_back(event.value);
        co_return;
    }
    std::vector<json::value> values;
};

TEST(ReactModelNode, InvokerGetsTheRunsEmitterElseTheAgents) {
    // With "loop" on, the single turn serves both runs of this test. The two chunks join to
    // "hello", which is the output both runs must return.
    Models models(R"({"models": {"gpt-e": {"turns": [{"text": "hello", "chunks": ["hel", "lo"]}], "loop": true}}})");
    auto agent_handler = std::make_shared<RecordingHandler>();
    auto run_handler = std::make_shared<RecordingHandler>();
    LangGraphReactAgent::Options o;
    o.model = velk_agents::agent::InvokerPtr(models.invoker("gpt-e"));
    o.event_emitter = std::make_shared<velk_core::EventEmitter>(
        std::vector<std::shared_ptr<velk_core::BaseEventHandler>>{agent_handler});
    auto agent = LangGraphReactAgent::make("streamer", "Say hello.", o);

    // The first run brings its own emitter, which takes precedence over the one set in the agent's
    // options.
    RunKwargs with_emitter;
    with_emitter.event_emitter = std::make_shared<velk_core::EventEmitter>(
        std::vector<std::shared_ptr<velk_core::BaseEventHandler>>{run_handler});
    auto r1 = velk::run_sync([&] { return agent->arun(json::value("hi"), with_emitter); });
    EXPECT_EQ(r1.at("output"), "hello");
    EXPECT_FALSE(run_handler->values.empty());
    // Must be checked before the second run, which has no emitter of its own and so fills the
    // agent's handler.
    EXPECT_TRUE(agent_handler->values.empty());

    auto r2 = velk::run_sync([&] { return agent->arun(json::value("hi"), RunKwargs{}); });
    EXPECT_EQ(r2.at("output"), "hello");
    EXPECT_FALSE(agent_handler->values.empty());

    // The instruction leads the prompt; no tools: none are offered.
    auto reqs = models.requests();
    // One request per run. Without tools a run ends after its first model answer, so any further
    // request would mean the loop had gone on.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body.at("messages").as_array()[0].at("role"), "system");
    EXPECT_EQ(reqs[0].body.at("messages").as_array()[0].at("content"), "Say hello.");
    EXPECT_TRUE(reqs[0].stream);
    EXPECT_FALSE(reqs[0].body.as_object().contains("tools"));
}

TEST(ReactModelNode, InvokerPathRunsToolsAndSumsUsage) {
    // The first turn asks for a tool and the second answers; each reports its own usage, so the
    // totals can only come out right if both turns are added up.
    Models models(R"({"models": {"gpt-t": [
        {"tool_calls": [{"id": "c1", "name": "echo", "args": {"text": "a"}}], "usage": {"input_tokens": 10, "output_tokens": 3}},
        {"text": "The echo said a.", "usage": {"input_tokens": 20, "output_tokens": 5}}]}})");
    LangGraphReactAgent::Options o;
    o.model = velk_agents::agent::InvokerPtr(models.invoker("gpt-t"));
    o.tools = std::vector<chat::ToolPtr>{echo_tool("echo")};
    auto agent = LangGraphReactAgent::make("echoer", "Use the echo.", o);
    auto result = velk::run_sync([&] { return agent->arun(json::value("echo a"), RunKwargs{}); });
    EXPECT_EQ(result.at("output"), "The echo said a.");
    const auto& state = result.at("full_final_state");
    // Input tokens are 10 + 20 = 30 and output tokens 3 + 5 = 8. The script gives no total, so the
    // 38 is derived from the other two.
    EXPECT_EQ(state.at("total_usage").at("input_tokens"), 30);
    EXPECT_EQ(state.at("total_usage").at("output_tokens"), 8);
    EXPECT_EQ(state.at("total_usage").at("total_tokens"), 38);
    auto reqs = models.requests();
    ASSERT_EQ(reqs.size(), 2u);
    ASSERT_TRUE(reqs[0].body.at("tools").is_array());
    EXPECT_EQ(reqs[0].body.at("tools").as_array()[0].at("function").at("name"), "echo");
    // The tool's answer went back to the model under the call's id.
    bool answered = false;
    // Role, content and call id must match in the same message. Three separate searches could each
    // be satisfied by a different message and prove less.
    for (const auto& m : reqs[1].body.at("messages").as_array())
        answered = answered || (m.at("role") == "tool" && m.at("content") == "echo:a" && m.at("tool_call_id") == "c1");
    EXPECT_TRUE(answered) << reqs[1].body;
}

// A server that gives a tool call an empty id, and a call an empty name: the first is
// answered under its empty id, the second with the not-found text, and the run goes on.
TEST(ReactModelNode, EmptyToolCallIdAndNameFromTheWireKeepTheLoopGoing) {
    // The first call has a usable name but an empty id, the second an id but an empty name, so
    // each defect is seen on its own. The second turn is reached only if both calls are answered
    // rather than ending the run.
    Models models(R"({"models": {"gpt-empty": [
        {"tool_calls": [{"id": "", "name": "echo", "args": {"text": "a"}}, {"id": "c2", "name": "", "args": {}}]},
        {"text": "Done."}]}})");
    LangGraphReactAgent::Options o;
    o.model = velk_agents::agent::InvokerPtr(models.invoker("gpt-empty"));
    o.tools = std::vector<chat::ToolPtr>{echo_tool("echo")};
    auto agent = LangGraphReactAgent::make("echoer", "Use the echo.", o);
    auto result = velk::run_sync([&] { return agent->arun(json::value("echo a"), RunKwargs{}); });
    EXPECT_EQ(result.at("output"), "Done.");
    auto reqs = models.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<std::pair<std::string, std::string>> answers;  // (tool_call_id, content)
    for (const auto& m : reqs[1].body.at("messages").as_array())
        if (m.at("role") == "tool")
            answers.emplace_back(m.at("tool_call_id").as_string(), m.at("content").as_string());
    // Comparing whole vectors pins the number of answers and their order as well: the echo comes
    // first, under the empty id, then the not-found text under "c2".
    const std::vector<std::pair<std::string, std::string>> want{{"", "echo:a"}, {"c2", "Error: Tool '' not found."}};
    EXPECT_EQ(answers, want) << reqs[1].body;
}

// A tool replaced by one of the same name and description but other arguments is offered
// with its new arguments.
TEST(ReactModelNode, AReplacedToolIsOfferedWithItsNewArguments) {
    // The looping turn answers both runs without calling a tool, so each run makes exactly one
    // request and the request's index is the run's number.
    Models models(R"({"models": {"gpt-s": {"turns": [{"text": "ok"}], "loop": true}}})");
    LangGraphReactAgent::Options o;
    o.model = velk_agents::agent::InvokerPtr(models.invoker("gpt-s"));
    o.tools = std::vector<chat::ToolPtr>{tool("lookup", {chat::FieldSpec{.name = "q"}},
                                              [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput {
                                                  return std::string("x");
                                              })};
    auto agent = LangGraphReactAgent::make("finder", "Look things up.", o);
    velk::run_sync([&] { return agent->arun(json::value("first"), RunKwargs{}); });
    // Swaps the tool between two runs of the same agent. Name and description stay equal, so
    // anything that recognised a tool by those two alone would go on offering "q".
    agent->update_regular_tools({tool("lookup", {chat::FieldSpec{.name = "city"}},
                                      [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput {
                                          return std::string("y");
                                      })});
    velk::run_sync([&] { return agent->arun(json::value("second"), RunKwargs{}); });
    auto reqs = models.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Pairs a request's index with the one argument it should offer: "q" before the replacement,
    // "city" after it.
    const std::pair<std::size_t, const char*> offered[] = {{0, "q"}, {1, "city"}};
    for (const auto& [i, field] : offered) {
        SCOPED_TRACE(field);
        const auto& fn = reqs[i].body.at("tools").at(0).at("function");
        EXPECT_EQ(fn.at("name"), "lookup");
        const auto& props = fn.at("parameters").at("properties").as_object();
        // Exactly one property, so the new argument has replaced the old one instead of being
        // added to it.
        EXPECT_EQ(props.size(), 1u);
        EXPECT_TRUE(props.contains(field)) << fn;
    }
}

// An operation started and then dropped by its caller keeps the agent until it completes.
template <class Make>
auto finish_after_drop(std::shared_ptr<LangGraphReactAgent> agent, Make make) {
    // Observes the agent without keeping it alive, so the end of the function can check that
    // nothing else does either.
    std::weak_ptr<LangGraphReactAgent> watch = agent;
    asio::io_context io;
    // Creates the operation while the agent still exists. An asio awaitable does not run its body
    // until it is awaited or spawned, so at this point no work has been done.
    auto op = make(*agent);
    // Gives up the caller's reference before the operation starts. From here the operation itself
    // must own the agent, or its body would run on a destroyed object.
    agent.reset();
    using T = typename decltype(op)::value_type;
    std::optional<T> result;
    std::exception_ptr error;
    // The completion handler stores either the error or the result. It captures locals by
    // reference, which holds because io.run() below finishes before this function returns.
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T r) {
        error = e;
        if (!e) result = std::move(r);
    });
    io.run();
    // The opposite check: once the operation is done the agent must be gone, so holding it during
    // the run has left no ownership cycle behind.
    EXPECT_TRUE(watch.expired());
    // Must come before the result is read, because the optional is empty when the operation
    // failed.
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

TEST(ReactLifetime, OperationsWhoseOwnerDroppedTheAgentStillComplete) {
    // Makes a new agent for each operation. It is passed on as a temporary, so finish_after_drop
    // holds the last outside reference and its reset really drops the agent.
    auto fresh = [] {
        auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{answer_turn("hello")});
        return agent_on(model, {echo_tool("echo")});
    };
    auto r = finish_after_drop(fresh(), [](LangGraphReactAgent& a) { return a.arun("hi"); });
    EXPECT_EQ(r.at("output"), "hello");
    auto r2 = finish_after_drop(fresh(), [](LangGraphReactAgent& a) { return a._arun(json::value("hi"), RunKwargs{}); });
    EXPECT_EQ(r2.at("output"), "hello");

    // State and config live in the test body, not in the lambda, because the operation runs after
    // the lambda has returned and may still refer to them.
    graph::State asked;
    asked.set("messages", graph::Messages{std::make_shared<chat::HumanMessage>(json::value("hi"))});
    const graph::RunnableConfig config;
    auto reply = finish_after_drop(fresh(), [&](LangGraphReactAgent& a) { return a.agent_node(asked, config); });
    EXPECT_EQ(reply.messages("messages")->back()->content, "hello");

    // An assistant message with a pending call is what the tool node works from, so it can be run
    // here without a model turn before it.
    auto call = std::make_shared<chat::AIMessage>(json::value(""));
    call->tool_calls = {{"c1", "echo", json::object{{"text", "a"}}}};
    graph::State calling;
    calling.set("messages", graph::Messages{call});
    auto ran = finish_after_drop(fresh(), [&](LangGraphReactAgent& a) { return a.tool_node_logic(calling, config); });
    EXPECT_EQ(ran.messages("messages")->back()->content, "echo:a");

    // Filled inside the lambda, where the agent is still reachable, but declared outside so that
    // it outlives the operation. It still holds the tool when the agent's expiry is checked, so a
    // tool must not own its agent.
    ToolMap map;
    const chat::ToolCall single{"c2", "echo", json::object{{"text", "b"}}};
    const json::array pending;
    auto one = finish_after_drop(fresh(), [&](LangGraphReactAgent& a) {
        map = ToolMap{{"echo", a.resolved_tools[0]}};
        return a._run_single_tool_call(map, single, config, calling, pending);
    });
    ASSERT_EQ(one.messages.size(), 1u);
    EXPECT_EQ(one.messages[0]->content, "echo:b");
}

// ---------------------------------------------------------------------------------------

TEST(ReactSingleCall, OutputsThatAreNoMappingBecomeTheirText) {
    // No turns are scripted: the tests of a single call go straight to the tool and leave the
    // model alone.
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    struct Case {
        const char* name;
        json::value output;
        std::string text;
    };
    // The expected texts follow Python's str(): a float keeps its ".0", strings inside a list get
    // single quotes, and null becomes "None". Plain JSON serialization would give other texts for
    // the list and for null.
    const Case cases[] = {
        {"number", json::value(42), "42"},
        {"float", json::value(2.0), "2.0"},
        {"list", json::parse(R"([1, "a"])"), "[1, 'a']"},
        {"null", json::value(), "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for the callback to capture by value, so the tool does not depend on the case
        // table.
        json::value out = c.output;
        auto t = tool("odd", {}, [out](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput { return out; });
        auto agent = agent_on(model, {t});
        ToolMap map{{"odd", agent->resolved_tools[0]}};
        // An empty state and no pending artifacts, so whatever the result holds comes from this
        // one call.
        auto r = run_call(*agent, map, chat::ToolCall{"c1", "odd", json::object{}}, graph::State{}, json::array{});
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0]->content, json::value(c.text));
        EXPECT_TRUE(r.artifacts.empty());
    }
}

TEST(ReactSingleCall, CancellationPassesThroughAndMakesNoMessage) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    auto slow = async_tool("slow", {}, [](json::object, chat::RunnableConfig) -> asio::awaitable<chat::ToolOutput> {
        // The 30 seconds are longer than the 10 the test runs the context for, so the tool cannot
        // end by itself; only the cancellation can complete the call in time.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
        co_await t.async_wait(asio::use_awaitable);
        co_return chat::ToolOutput{std::string("late")};
    });
    auto agent = agent_on(model, {slow});
    ToolMap map{{"slow", agent->resolved_tools[0]}};
    asio::io_context io;
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool finished = false;
    // Call, config, state and pending list are named locals, so they stay alive while the spawned
    // coroutine uses them.
    const chat::ToolCall call{"c1", "slow", json::object{}};
    const graph::RunnableConfig config;
    const graph::State state;
    const json::array pending;
    // Binding the slot to the completion handler is how the signal reaches the spawned coroutine
    // and, through it, the timer the tool waits on.
    asio::co_spawn(io, agent->_run_single_tool_call(map, call, config, state, pending),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, ToolCallResult) {
                       error = e;
                       finished = true;
                   }));
    // The delay gives the call time to reach the tool's wait, so a running tool is cancelled and
    // not one that has yet to start.
    asio::steady_timer later(io, std::chrono::milliseconds(50));
    later.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    // Bounded, so a lost cancellation makes the test fail at the next assertion instead of hanging
    // it.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(finished);
    // The error must still be recognisable as a cancellation. Other tool failures are turned into
    // a message for the model; doing that here would hide the cancellation from the caller.
    EXPECT_TRUE(velk::is_cancellation(error));
}

// ---------------------------------------------------------------------------------------

TEST(ReactServing, ToA2aFindsTheExecutorByTheExactClassName) {
    auto model = velk_agents::agent::ChatModelPtr(
        std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{answer_turn("x")}));
    LangGraphReactAgent::Options o;
    o.model = model;
    velk::a2a::AgentCard card;
    card.name = "served";
    card.url = "http://127.0.0.1:1/";
    // One agent of each of the three classes that have an executor, held through the common base
    // so that to_a2a has to choose by class_name().
    std::vector<std::shared_ptr<velk_agents::agent::BaseAgent>> agents = {
        LangGraphReactAgent::make("a", "i", o), LangGraphAgent::make("b", "i", o), LangChainAgent::make("c", "i", o)};
    for (const auto& agent : agents) {
        SCOPED_TRACE(agent->class_name());
        // Only builds the application; nothing listens or connects, so the card's URL is plain
        // data here.
        auto app = agent->to_a2a(card);
        EXPECT_FALSE(app.routes.empty());
        ASSERT_TRUE(app.request_handler);
    }
    // A subclass of another name has no executor.
    class Renamed : public LangGraphReactAgent {
    public:
        // The name alone changes. The class still derives from LangGraphReactAgent, so a lookup
        // that fell back to the base class would succeed and fail this test.
        std::string class_name() const override { return "MyReactAgent"; }

    protected:
        using LangGraphReactAgent::LangGraphReactAgent;
    };
    auto renamed = velk_agents::agent::BaseAgent::create<Renamed>(std::string("r"), std::string("i"), o);
    try {
        renamed->to_a2a(card);
        // Reached only if to_a2a returns normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no executor expected";
    } catch (const velk::KeyError& e) {
        // The message is the missing key in single quotes, as Python prints a KeyError.
        EXPECT_STREQ(e.what(), "'MyReactAgent'");
    }
}

}  // namespace
