// The test agent served through the LangGraph executor and our A2A server: our connector and
// the official JavaScript SDK client see the task states, the artifacts and the final text,
// on the invoker path and on the chat-model path; a task cancelled while its tool runs; and
// a model whose tool arguments are not JSON.

#include "support.hpp"

#include "a2a_e2e/a2a_e2e.hpp"

#include "velk_agents/a2a/server/langgraph_executor.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace lgtest;
using namespace a2a_e2e;
using velk_agents::utils::A2AClientChunk;

/// A tool answering with a command that carries a text artifact.
ToolPtr notes_tool() {
    return sync_tool("notes", [](const json::object& args) -> ToolOutput {
        velk::graph::State update;
        update.set("result", json::value("notes on " + velk::py_str(args.at("q"))));
        json::object artifact{{"name", "notes.txt"}, {"data", "SGVsbG8="}, {"mime_type", "text/plain"}};
        update.set("artifacts", json::value(json::array{artifact}));
        return velk::graph::Command{std::move(update), std::nullopt};
    });
}

std::unique_ptr<Served> serve(const std::shared_ptr<MiniAgent>& agent) {
    std::shared_ptr<velk_agents::agent::AgentInterface> served = agent;
    return std::make_unique<Served>(agent->name, [served] {
        return std::make_shared<velk_agents::a2a::server::LangGraphA2AExecutor>(served);
    });
}

constexpr const char* kNotesScript = R"({"models": {"gpt-test": {"loop": true, "turns": [
  {"tool_calls": [{"id": "call_n", "name": "notes", "args": {"q": "A2A"}}]},
  {"chunks": ["Notes ", "are attached."]}
]}}})";

enum class ModelPath { invoker, chat_model };

std::shared_ptr<MiniAgent> notes_agent(const ScriptedModel& models, ModelPath path) {
    BaseLangGraphAgentOptions o;
    if (path == ModelPath::invoker) o.model = models.invoker();
    else o.model = velk_agents::agent::ChatModelPtr(models.chat_model());
    o.tools = std::vector<ToolPtr>{notes_tool()};
    return make_agent("notes_agent", std::move(o));
}

TEST(BaseLangGraphOverA2A, OurConnectorSeesStatesArtifactAndAnswerOnBothModelPaths) {
    for (ModelPath path : {ModelPath::invoker, ModelPath::chat_model}) {
        SCOPED_TRACE(path == ModelPath::invoker ? "invoker" : "chat model");
        ScriptedModel models;
        models.script(kNotesScript);
        auto served = serve(notes_agent(models, path));
        auto chunks = stream_all(served->card(), "Take notes on A2A");
        ASSERT_FALSE(chunks.empty());
        const auto& last = chunks.back();
        EXPECT_EQ(last.task_state, "completed") << dump(last);
        EXPECT_EQ(last.content, "Notes are attached.");
        EXPECT_TRUE(has_artifact(chunks, "notes.txt")) << dump(last);
        // The tool's call and its result reached the caller while the task was working.
        bool call = false, result = false;
        for (const auto& c : chunks) {
            if (c.task_state != "working" || !c.content) continue;
            call = call || *c.content == "Processing with tools: notes";
            if (*c.content == "Completed notes" && c.metadata)
                result = c.metadata->at("tool_info").at("output") == "notes on A2A";
        }
        EXPECT_TRUE(call);
        EXPECT_TRUE(result);
        // The model saw the tool's text.
        auto reqs = models.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_NE(json::serialize(reqs[1].body).find("notes on A2A"), std::string::npos);
    }
}

TEST(BaseLangGraphOverA2A, TheJsSdkClientSeesStatesArtifactAndAnswer) {
    ScriptedModel models;
    models.script(kNotesScript);
    auto served = serve(notes_agent(models, ModelPath::invoker));
    auto v = run_js_client(served->base_url(), "Take notes on A2A");
    ASSERT_TRUE(v.is_object()) << v;
    ASSERT_FALSE(v.as_object().contains("error")) << v;
    EXPECT_EQ(v.at("card"), "notes_agent");
    const auto& states = v.at("states").as_array();
    ASSERT_GE(states.size(), 2u) << v;
    EXPECT_NE(std::find(states.begin(), states.end(), json::value("working")), states.end()) << v;
    EXPECT_EQ(states.back(), "completed") << v;
    EXPECT_EQ(v.at("final").at("state"), "completed");
    bool notes = false, answer = false;
    for (const auto& a : v.at("artifacts").as_array()) {
        notes = notes || (a.at("name") == "notes.txt" && a.at("kinds") == json::array{"text"});
        answer = answer || a.at("text") == "Notes are attached.";
    }
    EXPECT_TRUE(notes) << v;
    EXPECT_TRUE(answer) << v;
}

TEST(BaseLangGraphOverA2A, TaskCancelledDuringAToolCallEndsCanceledAndTheToolStops) {
    ScriptedModel models;
    models.script(R"({"models": {"gpt-test": [
      {"tool_calls": [{"id": "c1", "name": "slow", "args": {"q": "x"}}]},
      {"text": "after"},
      {"text": "Still serving."}]}})");
    auto probe = std::make_shared<SlowToolProbe>();
    auto slow = slow_tool(probe);
    auto agent = make_agent("canceller", {.model = models.invoker(), .tools = std::vector<ToolPtr>{slow}});
    auto served = serve(agent);

    const auto began = std::chrono::steady_clock::now();
    auto run = stream_and_cancel(
        served->base_url(), "run the slow tool",
        [](const velk::a2a::StreamResult& r) { return std::holds_alternative<velk::a2a::TaskStatusUpdateEvent>(r); },
        [&] { return probe->started.load(); });
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    ASSERT_TRUE(probe->started);
    ASSERT_TRUE(run.cancel_answer.is_object()) << run.cancel_answer;
    ASSERT_TRUE(run.cancel_answer.as_object().contains("result")) << run.cancel_answer;
    EXPECT_EQ(run.cancel_answer.at("result").at("status").at("state"), "canceled") << run.cancel_answer;
    ASSERT_FALSE(run.states.empty());
    EXPECT_EQ(run.states.back(), "canceled") << json::value_from(run.states);
    EXPECT_EQ(run.task.at("result").at("status").at("state"), "canceled") << run.task;
    // The cancel request reports first; the run's own report of the cancellation comes
    // after the task is final, and is dropped.
    EXPECT_EQ(run.task.at("result").at("status").at("message").at("parts").at(0).at("text"),
              "Task cancelled successfully by client request.")
        << run.task;

    // The tool's coroutine was cancelled, not left running, and the model was not asked again.
    for (int i = 0; i < 200 && !probe->cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(probe->cancelled);
    EXPECT_FALSE(probe->finished);
    EXPECT_EQ(models.requests().size(), 1u);

    // The server keeps serving.
    models.script(R"({"models": {"gpt-test": [{"text": "Still serving."}]}})");
    auto next = stream_all(served->card(), "hello");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().task_state, "completed") << dump(next.back());
    EXPECT_EQ(next.back().content, "Still serving.");
}

// Tool-call arguments that are not JSON: the invoker refuses the model's answer, so the task
// fails with its text; the chat model reads them as no arguments, so the tool's schema
// refuses the call and the model reads that refusal. Either way the server keeps serving.
TEST(BaseLangGraphOverA2A, ToolArgumentsThatAreNotJsonNeverStopTheServer) {
    struct Case {
        ModelPath path;
        std::string state, content;
        std::size_t model_calls;
    };
    const Case cases[] = {
        {ModelPath::invoker, "failed",
         "Error: OpenAI API returned an invalid response: tool call arguments are not a JSON object", 1},
        {ModelPath::chat_model, "completed", "Recovered.", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path == ModelPath::invoker ? "invoker" : "chat model");
        ScriptedModel models;
        models.script(R"({"models": {"gpt-test": [
          {"tool_calls": [{"id": "c1", "name": "notes", "raw_args": "{\"q\": \"A2A"}]},
          {"text": "Recovered."}]}})");
        auto served = serve(notes_agent(models, c.path));
        auto chunks = stream_all(served->card(), "Take notes");
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.back().task_state, c.state) << dump(chunks.back());
        EXPECT_EQ(chunks.back().content, c.content) << dump(chunks.back());
        auto reqs = models.requests();
        ASSERT_EQ(reqs.size(), c.model_calls);
        if (c.path == ModelPath::chat_model) {
            const auto& messages = reqs[1].body.at("messages").as_array();
            EXPECT_EQ(messages.back().at("content"), "Error: 1 validation error for notes\nq\n  Field required [type=missing]");
        }

        models.script(R"({"models": {"gpt-test": [{"text": "Still serving."}]}})");
        auto next = stream_all(served->card(), "hello");
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next.back().task_state, "completed") << dump(next.back());
        EXPECT_EQ(next.back().content, "Still serving.");
    }
}

}  // namespace
