// The ReAct agent's state, graph, stop rule, input mapping, model node, tool node, output
// normalisation and per-tool metadata, over the scripted chat model.

#include "react_support.hpp"

#include "log_capture.hpp"

#include "velk_agents/tools/tool_config_injector.hpp"
#include "velk_agents/utils/reference_helper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>
#include <type_traits>

namespace {

using namespace react_test;
namespace asio = boost::asio;
using velk_agents::agent::DEFAULT_INSTRUCTION;
using velk_agents::agent::LangChainAgent;
using velk_agents::agent::LangGraphAgent;
using velk_agents::agent::ReactAgentState;
using velk_agents::agent::RunKwargs;
using velk_agents::agent::ToolCallResult;
using velk_agents::agent::ToolMap;

// ScopedCapture is given this name, so the exact log checks below see what is written under this
// logger.
constexpr const char* kLogger = "velk_agents.agent.langgraph_react_agent";

// Builds a record that the references merge accepts as a chunk. The id and the content are the
// same string, so a test can tell records apart by content alone.
json::object chunk_record(std::string content) {
    return json::object{{"id", content}, {"content", content}, {"metadata", json::object{{"source", "web"}}}, {"score", nullptr}};
}

// Makes a tool whose output shows both who ran and with what: "echo" called with text "a" returns
// "echo:a". The lambda copies the name because it lives on inside the tool after this function
// returns. Reading "text" with at() throws if the argument is missing.
chat::ToolPtr echo_tool(std::string name) {
    return tool(name, {chat::FieldSpec{.name = "text"}},
                [name](const json::object& a, const chat::RunnableConfig&) -> chat::ToolOutput {
                    return name + ":" + std::string(a.at("text").as_string());
                });
}

// ---------------------------------------------------------------------------------------

TEST(ReactState, MergeRules) {
    // The schema holds the merge rule for each state key, and apply_update looks the rules up
    // there. Each key below therefore shows a different rule for the same kind of call.
    auto schema = ReactAgentState();
    graph::State s;
    // The old value holds two keys that the update lacks, so a merge by key would leave them
    // behind. The check further down expects both to be gone.
    s.set("metadata", json::value(obj(R"({"a": 1, "tool_configs": {}})")));
    s.set("references", json::value(json::array{chunk_record("r1")}));
    s.set("total_usage", json::value(obj(R"({"input_tokens": 3, "output_tokens": 4, "total_tokens": 7})")));
    graph::State update;
    update.set("metadata", json::value(obj(R"({"b": 2})")));
    // A non-chunk sits between two good records, and r1 repeats one already stored. This shows
    // that the filter drops single entries rather than the whole list, and that nothing is
    // deduplicated.
    update.set("references", json::value(json::array{chunk_record("r2"), json::value("not a chunk"), chunk_record("r1")}));
    update.set("total_usage", json::value(obj(R"({"input_tokens": 1, "output_tokens": 1, "total_tokens": 2})")));
    update.set("artifacts", json::value(json::array{1}));
    update.set("is_last_step", json::value(true));
    graph::apply_update(schema, s, update);
    // Metadata is replaced whole, not merged. A node that wants to keep the request's keys has to
    // return them again in its update.
    EXPECT_EQ(*s.json("metadata"), json::value(obj(R"({"b": 2})")));
    ASSERT_TRUE(s.json("references")->is_array());
    const auto& refs = s.json("references")->get_array();
    ASSERT_EQ(refs.size(), 3u);  // duplicates stay, non-chunks go
    EXPECT_EQ(refs[0].at("content"), "r1");
    EXPECT_EQ(refs[1].at("content"), "r2");
    EXPECT_EQ(refs[2].at("content"), "r1");
    // Usage is added field by field: 3+1=4, 4+1=5 and 7+2=9.
    EXPECT_EQ(*s.json("total_usage"), json::value(obj(R"({"input_tokens": 4, "output_tokens": 5, "total_tokens": 9})")));
    EXPECT_EQ(*s.json("artifacts"), json::value(json::array{1}));
    // The flag was in the update, yet it is not stored, so a node cannot set it for later steps
    // through an ordinary update.
    EXPECT_FALSE(s.contains("is_last_step"));

    // A reference update that is not a list adds nothing; a usage update of null keeps
    // the total; usage over none is the update itself.
    graph::State t;
    graph::State u2;
    // The target state is still empty here, so the references rule has to start from nothing and
    // still leave a list behind.
    u2.set("references", json::value("x"));
    u2.set("total_usage", json::value(obj(R"({"input_tokens": 2})")));
    graph::apply_update(schema, t, u2);
    EXPECT_TRUE(t.json("references")->get_array().empty());
    EXPECT_EQ(*t.json("total_usage"), json::value(obj(R"({"input_tokens": 2})")));
    graph::State u3;
    // A default json::value is null. The key is present in the update, which is a different case
    // from leaving it out.
    u3.set("total_usage", json::value());
    graph::apply_update(schema, t, u3);
    EXPECT_EQ(*t.json("total_usage"), json::value(obj(R"({"input_tokens": 2})")));
}

// The two records hold separately allocated messages, so they can be equal only if the messages
// are compared by content and not by pointer.
TEST(ReactRecords, ToolCallResultEquality) {
    ToolCallResult a({std::make_shared<chat::ToolMessage>(json::value("x"), "c1")}, json::array{1}, obj(R"({"k": 1})"), {}, std::nullopt);
    ToolCallResult b({std::make_shared<chat::ToolMessage>(json::value("x"), "c1")}, json::array{1}, obj(R"({"k": 1})"), {}, std::nullopt);
    EXPECT_EQ(a, b);
    // Equality has to cover the optional usage too: one side now has a value while the other still
    // has nullopt.
    b.step_usage = obj(R"({"input_tokens": 1})");
    EXPECT_FALSE(a == b);
    // A record is only ever made with all five fields.
    static_assert(!std::is_constructible_v<ToolCallResult, graph::Messages, json::array, json::object,
                                           velk_agents::utils::References>);
    // Both checks run at compile time. Giving the last constructor argument a default would make
    // the four-argument form valid and stop the build.
    static_assert(!std::is_constructible_v<ToolCallResult, graph::Messages, json::array>);
}

// ---------------------------------------------------------------------------------------

TEST(ReactConstruction, DefaultsAndAliases) {
    // An empty script is enough because this test builds agents and does not run them.
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    LangGraphReactAgent::Options o;
    o.model = velk_agents::agent::ChatModelPtr(model);
    auto agent = LangGraphReactAgent::make("plain", std::string(DEFAULT_INSTRUCTION), o);
    // The full text is spelled out so that a change to the default prompt shows up here.
    EXPECT_EQ(agent->instruction, "You are a helpful assistant. Use the available tools to help answer questions.");
    EXPECT_EQ(agent->thread_id_key(), std::optional<std::string>("thread_id"));
    EXPECT_TRUE(agent->resolved_tools.empty());
    EXPECT_FALSE(agent->event_emitter);
    EXPECT_EQ(agent->class_name(), "LangGraphReactAgent");

    auto a = LangGraphAgent::make("a", "i", o);
    auto c = LangChainAgent::make("c", "i", o);
    EXPECT_EQ(a->class_name(), "LangGraphAgent");
    EXPECT_EQ(c->class_name(), "LangChainAgent");
    // is_instance_of answers for base class names as well as for the agent's own, so both aliases
    // still count as the agents they derive from.
    EXPECT_TRUE(a->is_instance_of("LangGraphReactAgent"));
    EXPECT_TRUE(c->is_instance_of("BaseLangGraphAgent"));
}

// The scripted reply asks for a tool although the agent has none. The run must end after that
// reply, leaving the human message and the AI message. Going on to a tool step would add a third
// message, and the script has no second turn.
TEST(ReactConstruction, WithoutToolsOneModelCallEndsTheRun) {
    auto model = std::make_shared<chat::FakeChatModel>(
        std::vector<chat::FakeTurn>{call_turn({chat::ToolCall{"c1", "search", json::object{}}}, "calling")});
    auto agent = agent_on(model, {});
    auto result = velk::run_sync([&] { return agent->arun(json::value("hi"), RunKwargs{}); });
    EXPECT_EQ(model->calls(), 1u);
    const auto& msgs = result.at("full_final_state").at("messages").as_array();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs.back().at("type"), "ai");
}

// Calls should_continue directly on hand-made states, without running the graph. The result is the
// name of the next node, or graph::END.
TEST(ReactGraph, StopRule) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    auto agent = agent_on(model, {echo_tool("echo")});
    auto with_call = std::make_shared<chat::AIMessage>(json::value("x"));
    with_call->tool_calls = {chat::ToolCall{"c1", "echo", json::object{}}};
    auto plain_ai = std::make_shared<chat::AIMessage>(json::value("done"));
    auto human = std::make_shared<chat::HumanMessage>(json::value("hi"));
    // The logs field marks the case where the rule writes a debug line, which is the one where
    // pending tool calls are cut off by the step limit.
    struct Case {
        const char* name;
        graph::Messages messages;
        bool last_step;
        std::string want;
        bool logs;
    };
    // The second and third rows hold the same messages and differ in the flag alone, which proves
    // that the last step outranks pending calls. The final row puts the AI message first, to show
    // that the rule judges the last message and not the latest AI message.
    const Case cases[] = {
        {"no messages", {}, false, graph::END, false},
        {"pending tool call", {human, with_call}, false, "tools", false},
        {"last step wins over tool calls", {human, with_call}, true, graph::END, true},
        {"AI without calls", {human, plain_ai}, false, graph::END, false},
        {"last is not AI", {plain_ai, human}, false, graph::END, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the line logged by one case out of the check for the
        // next.
        velk_test::ScopedCapture cap(kLogger);
        graph::State s;
        s.set("messages", c.messages);
        // The key is left out when the flag is false, so these cases also show that a missing flag
        // counts as not being the last step.
        if (c.last_step) s.set("is_last_step", json::value(true));
        EXPECT_EQ(agent->should_continue(s), c.want);
        auto dbg = cap.debug();
        if (c.logs) EXPECT_EQ(dbg, std::vector<std::string>{"Agent 'helper': Reached last step, ending execution"});
        else EXPECT_TRUE(dbg.empty());
    }
}

TEST(ReactGraph, PrepareInput) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    auto agent = agent_on(model, {});
    // A plain string and a mapping with "query" must give the same state. The extra "x" key does
    // not turn into a state key.
    for (const json::value& input : {json::value("hi"), json::parse(R"({"query": "hi", "x": 1})")}) {
        auto s = agent->_prepare_graph_input(input, RunKwargs{});
        std::vector<std::string> keys;
        for (const auto& [k, v] : s) keys.push_back(k);
        // Comparing vectors checks the order of the keys as well as their names.
        EXPECT_EQ(keys, (std::vector<std::string>{"messages", "event_emitter", "artifacts", "metadata"}));
        ASSERT_EQ(s.messages("messages")->size(), 1u);
        EXPECT_EQ(s.messages("messages")->front()->type(), "human");
        EXPECT_EQ(s.messages("messages")->front()->content, "hi");
        // Without an emitter the key is still there and holds JSON null. With one, as at the end
        // of this test, the key holds the shared pointer itself.
        EXPECT_TRUE(s.json("event_emitter") && s.json("event_emitter")->is_null());
        EXPECT_EQ(*s.json("artifacts"), json::value(json::array{}));
        EXPECT_EQ(*s.json("metadata"), json::value(json::object{}));
    }
    struct Bad {
        json::value input;
        const char* text;
    };
    // The error text uses Python's type names, so an object reads as dict, a number as int and an
    // array as list. A mapping without "query" fails in the same way as a wrong type.
    const Bad bad[] = {
        {json::parse(R"({"q": "hi"})"), "Unsupported input type for LangGraphReactAgent: dict"},
        {json::value(3), "Unsupported input type for LangGraphReactAgent: int"},
        {json::parse("[1]"), "Unsupported input type for LangGraphReactAgent: list"},
    };
    for (const auto& b : bad) {
        try {
            agent->_prepare_graph_input(b.input, RunKwargs{});
            // Reached only when the call did not throw, which would otherwise pass unnoticed.
            ADD_FAILURE() << b.text;
        } catch (const velk::TypeError& e) {
            EXPECT_STREQ(e.what(), b.text);
        }
    }
    // An explicit null is different from absent metadata: it reaches the state as null, while the
    // loop above got an empty object when nothing was given.
    RunKwargs kw(json::object{{"metadata", nullptr}});
    kw.messages = graph::Messages{std::make_shared<chat::HumanMessage>(json::value("a")),
                                  std::make_shared<chat::AIMessage>(json::value("b"))};
    kw.event_emitter = std::make_shared<velk_core::EventEmitter>();
    // The history goes first and the new input last, so the messages become a, b, c.
    auto s = agent->_prepare_graph_input(json::value("c"), kw);
    ASSERT_EQ(s.messages("messages")->size(), 3u);
    EXPECT_EQ(s.messages("messages")->back()->content, "c");
    // The caller's history still has two entries, so the input was added to a separate list and
    // the same kwargs can be used for another run.
    EXPECT_EQ(kw.messages->size(), 2u);
    EXPECT_TRUE(s.json("metadata")->is_null());
    ASSERT_TRUE(s.object<std::shared_ptr<velk_core::EventEmitter>>("event_emitter"));
    // The state must hold the same emitter, not an equal one, and comparing shared pointers checks
    // that identity.
    EXPECT_EQ(*s.object<std::shared_ptr<velk_core::EventEmitter>>("event_emitter"), kw.event_emitter);
}

TEST(ReactModelNode, NoModelFailsNamingTheAgent) {
    // No options are passed, so the agent exists without a model. Construction succeeds and the
    // failure comes when the node runs.
    auto agent = LangGraphReactAgent::make("lonely", "i");
    graph::State s;
    s.set("messages", graph::Messages{std::make_shared<chat::HumanMessage>(json::value("hi"))});
    try {
        run_agent_node(*agent, s);
        ADD_FAILURE();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Agent 'lonely': No valid LMInvoker or LangChain model configured for ReAct agent node.");
    }
}

TEST(ReactModelNode, ChatModelGetsInstructionFirstAndBoundTools) {
    chat::FakeTurn answer = answer_turn("fine");
    answer.usage_metadata = obj(R"({"input_tokens": 5, "output_tokens": 2, "total_tokens": 7})");
    // The first turn carries usage and the second does not, so one script covers both shapes of
    // the node's update.
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{answer, answer_turn("again")});
    auto agent = agent_on(model, {echo_tool("echo")});
    graph::State s;
    s.set("messages", graph::Messages{std::make_shared<chat::SystemMessage>(json::value("history system")),
                                      std::make_shared<chat::HumanMessage>(json::value("hi"))});
    auto update = run_agent_node(*agent, s);
    // The node returns its new reply alone, without the history it was given, and leaves the
    // joining to the state's merge rule.
    ASSERT_EQ(update.messages("messages")->size(), 1u);
    EXPECT_EQ(*update.json("total_usage"), json::value(*answer.usage_metadata));
    auto req = model->requests().at(0);
    // One instruction plus two history messages make three. The system message from the history is
    // kept behind the instruction, not replaced by it.
    ASSERT_EQ(req.messages.size(), 3u);
    EXPECT_EQ(req.messages[0]->content, "Be brief.");
    EXPECT_EQ(req.messages[1]->content, "history system");
    // The tools travel with the request as function descriptions, so the model can name "echo" in
    // a call.
    ASSERT_EQ(req.tools.size(), 1u);
    EXPECT_EQ(req.tools[0].at("function").at("name"), "echo");
    // A reply without usage gives only messages.
    auto second = run_agent_node(*agent, s);
    EXPECT_FALSE(second.contains("total_usage"));
}

// ---------------------------------------------------------------------------------------

struct Recorder {
    // One entry for each run, made of the tool name and its "n" argument, such as "meta1". This
    // gives both the order and the identity of the calls.
    std::vector<std::string> calls;
    // Filled in the same step as calls, so the same index in both vectors belongs to the same run.
    std::vector<json::object> metadata;
};

TEST(ReactToolNode, RunsCallsInOrderAndFoldsResults) {
    // Shared, because the tool closures keep using the recorder while the test reads it.
    auto rec = std::make_shared<Recorder>();
    // Builds tools with a common body: "meta" answers with a Command that carries every kind of
    // side result, and any other name answers with plain text.
    auto recording = [rec](std::string name) {
        return tool(name, {chat::FieldSpec{.name = "n", .type = chat::FieldType::Integer}},
                    [rec, name](const json::object& a, const chat::RunnableConfig& cfg) -> chat::ToolOutput {
                        rec->calls.push_back(name + std::to_string(a.at("n").as_int64()));
                        rec->metadata.push_back(cfg.metadata);
                        if (name == "meta") {
                            graph::Command cmd;
                            cmd.update.set("result", json::value("m" + std::to_string(a.at("n").as_int64())));
                            // "shared" is written by each meta call and so collides, while "only1"
                            // and "only3" do not. Together they show how the deltas of one step
                            // are combined.
                            cmd.update.set("metadata", json::value(json::object{{"shared", a.at("n")}, {"only" + std::to_string(a.at("n").as_int64()), true}}));
                            cmd.update.set("artifacts", json::value(json::array{json::object{{"name", "a" + std::to_string(a.at("n").as_int64())}}}));
                            cmd.update.set("usage_metadata", json::value(obj(R"({"input_tokens": 2, "output_tokens": 1, "total_tokens": 3})")));
                            return cmd;
                        }
                        return name + " done";
                    });
    };
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    auto agent = agent_on(model, {recording("plain"), recording("meta")});

    auto last = std::make_shared<chat::AIMessage>(json::value(""));
    // The plain call sits between the two meta calls, so it would be the first to notice metadata
    // leaking from c1.
    last->tool_calls = {chat::ToolCall{"c1", "meta", json::object{{"n", 1}}}, chat::ToolCall{"c2", "plain", json::object{{"n", 2}}},
                        chat::ToolCall{"c3", "meta", json::object{{"n", 3}}}};
    graph::State s;
    s.set("messages", graph::Messages{last});
    // Two artifacts exist before the step, to show that the update holds the old list followed by
    // the new entries.
    s.set("artifacts", json::value(json::array{json::object{{"name", "old1"}}, json::object{{"name", "old2"}}}));
    // A metadata update replaces the stored value, so the node has to put these keys back into its
    // own update or later steps would lose them. The section for "plain" must reach that tool and
    // not "meta".
    s.set("metadata", json::value(obj(R"({"user": "u1", "tool_configs": {"plain": {"k": 9}}})")));

    auto update = run_tool_node(*agent, s);
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"meta1", "plain2", "meta3"}));
    // Every call resolves against the node's input state, none sees an earlier call's delta.
    EXPECT_EQ(rec->metadata[1], obj(R"({"user": "u1", "k": 9})"));
    // The first meta call had already returned "shared" and "only1" by now, and neither shows up
    // here. The section for "plain" is missing too, as is the tool_configs key itself.
    EXPECT_EQ(rec->metadata[2], obj(R"({"user": "u1"})"));

    // Results come back in the order of the calls, each with the id of its call, so the model can
    // match answers to requests.
    auto msgs = tool_messages(*update.messages("messages"));
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0]->tool_call_id, "c1");
    EXPECT_EQ(msgs[1]->content, "plain done");
    EXPECT_EQ(msgs[2]->content, "m3");
    // Besides the content, each tool message carries a record of its call with the name,
    // arguments, output and elapsed time.
    EXPECT_EQ(msgs[1]->tool_calls->at("name"), "plain");
    EXPECT_EQ(msgs[1]->tool_calls->at("args"), json::value(obj(R"({"n": 2})")));
    EXPECT_EQ(msgs[1]->tool_calls->at("output"), "plain done");
    EXPECT_GE(msgs[1]->tool_calls->at("time").as_double(), 0.0);
    EXPECT_EQ(msgs[0]->response_metadata.at("usage_metadata"), json::value(obj(R"({"input_tokens": 2, "output_tokens": 1, "total_tokens": 3})")));
    // The plain tool reported no usage, so the key is absent rather than filled with zeros.
    EXPECT_FALSE(msgs[1]->response_metadata.contains("usage_metadata"));

    std::vector<std::string> names;
    for (const auto& a : update.json("artifacts")->get_array()) names.emplace_back(a.at("name").as_string());
    // Old entries come first, then those of c1 and c3 in call order. The plain call adds none.
    EXPECT_EQ(names, (std::vector<std::string>{"old1", "old2", "a1", "a3"}));
    // The step's metadata goes over the request's: the second call's value wins, and the
    // request metadata stays for later steps.
    EXPECT_EQ(*update.json("metadata"),
              json::value(obj(R"({"user": "u1", "tool_configs": {"plain": {"k": 9}}, "shared": 3, "only1": true, "only3": true})")));
    // Two meta calls at 2, 1 and 3 tokens give 4, 2 and 6. The plain call is skipped in the sum.
    // This is the step's own usage, which the state's merge rule then adds to the running total.
    EXPECT_EQ(*update.json("total_usage"), json::value(obj(R"({"input_tokens": 4, "output_tokens": 2, "total_tokens": 6})")));
    // No tool here yields references, so the key is left out instead of being set to an empty
    // list.
    EXPECT_FALSE(update.contains("references"));
    // The state given to the node is unchanged.
    EXPECT_EQ(s.json("metadata")->at("user"), "u1");
    // The node copied the artifact list before adding to it, so the input still has its two
    // entries.
    EXPECT_EQ(s.json("artifacts")->get_array().size(), 2u);
}

TEST(ReactToolNode, NothingToRun) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    auto agent = agent_on(model, {echo_tool("echo")});
    graph::State s;
    s.set("messages", graph::Messages{std::make_shared<chat::AIMessage>(json::value("done"))});
    // An AI message without calls gives an empty update rather than an error.
    EXPECT_TRUE(run_tool_node(*agent, s).empty());
    s.set("messages", graph::Messages{std::make_shared<chat::HumanMessage>(json::value("hi"))});
    // A last message that is not from the AI is treated in the same way.
    EXPECT_TRUE(run_tool_node(*agent, s).empty());
    graph::State plain_calls;
    auto with_call = std::make_shared<chat::AIMessage>(json::value(""));
    with_call->tool_calls = {chat::ToolCall{"c1", "echo", json::object{{"text", "x"}}}};
    plain_calls.set("messages", graph::Messages{with_call});
    auto only = run_tool_node(*agent, plain_calls);
    std::vector<std::string> keys;
    for (const auto& [k, v] : only) keys.push_back(k);
    // "artifacts" is returned even when the tool made none, while metadata, usage and references
    // appear only when there is something to report.
    EXPECT_EQ(keys, (std::vector<std::string>{"messages", "artifacts"}));
}

TEST(ReactToolNode, LaterToolOfTheSameNameWins) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    auto first = tool("dup", {}, [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput { return std::string("first"); });
    auto second = tool("dup", {}, [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput { return std::string("second"); });
    auto agent = agent_on(model, {first, second});
    ToolMap map;
    for (auto& t : agent->resolved_tools) map[t->name] = t;
    auto last = std::make_shared<chat::AIMessage>(json::value(""));
    // The name is read from the resolved tool because the agent may have changed it while
    // resolving, as SectionsUseSanitisedNames shows.
    last->tool_calls = {chat::ToolCall{"c1", agent->resolved_tools.back()->name, json::object{}}};
    graph::State s;
    s.set("messages", graph::Messages{last});
    auto update = run_tool_node(*agent, s);
    // Both tools answer to "dup", and the one given last must be the one that runs.
    EXPECT_EQ(tool_messages(*update.messages("messages")).at(0)->content, "second");
}

// A failing call must not throw out of the node. It turns into a tool message with the error as
// its content, so the model can read it and the run can go on.
TEST(ReactSingleCall, ErrorTexts) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    auto failing = tool("boom", {}, [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput {
        throw velk::RuntimeError("disk full");
    });
    // An exception with no text still has to produce the full prefix, which then ends after the
    // colon and the space.
    auto silent = tool("quiet", {}, [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput {
        throw velk::RuntimeError("");
    });
    // The body would return "ok", so an error from this tool proves that the arguments were
    // checked before the body ran.
    auto strict = tool("strict", {chat::FieldSpec{.name = "n", .type = chat::FieldType::Integer}},
                       [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput { return std::string("ok"); });
    auto agent = agent_on(model, {failing, silent, strict});
    ToolMap map;
    // Keyed by the resolved name, since this map is where the name in a call is looked up.
    for (auto& t : agent->resolved_tools) map[t->name] = t;
    graph::State s;
    // want is the start of the expected text, not all of it, because the validation message goes
    // on after its prefix. timed is false when the tool did not run at all.
    struct Case {
        chat::ToolCall call;
        std::string want;
        bool timed;
    };
    const Case cases[] = {
        {{"c1", "invented", json::object{}}, "Error: Tool 'invented' not found.", false},
        {{"c2", "boom", json::object{}}, "Error executing tool 'boom': disk full", true},
        {{"c3", "quiet", json::object{}}, "Error executing tool 'quiet': ", true},
        {{"c4", "strict", json::object{{"n", "many"}}}, "Error executing tool 'strict': ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call.name);
        auto r = run_call(*agent, map, c.call, s);
        ASSERT_EQ(r.messages.size(), 1u);
        auto m = chat::as<chat::ToolMessage>(r.messages[0]);
        EXPECT_EQ(m->content.as_string().subview().substr(0, c.want.size()), c.want);
        // The call record repeats the error text as its output, so the record and the message
        // agree on failures too.
        EXPECT_EQ(m->tool_calls->at("output"), m->content);
        EXPECT_TRUE(r.artifacts.empty());
        EXPECT_TRUE(r.metadata_delta.empty());
        EXPECT_TRUE(r.references.empty());
        // A failed call contributes a message and nothing else. Usage stays unset, so it has no
        // part in the step's sum.
        EXPECT_FALSE(r.step_usage);
        // An unknown tool has nothing to time, so its time is exactly zero.
        if (!c.timed) { EXPECT_EQ(m->tool_calls->at("time").as_double(), 0.0); }
    }
    // Arguments that fail the schema name the field and the rule.
    auto r = run_call(*agent, map, chat::ToolCall{"c5", "strict", json::object{{"n", "many"}}}, s);
    const std::string text(r.messages[0]->content.as_string());
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. The heading takes its name from the tool, and the failing field stands on a line of
    // its own.
    EXPECT_EQ(text.rfind("Error executing tool 'strict': 1 validation error for strictInput\nn\n", 0), 0u) << text;
    EXPECT_NE(text.find("Input should be a valid integer"), std::string::npos) << text;
    EXPECT_EQ(text.find("many"), std::string::npos) << text;  // the value is not repeated
}

// An empty name is looked up like any other and found missing. An empty id has no bearing on
// whether the tool runs and is copied into the answer as it is.
TEST(ReactSingleCall, AnEmptyIdIsValidAndAnEmptyNameIsNotFound) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    int runs = 0;
    // Captures the counter by reference, which works because the counter is declared before the
    // agent and outlives the calls.
    auto counted = tool("counted", {}, [&](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput {
        ++runs;
        return std::string("ran");
    });
    auto agent = agent_on(model, {counted});
    ToolMap map{{"counted", agent->resolved_tools[0]}};
    struct Case {
        chat::ToolCall call;
        std::string content;
        // How often the tool body must have run for this case: 0 proves that the unknown name ran
        // nothing.
        int runs;
    };
    const Case cases[] = {
        {{"c1", "", json::object{}}, "Error: Tool '' not found.", 0},
        {{"", "counted", json::object{}}, "ran", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The counter is shared by the cases, so it has to start from zero for each of them.
        runs = 0;
        auto r = run_call(*agent, map, c.call);
        ASSERT_EQ(r.messages.size(), 1u);
        auto m = chat::as<chat::ToolMessage>(r.messages[0]);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->content, json::value(c.content));
        EXPECT_EQ(m->tool_call_id, c.call.id);
        EXPECT_EQ(runs, c.runs);
    }

    // In the tool node both calls are answered and the node goes on.
    auto ai = std::make_shared<chat::AIMessage>(json::value(""));
    ai->tool_calls = {{"c1", "", json::object{}}, {"", "counted", json::object{}}};
    graph::State s;
    s.set("messages", graph::Messages{ai});
    runs = 0;
    auto update = run_tool_node(*agent, s);
    auto answered = tool_messages(*update.messages("messages"));
    // Two calls need two answers, the failed one included. The failure of the first call does not
    // stop the second.
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0]->content, "Error: Tool '' not found.");
    EXPECT_EQ(answered[1]->content, "ran");
    EXPECT_EQ(runs, 1);
}

TEST(ReactSingleCall, TimingCoversTheRun) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    // The parameters are taken by value because this is a coroutine: its frame then owns them,
    // while a reference could dangle once the body has been suspended at the wait.
    auto slow = async_tool("slow", {}, [](json::object, chat::RunnableConfig) -> asio::awaitable<chat::ToolOutput> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(60));
        co_await t.async_wait(asio::use_awaitable);
        co_return chat::ToolOutput{std::string("slept")};
    });
    auto agent = agent_on(model, {slow});
    ToolMap map{{"slow", agent->resolved_tools[0]}};
    auto r = run_call(*agent, map, chat::ToolCall{"c1", "slow", json::object{}}, graph::State{}, json::array{});
    const double t = chat::as<chat::ToolMessage>(r.messages[0])->tool_calls->at("time").as_double();
    // The time is in seconds, so a wait of 60 ms reads as about 0.06. The lower bound leaves some
    // slack for clocks, and the upper one leaves room for a busy machine but would still catch a
    // value given in milliseconds.
    EXPECT_GE(t, 0.05);
    EXPECT_LT(t, 5.0);
}

TEST(ReactNormalise, CommandOutputs) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    auto agent = agent_on(model, {});
    const chat::ToolCall call{"c1", "t", json::object{{"x", 1}}};
    // A message made by the tool itself. The loop later compares pointers to see that this very
    // object is passed on.
    auto given = std::make_shared<chat::ToolMessage>(json::value("given"), "c1");
    // contents lists the text of each expected message, so an empty list means that no message is
    // produced, which differs from a single message with empty text.
    struct Case {
        const char* name;
        graph::State update;
        std::vector<std::string> contents;
        std::size_t artifacts;
        json::object delta;
    };
    // A Command without a result still answers its call, with empty text. A "messages" key takes
    // over as soon as it is present, even when its list is empty, and "result" is then ignored.
    // Side fields of the wrong shape are dropped without spoiling the result.
    std::vector<Case> cases = {
        {"no update", {}, {""}, 0, {}},
        {"result as text", {{"result", json::value(42)}}, {"42"}, 0, {}},
        {"messages win over result", {{"messages", graph::Messages{given}}, {"result", json::value("r")}}, {"given"}, 0, {}},
        {"empty messages: no message", {{"messages", graph::Messages{}}, {"result", json::value("r")}}, {}, 0, {}},
        {"non-list artifacts and non-mapping metadata ignored",
         {{"result", json::value("r")}, {"artifacts", json::value(json::object{{"name", "x"}})}, {"metadata", json::value("m")}},
         {"r"}, 0, {}},
        {"references are not read", {{"result", json::value("r")}, {"references", json::value(json::array{chunk_record("z")})}}, {"r"}, 0, {}},
        {"artifacts and metadata taken",
         {{"result", json::value("r")}, {"artifacts", json::value(json::array{1, 2})}, {"metadata", json::value(json::object{{"k", 1}})}},
         {"r"}, 2, json::object{{"k", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph::Command cmd;
        cmd.update = c.update;
        // The 0.5 stands for the elapsed time that is normally measured around the run. It must
        // turn up unchanged in the call record.
        auto [messages, artifacts, delta] = agent->_process_command_tool_output(cmd, call, 0.5);
        std::vector<std::string> contents;
        for (const auto& m : messages) contents.push_back(m->text());
        EXPECT_EQ(contents, c.contents);
        EXPECT_EQ(artifacts.size(), c.artifacts);
        EXPECT_EQ(delta, c.delta);
        if (!messages.empty() && messages[0] != given) {
            auto tm = chat::as<chat::ToolMessage>(messages[0]);
            // The expected JSON is put together by pasting the content between quotes without
            // escaping. That works for the texts used here, but a new case with quotes or
            // backslashes would break the parse.
            EXPECT_EQ(json::value(*tm->tool_calls), json::parse(R"({"name": "t", "args": {"x": 1}, "output": ")" + contents[0] + R"(", "time": 0.5})"));
        }
        // A message supplied by the tool is left alone: no call record is added to it.
        if (!messages.empty() && messages[0] == given) { EXPECT_FALSE(given->tool_calls); }
    }
}

TEST(ReactNormalise, LegacyMappingsAndUsage) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    // Returns a plain mapping instead of a Command. The "result" key becomes the message text, so
    // 7 turns into "7", and the other keys are picked out as side results.
    auto legacy = tool("legacy", {}, [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput {
        return json::value(obj(R"({"result": 7, "artifacts": [{"name": "x"}, {"name": "y"}],
                                   "usage_metadata": {"input_tokens": 1, "output_tokens": 2, "total_tokens": 3}})"));
    });
    // Without a "result" key the whole mapping is the answer, written in Python's style with
    // single quotes.
    auto bare = tool("bare", {}, [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput {
        return json::value(obj(R"({"answer": "yes"})"));
    });
    auto agent = agent_on(model, {legacy, bare});
    ToolMap map{{"legacy", agent->resolved_tools[0]}, {"bare", agent->resolved_tools[1]}};
    // Three artifacts that are already pending. The result must hold just the two new ones, not
    // five, since the caller does the joining.
    const json::array pending{1, 2, 3};
    velk_test::ScopedCapture cap(kLogger);
    auto r = run_call(*agent, map, chat::ToolCall{"c1", "legacy", json::object{}}, graph::State{}, pending);
    EXPECT_EQ(pending.size(), 3u);
    EXPECT_EQ(r.artifacts.size(), 2u);
    EXPECT_EQ(r.messages[0]->content, "7");
    EXPECT_EQ(*r.step_usage, obj(R"({"input_tokens": 1, "output_tokens": 2, "total_tokens": 3})"));
    // The same usage is returned for the step's sum and also attached to the message.
    EXPECT_EQ(r.messages[0]->response_metadata.at("usage_metadata"), json::value(*r.step_usage));
    auto b = run_call(*agent, map, chat::ToolCall{"c2", "bare", json::object{}}, graph::State{}, pending);
    EXPECT_EQ(b.messages[0]->content, "{'answer': 'yes'}");
    EXPECT_FALSE(b.messages[0]->response_metadata.contains("usage_metadata"));
    // The deprecation notice comes once per process.
    int notices = 0;
    // Adds one for each warning that names the method, since the comparison converts to 0 or 1.
    for (const auto& w : cap.warnings()) notices += w.find("_process_legacy_tool_output") != std::string::npos;
    // Zero is allowed as well, because an earlier test in the same process may already have used
    // up the one notice.
    EXPECT_LE(notices, 1);

    // Usage goes only onto a lone tool message; a step's usages are summed.
    graph::Messages two{std::make_shared<chat::ToolMessage>(json::value("a"), "1"), std::make_shared<chat::ToolMessage>(json::value("b"), "2")};
    // With two messages there is no telling which one the usage belongs to, so it is not attached.
    agent->_add_usage_metadata_to_tool_message(two, obj(R"({"input_tokens": 1})"));
    EXPECT_TRUE(two[0]->response_metadata.empty());
    EXPECT_FALSE(agent->_process_tool_usage({}));
    // When no call reported usage the sum is unset, not zero, and the node can then leave the key
    // out of its update.
    EXPECT_FALSE(agent->_process_tool_usage({std::nullopt, std::nullopt}));
    // The missing entry in the middle is skipped: 1+2=3, 1+3=4 and 2+5=7.
    EXPECT_EQ(*agent->_process_tool_usage({obj(R"({"input_tokens": 1, "output_tokens": 1, "total_tokens": 2})"), std::nullopt,
                                           obj(R"({"input_tokens": 2, "output_tokens": 3, "total_tokens": 5})")}),
              obj(R"({"input_tokens": 3, "output_tokens": 4, "total_tokens": 7})"));
}

// A search tool that opts into references.
class RefTool : public chat::BaseTool {
public:
    // A plain function pointer, so only lambdas without captures fit. It starts as null and has to
    // be set before the hook is called.
    json::value (*make)(const chat::ToolOutput&) = nullptr;
    // Turns on the flag that the extraction checks before it asks the hook. A test can switch it
    // off again on the object.
    RefTool() : BaseTool("refs", "Finds pages.") { save_output_history = true; }
    std::string class_name() const override { return "RefTool"; }
    // Reads a field, so a test can make the same tool appear with or without the hook.
    bool has_format_agent_reference() const noexcept override { return offers; }
    json::value _format_agent_reference(const chat::ToolOutput& out) override { return make(out); }
    chat::ToolOutput _run(const json::value&, const std::shared_ptr<chat::CallbackManagerForToolRun>&,
                          const chat::RunnableConfig&) override {
        return std::string("pages");
    }
    bool offers = true;
};

TEST(ReactNormalise, ReferenceHooks) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    auto agent = agent_on(model, {});
    // One tool is reused throughout. Each case swaps the hook function and leaves both switches
    // on.
    RefTool t;
    struct Case {
        const char* name;
        json::value (*make)(const chat::ToolOutput&);
        std::size_t refs;
        std::string warning;  // prefix, empty: none
    };
    // A single chunk is accepted and becomes a list of one. Null counts as a malformed answer and
    // is logged, and a ValueError is logged with its own text. In both of those cases the caller
    // gets an empty list and no exception.
    const Case cases[] = {
        {"a list", [](const chat::ToolOutput&) { return json::value(json::array{chunk_record("a"), chunk_record("b")}); }, 2, ""},
        {"one chunk", [](const chat::ToolOutput&) { return json::value(chunk_record("a")); }, 1, ""},
        {"nothing", [](const chat::ToolOutput&) { return json::value(); }, 0, "Invalid reference data format from RefTool: None"},
        {"value error", [](const chat::ToolOutput&) -> json::value { throw velk::ValueError("bad page"); }, 0,
         "Failed to extract references from RefTool: bad page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velk_test::ScopedCapture cap(kLogger);
        t.make = c.make;
        auto refs = agent->_extract_references_from_tool(t, chat::ToolOutput{std::string("pages")});
        EXPECT_EQ(refs.size(), c.refs);
        // An expected warning has to match in full and be the only one.
        if (c.warning.empty()) EXPECT_TRUE(cap.warnings().empty());
        else EXPECT_EQ(cap.warnings(), std::vector<std::string>{c.warning});
    }
    {
        velk_test::ScopedCapture cap(kLogger);
        // Any other exception is still caught, but it is logged as an error instead of a warning,
        // which sets a broken hook apart from bad data.
        t.make = [](const chat::ToolOutput&) -> json::value { throw velk::RuntimeError("crash"); };
        EXPECT_TRUE(agent->_extract_references_from_tool(t, chat::ToolOutput{std::string("p")}).empty());
        EXPECT_EQ(cap.handler().messages(velk::logging::ERROR),
                  std::vector<std::string>{"Unexpected error extracting references from RefTool: crash"});
    }
    // Without the flag the hook is never asked; without the hook nothing is logged.
    velk_test::ScopedCapture cap(kLogger);
    // This hook would leave an error in the log if it were called, so an empty log at the end
    // proves that it was not.
    t.make = [](const chat::ToolOutput&) -> json::value { throw velk::RuntimeError("must not run"); };
    t.save_output_history = false;
    EXPECT_TRUE(agent->_extract_references_from_tool(t, chat::ToolOutput{std::string("p")}).empty());
    // The flag goes back on before the hook is hidden, so that each switch is tested on its own.
    t.save_output_history = true;
    t.offers = false;
    EXPECT_TRUE(agent->_extract_references_from_tool(t, chat::ToolOutput{std::string("p")}).empty());
    EXPECT_TRUE(cap.handler().lines().empty());
}

// ---------------------------------------------------------------------------------------

TEST(ReactToolConfig, FiveLayers) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    LangGraphReactAgent::Options o;
    // Three agent layers at once: the plain "timeout" is for every tool, the direct "search" entry
    // is for that tool, and the entry under "tool_configs" overrides the direct one.
    o.tool_configs = obj(R"({"timeout": 30, "search": {"k": 5}, "tool_configs": {"search": {"k": 7, "lang": "en"}}})");
    auto agent = agent_on(model, {echo_tool("search"), echo_tool("other")}, o);
    graph::State s;
    // The last two layers come from the request: its section for the tool, and its remaining keys
    // for all tools.
    s.set("metadata", json::value(obj(R"({"user": "u1", "tool_configs": {"search": {"k": 9}}})")));
    graph::RunnableConfig node;
    node.metadata = obj(R"({"node": true})");
    node.configurable = obj(R"({"thread_id": "t1"})");
    auto search = agent->_create_tool_config(&node, s, std::string("search"));
    // For search, k goes from 5 in the direct entry to 7 in the nested one and ends as 9 from the
    // request. "lang" survives from the nested entry because sections are merged key by key.
    EXPECT_EQ(search.metadata, obj(R"({"node": true, "timeout": 30, "k": 9, "lang": "en", "user": "u1"})"));
    EXPECT_EQ(search.configurable, node.configurable);
    auto other = agent->_create_tool_config(&node, s, std::string("other"));
    // The other tool gets the plain values, but not the "search" mapping, which belongs to a
    // different tool.
    EXPECT_EQ(other.metadata, obj(R"({"node": true, "timeout": 30, "user": "u1"})"));
    // The node's own config is copied before the layers go on. Writing into it would leak one
    // tool's settings into the next call.
    EXPECT_EQ(node.metadata, obj(R"({"node": true})"));

    // No tool name: the request metadata as it is, its section included.
    auto unnamed = agent->_create_tool_config(nullptr, s, std::nullopt);
    // The agent's defaults are left out here as well, which is why "timeout" is missing.
    EXPECT_EQ(unnamed.metadata, obj(R"({"user": "u1", "tool_configs": {"search": {"k": 9}}})"));

    // Mappings in the request apply to every tool as one key; wrong shapes are skipped.
    graph::State odd;
    // "ctx" is a mapping in the request and is passed on whole. In the agent's own defaults a
    // mapping is taken as a section for one tool, as with "search" above. The text under
    // "tool_configs" is no mapping, so it is skipped.
    odd.set("metadata", json::value(obj(R"({"ctx": {"a": 1}, "tool_configs": "nope"})")));
    EXPECT_EQ(agent->_resolve_tool_metadata("other", odd.json("metadata")), obj(R"({"timeout": 30, "ctx": {"a": 1}})"));

    // Nothing applies: a plain copy, no debug line.
    auto bare = agent_on(model, {echo_tool("x")});
    // Capturing starts here, so the debug lines of the earlier calls are not counted.
    velk_test::ScopedCapture cap(kLogger);
    auto plain = bare->_create_tool_config(&node, graph::State{}, std::string("x"));
    EXPECT_EQ(plain.metadata, node.metadata);
    EXPECT_TRUE(cap.debug().empty());
    // The line lists the keys that the layers added, in the order in which they first appeared.
    // The "node" key was there before and is not named.
    auto with = agent->_create_tool_config(&node, s, std::string("search"));
    EXPECT_EQ(cap.debug(), std::vector<std::string>{
                               "Agent 'helper': Passing metadata to tool 'search': ['timeout', 'k', 'lang', 'user']"});
}

TEST(ReactToolConfig, SectionsUseSanitisedNames) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{});
    LangGraphReactAgent::Options o;
    // The same raw name is used in two places. The direct entry is lost because it no longer
    // equals the tool's resolved name, while the key in the nested section is sanitised first and
    // then matches.
    o.tool_configs = obj(R"({"web search": {"direct": 1}, "tool_configs": {"web search": {"nested": 1}}})");
    auto agent = agent_on(model, {echo_tool("web search")}, o);
    const std::string runtime = agent->resolved_tools[0]->name;
    ASSERT_NE(runtime, "web search");  // sanitised by the base
    graph::State s;
    // Both section keys become the same name once sanitised, so they fall on one entry: k is 1
    // from the raw name and then 2 from the resolved one.
    s.set("metadata", json::value(obj(R"({"tool_configs": {"web search": {"k": 1}, ")" + runtime + R"(": {"k": 2}}})")));
    // The direct entry needs the exact name; section keys are sanitised, the later wins.
    EXPECT_EQ(agent->_resolve_tool_metadata(runtime, s.json("metadata")), obj(R"({"nested": 1, "k": 2})"));
}

// Per-tool configuration reaches an injected tool through the flat metadata, and keeps
// reaching later tool steps of the same run.
TEST(ReactToolConfig, ConfigurableToolAcrossSteps) {
    // Collects the key that the tool saw in each step, or "none" when it found no configuration.
    auto seen = std::make_shared<std::vector<std::string>>();
    auto schema = std::make_shared<chat::Schema>("ExchangeConfig", "", std::vector<chat::FieldSpec>{chat::FieldSpec{.name = "api_key"}});
    // The tool holds itself weakly to read its own configuration.
    auto weak = std::make_shared<std::weak_ptr<chat::BaseTool>>();
    auto reader = async_tool("exchange", {}, [seen, weak](json::object, chat::RunnableConfig cfg) -> asio::awaitable<chat::ToolOutput> {
        // The lock succeeds as long as something outside still owns the tool. A strong pointer
        // captured here would make the tool own itself, and it would not be freed.
        auto self = weak->lock();
        auto c = velk_agents::tools::get_tool_config(*self, cfg);
        seen->push_back(c ? std::string(c->at("api_key").as_string()) : "none");
        graph::Command cmd;
        cmd.update.set("result", json::value("rate 1.1"));
        // The tool also writes metadata on purpose, 1 in the first step and 2 in the second. If
        // this replaced the request's metadata, the second step would lose its section and read
        // "agent-default".
        cmd.update.set("metadata", json::value(json::object{{"step", seen->size()}}));
        co_return chat::ToolOutput{cmd};
    });
    // The schema and the weak pointer are filled in after the tool is made, since they need the
    // finished object. Both must be set before the run, because the tool's body dereferences what
    // it locks.
    reader->tool_config_schema = schema;
    *weak = reader;
    // Two tool steps and then an answer, because a single step could not show whether the
    // configuration lasts.
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{
        call_turn({chat::ToolCall{"c1", "exchange", json::object{}}}), call_turn({chat::ToolCall{"c2", "exchange", json::object{}}}),
        answer_turn("done")});
    LangGraphReactAgent::Options o;
    o.tool_configs = obj(R"({"exchange": {"api_key": "agent-default"}})");
    auto agent = agent_on(model, {reader}, o);
    // The request names the same tool as the agent's default, so the request's key has to win.
    RunKwargs kw(json::object{{"metadata", json::object{{"tool_configs", json::object{{"exchange", json::object{{"api_key", "request-key"}}}}}}}});
    auto result = velk::run_sync([&] { return agent->arun(json::value("rate?"), kw); });
    // Both steps saw the request's key, so it beat the default and also outlived the metadata
    // written by the first step.
    EXPECT_EQ(*seen, (std::vector<std::string>{"request-key", "request-key"}));
    EXPECT_EQ(result.at("output"), "done");
    // The second step's value replaced the first one's.
    EXPECT_EQ(result.at("full_final_state").at("metadata").at("step"), 2);
}

// ---------------------------------------------------------------------------------------

TEST(ReactRun, ToolThenAnswerWithRecursionLimitOnAnEndlessModel) {
    auto model = std::make_shared<chat::FakeChatModel>(std::vector<chat::FakeTurn>{
        call_turn({chat::ToolCall{"c1", "echo", json::object{{"text", "a"}}}}), answer_turn("The echo said a.")});
    auto agent = agent_on(model, {echo_tool("echo")});
    auto result = velk::run_sync([&] { return agent->arun(json::value("echo a"), RunKwargs{}); });
    EXPECT_EQ(result.at("output"), "The echo said a.");
    const auto& msgs = result.at("full_final_state").at("messages").as_array();
    // The four are the question, the AI message with the call, the tool's answer and the final
    // reply.
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[2].at("type"), "tool");
    EXPECT_EQ(msgs[2].at("content"), "echo:a");

    // A model that never stops: the last allowed step ends the run with the model's call.
    std::vector<chat::FakeTurn> endless;
    // Forty turns are more than the step limit lets the model use, so the run is ended by the
    // limit and not by an empty script. Each call has its own id.
    for (int i = 0; i < 40; ++i) endless.push_back(call_turn({chat::ToolCall{"c" + std::to_string(i), "echo", json::object{{"text", "again"}}}}));
    auto busy = std::make_shared<chat::FakeChatModel>(endless);
    auto looping = agent_on(busy, {echo_tool("echo")});
    auto r = velk::run_sync([&] { return looping->arun(json::value("loop"), RunKwargs{}); });
    // With 25 alternating steps that begin with the agent, the model runs in steps 1, 3, 5 and so
    // on up to 25, which makes 13 calls.
    EXPECT_LE(busy->calls(), 13u);  // 25 steps: agent and tools alternate
    EXPECT_GE(busy->calls(), 12u);
    const auto& last = r.at("full_final_state").at("messages").as_array().back();
    // The run ends normally, with the model's unanswered call as the last message. That is the
    // last-step branch tested in StopRule, and it spares the caller an exception.
    EXPECT_EQ(last.at("type"), "ai");
}

}  // namespace
