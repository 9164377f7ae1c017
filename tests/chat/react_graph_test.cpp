// A reasoning-and-acting graph (model node, tool node, stop rule) over the scripted chat
// model and two tools: the shape the agents build on.

#include "chat/chat.hpp"
#include "graph/state_graph.hpp"

#include "velk/run_sync.hpp"
#include "velk/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk::chat;
using namespace velk::graph;

// The slow tool writes these flags and the test body reads them. Both sides hold the same object
// through a shared_ptr, so the flags can still be read after the run has ended.
struct ToolProbe {
    bool started = false;
    bool cancelled = false;
};

// Builds the loop agent -> tools -> agent, which leaves through the stop rule after an agent step.
// Each agent step uses up one scripted turn, so a script needs as many turns as the test lets the
// agent run.
struct ReactFixture {
    std::shared_ptr<FakeChatModel> model;
    std::vector<ToolPtr> tools;
    std::shared_ptr<CompiledStateGraph> app;
    std::shared_ptr<ToolProbe> probe = std::make_shared<ToolProbe>();

    explicit ReactFixture(std::vector<FakeTurn> script, Checkpointer saver = nullptr) {
        model = std::make_shared<FakeChatModel>(std::move(script));
        Schema city{"WeatherInput", "", {FieldSpec{.name = "city", .description = "The city"}}};
        // Makes an empty city fail validation before the tool body runs, which
        // ToolArgumentValidationRefusesBadInput relies on.
        city.fields[0].min_length = 1;
        tools.push_back(StructuredTool::from_function({
            .name = "weather",
            .description = "Weather of a city.",
            .args_schema = city,
            .func = [](const json::object& a, const RunnableConfig& cfg) -> ToolOutput {
                // What the writer is given comes out of the stream in "custom" mode, between the
                // snapshots taken before and after the tools step.
                get_stream_writer(cfg)(json::object{{"tool", "weather"}});
                return "Sunny in " + std::string(a.at("city").as_string());
            },
        }));
        // The tool captures its own shared_ptr to the probe instead of the fixture's this, so the
        // coroutine does not depend on the fixture's address or lifetime.
        auto probe_ref = probe;
        tools.push_back(StructuredTool::from_function({
            .name = "slow_search",
            .description = "Searches slowly.",
            .args_schema = Schema{"SearchInput", "", {FieldSpec{.name = "query"}}},
            .coroutine = [probe_ref](json::object a, RunnableConfig cfg) -> asio::awaitable<ToolOutput> {
                // Set before the item is written, so a consumer that has received "searching"
                // knows the flag is already true.
                probe_ref->started = true;
                get_stream_writer(cfg)(json::value("searching"));
                // Thirty seconds is far longer than the test should take, so in practice the wait
                // ends through cancellation.
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
                // as_tuple hands the error back as a value. With plain use_awaitable the co_await
                // would throw on cancellation and the flag below would never be set.
                auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    probe_ref->cancelled = true;
                    // Passes the cancellation on, so that an interrupted search does not look like
                    // a tool that found something.
                    throw boost::system::system_error(ec);
                }
                co_return std::string("found");
            },
        }));

        StateSchema schema;
        // With add_messages as the reducer, a node returns just its new messages and they are
        // added to the history. No node here writes is_last_step: it is a managed value that the
        // stop rule reads.
        schema.field("messages", add_messages).managed("is_last_step", ManagedValue::IsLastStep);
        StateGraph g(schema);
        // The agent node calls the bound model, while the tests read requests() and calls() on the
        // original one. Both views must therefore share the script and the record of requests.
        auto bound = model->bind_tools(tools);
        g.add_node("agent", [bound](const State& s, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
            Messages msgs;
            // The system message goes into the request and not into the state. That is why the
            // final histories start with "human:" while the recorded requests start with
            // "system:".
            msgs.push_back(std::make_shared<SystemMessage>(json::value("Be brief.")));
            for (const auto& m : *s.messages("messages")) msgs.push_back(m);
            auto reply = co_await bound->ainvoke(std::move(msgs), cfg);
            co_return NodeResult{State{{"messages", Messages{reply}}}};
        });
        auto tool_list = tools;
        g.add_node("tools", [tool_list](const State& s, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
            // The stop rule leads here only when the last message is an AIMessage with tool calls,
            // so the cast result is used without a null check. A new edge into this node would
            // have to keep that condition.
            auto last = as<AIMessage>(s.messages("messages")->back());
            Messages out;
            // Calls run one after the other, each awaited before the next begins, so the results
            // are in the order of the calls.
            for (const auto& call : last->tool_calls) {
                for (const auto& t : tool_list) {
                    if (t->name != call.name) continue;
                    // Copies the arguments because ainvoke takes them by move and the call still
                    // belongs to a message held in the state.
                    json::value args = call.args;
                    ToolOutput result = co_await t->ainvoke(std::move(args), cfg);
                    // The call id ties the result to the request it answers; the first test checks
                    // that "c1" comes through.
                    out.push_back(std::make_shared<ToolMessage>(json::value(to_text(result)), call.id));
                }
            }
            co_return NodeResult{State{{"messages", out}}};
        });
        g.add_conditional_edges(
            "agent",
            [](const State& s) {
                // Checked before the tool calls: on the last permitted step the run ends normally,
                // even if the reply asks for a tool. Going on to the tools node would exceed the
                // limit and raise GraphRecursionError.
                if (s.json("is_last_step")->as_bool()) return std::string(END);
                auto last = as<AIMessage>(s.messages("messages")->back());
                return last && !last->tool_calls.empty() ? std::string("tools") : std::string(END);
            },
            {{"tools", "tools"}, {END, END}});
        // The tools node has no other way out, so each round of tool results goes back to the
        // model, and the run can end normally only after an agent step.
        g.add_edge("tools", "agent");
        g.set_entry_point("agent");
        app = g.compile(std::move(saver));
    }
};

// Scripts a turn that asks for one tool and sets no text, which is why such turns show up as a
// bare "ai:" in the expected histories.
FakeTurn call(std::string id, std::string name, json::object args) {
    FakeTurn t;
    t.tool_calls.push_back(ToolCall{std::move(id), std::move(name), std::move(args)});
    return t;
}

// The pieces are the chunks in which the text is streamed, so they should join up to the text, as
// "Hel" and "lo" do for "Hello".
FakeTurn say(std::string text, std::vector<std::string> pieces = {}) {
    FakeTurn t;
    t.text = std::move(text);
    t.pieces = std::move(pieces);
    return t;
}

// Flattens messages to "type:text" so that a whole history compares in one assertion. Tool calls
// and ids are left out and need checks of their own.
std::vector<std::string> describe(const Messages& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(std::string(m->type()) + ":" + m->text());
    return out;
}

TEST(ReactGraph, RunsToTheEndAndReturnsTheFinalState) {
    ReactFixture f({call("c1", "weather", {{"city", "Oslo"}}), say("It is sunny.")});
    State out = velk::run_sync([&] {
        return f.app->ainvoke(State{{"messages", Messages{std::make_shared<HumanMessage>(json::value("Weather?"))}}});
    });
    EXPECT_EQ(describe(*out.messages("messages")),
              (std::vector<std::string>{"human:Weather?", "ai:", "tool:Sunny in Oslo", "ai:It is sunny."}));
    auto requests = f.model->requests();
    // One request per agent step: the first leads to the tool call, the second to the closing
    // answer.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].tools.size(), 2u);
    EXPECT_EQ(requests[0].tools[0].at("function").at("name"), "weather");
    EXPECT_EQ(describe(requests[1].messages),
              (std::vector<std::string>{"system:Be brief.", "human:Weather?", "ai:", "tool:Sunny in Oslo"}));
    auto tool_msg = as<ToolMessage>(out.messages("messages")->at(2));
    ASSERT_TRUE(tool_msg);
    EXPECT_EQ(tool_msg->tool_call_id, "c1");
}

// The input gives values:1 and the agent's tool request values:2. The tool then writes its custom
// item while its step is still running, its result gives values:3, and the final answer gives
// values:4.
TEST(ReactGraph, StreamGivesSnapshotsAndToolItemsInOrder) {
    ReactFixture f({call("c1", "weather", {{"city", "Oslo"}}), say("Done.")});
    std::vector<std::string> log;
    velk::run_sync([&]() -> asio::awaitable<void> {
        State input{{"messages", Messages{std::make_shared<HumanMessage>(json::value("q"))}}};
        auto s = f.app->astream(std::move(input), {}, {"values", "custom"});
        // next() yields an empty result once the run is over, which ends the loop.
        while (auto p = co_await s.next()) {
            if (auto* v = p->values()) log.push_back("values:" + std::to_string(v->messages("messages")->size()));
            else log.push_back("custom:" + velk::json_dumps(*p->custom()));
        }
    });
    EXPECT_EQ(log, (std::vector<std::string>{"values:1", "values:2", "custom:{\"tool\": \"weather\"}", "values:3",
                                              "values:4"}));
}

// The agent node calls ainvoke, not astream, yet the event stream is still expected to deliver the
// model's text piece by piece.
TEST(ReactGraph, EventStreamCarriesModelPiecesAndToolEnds) {
    ReactFixture f({call("c1", "weather", {{"city", "Rome"}}), say("Hello", {"Hel", "lo"})});
    std::vector<std::string> log;
    velk::run_sync([&]() -> asio::awaitable<void> {
        State input{{"messages", Messages{std::make_shared<HumanMessage>(json::value("q"))}}};
        auto s = f.app->astream_events(std::move(input), {}, "v2");
        while (auto e = co_await s.next()) {
            // Chunks without text are skipped, so the turn that carries just a tool call adds
            // nothing to the log.
            if (e->event == "on_chat_model_stream" && e->chunk && !e->chunk->text().empty())
                log.push_back("piece:" + e->chunk->text());
            if (e->event == "on_tool_end") log.push_back("tool:" + velk::py_str(e->data.at("output")));
        }
    });
    EXPECT_EQ(log, (std::vector<std::string>{"tool:Sunny in Rome", "piece:Hel", "piece:lo"}));
}

TEST(ReactGraph, CheckpointedThreadContinuesWhereItStopped) {
    auto saver = std::make_shared<InMemorySaver>();
    ReactFixture f({say("First answer."), say("Second answer.")}, saver);
    RunnableConfig cfg;
    // Both runs name the same thread, so the second starts from the saved messages and its input
    // "two" is added after them. The fixture is shared as well, so the script moves on to its
    // second turn.
    cfg.configurable["thread_id"] = "conv-1";
    velk::run_sync([&] {
        return f.app->ainvoke(State{{"messages", Messages{std::make_shared<HumanMessage>(json::value("one"))}}}, cfg);
    });
    State out = velk::run_sync([&] {
        return f.app->ainvoke(State{{"messages", Messages{std::make_shared<HumanMessage>(json::value("two"))}}}, cfg);
    });
    EXPECT_EQ(describe(*out.messages("messages")),
              (std::vector<std::string>{"human:one", "ai:First answer.", "human:two", "ai:Second answer."}));
    EXPECT_EQ(f.model->requests()[1].messages.size(), 4u);  // system + the whole thread
}

TEST(ReactGraph, LastStepEndsTheLoopAndTheLimitErrorOtherwise) {
    std::vector<FakeTurn> loop;
    // Every turn asks for the tool again, and ten turns are more than either run uses, so neither
    // a plain answer nor an empty script can end the loop before the step limit does.
    for (int i = 0; i < 10; ++i) loop.push_back(call("c" + std::to_string(i), "weather", {{"city", "X"}}));
    {
        // The script is passed by copy, which leaves it whole for the second fixture below.
        ReactFixture f(loop);
        RunnableConfig cfg;
        cfg.recursion_limit = 5;  // agent, tools, agent, tools, agent (last step: the stop rule ends)
        State out = velk::run_sync([&] {
            return f.app->ainvoke(State{{"messages", Messages{std::make_shared<HumanMessage>(json::value("q"))}}}, cfg);
        });
        EXPECT_EQ(f.model->calls(), 3u);
        // One input, three agent replies and two tool results make six. The last reply's tool call
        // stays unanswered.
        EXPECT_EQ(out.messages("messages")->size(), 6u);
    }
    {
        ReactFixture f(loop);
        RunnableConfig cfg;
        cfg.recursion_limit = 4;  // the last step is a tools step: the next agent step is over budget
        EXPECT_THROW(velk::run_sync([&] {
                         return f.app->ainvoke(
                             State{{"messages", Messages{std::make_shared<HumanMessage>(json::value("q"))}}}, cfg);
                     }),
                     GraphRecursionError);
        // The agent ran at steps 1 and 3. Step 3 was not yet the last, so the rule went on to
        // tools at step 4, and the third agent step was refused before the model was called.
        EXPECT_EQ(f.model->calls(), 2u);
    }
}

TEST(ReactGraph, ConsumerStoppingEarlyCancelsTheRunAndItsTool) {
    ReactFixture f({call("c1", "slow_search", {{"query", "x"}}), say("never")});
    velk::run_sync([&]() -> asio::awaitable<void> {
        State input{{"messages", Messages{std::make_shared<HumanMessage>(json::value("q"))}}};
        auto s = f.app->astream(std::move(input), {}, {"custom"});
        auto first = co_await s.next();
        EXPECT_TRUE(first && first->custom() && *first->custom() == json::value("searching"));
        co_await s.aclose();
        // Checked straight after aclose(), still inside the coroutine: closing must wait until the
        // tool has seen the cancellation, not merely ask for it.
        EXPECT_TRUE(f.probe->cancelled);
    });
    EXPECT_TRUE(f.probe->started);
    EXPECT_TRUE(f.probe->cancelled);
    // The run ended inside the tool, so the "never" turn was not requested.
    EXPECT_EQ(f.model->calls(), 1u);
}

// The tools node catches nothing, so the validation error leaves through ainvoke and run_sync with
// its type intact. One scripted turn is enough because the agent is not reached again.
TEST(ReactGraph, ToolArgumentValidationRefusesBadInput) {
    ReactFixture f({call("c1", "weather", {{"city", ""}})});
    try {
        velk::run_sync([&] {
            return f.app->ainvoke(State{{"messages", Messages{std::make_shared<HumanMessage>(json::value("q"))}}});
        });
        FAIL() << "accepted";
    } catch (const SchemaValidationError& e) {
        EXPECT_EQ(e.errors().at(0).loc, "city");
        EXPECT_EQ(e.errors().at(0).type, "string_too_short");
    }
}

// -------------------------------------------------------------------------------------

TEST(ChatModel, StreamMergesPiecesAndToolCallChunks) {
    // The turn has two text pieces plus a tool call and usage. The loop below records every chunk,
    // so expecting exactly two pieces also shows that the call and the usage do not arrive in
    // extra chunks.
    FakeTurn t = say("Hello world", {"Hello", " world"});
    t.tool_calls.push_back(ToolCall{"id1", "weather", {{"city", "Oslo"}}});
    t.usage_metadata = json::object{{"input_tokens", 3}, {"output_tokens", 4}, {"total_tokens", 7}};
    auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{t});
    std::vector<std::string> pieces;
    std::optional<AIMessageChunk> total;
    velk::run_sync([&]() -> asio::awaitable<void> {
        Messages msgs{std::make_shared<HumanMessage>(json::value("q"))};
        auto s = model->astream(std::move(msgs));
        while (auto c = co_await s.next()) {
            pieces.push_back(c->text());
            // The first chunk starts the total and later ones are merged into it, so total stays
            // empty if the stream yields nothing.
            if (total) *total += *c;
            else total = *c;
        }
    });
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " world"}));
    ASSERT_TRUE(total);
    auto msg = total->to_message();
    EXPECT_EQ(msg->text(), "Hello world");
    ASSERT_EQ(msg->tool_calls.size(), 1u);
    EXPECT_EQ(msg->tool_calls[0], (ToolCall{"id1", "weather", {{"city", "Oslo"}}}));
    EXPECT_EQ(msg->usage_metadata->at("total_tokens"), 7);
}

// Fragments with the same index are joined: index 0 gives {"q": "c + at"} = {"q": "cat"}, with
// name and id taken from the first fragment. Index 1 holds {oops, which is not JSON, so it lands
// in invalid_tool_calls instead of failing the merge.
TEST(ChatModel, ChunkMergeJoinsArgumentsByIndex) {
    AIMessageChunk a{json::value("")}, b{json::value("")}, c{json::value("!")};
    a.tool_call_chunks.push_back(ToolCallChunk{"search", "{\"q\": \"c", "call_1", 0});
    b.tool_call_chunks.push_back(ToolCallChunk{std::nullopt, "at\"}", std::nullopt, 0});
    b.usage_metadata = json::object{{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}};
    c.tool_call_chunks.push_back(ToolCallChunk{"bad", "{oops", "call_2", 1});
    c.usage_metadata = json::object{{"input_tokens", 3}, {"output_tokens", 4}, {"total_tokens", 7},
                                    {"output_token_details", json::object{{"reasoning", 2}}}};
    AIMessageChunk sum = a + b + c;
    EXPECT_EQ(sum.text(), "!");
    ASSERT_EQ(sum.tool_calls.size(), 1u);
    EXPECT_EQ(sum.tool_calls[0], (ToolCall{"call_1", "search", {{"q", "cat"}}}));
    ASSERT_EQ(sum.invalid_tool_calls.size(), 1u);
    EXPECT_EQ(*sum.invalid_tool_calls[0].name, "bad");
    // Usage is added key by key: 1 + 3 = 4, 1 + 4 = 5, 2 + 7 = 9. The nested details exist on one
    // side only and are carried over unchanged.
    EXPECT_EQ(json::value(*sum.usage_metadata),
              json::parse(R"({"input_tokens": 4, "output_tokens": 5, "total_tokens": 9,
                              "output_token_details": {"reasoning": 2}})"));
    EXPECT_EQ(add_usage(std::nullopt, b.usage_metadata), b.usage_metadata);
}

TEST(ChatModel, BindingAgainReplacesTheTools) {
    auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{say("a")});
    auto once = model->bind_tools(json::array{json::object{{"type", "function"}}});
    // Binds on top of an already bound model with an empty list. The request must then hold no
    // tools at all, which shows that the lists are replaced and not joined.
    auto twice = once->bind_tools(json::array{}, BindToolsOptions{.tool_choice = json::value("none")});
    velk::run_sync([&] { return twice->ainvoke(Messages{std::make_shared<HumanMessage>(json::value("q"))}); });
    auto req = model->requests().at(0);
    EXPECT_TRUE(req.tools.empty());
    EXPECT_EQ(*req.tool_choice, json::value("none"));
    // The script had a single turn, and the bound model has already used it.
    EXPECT_THROW(velk::run_sync([&] { return model->ainvoke(Messages{}); }), velk::RuntimeError);
}

}  // namespace
