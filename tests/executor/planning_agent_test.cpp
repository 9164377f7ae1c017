/*
 * Checks the planning agent, the abstract executor base and the in-memory chat store without
 * asking a model for anything. The agent tests feed ready-made data to _create_prompt, which lays
 * out instruction, memory, input and finished steps as entries, and to _parse_response, which
 * turns an answer into tool actions or a finish. Coroutines are driven to their end by
 * velk::run_sync, so the test bodies stay synchronous. Error and log texts are compared in full,
 * down to the newlines.
 */
#include "velk_agents/executor/agent_executor.hpp"
#include "velk_agents/executor/base.hpp"
#include "velk_agents/memory/simple_memory.hpp"

#include "log_capture.hpp"

#include "velk/errors.hpp"
#include "velk/run_sync.hpp"
#include "velk_inference/builder.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk_agents::executor;
using velk::chat::AgentAction;
using velk::chat::AgentFinish;
using velk::chat::AgentStep;
using velk_inference::LMOutput;
using velk_inference::MultimodalPrompt;
using velk_inference::PromptContent;
using velk_inference::PromptRole;
using velk_inference::ToolCall;
using velk_inference::ToolResult;

/// Records the events it receives.
struct Recorder : velk_core::BaseEventHandler {
    Recorder() : velk_core::BaseEventHandler("recorder") {}
    std::vector<velk_core::Event> events;
    asio::awaitable<void> emit(const velk_core::Event& e) override {
        events.push_back(e);
        co_return;
    }
};

// The agent's constructor takes an invoker, but the tests here build prompts or parse finished
// answers, so the endpoint is not asked for one.
std::shared_ptr<velk_inference::BaseLMInvoker> unused_invoker() {
    return velk_inference::build_lm_invoker("openai-compatible/http://127.0.0.1:9/v1:m", std::nullopt);
}

velk::chat::ToolPtr named_tool(std::string name) {
    return velk::chat::StructuredTool::from_function(
        {.name = name, .description = "d", .func = [](const json::object&, const velk::chat::RunnableConfig&) {
             return velk::chat::ToolOutput(std::string("x"));
         }});
}

TEST(PlanningAgent, PromptHoldsInstructionMemoryInputAndSteps) {
    MultimodalPrompt memory = {{PromptRole::USER, {std::string("earlier question")}},
                               {PromptRole::ASSISTANT, {std::string("earlier answer")}}};
    VELKMultiActionAgent agent("Be helpful.", unused_invoker(), {named_tool("search")}, nullptr, memory);
    // One step for each input shape: plain text, an object, and null. The second also has a
    // structured observation instead of text.
    std::vector<AgentStep> steps = {
        {AgentAction{"search", json::value("weather"), ""}, std::string("sunny")},
        {AgentAction{"search", json::object{{"q", "rain"}}, ""}, json::value(json::object{{"mm", 3}})},
        {AgentAction{"search", json::value(nullptr), ""}, std::string("none")},
    };
    MultimodalPrompt p = agent._create_prompt(steps, json::object{{"input", "What now?"}, {"other", 1}});
    // One system entry, two from memory, one user input, and two for each of the three steps (the
    // call and its result): 10 in total. ASSERT, because the lines below index up to p[8].
    ASSERT_EQ(p.size(), 1u + 2u + 1u + 6u);
    EXPECT_EQ(p[0], (velk_inference::PromptEntry{PromptRole::SYSTEM, {std::string("Be helpful.")}}));
    EXPECT_EQ(p[1], memory[0]);
    EXPECT_EQ(p[2], memory[1]);
    EXPECT_EQ(p[3], (velk_inference::PromptEntry{PromptRole::USER, {std::string("What now?")}}));
    // The call id is built from the tool name and the step's index: call_search_0 here,
    // call_search_2 for the third step. An input that is not an object is wrapped under "query",
    // since the call's arguments are an object.
    EXPECT_EQ(p[4], (velk_inference::PromptEntry{PromptRole::ASSISTANT,
                                                 {ToolCall{"call_search_0", "search", json::object{{"query", "weather"}}}}}));
    // Carries the same id as the call before it, which ties the result to its call.
    EXPECT_EQ(p[5], (velk_inference::PromptEntry{PromptRole::USER, {ToolResult{"call_search_0", json::value("sunny")}}}));
    EXPECT_EQ(std::get<ToolCall>(p[6].second[0]), (ToolCall{"call_search_1", "search", json::object{{"q", "rain"}}}));
    EXPECT_EQ(std::get<ToolResult>(p[7].second[0]).output, (json::object{{"mm", 3}}));
    // Null counts as a non-object input, so it is wrapped under "query" instead of becoming empty
    // arguments.
    EXPECT_EQ(std::get<ToolCall>(p[8].second[0]), (ToolCall{"call_search_2", "search", json::object{{"query", nullptr}}}));

    // Without "input" there is no user entry; an "input" of null still gives one; an empty
    // memory adds nothing.
    agent.prompt_memory = MultimodalPrompt{};
    EXPECT_EQ(agent._create_prompt({}, json::object{{"x", 1}}).size(), 1u);
    auto with_null = agent._create_prompt({}, json::object{{"input", nullptr}});
    ASSERT_EQ(with_null.size(), 2u);
    EXPECT_EQ(std::get<json::value>(with_null[1].second[0]), json::value(nullptr));
}

TEST(PlanningAgent, AnswersBecomeActionsWithEventsOrAFinish) {
    auto recorder = std::make_shared<Recorder>();
    auto emitter =
        std::make_shared<velk_core::EventEmitter>(std::vector<std::shared_ptr<velk_core::BaseEventHandler>>{recorder});
    VELKMultiActionAgent agent("i", unused_invoker(), {named_tool("a"), named_tool("b")}, emitter);
    LMOutput out;
    // Tool calls win over text: with both set, the decision holds actions and this text shows up
    // in neither the logs nor the events.
    out.response = "ignored text";
    out.tool_calls = {ToolCall{"x1", "a", json::object{{"city", "Paris"}}}, ToolCall{"x2", "b", json::object{}}};
    auto decision = velk::run_sync([&] { return agent._parse_response(out); });
    auto& actions = std::get<std::vector<AgentAction>>(decision);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].tool, "a");
    EXPECT_EQ(actions[0].tool_input, (json::object{{"city", "Paris"}}));
    // Arguments are rendered in Python style, with single quotes around keys and texts. The log
    // has a leading newline and two trailing ones; the event below has the same sentence with one
    // trailing newline.
    EXPECT_EQ(actions[0].log, "\nInvoking: `a` with `{'city': 'Paris'}`\n\n");
    EXPECT_EQ(actions[1].log, "\nInvoking: `b` with `{}`\n\n");
    ASSERT_EQ(recorder->events.size(), 2u);
    EXPECT_EQ(recorder->events[0].type, velk_core::EventType::DATA);
    EXPECT_EQ(recorder->events[0].level, velk_core::EventLevel::INFO);
    EXPECT_EQ(recorder->events[0].value, "Invoking: `a` with `{'city': 'Paris'}`\n");
    EXPECT_EQ(recorder->events[1].value, "Invoking: `b` with `{}`\n");

    LMOutput plain;
    plain.response = "The answer";
    auto finish = std::get<AgentFinish>(velk::run_sync([&] { return agent._parse_response(plain); }));
    EXPECT_EQ(finish.return_values, (json::object{{"output", "The answer"}}));
    EXPECT_EQ(finish.log, "The answer");
    auto text = std::get<AgentFinish>(velk::run_sync([&] { return agent._parse_response(std::string("raw")); }));
    EXPECT_EQ(text.return_values.at("output"), "raw");
    // Still the two events from the tool calls: finishing emits none.
    EXPECT_EQ(recorder->events.size(), 2u);
}

TEST(PlanningAgent, StoppedAnswerRefusalsAndSmallOperations) {
    // The repeated "b" is there for get_allowed_tools, which keeps the given order and duplicates.
    VELKMultiActionAgent agent("i", unused_invoker(), {named_tool("b"), named_tool("a"), named_tool("b")});
    auto stopped = agent.return_stopped_response("force", {}, {});
    EXPECT_EQ(stopped.return_values, (json::object{{"output", "Agent stopped due to iteration limit or time limit."}}));
    EXPECT_EQ(stopped.log, "Agent stopped due to iteration limit or time limit.\n");
    // Method names are matched exactly, so "Force" is refused just as "generate" is.
    for (std::string m : {"generate", "Force"}) {
        try {
            agent.return_stopped_response(m, {}, {});
            FAIL();
        } catch (const velk::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Got unsupported early_stopping_method `" + m + "`");
        }
    }
    // Has to exist before plan() runs, since the warning is logged before the exception leaves it.
    velk_test::ScopedCapture cap("velk_agents.executor.agent_executor");
    try {
        agent.plan({}, {}, {});
        FAIL();
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Synchronous planning is not implemented. Please use the 'aplan' method.");
    }
    EXPECT_EQ(cap.warnings(), std::vector<std::string>{"VELKMultiActionAgent synchronous 'plan' method was called but is "
                                                       "not implemented. Use 'aplan' instead."});
    EXPECT_EQ(agent.get_allowed_tools(), (std::vector<std::string>{"b", "a", "b"}));
    auto k1 = agent.tool_run_logging_kwargs();
    k1["x"] = 1;
    EXPECT_TRUE(agent.tool_run_logging_kwargs().empty());
    EXPECT_EQ(agent.input_keys(), std::vector<std::string>{"input"});
    EXPECT_EQ(agent.return_values(), std::vector<std::string>{"output"});
}

TEST(ExecutorInterface, BaseBodiesRefuse) {
    // A pure virtual function may still have a body, reachable through a qualified call. Both
    // overrides forward to those bodies so that their exceptions can be observed.
    struct Both : BaseExecutor {
        json::object invoke(const json::object& i, const json::object& k) override { return BaseExecutor::invoke(i, k); }
        asio::awaitable<json::object> ainvoke(json::object i, json::object k) override {
            json::object r = co_await BaseExecutor::ainvoke(std::move(i), std::move(k));
            co_return r;
        }
    };
    Both b;
    try {
        b.invoke({}, {});
        FAIL();
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Subclasses must implement invoke()");
    }
    auto pending = b.ainvoke({}, {});  // nothing runs until awaited
    try {
        // The exception surfaces here, while the coroutine is being driven, so creating it can
        // stay outside the try. The awaitable is move-only, hence the std::move.
        velk::run_sync([&] { return std::move(pending); });
        FAIL();
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Subclasses must implement ainvoke()");
    }
    static_assert(std::is_abstract_v<BaseExecutor>);
}

TEST(ChatMemory, SimpleMemoryKeepsALiveList) {
    using velk_agents::memory::ChatMessage;
    velk_agents::memory::SimpleMemory memory;
    EXPECT_TRUE(memory.get_messages()->empty());
    auto vars = memory.get_memory_variables();
    ASSERT_EQ(vars.size(), 1u);
    // The variable refers to the same list that get_messages hands out, not to a snapshot.
    EXPECT_EQ(vars.at("chat_history"), memory.get_messages());

    memory.add_message("user", "hi");
    memory.add_message("assistant", "");
    memory.add_message(ChatMessage{"system", "s"});
    memory.add_messages({ChatMessage{"user", "a"}, ChatMessage{"user", "b"}});
    memory.add_messages({});
    auto list = memory.get_messages();
    EXPECT_EQ(*list, (std::vector<ChatMessage>{{"user", "hi"}, {"assistant", ""}, {"system", "s"}, {"user", "a"}, {"user", "b"}}));
    // Goes around the memory's own methods, yet the count rises from 5 to 6 because the handle
    // shares the list.
    list->push_back(ChatMessage{"user", "direct"});
    EXPECT_EQ(memory.get_messages()->size(), 6u);
    // Puts a new list in place instead of emptying the old one, so handles taken earlier keep
    // their 6 messages.
    memory.clear();
    EXPECT_EQ(list->size(), 6u);  // the old list keeps its messages
    EXPECT_TRUE(memory.get_messages()->empty());
    static_assert(std::is_abstract_v<velk_agents::memory::BaseMemory>);
}

TEST(ChatMemory, AddingTheMemorysOwnListAddsItOnce) {
    using velk_agents::memory::ChatMessage;
    velk_agents::memory::SimpleMemory memory;
    memory.add_message("user", "a long enough text that lives on the heap, not in the string itself");
    memory.add_message("assistant", "b");
    memory.get_messages()->shrink_to_fit();  // full: the next append moves the elements
    // The argument is the list being appended to. Iterating over it in place would read elements
    // that the growth has moved away, or chase an end that keeps receding, so the batch must be
    // fixed before the first append; 2 messages then become 4.
    memory.add_messages(*memory.get_messages());
    auto list = memory.get_messages();
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[2], (*list)[0]);
    EXPECT_EQ((*list)[3], (ChatMessage{"assistant", "b"}));
}

}  // namespace
