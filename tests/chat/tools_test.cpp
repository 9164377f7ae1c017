/*
 * Exercises chat tools through their two entry points: `invoke`, which runs on the caller's
 * thread, and `ainvoke`, an awaitable that velk::run_sync or an io_context drives to its end.
 * Arguments are checked against the tool's schema before the body starts; the body is either a
 * plain `func`, which `ainvoke` moves to a worker thread, or a `coroutine`. What it returns comes
 * back as a ToolOutput holding a JSON value, a string or a graph Command, while the callbacks in
 * the config record the run. The last tests follow cancellation, stream writes and job state
 * between the loop and the worker.
 */
#include "chat/tools.hpp"

#include "graph/state_graph.hpp"

#include "velk/run_sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk::chat;

// `a` has no default and is therefore required, while `b` falls back to 10. The tests lean on
// both: {"a": 1} adds up to 11, and {"b": "many"} fails on two fields at once.
Schema add_schema() {
    Schema s;
    s.title = "AddInput";
    s.description = "Two numbers.";
    FieldSpec a{.name = "a", .type = FieldType::Integer, .description = "first"};
    FieldSpec b{.name = "b", .type = FieldType::Integer, .description = "second"};
    // Must be set before the assignment to s.fields, which copies both specs; a later change to
    // `b` would not reach the schema.
    b.default_value = 10;
    s.fields = {a, b};
    return s;
}

// Both pointers are optional probes, and null turns one off. The body keeps the raw pointers, so
// their targets must outlive the tool's last call.
std::shared_ptr<StructuredTool> add_tool(std::atomic<int>* calls = nullptr, std::thread::id* ran_on = nullptr) {
    return StructuredTool::from_function({
        .name = "add",
        .description = "Adds two numbers.",
        .args_schema = add_schema(),
        .func = [calls, ran_on](const json::object& args, const RunnableConfig&) -> ToolOutput {
            if (calls) ++*calls;
            if (ran_on) *ran_on = std::this_thread::get_id();
            // Relies on the schema step: by now both keys must exist and hold signed integers,
            // with the default filled in and a text such as "3" converted.
            return json::value(args.at("a").as_int64() + args.at("b").as_int64());
        },
    });
}

/// Records every callback it gets.
struct Recorder : BaseCallbackHandler {
    // Entries are appended in call order, so comparing the whole vector checks the sequence of the
    // callbacks as well as their content.
    std::vector<std::string> log;
    void on_tool_start(const std::string& name, const std::string& input, const std::string&) override {
        log.push_back("start:" + name + ":" + input);
    }
    void on_tool_end(const ToolOutput& out, const std::string&) override { log.push_back("end:" + to_text(out)); }
    void on_tool_error(std::exception_ptr e, const std::string&) override { log.push_back("error:" + velk::error_text(e)); }
};

TEST(Tools, SyncBodyRunsOnAWorkerWhenCalledAsynchronously) {
    std::atomic<int> calls{0};
    std::thread::id ran_on;
    auto tool = add_tool(&calls, &ran_on);
    auto rec = std::make_shared<Recorder>();
    RunnableConfig cfg;
    cfg.callbacks.push_back(rec);
    // run_sync takes a callable that makes the awaitable and returns its result, so the worker's
    // writes to ran_on and the log are read after the run is over.
    ToolOutput out = velk::run_sync([&] { return tool->ainvoke(json::parse(R"({"a": 2, "b": "3"})"), cfg); });
    EXPECT_EQ(std::get<json::value>(out), json::value(5));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    // The start entry shows the input as it was sent, with b still a text, while the result 5
    // shows that the body received the integer 3.
    EXPECT_EQ(rec->log, (std::vector<std::string>{"start:add:{'a': 2, 'b': '3'}", "end:5"}));
    // The synchronous path runs on the caller's thread and fills the default.
    ToolOutput sync = tool->invoke(json::parse(R"({"a": 1})"));
    EXPECT_EQ(std::get<json::value>(sync), json::value(11));
    // The second call has overwritten ran_on, so this check concerns `invoke` alone.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(calls.load(), 2);
}

TEST(Tools, BadArgumentsAreRefusedNamingTheFieldBeforeTheBodyRuns) {
    std::atomic<int> calls{0};
    auto tool = add_tool(&calls);
    auto rec = std::make_shared<Recorder>();
    RunnableConfig cfg;
    cfg.callbacks.push_back(rec);
    try {
        velk::run_sync([&] { return tool->ainvoke(json::parse(R"({"b": "many"})"), cfg); });
        // FAIL() returns from the test instead of throwing, so the handler below cannot swallow
        // it.
        FAIL() << "accepted";
    } catch (const SchemaValidationError& e) {
        // Validation does not stop at the first problem: `a` is absent and "many" is no integer,
        // which gives two entries in the order of the schema's fields.
        ASSERT_EQ(e.errors().size(), 2u);
        EXPECT_EQ(e.errors()[0].loc, "a");
        EXPECT_EQ(e.errors()[0].type, "missing");
        EXPECT_EQ(e.errors()[1].loc, "b");
        // The error text names the field but must not repeat the refused value.
        EXPECT_EQ(std::string(e.what()).find("many"), std::string::npos);
    }
    EXPECT_EQ(calls.load(), 0);
    ASSERT_EQ(rec->log.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The entry before it shows that a callback ran even though the arguments were refused.
    EXPECT_EQ(rec->log[1].rfind("error:2 validation errors for AddInput", 0), 0u);
}

TEST(Tools, AsyncBodyGetsTheConfigAndMayReturnACommand) {
    // The tool sets `coroutine` in place of `func`. Its parameters are taken by value because they
    // then live in the coroutine frame, whereas a reference could dangle after a suspension.
    auto tool = StructuredTool::from_function({
        .name = "remember",
        .description = "Stores a note.",
        .args_schema = Schema{"RememberInput", "", {FieldSpec{.name = "note"}}},
        .coroutine = [](json::object args, RunnableConfig cfg) -> asio::awaitable<ToolOutput> {
            velk::graph::Command cmd;
            cmd.update.set("note", args.at("note"));
            // Uses find rather than at(), since a config without a "user" entry is allowed and
            // gives "nobody".
            auto user = cfg.metadata.find("user");
            cmd.update.set("user", user == cfg.metadata.end() ? json::value("nobody") : user->value());
            co_return cmd;
        },
    });
    RunnableConfig cfg;
    cfg.metadata["user"] = "ann";
    ToolOutput out = velk::run_sync([&] { return tool->ainvoke(json::parse(R"({"note": "hi"})"), cfg); });
    // Refers into `out`, which has to stay alive for the checks below; std::get throws if the tool
    // returned another kind of output.
    auto& cmd = std::get<velk::graph::Command>(out);
    EXPECT_EQ(*cmd.update.json("note"), json::value("hi"));
    EXPECT_EQ(*cmd.update.json("user"), json::value("ann"));
    EXPECT_EQ(to_text(out), "Command(update={'note': 'hi', 'user': 'ann'})");
    // A plain value fills the schema's only field.
    ToolOutput one = velk::run_sync([&] { return tool->ainvoke(json::value("solo")); });
    EXPECT_EQ(*std::get<velk::graph::Command>(one).update.json("note"), json::value("solo"));
}

TEST(Tools, ToolDeclarationForModels) {
    auto tool = add_tool();
    auto decl = tool->to_openai_tool();
    auto want = json::parse(R"({"type": "function", "function": {"name": "add", "description": "Adds two numbers.",
        "parameters": {"type": "object", "properties": {
            "a": {"description": "first", "type": "integer"},
            "b": {"description": "second", "type": "integer", "default": 10}},
        "required": ["a"]}}})");
    // Compared as parsed values, because Boost.JSON objects are equal whatever the order of their
    // keys. Only `a` is listed as required, since `b` carries a default.
    EXPECT_EQ(json::value(decl), want) << json::serialize(decl);
}

TEST(Tools, DefaultsAndRefusals) {
    BaseTool bare;
    EXPECT_EQ(bare.name, "");
    EXPECT_FALSE(bare.args_schema);
    EXPECT_FALSE(bare.return_direct);
    EXPECT_FALSE(bare.tool_config_schema);
    EXPECT_FALSE(bare.save_output_history);
    EXPECT_FALSE(bare.has_format_agent_reference());
    // Goes with has_format_agent_reference() being false: a caller is expected to ask first, as
    // the call raises when no formatter is set.
    EXPECT_THROW(bare._format_agent_reference(ToolOutput{std::string("x")}), velk::AttributeError);
    auto shared = std::make_shared<BaseTool>("noop", "does nothing");
    EXPECT_THROW(shared->invoke(json::value("x")), velk::NotImplementedError);
    EXPECT_THROW(velk::run_sync([&] { return shared->ainvoke(json::value("x")); }), velk::NotImplementedError);
    // A name alone is not enough, and the refusal comes when the tool is built rather than at its
    // first call.
    EXPECT_THROW(StructuredTool::from_function({.name = "empty"}), velk::ValueError);
}

TEST(Tools, InvalidToolText) {
    auto invalid = std::make_shared<InvalidTool>();
    auto out = velk::run_sync([&] {
        return invalid->ainvoke(json::parse(R"({"requested_tool_name": "serch", "available_tool_names": ["search", "add"]})"));
    });
    // A wrong tool name is answered with ordinary output, not an exception, and the available
    // names keep the order they were given in.
    EXPECT_EQ(std::get<std::string>(out), "serch is not a valid tool, try one of [search, add].");
}

TEST(Tools, CancelledCallerOfAnAsyncToolStopsIt) {
    bool cancelled = false;
    auto tool = StructuredTool::from_function({
        .name = "wait",
        .description = "Waits.",
        .args_schema = Schema{"WaitInput", "", {}},
        .coroutine = [&cancelled](json::object, RunnableConfig) -> asio::awaitable<ToolOutput> {
            // Thirty seconds is far longer than the test takes, so the wait is expected to end
            // through cancellation and not by expiry.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
            // as_tuple hands the error code back as a value. With use_awaitable alone the aborted
            // wait would throw, and the flag below would not be set.
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                cancelled = true;
                throw boost::system::system_error(ec);
            }
            co_return std::string("late");
        },
    });
    asio::io_context io;
    asio::cancellation_signal sig;
    std::exception_ptr outcome;
    // co_spawn takes its cancellation slot from the completion handler, so the slot has to be
    // bound there. `sig` must outlive the spawned coroutine.
    asio::co_spawn(io, tool->ainvoke(json::object{}), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, ToolOutput) {
                       outcome = e;
                   }));
    asio::steady_timer t(io, std::chrono::milliseconds(5));
    // Emitting from a handler keeps the signal on the thread that runs the loop. The type is
    // terminal because a coroutine started by co_spawn reacts to that type by default.
    t.async_wait([&](boost::system::error_code) { sig.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(velk::is_cancellation(outcome));
}

TEST(Tools, StreamWriterReachesTheGraphFromAWorkerThread) {
    using namespace velk::graph;
    auto tool = StructuredTool::from_function({
        .name = "progress",
        .description = "Reports progress.",
        .args_schema = Schema{"P", "", {}},
        .func = [](const json::object&, const RunnableConfig& cfg) -> ToolOutput {
            // The writer is found through the config, which is why it also works on a worker
            // thread and why the node below has to hand its own cfg on.
            auto w = get_stream_writer(cfg);
            for (int i = 0; i < 3; ++i) w(json::value(i));
            return std::string("done");
        },
    });
    StateSchema schema;
    schema.field("out");
    StateGraph g(schema);
    // Captures the shared_ptr by value, so the graph keeps the tool alive for as long as it holds
    // the node.
    g.add_node("tool", [tool](const State&, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
        json::value args = json::object{};
        ToolOutput out = co_await tool->ainvoke(std::move(args), cfg);
        co_return NodeResult{State{{"out", json::value(to_text(out))}}};
    });
    g.set_entry_point("tool");
    auto app = g.compile();
    std::vector<std::string> seen;
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto s = app->astream(State{}, {}, {"custom", "values"});
        while (auto p = co_await s.next()) {
            // An item of the other mode gives null here. A state without "out", such as one from
            // before the node has finished, is skipped.
            if (p->custom()) seen.push_back(json::serialize(*p->custom()));
            else if (p->values()->json("out")) seen.push_back(std::string(p->values()->json("out")->as_string()));
        }
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "done"}));
}

// Each run's loop may end as soon as the job has reported back; the job's state (and the
// loop's timer in it) must go with that loop, never later on the worker thread. The job
// here is slow to destroy, so that the worker would still hold that state once the loop
// is gone; the address sanitizer build sees the use after free.
TEST(RunOnWorker, AJobsStateEndsOnItsCallersLoop) {
    // Only the last holder sleeps: a moved-from one is disarmed.
    struct SlowToDestroy {
        bool armed = true;
        SlowToDestroy() = default;
        // Has to be spelled out, because the move constructor below would otherwise delete the
        // implicit copy.
        SlowToDestroy(const SlowToDestroy&) = default;
        SlowToDestroy(SlowToDestroy&& other) noexcept : armed(std::exchange(other.armed, false)) {}
        ~SlowToDestroy() {
            if (armed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // Repeated because the outcome depends on thread timing, so a single good round would show
    // little.
    for (int i = 0; i < 20; ++i) {
        // The captured `i` lives in the lambda object and not in the coroutine frame; the
        // temporary lasts until run_sync has returned, which covers the whole run.
        auto out = velk::run_sync([i]() -> asio::awaitable<ToolOutput> {
            co_return co_await run_on_worker([i, slow = SlowToDestroy{}] { return ToolOutput(std::to_string(i)); });
        });
        ASSERT_EQ(std::get<std::string>(out), std::to_string(i));
    }
}

}  // namespace
