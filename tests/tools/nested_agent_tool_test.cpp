/*
 * Drives the nested agent tool with a scripted agent that records what it is given. A run goes
 * from the tool's input to the agent's arun, and the agent's JSON result comes back as tool
 * output, with its steps appended to the agent's own list. Failures take a second route and become
 * error text plus a log line. Log captures are tied to the tool's name, because the logger's name
 * is built from it.
 */
#include "velk_agents/tools/nested_agent_tool.hpp"

#include "log_capture.hpp"

#include "velk/errors.hpp"
#include "velk/run_sync.hpp"
#include "velk_core/event/event_emitter.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk_agents::tools;
using velk::chat::ToolOutput;
using velk::chat::to_text;

/// An agent whose run answers a scripted result or fails.
struct FakeAgent : velk_agents::types::AgentProtocol {
    std::string name_ = "Helpdesk";
    std::string description_ = "Answers questions";
    json::value result = json::object{{"output", "fine"}};
    // Being set is what makes a run fail, not having text in it: an empty string still throws,
    // with an empty message.
    std::optional<std::string> fail;
    // When false, steps() gives null, which stands for an agent that keeps no step list.
    bool has_steps = true;
    std::vector<std::string> steps_;
    // The three recording lists grow together, one entry per run, so the same index in each
    // describes the same run. They are filled before the failure check, so failed runs are
    // recorded too.
    std::vector<std::string> queries;
    std::vector<std::shared_ptr<velk_core::EventEmitter>> emitters;
    std::vector<json::object> kwargs_seen;
    // Absence has two levels here. An empty optional makes the accessor return null, while an
    // optional holding an empty std::any gives a valid pointer to an any without a value.
    // CachedComponents uses both.
    std::optional<std::any> llm_, tools_;

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    asio::awaitable<json::value> arun(std::string query, std::shared_ptr<velk_core::EventEmitter> emitter,
                                      json::object kwargs) override {
        queries.push_back(query);
        emitters.push_back(emitter);
        kwargs_seen.push_back(kwargs);
        // As part of a coroutine body this throws when the run is awaited, not when arun is
        // called, so the tool has to catch around the await.
        if (fail) throw velk::RuntimeError(*fail);
        co_return result;
    }
    std::vector<std::string>* steps() override { return has_steps ? &steps_ : nullptr; }
    // The pointer refers to the value inside this agent's optional, so it must not outlive the
    // agent.
    const std::any* llm() const override { return llm_ ? &*llm_ : nullptr; }
    const std::any* tools() const override { return tools_ ? &*tools_ : nullptr; }
};

// Gives the coroutine's result as a plain value. Exceptions from it reach the caller, which the
// EXPECT_THROW checks on argument errors depend on.
template <class F> auto sync(F&& f) { return velk::run_sync(std::forward<F>(f)); }

TEST(NestedAgentTool, NameDerivation) {
    struct Case {
        std::string agent, tool;
    };
    // Letters are lower-cased, spaces turn into underscores and other characters drop out, except
    // that hyphens stay. In "__a  b__" the outer underscores are trimmed and the two spaces give
    // one underscore, hence "a_b". A name with nothing left to keep gives an empty tool name
    // rather than an error.
    for (const auto& c : std::vector<Case>{{"Research Agent!", "research_agent"},
                                           {"Caf\xc3\xa9 Agent", "caf_agent"},
                                           {"--Math 2--", "--math_2--"},
                                           {"\xc3\xa9\xc3\xa8", ""},
                                           {"__a  b__", "a_b"}}) {
        SCOPED_TRACE(c.agent);
        auto agent = std::make_shared<FakeAgent>();
        agent->name_ = c.agent;
        EXPECT_EQ(NestedAgentTool::create(agent)->name, c.tool);
    }
}

TEST(NestedAgentTool, ConstructionTakesCallerValuesFirstAndNamesItsLogger) {
    auto agent = std::make_shared<FakeAgent>();
    // The capture has to exist before create, because the debug line is written during
    // construction.
    velk_test::ScopedCapture cap("NestedAgentTool.weather");
    auto tool = NestedAgentTool::create(agent, {.name = "weather"});
    EXPECT_EQ(tool->name, "weather");
    EXPECT_EQ(tool->description, "Answers questions");
    ASSERT_NE(tool->logger, nullptr);
    EXPECT_EQ(tool->logger->name(), "NestedAgentTool.weather");
    EXPECT_EQ(cap.debug(), std::vector<std::string>{"Created nested agent tool wrapping agent: weather"});
    // A given but empty name is kept. The agent's name is used when the field is left out, not
    // when it is empty.
    auto empty = NestedAgentTool::create(agent, {.name = "", .description = "mine"});
    EXPECT_EQ(empty->name, "");
    EXPECT_EQ(empty->description, "mine");
    ASSERT_NE(tool->args_schema, nullptr);
    EXPECT_EQ(tool->args_schema->field_names(), std::vector<std::string>{"query"});
    EXPECT_THROW(NestedAgentTool::create(nullptr), velk::ValueError);
}

TEST(NestedAgentTool, ResultProcessing) {
    struct Case {
        std::string result;
        std::string output;  // JSON of the tool output
    };
    // The key "response" wins over "output" by being present, so a null response gives null and
    // the output "o" is ignored. An object with neither key, a number or an array becomes text,
    // with single quotes around keys as in {'other': 1}. An object under "output" stays structured
    // instead of turning into text.
    std::vector<Case> cases = {
        {R"({"response": "r", "output": "o"})", R"("r")"},
        {R"({"output": "o"})", R"("o")"},
        {R"({"other": 1})", R"("{'other': 1}")"},
        {R"({"response": null, "output": "o"})", "null"},
        {R"({"output": {"n": 2}})", R"({"n":2})"},
        {R"("plain")", R"("plain")"},
        {"42", R"("42")"},
        {"[1, 2]", R"("[1, 2]")"},
    };
    auto agent = std::make_shared<FakeAgent>();
    auto tool = NestedAgentTool::create(agent);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        ToolOutput out = tool->_process_agent_result(json::parse(c.result));
        EXPECT_EQ(velk::chat::to_json(out), json::parse(c.output));
    }
    EXPECT_TRUE(agent->steps_.empty());
}

TEST(NestedAgentTool, StepsAreAppendedToTheAgentInOrder) {
    auto agent = std::make_shared<FakeAgent>();
    agent->steps_ = {"earlier"};
    auto tool = NestedAgentTool::create(agent);
    tool->_process_agent_result(json::parse(R"({"output": "x", "steps": ["a", "b"]})"));
    // The prefix is the agent's own name, "Helpdesk", not the tool's name, and the new steps go
    // after what the agent already had.
    EXPECT_EQ(agent->steps_, (std::vector<std::string>{"earlier", "[Helpdesk] a", "[Helpdesk] b"}));
    tool->_process_agent_result(json::parse(R"({"output": "x", "steps": []})"));
    EXPECT_EQ(agent->steps_.size(), 3u);
    // With no list to append to, step "c" is dropped and the output still comes back.
    agent->has_steps = false;
    EXPECT_EQ(to_text(tool->_process_agent_result(json::parse(R"({"output": "y", "steps": ["c"]})"))), "y");
}

TEST(NestedAgentTool, RunPassesQueryEmitterAndArguments) {
    auto agent = std::make_shared<FakeAgent>();
    auto tool = NestedAgentTool::create(agent);
    auto emitter = std::make_shared<velk_core::EventEmitter>();
    velk::chat::ToolRunOptions opts;
    opts.kwargs["event_emitter"] = emitter;  // what the agent executor passes
    // The "query" entry becomes the query and the other entries travel on as keyword arguments.
    // The emitter comes in through the run options, so it does not show up among the keyword
    // arguments seen by the agent.
    ToolOutput out = sync([&] { return tool->arun(json::object{{"query", "hello"}, {"lang", "en"}}, opts); });
    EXPECT_EQ(to_text(out), "fine");
    ASSERT_EQ(agent->queries, std::vector<std::string>{"hello"});
    // The run context's emitter reaches the nested agent.
    EXPECT_EQ(agent->emitters[0], emitter);
    EXPECT_EQ(agent->kwargs_seen[0], (json::object{{"lang", "en"}}));
    // A text input is the query; without a context there is no emitter.
    sync([&] { return tool->arun(json::value("plain question")); });
    EXPECT_EQ(agent->queries[1], "plain question");
    EXPECT_EQ(agent->emitters[1], nullptr);
}

TEST(NestedAgentTool, FailureBecomesErrorTextAndIsLogged) {
    auto agent = std::make_shared<FakeAgent>();
    agent->fail = "boom";
    auto tool = NestedAgentTool::create(agent, {.name = "t"});
    velk_test::ScopedCapture cap("NestedAgentTool.t");
    ToolOutput out = sync([&] { return tool->arun(json::object{{"query", "q"}}); });
    EXPECT_EQ(to_text(out), "Error in t: boom");
    // Collected before the second failing run, so exactly one error line is expected.
    auto errors = cap.handler().messages(velk::logging::ERROR);
    EXPECT_EQ(errors, std::vector<std::string>{"Error running nested agent 't' asynchronously: boom"});
    agent->fail = "";
    EXPECT_EQ(to_text(sync([&] { return tool->arun(json::object{{"query", "q"}}); })), "Error in t: ");
    // A missing query is an argument error, not an error text.
    EXPECT_THROW(sync([&] { return tool->arun(json::object{{"other", 1}}); }), velk::TypeError);
}

TEST(NestedAgentTool, QueryLogIsCutAndLoggerCanBeOff) {
    auto agent = std::make_shared<FakeAgent>();
    auto tool = NestedAgentTool::create(agent, {.name = "cut"});
    velk_test::ScopedCapture cap("NestedAgentTool.cut");
    std::string long_query(80, 'x');
    sync([&] { return tool->arun(json::object{{"query", "0123456789"}}); });
    sync([&] { return tool->arun(json::object{{"query", long_query}}); });
    auto d = cap.debug();
    // Each successful run logs two lines, one at the start and one at the end. The query is cut to
    // 50 characters, and the dots follow even when nothing was cut, as with the ten-digit query.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0], "Running nested agent 'cut' asynchronously with query: 0123456789...");
    EXPECT_EQ(d[1], "Nested agent 'cut' execution successful");
    EXPECT_EQ(d[2], "Running nested agent 'cut' asynchronously with query: " + std::string(50, 'x') + "...");

    // With the logger removed, both the failing run and the refused sync call must still behave as
    // before. The line count stays at the earlier 4, so neither of them logged.
    tool->logger = nullptr;
    agent->fail = "boom";
    EXPECT_EQ(to_text(sync([&] { return tool->arun(json::object{{"query", "q"}}); })), "Error in cut: boom");
    EXPECT_THROW(tool->_run(ToolArgs{}), velk::NotImplementedError);
    EXPECT_EQ(cap.handler().lines().size(), 4u);
}

TEST(NestedAgentTool, SyncRefusal) {
    auto tool = NestedAgentTool::create(std::make_shared<FakeAgent>(), {.name = "s"});
    velk_test::ScopedCapture cap("NestedAgentTool.s");
    try {
        // The refusal does two things, a logged warning and an exception. FAIL is reached if
        // nothing is thrown, so a silent return cannot pass.
        tool->_run(ToolArgs{});
        FAIL();
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Tool s does not support sync execution. Please use the '_arun' method.");
    }
    EXPECT_EQ(cap.warnings(), std::vector<std::string>{"NestedAgentTool 's' synchronous '_run' method was called but is "
                                                       "not implemented. Use '_arun' instead."});
}

TEST(NestedAgentTool, CachedComponents) {
    auto agent = std::make_shared<FakeAgent>();
    auto tool = NestedAgentTool::create(agent);
    EXPECT_FALSE(tool->_has_cached_components());
    // A model alone is not enough. The tools pointer is still null at first, then points to an
    // empty any, and neither counts as a cached component.
    agent->llm_ = std::any(std::string("model"));
    tool->_cache_components_from_agent();
    EXPECT_FALSE(tool->_has_cached_components());  // no tools attribute yet
    agent->tools_ = std::any();                     // present but none
    tool->_cache_components_from_agent();
    EXPECT_FALSE(tool->_has_cached_components());
    // The agent now has a value for both parts, so after caching again the check turns true.
    agent->tools_ = std::any(3);
    tool->_cache_components_from_agent();
    EXPECT_TRUE(tool->_has_cached_components());
}

}  // namespace
