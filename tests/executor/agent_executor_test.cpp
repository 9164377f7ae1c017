/*
 * Tests an agent executor that asks a model for a plan, runs the planned tools and sends their
 * answers back until the model replies with text or a limit is hit. Fixture tests go the whole way
 * against a local scripted server: load a script, build an invoker and an executor over the same
 * tools, run, then inspect the requests the server received. The plain tests make the executor
 * without a server and call its single-action step directly or check what creation refuses. Small
 * fakes record what reached them: events, emitters, context keys, run counts and cancellation.
 */
#include "velk_agents/executor/agent_executor.hpp"
#include "velk_agents/memory/simple_memory.hpp"
#include "velk_agents/tools/nested_agent_tool.hpp"

#include "log_capture.hpp"
#include "scripted_model/scripted_model.hpp"

#include "velk/errors.hpp"
#include "velk/run_sync.hpp"
#include "velk_inference/builder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk_agents::executor;
using velk::chat::ToolOutput;
using velk::testing::ScriptedModelServer;
using velk_agents::tools::NestedAgentTool;

struct Recorder : velk_core::BaseEventHandler {
    Recorder() : velk_core::BaseEventHandler("recorder") {}
    std::vector<velk_core::Event> events;
    asio::awaitable<void> emit(const velk_core::Event& e) override {
        events.push_back(e);
        co_return;
    }
    // Keeps the order of arrival. as_string throws on any other kind of value, so a DATA event
    // without text fails the test.
    std::vector<std::string> data() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.type == velk_core::EventType::DATA) out.emplace_back(e.value.as_string());
        return out;
    }
};

/// A sub-agent: answers "<query> handled", or fails; emits one event on the emitter it got.
struct SubAgent : velk_agents::types::AgentProtocol {
    std::optional<std::string> fail;
    // One entry a run, null pointers included, so the size counts the runs and the entry shows
    // what was passed.
    std::vector<std::shared_ptr<velk_core::EventEmitter>> emitters;
    std::string name() const override { return "Helper Agent"; }
    std::string description() const override { return "Helps"; }
    asio::awaitable<json::value> arun(std::string query, std::shared_ptr<velk_core::EventEmitter> emitter,
                                      json::object) override {
        emitters.push_back(emitter);
        if (emitter) co_await emitter->emit(json::value("sub-agent working"), velk_core::EventLevel::INFO,
                                            velk_core::EventType::STATUS);
        // Thrown after the emitter is recorded and the event is sent, so a failing run can still
        // be inspected.
        if (fail) throw velk::RuntimeError(*fail);
        co_return json::object{{"output", query + " handled"}};
    }
};

// Shared by the test and the tool's coroutine through a shared_ptr, so it can be read after the
// coroutine has been cancelled and destroyed.
struct Probe {
    int runs = 0;
    bool cancelled = false;
};

/// add(a, b) after `delay_ms`; records runs and cancellation.
velk::chat::ToolPtr adder(int delay_ms = 0, std::shared_ptr<Probe> probe = nullptr) {
    // Both arguments are declared as integers, which matches the as_int64 calls in the coroutine.
    velk::chat::Schema schema{"add", "", {}};
    for (const char* n : {"a", "b"}) {
        velk::chat::FieldSpec f;
        f.name = n;
        f.type = velk::chat::FieldType::Integer;
        schema.fields.push_back(f);
    }
    return velk::chat::StructuredTool::from_function({
        .name = "add",
        .description = "Adds two numbers",
        .args_schema = schema,
        .coroutine = [delay_ms, probe](json::object args, velk::chat::RunnableConfig) -> asio::awaitable<ToolOutput> {
            // Counted before the wait, so a run that is cancelled later still counts.
            if (probe) ++probe->runs;
            if (delay_ms > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms));
                // as_tuple delivers a cancelled wait as an error code and not as an exception,
                // which leaves room to set the flag first.
                auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    if (probe) probe->cancelled = true;
                    // Passed on as an exception so that the tool ends here. Swallowing it would
                    // return a sum from a step that was called off.
                    throw boost::system::system_error(ec);
                }
            }
            co_return std::to_string(args.at("a").as_int64() + args.at("b").as_int64());
        },
    });
}

// gtest builds a new fixture for each test, so requests and scripts do not leak from one test to
// the next. The server starts in SetUp because invoker() needs its base URL.
struct ExecutorRun : ::testing::Test {
    void SetUp() override { server.start(); }
    void script(const std::string& text) { server.load_script_json(json::parse(text)); }
    // "gpt-test" is also the key under which the scripts list their turns, so the two must match.
    // The tools are set here so the model is told of them; callers give the same list to the
    // executor, which runs them.
    std::shared_ptr<velk_inference::BaseLMInvoker> invoker(const std::vector<velk::chat::ToolPtr>& tools) {
        auto inv = velk_inference::build_lm_invoker("openai-compatible/" + server.base_url() + "/v1:gpt-test", std::nullopt);
        inv->set_tools(tools);
        return inv;
    }
    /// The tool messages (tool_call_id, content) of the n-th model request.
    std::vector<std::pair<std::string, std::string>> tool_messages(std::size_t n) {
        std::vector<std::pair<std::string, std::string>> out;
        auto reqs = server.requests();
        // A request that was never made gives an empty list, so callers assert the size before
        // they index.
        if (reqs.size() <= n) return out;
        for (const auto& m : reqs[n].body.at("messages").as_array())
            if (m.at("role") == "tool")
                out.emplace_back(m.at("tool_call_id").as_string(), m.at("content").as_string());
        return out;
    }
    json::object run(std::shared_ptr<AgentExecutor> ex, std::string input) {
        // The lambda holds references to the parameters. That works because run_sync returns the
        // finished result, so both are alive for the whole run.
        return velk::run_sync([&] { return ex->ainvoke(json::object{{"input", input}}); });
    }
    ScriptedModelServer server;
};

TEST_F(ExecutorRun, SeveralActionsInOnePlanComeBackInPlanOrder) {
    script(R"({"models": {"gpt-test": [
        {"tool_calls": [{"id": "m1", "name": "helper_agent", "args": {"query": "sub task"}},
                        {"id": "m2", "name": "add", "args": {"a": 2, "b": 3}}]},
        {"text": "All done"}]}})");
    auto recorder = std::make_shared<Recorder>();
    // The test keeps its own pointer to the emitter to compare identities later.
    auto emitter =
        std::make_shared<velk_core::EventEmitter>(std::vector<std::shared_ptr<velk_core::BaseEventHandler>>{recorder});
    auto sub = std::make_shared<SubAgent>();
    // The nested agent answers at once and the adder late: the steps still follow the plan.
    std::vector<velk::chat::ToolPtr> tools = {NestedAgentTool::create(sub), adder(100)};
    auto ex = AgentExecutor::create({.instruction = "Plan well.", .invoker = invoker(tools), .tools = tools,
                                     .event_emitter = emitter});
    auto result = run(ex, "Do two things");
    EXPECT_EQ(result.at("output"), "All done");
    EXPECT_EQ(result.at("input"), "Do two things");
    // Request 0 asks for the plan and request 1 carries the tool answers. The ids are built from
    // the tool name and its position in the plan, such as "call_add_1", and not from the script's
    // "m1" and "m2".
    EXPECT_EQ(tool_messages(1), (std::vector<std::pair<std::string, std::string>>{
                                    {"call_helper_agent_0", "sub task handled"}, {"call_add_1", "5"}}));
    auto steps = ex->last_intermediate_steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].action.tool, "helper_agent");
    EXPECT_EQ(steps[1].action.tool, "add");
    // One DATA event per planned action, and the executor's emitter reached the nested agent.
    EXPECT_EQ(recorder->data(), (std::vector<std::string>{"Invoking: `helper_agent` with `{'query': 'sub task'}`\n",
                                                          "Invoking: `add` with `{'a': 2, 'b': 3}`\n"}));
    ASSERT_EQ(sub->emitters.size(), 1u);
    // Compares pointers: the nested agent must get the same emitter, not another one with equal
    // handlers.
    EXPECT_EQ(sub->emitters[0], emitter);
    bool sub_event = false;
    // Looks through every recorded event, as data() would filter this one out.
    for (const auto& e : recorder->events) sub_event |= e.value == "sub-agent working";
    EXPECT_TRUE(sub_event);
    // The first request carries the instruction and the input.
    auto first = server.requests()[0].body.at("messages").as_array();
    EXPECT_EQ(first[0].at("role"), "system");
    EXPECT_EQ(first[0].at("content"), "Plan well.");
    EXPECT_EQ(first[1].at("content"), "Do two things");
}

TEST_F(ExecutorRun, IterationLimitGivesTheStoppedAnswer) {
    // The script loops, so the model asks for the tool every time and the run can end just through
    // the limit.
    script(R"({"models": {"gpt-test": {"loop": true, "turns": [
        {"tool_calls": [{"id": "m", "name": "add", "args": {"a": 1, "b": 1}}]}]}}})");
    std::vector<velk::chat::ToolPtr> tools = {adder()};
    auto ex = AgentExecutor::create({.instruction = "i", .invoker = invoker(tools), .tools = tools, .max_iterations = 2});
    auto result = run(ex, "loop");
    EXPECT_EQ(result.at("output"), "Agent stopped due to iteration limit or time limit.");
    // Two iterations mean two model requests. The stopped answer is a fixed text, made without a
    // third one.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ExecutorRun, TimeLimitCancelsTheStepInFlight) {
    script(R"({"models": {"gpt-test": [{"tool_calls": [{"id": "m", "name": "add", "args": {"a": 1, "b": 1}}]},
                                       {"text": "never"}]}})");
    auto probe = std::make_shared<Probe>();
    // The tool needs 5 seconds and the limit is 0.3, so the time runs out in the middle of the
    // step.
    std::vector<velk::chat::ToolPtr> tools = {adder(5000, probe)};
    auto ex = AgentExecutor::create(
        {.instruction = "i", .invoker = invoker(tools), .tools = tools, .max_execution_time = 0.3});
    auto start = std::chrono::steady_clock::now();
    auto result = run(ex, "slow");
    // Three seconds leaves ample slack above 0.3 yet stays below 5, so passing shows that the run
    // did not wait for the tool to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(result.at("output"), "Agent stopped due to iteration limit or time limit.");
    EXPECT_EQ(probe->runs, 1);
    // Read right after the run, so the tool's coroutine must have seen the cancellation before the
    // answer is returned.
    EXPECT_TRUE(probe->cancelled);
    // The model is not asked again after the limit, so the scripted "never" stays unused.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ExecutorRun, ATimeLimitTooLargeForTheClockIsNoLimit) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string stopped = "Agent stopped due to iteration limit or time limit.";
    struct Case {
        const char* name;
        double limit;
        std::string output;
    };
    // A 64-bit count of nanoseconds ends near 9.2e9 seconds, so 1e10 seconds, or 1e19 ticks, no
    // longer fits. Such limits must let the run finish and not wrap round to a moment in the past.
    // NaN is the one case here that must stop.
    std::vector<Case> cases = {
        {"infinity", inf, "The sum is 2"},
        {"1e10 s", 1e10, "The sum is 2"},
        {"1e300 s", 1e300, "The sum is 2"},
        {"NaN, as a limit that has passed at once", std::numeric_limits<double>::quiet_NaN(), stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded again for each case, because a finished run has used up both turns. The requests
        // of earlier cases stay in the log, which is not checked here.
        script(R"({"models": {"gpt-test": [{"tool_calls": [{"id": "m", "name": "add", "args": {"a": 1, "b": 1}}]},
                                           {"text": "The sum is 2"}]}})");
        std::vector<velk::chat::ToolPtr> tools = {adder()};
        auto ex = AgentExecutor::create(
            {.instruction = "i", .invoker = invoker(tools), .tools = tools, .max_execution_time = c.limit});
        EXPECT_EQ(run(ex, "add").at("output"), json::value(c.output));
    }
}

TEST_F(ExecutorRun, AnInventedToolGetsTheInvalidToolAnswer) {
    script(R"({"models": {"gpt-test": [{"tool_calls": [{"id": "m", "name": "teleport", "args": {"to": "Mars"}}]},
                                       {"text": "Sorry"}]}})");
    std::vector<velk::chat::ToolPtr> tools = {adder()};
    auto ex = AgentExecutor::create({.instruction = "i", .invoker = invoker(tools), .tools = tools});
    // Created before the run so that the warning is caught.
    velk_test::ScopedCapture cap("velk_agents.executor.agent_executor");
    auto result = run(ex, "go");
    EXPECT_EQ(result.at("output"), "Sorry");
    auto msgs = tool_messages(1);
    ASSERT_EQ(msgs.size(), 1u);
    // The unknown name does not end the run: the model gets this text as the tool's answer, with
    // the tools it may use, and goes on to its next turn.
    EXPECT_EQ(msgs[0].second, "teleport is not a valid tool, try one of [add].");
    EXPECT_EQ(cap.warnings(), std::vector<std::string>{
                                  "Invalid tool requested: teleport. Observation: teleport is not a valid tool, try one of "
                                  "[add]."});
}

TEST_F(ExecutorRun, UnreadableAnswerFollowsHandleParsingErrors) {
    // The response itself is valid JSON. Just the arguments string inside it, "{not json", cannot
    // be parsed, so the failure arises when the tool call is read and not when the response is.
    const std::string bad = R"({"id": "x", "object": "chat.completion", "model": "gpt-test", "choices": [{"index": 0,
        "message": {"role": "assistant", "content": null, "tool_calls": [{"id": "c1", "type": "function",
        "function": {"name": "add", "arguments": "{not json"}}]}, "finish_reason": "tool_calls"}]})";
    json::object turn{{"raw", bad}};
    json::value script_on = json::object{
        {"models", json::object{{"gpt-test", json::array{turn, json::object{{"text", "Recovered"}}}}}}};
    std::vector<velk::chat::ToolPtr> tools = {adder()};

    server.load_script_json(script_on);
    // Leaves handle_parsing_errors at its default, under which the error is sent to the model as
    // an observation and the run goes on.
    auto ex = AgentExecutor::create({.instruction = "i", .invoker = invoker(tools), .tools = tools});
    auto result = run(ex, "add badly");
    EXPECT_EQ(result.at("output"), "Recovered");
    auto msgs = tool_messages(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].second, "Invalid or incomplete response");

    // Cleared so that the count at the end covers the strict run alone.
    server.clear_requests();
    // The first run consumed both turns, so the bad answer has to be loaded again.
    server.load_script_json(script_on);
    auto strict = AgentExecutor::create(
        {.instruction = "i", .invoker = invoker(tools), .tools = tools, .handle_parsing_errors = false});
    try {
        run(strict, "add badly");
        FAIL() << "the parsing error should end the run";
    } catch (const velk::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("An output parsing error occurred."), std::string::npos) << e.what();
    }
    // One request: the strict run ends at the error and never reaches "Recovered".
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ExecutorRun, AFailingNestedAgentAnswersAnErrorText) {
    script(R"({"models": {"gpt-test": [{"tool_calls": [{"id": "m", "name": "helper_agent", "args": {"query": "q"}}]},
                                       {"text": "It failed"}]}})");
    auto sub = std::make_shared<SubAgent>();
    sub->fail = "boom";
    std::vector<velk::chat::ToolPtr> tools = {NestedAgentTool::create(sub)};
    auto ex = AgentExecutor::create({.instruction = "i", .invoker = invoker(tools), .tools = tools});
    auto result = run(ex, "try");
    EXPECT_EQ(result.at("output"), "It failed");
    auto msgs = tool_messages(1);
    ASSERT_EQ(msgs.size(), 1u);
    // The exception becomes the tool's answer, prefixed with the tool name. "Helper Agent" appears
    // as helper_agent, the form the model has to call.
    EXPECT_EQ(msgs[0].second, "Error in helper_agent: boom");
    // Without an executor emitter the nested agent gets none.
    ASSERT_EQ(sub->emitters.size(), 1u);
    EXPECT_EQ(sub->emitters[0], nullptr);
}

TEST_F(ExecutorRun, AMemorySharedByTwoRuns) {
    script(R"({"models": {"gpt-test": [{"text": "Nice to meet you, Ana"}, {"text": "Your name is Ana"}]}})");
    velk_agents::memory::SimpleMemory memory;
    std::vector<velk::chat::ToolPtr> tools = {adder()};
    auto inv = invoker(tools);
    for (std::string question : {"I am Ana", "What is my name?"}) {
        // The executor is new for each question while the memory lives on, so what the second run
        // knows of the first comes from the memory alone.
        auto ex = AgentExecutor::create({.instruction = "i", .invoker = inv, .tools = tools,
                                         .prompt_memory = velk_agents::memory::as_prompt_memory(*memory.get_messages())});
        auto result = run(ex, question);
        // Added after the run: the executor already sends the question as input, and storing it
        // earlier would put it in the request twice.
        memory.add_message("user", question);
        memory.add_message("assistant", std::string(result.at("output").as_string()));
    }
    auto second = server.requests().at(1).body.at("messages").as_array();
    // The system message, the two remembered messages and the new question. The memory also ends
    // with four, but those are two questions and two answers.
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[1].at("role"), "user");
    EXPECT_EQ(second[1].at("content"), "I am Ana");
    EXPECT_EQ(second[2].at("role"), "assistant");
    EXPECT_EQ(second[2].at("content"), "Nice to meet you, Ana");
    EXPECT_EQ(second[3].at("content"), "What is my name?");
    EXPECT_EQ(memory.get_messages()->size(), 4u);
}

TEST(AgentExecutor, ReturnDirectToolsAreRefused) {
    auto direct = velk::chat::StructuredTool::from_function(
        {.name = "final", .description = "d", .func = [](const json::object&, const velk::chat::RunnableConfig&) {
             return ToolOutput(std::string("x"));
         }, .return_direct = true});
    // Nothing has to listen at this address, because create must throw before any request is sent.
    auto inv = velk_inference::build_lm_invoker("openai-compatible/http://127.0.0.1:9/v1:m", std::nullopt);
    try {
        AgentExecutor::create({.instruction = "i", .invoker = inv, .tools = {direct}});
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Tools that have `return_direct=True` are not allowed in multi-action agents");
    }
}

/// A framework tool that records the run context it got.
struct ContextTool : velk_agents::tools::BaseTool {
    // name and return_direct belong to the base class, so they are assigned in the body and not in
    // the initialiser list.
    explicit ContextTool(std::string n, bool direct, std::string answer = "ok") : answer(std::move(answer)) {
        name = std::move(n);
        return_direct = direct;
    }
    std::string answer;
    // One inner list for each run, holding the context keys of that run.
    std::vector<std::vector<std::string>> keys;
    asio::awaitable<ToolOutput> _arun(velk_agents::tools::ToolArgs args) override {
        std::vector<std::string> k;
        for (const auto& [key, _] : args.context) k.push_back(key);
        keys.push_back(k);
        co_return answer;
    }
};

TEST(AgentExecutor, OneActionRunArgumentsLogsAndRefusal) {
    auto inv = velk_inference::build_lm_invoker("openai-compatible/http://127.0.0.1:9/v1:m", std::nullopt);
    auto emitter = std::make_shared<velk_core::EventEmitter>();
    // The tool list can stay empty because the action step below takes its tools from the map
    // passed to it. That also lets a return_direct tool be used here, which create refuses in its
    // list.
    auto ex = AgentExecutor::create({.instruction = "i", .invoker = inv, .tools = {}, .event_emitter = emitter});
    EXPECT_EQ(ex->event_emitter(), emitter);
    EXPECT_EQ(ex->planning_agent()->event_emitter, emitter);
    // Neither limit was set above, so these are the defaults: fifteen iterations and no time
    // limit.
    EXPECT_EQ(ex->max_iterations(), 15);
    EXPECT_FALSE(ex->max_execution_time());

    // Longer than the logging cap: with 2000 characters kept, the log line has to report 1000
    // more.
    auto direct = std::make_shared<ContextTool>("direct", true, std::string(3000, 'y'));
    auto plain = std::make_shared<ContextTool>("plain", false);
    auto sub = std::make_shared<SubAgent>();
    auto nested = NestedAgentTool::create(sub, {.name = "nested"});
    velk::chat::NameToToolMap map = {{"direct", direct}, {"plain", plain}, {"nested", nested}};
    velk_test::ScopedCapture cap("velk_agents.executor.agent_executor");
    const velk::chat::ColorMapping colors;  // outlives the runs, which keep a reference to it
    // Runs one action to its end. The action is a local variable passed by name, and it stays
    // alive because run_sync returns after the step is done.
    auto act = [&](std::string tool, json::value input) {
        velk::chat::AgentAction a{tool, std::move(input), ""};
        return velk::run_sync([&] { return ex->_aperform_agent_action(map, colors, a, nullptr); });
    };
    act("direct", json::object{});
    act("plain", json::object{});
    // A return_direct tool gets the llm_prefix key in its context; the plain tool below gets an
    // empty context.
    EXPECT_EQ(direct->keys[0], std::vector<std::string>{"llm_prefix"});
    EXPECT_TRUE(plain->keys[0].empty());
    auto step = act("nested", json::object{{"query", "q"}});
    EXPECT_EQ(velk::chat::to_text(step.observation), "q handled");
    ASSERT_EQ(sub->emitters.size(), 1u);
    // The nested tool was made without an emitter, so this one came from the executor.
    EXPECT_EQ(sub->emitters[0], emitter);

    auto info = cap.handler().messages(velk::logging::INFO);
    // One line for each action, in the order of the calls, so the indexes below match direct,
    // plain and nested.
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0], "Tool direct responded: " + std::string(MAX_LOGGED_OBSERVATION, 'y') + "... [1000 more characters]");
    EXPECT_EQ(info[1], "Tool plain responded: ok");
    EXPECT_EQ(info[2], "Tool nested responded: q handled");

    try {
        // The synchronous form throws whatever the action is, although "plain" is in the map and
        // would run in the other form.
        ex->_perform_agent_action(map, {}, velk::chat::AgentAction{"plain", json::object{}, ""}, nullptr);
        FAIL();
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(),
                     "Synchronous agent action execution is not implemented. Please use the '_aperform_agent_action' method.");
    }
    // The warning is logged before the exception leaves, so it is the last one captured.
    EXPECT_EQ(cap.warnings().back(), "AgentExecutor synchronous '_perform_agent_action' was called but is not implemented. "
                                     "Use '_aperform_agent_action' instead.");
}

TEST(AgentExecutor, HooksChangeWhatToolsGetAndGive) {
    // Overrides the two hooks around a tool call: the first changes the input on its way in, the
    // second the output on its way out.
    struct Hooked : AgentExecutor {
        using AgentExecutor::AgentExecutor;
        asio::awaitable<json::value> _preprocess_tool_input(json::value in) override {
            in.as_object()["added"] = true;
            co_return in;
        }
        asio::awaitable<ToolOutput> _postprocess_tool_output(ToolOutput out) override {
            co_return "post:" + velk::chat::to_text(out);
        }
    };
    struct Echo : velk_agents::tools::BaseTool {
        asio::awaitable<ToolOutput> _arun(velk_agents::tools::ToolArgs args) override {
            // Returns its own arguments as text, so the observation shows exactly what the tool
            // was given.
            co_return json::serialize(args.named);
        }
    };
    auto inv = velk_inference::build_lm_invoker("openai-compatible/http://127.0.0.1:9/v1:m", std::nullopt);
    // Built directly because AgentExecutor::create would give the base class, without the
    // overridden hooks.
    auto ex = std::make_shared<Hooked>(AgentExecutorOptions{.instruction = "i", .invoker = inv});
    auto echo = std::make_shared<Echo>();
    echo->name = "echo";
    velk::chat::NameToToolMap map = {{"echo", echo}};
    velk::chat::AgentAction a{"echo", json::object{{"x", 1}}, ""};
    const velk::chat::ColorMapping colors;  // outlives the runs, which keep a reference to it
    auto step = velk::run_sync([&] { return ex->_aperform_agent_action(map, colors, a, nullptr); });
    // Traces both hooks: {"x":1} gains "added" before the tool runs, the tool echoes it, and
    // "post:" is put in front of the echo.
    EXPECT_EQ(velk::chat::to_text(step.observation), R"(post:{"x":1,"added":true})");
    velk::chat::AgentAction missing{"nope", json::object{}, ""};
    auto invalid = velk::run_sync([&] { return ex->_aperform_agent_action(map, colors, missing, nullptr); });
    // No "post:" here: the answer for an unknown tool does not pass through the output hook.
    EXPECT_EQ(velk::chat::to_text(invalid.observation), "nope is not a valid tool, try one of [echo].");
}

TEST(AgentExecutor, AnActionMadeFromTemporariesRunsAfterTheyAreGone) {
    auto inv = velk_inference::build_lm_invoker("openai-compatible/http://127.0.0.1:9/v1:m", std::nullopt);
    auto ex = AgentExecutor::create({.instruction = "i", .invoker = inv, .tools = {}});
    auto plain = std::make_shared<ContextTool>("plain", false);
    // The map, the colours and the action are temporaries of the lambda's return
    // statement: they are gone before run_sync first resumes the operation.
    auto step = velk::run_sync([&] {
        // The operation must own what it needs before the lambda returns, since references to
        // these arguments would dangle once it starts. The 64-character value is too long for a
        // string's inline buffer, so it lives on the heap and a stale read is more likely to show.
        return ex->_aperform_agent_action(velk::chat::NameToToolMap{{"plain", plain}},
                                          velk::chat::ColorMapping{{"plain", "blue"}},
                                          velk::chat::AgentAction{"plain", json::object{{"x", std::string(64, 'x')}}, ""},
                                          nullptr);
    });
    // The step hands the action back, so this reads the operation's own copy after the original is
    // gone.
    EXPECT_EQ(step.action.tool, "plain");
    EXPECT_EQ(velk::chat::to_text(step.observation), "ok");
    // Repeats the check on the unknown-tool path, which has to read both the action's name and the
    // map's keys to build its answer.
    auto invalid = velk::run_sync([&] {
        return ex->_aperform_agent_action(velk::chat::NameToToolMap{{"plain", plain}}, velk::chat::ColorMapping{},
                                          velk::chat::AgentAction{"nope", json::object{}, ""}, nullptr);
    });
    EXPECT_EQ(velk::chat::to_text(invalid.observation), "nope is not a valid tool, try one of [plain].");
}

}  // namespace
