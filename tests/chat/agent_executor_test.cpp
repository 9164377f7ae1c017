/*
 * Drives an AgentExecutor with scripted agents and timer-based tools, so a test decides what the
 * agent answers and how long a tool takes. The executor passes the steps so far to the agent, runs
 * the tools it names, and asks again until a finish, a limit or an error ends the run. The tests
 * then read the returned object, the kept steps and the number of plans the agent saw. What
 * happens inside a tool or a callback comes out through Probe, Overlap and Recorder objects, which
 * the test shares with the tools or the executor by shared_ptr.
 */
#include "chat/agent_executor.hpp"

#include "velk/run_sync.hpp"
#include "velk/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk::chat;

/// A planning agent that answers from a function of the steps so far.
template <class Base>
struct ScriptedAgent : Base {
    // Must be set before the first plan: aplan calls it unchecked, and an empty std::function
    // throws std::bad_function_call. An exception thrown in it leaves through aplan, which is how
    // the parsing-error tests make planning fail.
    std::function<AgentDecision(const std::vector<AgentStep>&, const json::object&)> script;
    // Gets one entry per aplan call, the number of steps passed in. Its size therefore counts the
    // plans, and {0, 2} reads as a first plan without steps and a second one after two actions.
    std::vector<std::size_t> seen_steps;
    // The same override fits both bases, so the multi-action and the single-action agent differ
    // only in the base the executor sees. The count is stored before the script runs, so a plan
    // that throws is counted too.
    asio::awaitable<AgentDecision> aplan(std::vector<AgentStep> steps, Callbacks, json::object inputs) override {
        seen_steps.push_back(steps.size());
        co_return script(steps, inputs);
    }
};
using MultiAgent = ScriptedAgent<BaseMultiActionAgent>;
using SingleAgent = ScriptedAgent<BaseSingleActionAgent>;

// Written by a sleeper and read by its test once the run is over: runs goes up when the tool's
// body starts, cancelled is set when its timer wait ends with an error.
struct Probe {
    int runs = 0;
    bool cancelled = false;
};

/// Tools of one test share it: how many ran at once at most.
struct Overlap {
    // Raised when a tool starts and lowered after its wait, while most keeps the highest value
    // reached. Two tools waiting together leave 2 in most; two run one after the other leave 1.
    int in_flight = 0;
    int most = 0;
};

/// A tool that waits `ms` and answers `answer`; records a cancellation.
ToolPtr sleeper(std::string name, std::string answer, int ms, std::shared_ptr<Probe> probe = nullptr,
                bool return_direct = false, std::shared_ptr<Overlap> overlap = nullptr) {
    // The coroutine runs after sleeper has returned, so it captures the answer, the delay and the
    // shared pointers by value. The schema has no fields because the tool ignores its input.
    return StructuredTool::from_function({
        .name = name,
        .description = "waits",
        .args_schema = Schema{name + "Input", "", {}},
        .coroutine = [answer, ms, probe, overlap](json::object, RunnableConfig) -> asio::awaitable<ToolOutput> {
            if (probe) ++probe->runs;
            // The increment happens inside the max, so the tool counts itself: with one tool
            // already waiting, in_flight goes from 1 to 2 and most becomes 2.
            if (overlap) overlap->most = std::max(overlap->most, ++overlap->in_flight);
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
            // as_tuple returns the error as a value instead of throwing it here, which leaves room
            // to note the cancellation before the error is thrown on.
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (probe) probe->cancelled = true;
                throw boost::system::system_error(ec);
            }
            if (overlap) --overlap->in_flight;
            co_return answer;
        },
        .return_direct = return_direct,
    });
}

AgentAction act(std::string tool, json::value input = json::object{}) { return AgentAction{std::move(tool), std::move(input), ""}; }

// The text goes in twice: under "output", the key the tests read back from the run's result, and
// as the finish's second member.
AgentFinish finish(std::string text) { return AgentFinish{json::object{{"output", text}}, text}; }

// Keeps callback events in order of arrival as "kind:detail" strings, so a test can compare where
// the log starts and ends.
struct Recorder : BaseCallbackHandler {
    std::vector<std::string> log;
    void on_agent_action(const AgentAction& a, const std::string&) override { log.push_back("action:" + a.tool); }
    void on_agent_finish(const AgentFinish& f, const std::string&) override {
        log.push_back("finish:" + velk::py_str(f.return_values.at("output")));
    }
    void on_tool_start(const std::string& name, const std::string&, const std::string&) override {
        log.push_back("tool:" + name);
    }
};

// The slow tool waits 30 ms and the fast one 1 ms, so the fast one is done first. The output
// "go:SF" still has S in front, which shows that steps follow the plan and not the order of
// completion.
TEST(AgentExecutor, ActionsRunSideBySideWithStepsInPlanOrder) {
    auto agent = std::make_shared<MultiAgent>();
    agent->script = [](const std::vector<AgentStep>& steps, const json::object& in) -> AgentDecision {
        // Without steps the agent asks for both tools; with the two steps back it joins their
        // observations and finishes, hence two plans in all.
        if (steps.empty()) return std::vector<AgentAction>{act("slow"), act("fast")};
        std::string out = std::string(in.at("input").as_string()) + ":";
        for (const auto& s : steps) out += to_text(s.observation);
        return finish(out);
    };
    auto rec = std::make_shared<Recorder>();
    auto overlap = std::make_shared<Overlap>();
    auto exec = std::make_shared<AgentExecutor>(AgentExecutorOptions{
        .agent = agent,
        .tools = {sleeper("slow", "S", 30, nullptr, false, overlap), sleeper("fast", "F", 1, nullptr, false, overlap)},
        .return_intermediate_steps = true,
        .callbacks = {rec},
    });
    json::object out = exec->invoke(json::object{{"input", "go"}});
    EXPECT_EQ(out.at("input"), "go");
    EXPECT_EQ(out.at("output"), "go:SF");
    EXPECT_EQ(out.at("intermediate_steps").as_array().size(), 2u);
    // A step is written as an array with the action as its first element, so the two at(0) calls
    // reach the first step and then its action.
    EXPECT_EQ(out.at("intermediate_steps").at(0).at(0).at("tool"), "slow");
    EXPECT_EQ(overlap->most, 2);  // the two actions ran side by side
    EXPECT_EQ(agent->seen_steps, (std::vector<std::size_t>{0, 2}));
    ASSERT_EQ(exec->last_intermediate_steps().size(), 2u);
    // Only the two ends of the log are fixed. The events between them may come in any order.
    EXPECT_EQ(rec->log.front(), "action:slow");
    EXPECT_EQ(rec->log.back(), "finish:go:SF");
}

// The script never finishes, so the limit alone ends the run. A limit of 3 gives three plans and
// three kept steps; a limit of 0 gives the same stopped answer without asking the agent once.
TEST(AgentExecutor, IterationLimitForcesTheStoppedAnswer) {
    struct Case {
        std::optional<int> max_iterations;
        // Expected number of aplan calls and also of kept steps, since a plan names exactly one
        // tool here.
        std::size_t plans;
    };
    for (const auto& c : std::vector<Case>{{3, 3}, {1, 1}, {0, 0}}) {
        SCOPED_TRACE(c.plans);
        auto agent = std::make_shared<MultiAgent>();
        agent->script = [](const std::vector<AgentStep>&, const json::object&) -> AgentDecision {
            return std::vector<AgentAction>{act("fast")};
        };
        auto exec = std::make_shared<AgentExecutor>(
            AgentExecutorOptions{.agent = agent, .tools = {sleeper("fast", "F", 0)}, .max_iterations = c.max_iterations});
        json::object out = exec->invoke(json::object{{"input", "x"}});
        EXPECT_EQ(out.at("output"), "Agent stopped due to iteration limit or time limit.");
        EXPECT_EQ(agent->seen_steps.size(), c.plans);
        EXPECT_EQ(exec->last_intermediate_steps().size(), c.plans);
    }
}

// The quick step takes 1 ms and fits in the limit of 0.05 s. The second plan starts a tool that
// would wait 30 s, so the time runs out during that wait.
TEST(AgentExecutor, TimeLimitCancelsTheStepInFlight) {
    auto probe = std::make_shared<Probe>();
    auto agent = std::make_shared<MultiAgent>();
    agent->script = [](const std::vector<AgentStep>& steps, const json::object&) -> AgentDecision {
        if (steps.empty()) return std::vector<AgentAction>{act("quick")};
        return std::vector<AgentAction>{act("stuck")};
    };
    auto exec = std::make_shared<AgentExecutor>(AgentExecutorOptions{
        .agent = agent,
        .tools = {sleeper("quick", "Q", 1), sleeper("stuck", "never", 30000, probe)},
        .max_execution_time = 0.05,
    });
    auto t0 = std::chrono::steady_clock::now();
    json::object out = exec->invoke(json::object{{"input", "x"}});
    // Five seconds lies far above the 50 ms limit and far below the 30 s wait: a slow machine
    // still passes, a run that sits out the tool does not.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(out.at("output"), "Agent stopped due to iteration limit or time limit.");
    EXPECT_EQ(probe->runs, 1);
    // Shows that the tool's wait was really ended, and not that the executor just returned while
    // the timer kept running.
    EXPECT_TRUE(probe->cancelled);
    EXPECT_EQ(exec->last_intermediate_steps().size(), 1u);  // the cancelled step is not kept
}

// The constructor takes the unknown method name without complaint. The error comes from invoke,
// once the single allowed iteration is used up and a stopped answer is needed.
TEST(AgentExecutor, UnsupportedEarlyStoppingMethod) {
    auto agent = std::make_shared<MultiAgent>();
    agent->script = [](const std::vector<AgentStep>&, const json::object&) -> AgentDecision {
        return std::vector<AgentAction>{act("fast")};
    };
    auto exec = std::make_shared<AgentExecutor>(AgentExecutorOptions{
        .agent = agent, .tools = {sleeper("fast", "F", 0)}, .max_iterations = 1, .early_stopping_method = "generate"});
    try {
        exec->invoke(json::object{{"input", "x"}});
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Got unsupported early_stopping_method `generate`");
    }
}

// The handler has three accepted forms: true gives a fixed observation, a string is used as it
// stands, and a function makes the text from the exception. In all three the failed plan turns
// into a step with the tool "_Exception" and the error's text as its log.
TEST(AgentExecutor, ParsingErrorsBecomeStepsOrFail) {
    struct Case {
        ParsingErrorHandler handler;
        std::string observation;
        std::string log;
    };
    std::vector<Case> cases = {
        {true, "Invalid or incomplete response", "Could not parse: gibberish"},
        {std::string("Try again."), "Try again.", "Could not parse: gibberish"},
        {std::function<std::string(const OutputParserException&)>(
             [](const OutputParserException& e) { return std::string("seen ") + e.what(); }),
         "seen Could not parse: gibberish", "Could not parse: gibberish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.observation);
        auto agent = std::make_shared<MultiAgent>();
        agent->script = [](const std::vector<AgentStep>& steps, const json::object&) -> AgentDecision {
            // Fails on the first plan only. The second plan finds the step made from the failure
            // and finishes with its observation, so the output shows what the agent was told.
            if (steps.empty()) throw OutputParserException("Could not parse: gibberish");
            return finish(to_text(steps[0].observation));
        };
        // The tool list is empty, so the "_Exception" step has to work without a tool of that name
        // being given.
        auto exec = std::make_shared<AgentExecutor>(
            AgentExecutorOptions{.agent = agent, .tools = {}, .handle_parsing_errors = c.handler});
        json::object out = exec->invoke(json::object{{"input", "x"}});
        EXPECT_EQ(out.at("output"), json::value(c.observation));
        ASSERT_EQ(exec->last_intermediate_steps().size(), 1u);
        EXPECT_EQ(exec->last_intermediate_steps()[0].action.tool, "_Exception");
        EXPECT_EQ(exec->last_intermediate_steps()[0].action.log, c.log);
    }
    auto agent = std::make_shared<MultiAgent>();
    agent->script = [](const std::vector<AgentStep>&, const json::object&) -> AgentDecision {
        throw OutputParserException("bad reply");
    };
    // With false there is no second try: the parsing error leaves invoke as a velk::ValueError
    // that ends with the original message.
    auto strict = std::make_shared<AgentExecutor>(AgentExecutorOptions{.agent = agent, .handle_parsing_errors = false});
    try {
        strict->invoke(json::object{{"input", "x"}});
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "An output parsing error occurred. In order to pass this error back to the agent and have it try "
                  "again, pass `handle_parsing_errors=True` to the AgentExecutor. This is the error: bad reply");
    }
}

// A misspelt tool name does not end the run. The agent gets an observation that lists the given
// tools in their order, and can plan again from it.
TEST(AgentExecutor, UnknownToolGivesTheInvalidToolStep) {
    auto agent = std::make_shared<MultiAgent>();
    agent->script = [](const std::vector<AgentStep>& steps, const json::object&) -> AgentDecision {
        if (steps.empty()) return std::vector<AgentAction>{act("serch", json::parse(R"({"q": 1})"))};
        return finish(to_text(steps[0].observation));
    };
    auto exec = std::make_shared<AgentExecutor>(
        AgentExecutorOptions{.agent = agent, .tools = {sleeper("search", "S", 0), sleeper("add", "A", 0)}});
    json::object out = exec->invoke(json::object{{"input", "x"}});
    EXPECT_EQ(out.at("output"), "serch is not a valid tool, try one of [search, add].");
}

// The script would ask for the lookup on every plan, so only return_direct can end this run with
// the tool's answer. A single-action agent is used because the executor refuses such tools for
// multi-action ones.
TEST(AgentExecutor, ReturnDirectFinishesWithTheObservation) {
    auto agent = std::make_shared<SingleAgent>();
    agent->script = [](const std::vector<AgentStep>&, const json::object&) -> AgentDecision {
        return std::vector<AgentAction>{act("lookup")};
    };
    auto exec = std::make_shared<AgentExecutor>(
        AgentExecutorOptions{.agent = agent, .tools = {sleeper("lookup", "the answer", 0, nullptr, true)}});
    json::object out = exec->invoke(json::object{{"input", "x"}});
    EXPECT_EQ(out.at("output"), "the answer");
    EXPECT_EQ(agent->seen_steps.size(), 1u);
}

// All three refusals come from the constructor, before anything is planned: a return_direct tool
// with a multi-action agent, tools that differ from the agent's allowed list, and options with
// nothing set.
TEST(AgentExecutor, ConstructionRefusals) {
    auto multi = std::make_shared<MultiAgent>();
    try {
        AgentExecutor bad(AgentExecutorOptions{.agent = multi, .tools = {sleeper("lookup", "x", 0, nullptr, true)}});
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Tools that have `return_direct=True` are not allowed in multi-action agents");
    }
    // Allows "a" while the executor is given "b". Its script stays empty, as construction fails
    // before a plan could call it.
    struct Picky : MultiAgent {
        std::optional<std::vector<std::string>> get_allowed_tools() const override {
            return std::vector<std::string>{"a"};
        }
    };
    try {
        AgentExecutor bad(AgentExecutorOptions{.agent = std::make_shared<Picky>(), .tools = {sleeper("b", "x", 0)}});
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Allowed tools (['a']) different than provided tools (['b'])");
    }
    EXPECT_THROW(AgentExecutor(AgentExecutorOptions{}), velk::ValueError);
}

TEST(AgentExecutor, ToolFailureEndsTheRunUnchanged) {
    auto agent = std::make_shared<MultiAgent>();
    agent->script = [](const std::vector<AgentStep>&, const json::object&) -> AgentDecision {
        // The slow tool's cancelled flag is set only after its wait has begun, so both actions
        // must have started for the last check to hold. Without the cancellation the run would
        // have 30 s of waiting left.
        return std::vector<AgentAction>{act("slow"), act("broken")};
    };
    auto probe = std::make_shared<Probe>();
    // Uses func in place of coroutine, so the error is thrown from a plain call while the sibling
    // is suspended on its timer.
    auto broken = StructuredTool::from_function({
        .name = "broken",
        .description = "fails",
        .args_schema = Schema{"B", "", {}},
        .func = [](const json::object&, const RunnableConfig&) -> ToolOutput { throw velk::RuntimeError("tool broke"); },
    });
    auto exec = std::make_shared<AgentExecutor>(
        AgentExecutorOptions{.agent = agent, .tools = {sleeper("slow", "S", 30000, probe), broken}});
    try {
        exec->invoke(json::object{{"input", "x"}});
        FAIL();
    } catch (const velk::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "tool broke");
    }
    EXPECT_TRUE(probe->cancelled);  // the sibling action does not outlive the failed step
}

// The method name is compared exactly: "force" gives the stopped answer and "Force" throws. No
// script is set, as nothing here asks for a plan.
TEST(AgentExecutor, StoppedResponseAndColours) {
    BaseMultiActionAgent* none = nullptr;
    (void)none;
    MultiAgent agent;
    auto f = agent.return_stopped_response("force", {}, {});
    EXPECT_EQ(f.return_values.at("output"), "Agent stopped due to iteration limit or time limit.");
    EXPECT_THROW(agent.return_stopped_response("Force", {}, {}), velk::ValueError);
    // The colours start over after four names: "d" gets the fourth one and "e" the same blue as
    // "a".
    auto colors = get_color_mapping({"a", "b", "c", "d", "e"});
    EXPECT_EQ(colors.at("a"), "blue");
    EXPECT_EQ(colors.at("d"), "red");
    EXPECT_EQ(colors.at("e"), "blue");
}

}  // namespace
