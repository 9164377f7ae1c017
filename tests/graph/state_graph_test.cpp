/*
 * Builds small state graphs, compiles and runs them, and compares the final state, the stream
 * items or the error with exact values. A schema says how a node's partial update is merged into
 * the state; edges, a router or a command then choose the nodes of the next step. Nodes, edges and
 * the entry point are set on the graph first, and the app that compile returns does the running.
 * Nodes report back through locals or shared probes, which the test reads during the run or after
 * it. Later tests cover the step limit, streaming, saved threads and cancellation.
 */
#include "graph/state_graph.hpp"

#include "chat/add_messages.hpp"
#include "chat/messages.hpp"

#include "velk/run_sync.hpp"
#include "velk/text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk::graph;
using velk::chat::AIMessage;
using velk::chat::HumanMessage;

// A message made without an id keeps it unset, and add_messages then appends it. Give an id when a
// test needs one message to replace another.
MessagePtr human(std::string text, std::optional<std::string> id = std::nullopt) {
    auto m = std::make_shared<HumanMessage>(json::value(text));
    m->id = std::move(id);
    return m;
}

MessagePtr ai(std::string text, std::optional<std::string> id = std::nullopt) {
    auto m = std::make_shared<AIMessage>(json::value(text));
    m->id = std::move(id);
    return m;
}

// An absent key gives an empty list, so a comparison with {} does not tell a missing message list
// from an empty one.
std::vector<std::string> texts(const State& s, const char* key = "messages") {
    std::vector<std::string> out;
    if (auto* ms = s.messages(key))
        for (const auto& m : *ms) out.push_back(m->text());
    return out;
}

// The current value is null while the key is absent and counts as 0, so null plus 5 gives 5 and 3
// plus 4 gives 7. The update has no such allowance: it must be a number, or to_number throws.
Reducer sum_reducer() {
    return [](Value cur, Value upd) -> Value {
        auto& a = std::get<json::value>(cur);
        auto& b = std::get<json::value>(upd);
        std::int64_t x = a.is_null() ? 0 : a.to_number<std::int64_t>();
        return Value{json::value(x + b.to_number<std::int64_t>())};
    };
}

// Shows the three kinds of field the tests rely on: merged by a reducer (messages, count),
// overwritten by the last value (note), and managed. Managed values are supplied by the run for
// nodes and routers to read; an update that names one is dropped.
StateSchema chat_schema() {
    StateSchema s;
    s.field("messages", velk::chat::add_messages)
        .managed("is_last_step", ManagedValue::IsLastStep)
        .managed("remaining_steps", ManagedValue::RemainingSteps)
        .field("count", sum_reducer())
        .field("note");
    return s;
}

/// A node that returns a fixed update.
Node returns(State update) {
    // The update is copied into each result, so the node can run more than once. A coroutine
    // lambda reads its captures through the closure, so the stored node has to outlive the
    // coroutine it started.
    return [update](const State&, const RunnableConfig&) -> asio::awaitable<NodeResult> {
        co_return NodeResult{update};
    };
}

// Blocks until the coroutine has ended and lets its error out to the caller, which is why
// EXPECT_THROW can be put around it.
template <class F>
auto run(F&& f) {
    return velk::run_sync(std::forward<F>(f));
}

// -------------------------------------------------------------------------------------

TEST(Reducers, MergeRulesPerKey) {
    // Calls apply_update directly, without a graph, so a failure here points at the merge rules
    // and not at the scheduling.
    auto schema = chat_schema();
    struct Case {
        const char* name;
        State start;
        State update;
        std::vector<std::string> messages;
        json::value count;
        json::value note;
    };
    // In the second case "B" carries id 1 and takes the place of "a" at the front, "b" stays, and
    // "c" with the new id 3 goes to the end: B, b, c. Keys the schema does not declare, and
    // managed ones, are dropped without an error.
    std::vector<Case> cases = {
        {"messages appended in order", State{{"messages", Messages{human("a")}}},
         State{{"messages", Messages{ai("b"), ai("c")}}}, {"a", "b", "c"}, nullptr, nullptr},
        {"matching id replaces in place", State{{"messages", Messages{human("a", "1"), ai("b", "2")}}},
         State{{"messages", Messages{ai("B", "1"), ai("c", "3")}}}, {"B", "b", "c"}, nullptr, nullptr},
        {"no reducer: last value wins", State{{"note", json::value("old")}}, State{{"note", json::value("new")}},
         {}, nullptr, "new"},
        {"custom reducer sums", State{{"count", json::value(3)}}, State{{"count", json::value(4)}}, {}, 7, nullptr},
        {"custom reducer over absent key", State{}, State{{"count", json::value(5)}}, {}, 5, nullptr},
        {"undeclared and managed keys dropped", State{},
         State{{"other", json::value(1)}, {"is_last_step", json::value(true)}}, {}, nullptr, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        State s = c.start;
        apply_update(schema, s, c.update);
        EXPECT_EQ(texts(s), c.messages);
        // An absent key is read as null, so nullptr in the table means that the update left no
        // value there.
        EXPECT_EQ(s.json("count") ? *s.json("count") : json::value(), c.count);
        EXPECT_EQ(s.json("note") ? *s.json("note") : json::value(), c.note);
        EXPECT_FALSE(s.contains("other"));
        EXPECT_FALSE(s.contains("is_last_step"));
    }
}

// add_messages must put the new id on a copy. Were it written to the caller's message, a message
// used again in another update would match by id and replace the earlier one instead of being
// appended.
TEST(Reducers, AddMessagesGivesIdsWithoutTouchingCallerMessages) {
    auto original = human("hi");
    // A null current value stands for a key that is not in the state yet. Any other value that is
    // not a message list, such as the 3 below, is a TypeError.
    Value merged = velk::chat::add_messages(Value{json::value()}, Value{Messages{original}});
    const auto& list = std::get<Messages>(merged);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0]->id.has_value());
    EXPECT_FALSE(original->id.has_value());
    EXPECT_THROW(velk::chat::add_messages(Value{json::value(3)}, Value{Messages{}}), velk::TypeError);
}

// -------------------------------------------------------------------------------------

TEST(StateGraphRun, RoutesThroughConditionalEdgesToTheEnd) {
    StateGraph g(chat_schema());
    g.add_node("agent", [](const State& s, const RunnableConfig&) -> asio::awaitable<NodeResult> {
        // The size is taken before the node's own reply is merged, so the number in the text tells
        // how many messages the node was given.
        auto n = s.messages("messages")->size();
        co_return NodeResult{State{{"messages", Messages{ai("turn" + std::to_string(n))}}, {"count", json::value(1)}}};
    });
    g.add_node("tools", returns(State{{"messages", Messages{human("tool result")}}}));
    // The router sees the state with the agent's update already merged. After the first turn count
    // is 1 and the key is "continue"; after the second it is 2 and the key is "stop".
    g.add_conditional_edges(
        "agent", [](const State& s) { return s.json("count")->to_number<int>() < 2 ? "continue" : "stop"; },
        {{"continue", "tools"}, {"stop", END}});
    g.add_edge("tools", "agent");
    g.set_entry_point("agent");
    auto app = g.compile();
    State out = run([&] { return app->ainvoke(State{{"messages", Messages{human("q")}}}); });
    // The first turn sees one message and answers "turn1". With the tool result there are three,
    // hence "turn3" and no "turn2".
    EXPECT_EQ(texts(out), (std::vector<std::string>{"q", "turn1", "tool result", "turn3"}));
    EXPECT_EQ(*out.json("count"), json::value(2));
    EXPECT_FALSE(out.contains("is_last_step"));  // managed values are not part of the state
}

// The reducer joins strings, so the final path records which nodes ran and in what order. "ac"
// shows that b was skipped; following the edge as well would have left a "b" in it.
TEST(StateGraphRun, CommandUpdatesAndGoesToItsNode) {
    StateSchema schema;
    schema.field("path", [](Value cur, Value upd) -> Value {
        auto& a = std::get<json::value>(cur);
        // The key is absent at the first update, so null has to count as an empty text.
        std::string s = a.is_null() ? "" : std::string(a.get_string());
        return Value{json::value(s + std::string(std::get<json::value>(upd).get_string()))};
    });
    StateGraph g(schema);
    g.add_node("a", [](const State&, const RunnableConfig&) -> asio::awaitable<NodeResult> {
        co_return NodeResult{Command{State{{"path", json::value("a")}}, std::string("c")}};
    });
    g.add_node("b", returns(State{{"path", json::value("b")}}));
    g.add_node("c", returns(State{{"path", json::value("c")}}));
    g.add_edge("a", "b");  // the command's goto takes the place of this edge
    g.add_edge("c", END);
    g.set_entry_point("a");
    State out = run([&] { return g.compile()->ainvoke(State{}); });
    EXPECT_EQ(*out.json("path"), json::value("ac"));
}

// Nodes scheduled by the same step must overlap in time, yet their updates are merged in the order
// of the edges, not in the order in which they finish.
TEST(StateGraphRun, FanOutRunsSideBySideAndMergesInScheduleOrder) {
    StateSchema schema;
    schema.field("messages", velk::chat::add_messages);
    StateGraph g(schema);
    int in_flight = 0, most = 0;
    auto sleeper = [&](std::string text, int ms) {
        // The text and delay are copied because they are parameters of the outer lambda, which has
        // returned by the time the node runs. The two counters stay references to the test's
        // locals.
        return [&, text, ms](const State&, const RunnableConfig&) -> asio::awaitable<NodeResult> {
            // Counts itself before it sleeps, so the peak reaches 2 only if the second branch
            // starts while the first is still waiting.
            most = std::max(most, ++in_flight);
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
            co_await t.async_wait(asio::use_awaitable);
            --in_flight;
            co_return NodeResult{State{{"messages", Messages{ai(text)}}}};
        };
    };
    g.add_node("start", returns(State{}));
    // The branch scheduled first sleeps 30 ms and the other 1 ms, so the order of finishing is the
    // reverse of the order of the edges.
    g.add_node("slow", sleeper("slow", 30));
    g.add_node("fast", sleeper("fast", 1));
    g.add_edge("start", "slow");
    g.add_edge("start", "fast");
    g.set_entry_point("start");
    auto app = g.compile();
    State out = run([&] { return app->ainvoke(State{}); });
    // Both branches were in flight at once; the slow one finished last but merges first.
    EXPECT_EQ(most, 2);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"slow", "fast"}));
}

// The error must arrive with its own type and text, not wrapped in an error of the graph.
TEST(StateGraphRun, NodeErrorReachesTheCaller) {
    StateGraph g(chat_schema());
    g.add_node("boom", [](const State&, const RunnableConfig&) -> asio::awaitable<NodeResult> {
        throw velk::ValueError("node failed");
        // Never reached, but it makes the lambda a coroutine, so the error is raised when the node
        // is awaited and not when it is called.
        co_return NodeResult{State{}};
    });
    g.set_entry_point("boom");
    auto app = g.compile();
    try {
        run([&] { return app->ainvoke(State{}); });
        FAIL() << "no error";
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "node failed");
    }
}

// What a router returns is known only when it runs, so compile accepts this graph and the unknown
// key "nowhere" fails during the run.
TEST(StateGraphRun, RouterKeyOutsideThePathMapFails) {
    StateGraph g(chat_schema());
    g.add_node("a", returns(State{}));
    g.add_conditional_edges("a", [](const State&) { return std::string("nowhere"); }, {{"x", END}});
    g.set_entry_point("a");
    auto app = g.compile();
    EXPECT_THROW(run([&] { return app->ainvoke(State{}); }), InvalidGraphError);
}

// Each block breaks one rule on a graph of its own. A missing entry point and unknown targets are
// refused by compile; a repeated or reserved node name is refused at once by add_node.
TEST(StateGraphCompile, RefusesBrokenGraphs) {
    {
        StateGraph g(chat_schema());
        g.add_node("a", returns(State{}));
        EXPECT_THROW(g.compile(), InvalidGraphError);  // no entry point
    }
    {
        StateGraph g(chat_schema());
        g.add_node("a", returns(State{}));
        // Naming an unknown node is accepted here and refused at compile, so edges may be added
        // before the nodes they lead to.
        g.add_edge("a", "missing");
        g.set_entry_point("a");
        EXPECT_THROW(g.compile(), InvalidGraphError);
    }
    {
        StateGraph g(chat_schema());
        g.add_node("a", returns(State{}));
        EXPECT_THROW(g.add_node("a", returns(State{})), InvalidGraphError);
        EXPECT_THROW(g.add_node(END, returns(State{})), InvalidGraphError);
    }
    {
        StateGraph g(chat_schema());
        g.add_node("a", returns(State{}));
        // The path map names a node that was never added. The router's own answer plays no part,
        // because the graph is refused before any router runs.
        g.add_conditional_edges("a", [](const State&) { return std::string(END); }, {{"go", "ghost"}});
        g.add_edge(START, "a");
        EXPECT_THROW(g.compile(), InvalidGraphError);
    }
}

// -------------------------------------------------------------------------------------

struct LoopGraph {
    std::vector<std::pair<bool, std::int64_t>> seen;  // (is_last_step, remaining_steps) per step
    std::shared_ptr<CompiledStateGraph> app;
    // Builds one node that adds 1 to count and leads back to itself. With stop_on_last the router
    // ends the run on the last allowed step; without it the run goes on until the recursion limit
    // stops it. The node captures this, so the object must stay at its address while app is in
    // use.
    explicit LoopGraph(bool stop_on_last) {
        StateGraph g(chat_schema());
        g.add_node("loop", [this](const State& s, const RunnableConfig&) -> asio::awaitable<NodeResult> {
            seen.emplace_back(s.json("is_last_step")->as_bool(), s.json("remaining_steps")->as_int64());
            co_return NodeResult{State{{"count", json::value(1)}}};
        });
        g.add_conditional_edges("loop", [stop_on_last](const State& s) {
            // Managed values can be read by a router too, and here they still describe the step
            // that has just run.
            return stop_on_last && s.json("is_last_step")->as_bool() ? std::string(END) : std::string("loop");
        });
        g.set_entry_point("loop");
        app = g.compile();
    }
};

// Checks the default budget of 25 and a budget set to 3, each with the full error text.
TEST(RecursionLimit, FiresWithItsTextAfterTheBudget) {
    struct Case {
        std::optional<int> limit;
        std::string text;
    };
    std::vector<Case> cases = {
        {std::nullopt,
         "Recursion limit of 25 reached without hitting a stop condition. You can increase the limit by setting "
         "the `recursion_limit` config key."},
        {3,
         "Recursion limit of 3 reached without hitting a stop condition. You can increase the limit by setting "
         "the `recursion_limit` config key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LoopGraph lg(false);
        RunnableConfig cfg;
        // Set only when the case has a limit, so the first case tests the default that the config
        // brings along.
        if (c.limit) cfg.recursion_limit = *c.limit;
        try {
            run([&] { return lg.app->ainvoke(State{}, cfg); });
            FAIL() << "no error";
        } catch (const GraphRecursionError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
            // Callers that catch the general RuntimeError must still catch this one.
            EXPECT_TRUE(dynamic_cast<const velk::RuntimeError*>(&e));
        }
        // The node runs exactly as often as the limit allows: with a limit of 3 it runs three
        // times, and the error comes in place of a fourth step.
        EXPECT_EQ(static_cast<int>(lg.seen.size()), c.limit.value_or(25));
    }
}

// remaining_steps counts the current step, so a limit of 4 shows 4, 3, 2, 1, and is_last_step is
// true at 1. The router ends the run there, which gives a count of 4 and no recursion error.
TEST(RecursionLimit, ManagedValuesMarkTheLastStep) {
    LoopGraph lg(true);
    RunnableConfig cfg;
    cfg.recursion_limit = 4;
    State out = run([&] { return lg.app->ainvoke(State{}, cfg); });
    EXPECT_EQ(*out.json("count"), json::value(4));
    std::vector<std::pair<bool, std::int64_t>> want = {{false, 4}, {false, 3}, {false, 2}, {true, 1}};
    EXPECT_EQ(lg.seen, want);
}

// -------------------------------------------------------------------------------------

TEST(Streaming, ValuesUpdatesAndCustomInWriteOrder) {
    // Asks for three stream modes at once to check how their items interleave, not just that each
    // kind arrives.
    StateGraph g(chat_schema());
    g.add_node("agent", [](const State&, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
        auto w = get_stream_writer(cfg);
        w(json::value("first"));
        // The pause suspends the node between its two writes. Both must still come out in order
        // and ahead of the node's update.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
        w(json::object{{"k", 2}});
        co_return NodeResult{State{{"messages", Messages{ai("answer")}}}};
    });
    g.add_node("after", [](const State&, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
        get_stream_writer(cfg)(json::value("third"));
        co_return NodeResult{State{{"note", json::value("done")}}};
    });
    g.add_edge("agent", "after");
    g.set_entry_point("agent");
    auto app = g.compile();
    std::vector<std::string> log;
    run([&]() -> asio::awaitable<void> {
        // The modes are chosen by name: "values" gives the whole state before the first step and
        // after each step, "updates" names a node that has ended, and "custom" carries what a node
        // wrote.
        auto s = app->astream(State{{"messages", Messages{human("q")}}}, {}, {"values", "updates", "custom"});
        while (auto part = co_await s.next()) {
            // values() and update() give null for a part of another kind. With these three modes,
            // what is left over must be a custom item, so it is dereferenced without a test.
            if (auto* v = part->values()) {
                std::string line = "values:";
                for (auto& t : texts(*v)) line += t + ",";
                if (v->json("note")) line += "note";
                log.push_back(line);
            } else if (auto* u = part->update()) {
                log.push_back("updates:" + u->node);
            } else {
                log.push_back("custom:" + velk::json_dumps(*part->custom()));
            }
        }
    });
    // The first line is the input state, before a node has run. Within a step the order is custom
    // items, then the update, then the merged state.
    std::vector<std::string> want = {
        "values:q,",           "custom:\"first\"",  "custom:{\"k\": 2}", "updates:agent",
        "values:q,answer,",    "custom:\"third\"",  "updates:after",     "values:q,answer,note",
    };
    EXPECT_EQ(log, want);
}

// A config that belongs to no run has no writer, and asking for one throws. Under ainvoke a node
// does get a writer, but what it writes goes nowhere, so the same node works with and without a
// stream.
TEST(Streaming, WriterOutsideARunFailsAndIsSilentInAinvoke) {
    try {
        get_stream_writer(RunnableConfig{});
        FAIL() << "no error";
    } catch (const velk::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Called get_config outside of a runnable context");
    }
    StateGraph g(chat_schema());
    g.add_node("a", [](const State&, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
        get_stream_writer(cfg)(json::value("ignored"));
        co_return NodeResult{State{{"note", json::value("ok")}}};
    });
    g.set_entry_point("a");
    auto app = g.compile();
    State out = run([&] { return app->ainvoke(State{}); });
    EXPECT_EQ(*out.json("note"), json::value("ok"));
}

// A failing node must not swallow what was produced before it. The reader gets the input state and
// the custom item first, and the next read then throws the node's error.
TEST(Streaming, NodeErrorIsRaisedAfterEarlierItems) {
    StateGraph g(chat_schema());
    g.add_node("a", [](const State&, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
        get_stream_writer(cfg)(json::value(1));
        throw velk::RuntimeError("broken");
        co_return NodeResult{State{}};
    });
    g.set_entry_point("a");
    auto app = g.compile();
    std::vector<std::string> modes;
    std::string error;
    run([&]() -> asio::awaitable<void> {
        auto s = app->astream(State{}, {}, {"values", "custom"});
        try {
            while (auto part = co_await s.next()) modes.push_back(part->mode);
        } catch (const velk::RuntimeError& e) {
            error = e.what();
        }
    });
    EXPECT_EQ(modes, (std::vector<std::string>{"values", "custom"}));
    EXPECT_EQ(error, "broken");
}

// Under astream_events the events of the run and of its nodes enclose those a node emits itself:
// the graph starts, the node starts, the chunk comes, the node ends, the graph ends.
TEST(Streaming, EventsFromNodesReachTheEventStream) {
    StateGraph g(chat_schema());
    g.add_node("agent", [](const State&, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
        EXPECT_TRUE(streams_events(cfg));
        // The event's name is not set, so the line built from it has two colons in a row:
        // "on_chat_model_stream::Hel".
        StreamEvent e;
        e.event = "on_chat_model_stream";
        e.chunk = ai("Hel");
        emit_event(cfg, e);
        co_return NodeResult{State{}};
    });
    g.set_entry_point("agent");
    auto app = g.compile();
    std::vector<std::string> names;
    run([&]() -> asio::awaitable<void> {
        auto s = app->astream_events(State{}, {}, "v2");
        while (auto e = co_await s.next()) {
            names.push_back(e->event + ":" + e->name + (e->chunk ? ":" + e->chunk->text() : ""));
        }
    });
    std::vector<std::string> want = {"on_chain_start:LangGraph", "on_chain_start:agent",
                                      "on_chat_model_stream::Hel", "on_chain_end:agent", "on_chain_end:LangGraph"};
    EXPECT_EQ(names, want);
    // The version is checked by the call itself, so the error comes before anything is read from
    // the stream.
    EXPECT_THROW(app->astream_events(State{}, {}, "v1"), velk::NotImplementedError);
}

// -------------------------------------------------------------------------------------

TEST(Checkpointer, ThreadsKeepTheirOwnHistory) {
    // The node reports how many messages it was given, which shows whether history from an earlier
    // run was loaded.
    StateGraph g(chat_schema());
    g.add_node("echo", [](const State& s, const RunnableConfig&) -> asio::awaitable<NodeResult> {
        co_return NodeResult{State{{"messages", Messages{ai("seen " + std::to_string(s.messages("messages")->size()))}}}};
    });
    g.add_edge("echo", END);
    g.set_entry_point("echo");
    auto saver = std::make_shared<InMemorySaver>();
    auto app = g.compile(saver);
    auto cfg = [](const char* id) {
        RunnableConfig c;
        c.configurable["thread_id"] = id;
        return c;
    };
    run([&] { return app->ainvoke(State{{"messages", Messages{human("one")}}}, cfg("t1")); });
    run([&] { return app->ainvoke(State{{"messages", Messages{human("other")}}}, cfg("t2")); });
    // Thread t1 already holds "one" and "seen 1"; with "two" added the node sees three messages
    // and answers "seen 3". The run on t2 in between must not change that number.
    State out = run([&] { return app->ainvoke(State{{"messages", Messages{human("two")}}}, cfg("t1")); });
    EXPECT_EQ(texts(out), (std::vector<std::string>{"one", "seen 1", "two", "seen 3"}));
    EXPECT_EQ(texts(app->get_state(cfg("t2"))), (std::vector<std::string>{"other", "seen 1"}));
    // Three runs but two threads: the saver counts threads, not runs.
    EXPECT_EQ(saver->size(), 2u);
    try {
        // Once the app has a checkpointer, a run without a thread id is refused, because there is
        // no key to save it under.
        run([&] { return app->ainvoke(State{}, RunnableConfig{}); });
        FAIL() << "no error";
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Checkpointer requires one or more of the following 'configurable' keys: thread_id");
    }
}

// The saver is given "conversation" as the name of the configurable key, so the id is looked up
// there in place of thread_id. The id may be a number, here 42.
TEST(Checkpointer, ResumesTheInterruptedStepUnderItsOwnKey) {
    int failures_left = 1;
    StateGraph g(chat_schema());
    g.add_node("first", returns(State{{"messages", Messages{ai("first")}}}));
    g.add_node("flaky", [&](const State&, const RunnableConfig&) -> asio::awaitable<NodeResult> {
        // The first attempt finds 1 and throws, the second finds 0 and goes on, so the failure
        // happens just once.
        if (failures_left-- > 0) throw velk::RuntimeError("transient");
        co_return NodeResult{State{{"messages", Messages{ai("flaky")}}}};
    });
    g.add_edge("first", "flaky");
    g.set_entry_point("first");
    auto app = g.compile(std::make_shared<InMemorySaver>("conversation"));
    RunnableConfig cfg;
    cfg.configurable["conversation"] = 42;
    EXPECT_THROW(run([&] { return app->ainvoke(State{{"messages", Messages{human("q")}}}, cfg); }), velk::RuntimeError);
    // The step that ended before the failure stays saved, and nothing of the failed step is in the
    // state.
    EXPECT_EQ(texts(app->get_state(cfg)), (std::vector<std::string>{"q", "first"}));
    // No input means going on from the saved state. Only the interrupted node runs again; starting
    // over would put "first" into the list twice.
    State out = run([&] { return app->ainvoke(std::nullopt, cfg); });
    EXPECT_EQ(texts(out), (std::vector<std::string>{"q", "first", "flaky"}));
}

// -------------------------------------------------------------------------------------

struct Probe {
    // Tells a node that was never entered from one that was cut short and one that waited to its
    // end. The node and the test share the probe by pointer, so it lasts as long as either of them
    // needs it.
    bool started = false;
    bool cancelled = false;
    bool finished = false;
};

/// A node that writes one custom item, then waits long; records how it ended.
Node slow_node(std::shared_ptr<Probe> probe) {
    return [probe](const State&, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
        probe->started = true;
        // Written before the wait, so a test that has read this item knows the node is in flight.
        get_stream_writer(cfg)(json::value("working"));
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
        // as_tuple returns the error as a value instead of throwing it, which lets the node record
        // the cancellation first.
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) {
            probe->cancelled = true;
            // Raised again after it is recorded; returning normally would look to the run like a
            // node that had completed.
            throw boost::system::system_error(ec);
        }
        probe->finished = true;
        co_return NodeResult{State{}};
    };
}

// Dropping the stream without closing it must be enough to stop the node, and the node must have
// ended by the time run returns.
TEST(Cancellation, ConsumerThatStopsReadingStopsTheRun) {
    auto probe = std::make_shared<Probe>();
    StateGraph g(chat_schema());
    g.add_node("slow", slow_node(probe));
    g.set_entry_point("slow");
    auto app = g.compile();
    auto t0 = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<void> {
        auto s = app->astream(State{}, {}, {"custom"});
        auto first = co_await s.next();
        EXPECT_TRUE(first && first->custom() && *first->custom() == json::value("working"));
        // The stream is dropped here with the node in flight.
    });
    // The node would wait 30 s, so ending within 5 s shows that the wait was cut short and not sat
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(probe->started);
    EXPECT_TRUE(probe->cancelled);
    EXPECT_FALSE(probe->finished);
}

// Here the cancellation comes from outside, through the slot bound to the spawned run, and has to
// travel down to the timer inside the node. The test drives its own io_context because it needs
// the completion handler to see how the run ended.
TEST(Cancellation, CancelledCallerStopsTheRun) {
    auto probe = std::make_shared<Probe>();
    StateGraph g(chat_schema());
    g.add_node("slow", slow_node(probe));
    g.add_node("never", returns(State{}));
    g.add_edge("slow", "never");
    g.set_entry_point("slow");
    auto app = g.compile();
    asio::io_context io;
    asio::cancellation_signal signal;
    std::exception_ptr outcome;
    bool done = false;
    asio::co_spawn(io, app->ainvoke(State{}),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, State) {
                       outcome = e;
                       done = true;
                   }));
    // The delay gives the node time to reach its wait. The timer uses the same io_context as the
    // run, so the signal is emitted on the thread that runs the graph.
    asio::steady_timer t(io, std::chrono::milliseconds(10));
    t.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    // Returns once no work is left. A run that ignored the signal would hold it here until the
    // node's 30 s had passed.
    io.run();
    ASSERT_TRUE(done);
    // The caller must see the outcome as a cancellation and not as an ordinary error of the node.
    EXPECT_TRUE(velk::is_cancellation(outcome));
    EXPECT_TRUE(probe->cancelled);
}

// Closing the stream must reach both nodes of the step, not just the one whose item was read.
TEST(Cancellation, ClosingTheStreamDuringFanOutCancelsEveryBranch) {
    auto a = std::make_shared<Probe>();
    auto b = std::make_shared<Probe>();
    StateGraph g(chat_schema());
    g.add_node("start", returns(State{}));
    g.add_node("a", slow_node(a));
    g.add_node("b", slow_node(b));
    g.add_edge("start", "a");
    g.add_edge("start", "b");
    g.set_entry_point("start");
    auto app = g.compile();
    run([&]() -> asio::awaitable<void> {
        auto s = app->astream(State{}, {}, {"custom"});
        auto first = co_await s.next();
        EXPECT_TRUE(first.has_value());
        // The flags are read right after this line, inside the same coroutine, so aclose may not
        // return before both branches have ended.
        co_await s.aclose();
        EXPECT_TRUE(a->cancelled);
        EXPECT_TRUE(b->cancelled);
    });
}

}  // namespace
