// Runs, text streams and the A2A event stream of the test agent over the scripted model
// server, through the real OpenAI-format invoker and through the chat layer's ChatOpenAI.

#include "support.hpp"

#include "velk_agents/utils/artifact_helpers.hpp"

#include <boost/asio/steady_timer.hpp>

namespace {

using namespace lgtest;
using velk_agents::types::A2AStreamEventType;
using velk_test::ScopedCapture;

constexpr const char* kLogger = "velk_agents.agent.base_langgraph_agent";

// The model first asks for the tool and then answers. The usage adds up to (10 + 2) + (20 + 4) =
// 36 tokens, and the two chunks joined give exactly the reply text, so runs and streams can expect
// the same answer.
constexpr const char* kToolThenAnswer = R"({"models": {"gpt-test": [
  {"tool_calls": [{"id": "call_1", "name": "lookup", "args": {"q": "paris"}}],
   "usage": {"input_tokens": 10, "output_tokens": 2}},
  {"text": "Paris is sunny.", "chunks": ["Paris ", "is sunny."], "usage": {"input_tokens": 20, "output_tokens": 4}}
]}})";

/// The model paths the tests run over.
struct ModelPath {
    const char* label;
    // Takes the server as an argument because each pass of a test's loop starts a fresh one: the
    // scripted replies are used up by a run and could not serve the second path.
    std::function<velk_agents::agent::ModelArg(const ScriptedModel&)> make;
};

std::vector<ModelPath> model_paths() {
    return {{"invoker", [](const ScriptedModel& s) -> velk_agents::agent::ModelArg { return s.invoker(); }},
            {"chat model", [](const ScriptedModel& s) -> velk_agents::agent::ModelArg {
                 // The pointer to the OpenAI class is converted to the general chat model pointer,
                 // the type MiniAgent's model node looks for when there is no invoker.
                 return velk_agents::agent::ChatModelPtr(s.chat_model());
             }}};
}

// The counter is shared between the tool's body and the test, so calls made inside the graph can
// be read outside it. Callers that do not care get a fresh counter through the default argument.
ToolPtr lookup_tool(std::shared_ptr<int> calls = std::make_shared<int>(0)) {
    return sync_tool("lookup", [calls](const json::object& a) -> ToolOutput {
        ++*calls;
        return "weather of " + std::string(a.at("q").as_string()) + ": sunny";
    });
}

TEST(BaseLangGraphRuns, ArunCallsTheToolAndReturnsOutputAndFinalState) {
    for (const auto& path : model_paths()) {
        SCOPED_TRACE(path.label);
        ScriptedModel server;
        server.script(kToolThenAnswer);
        auto calls = std::make_shared<int>(0);
        auto agent = make_agent("weather", {.model = path.make(server), .tools = std::vector<ToolPtr>{lookup_tool(calls)}});
        auto result = velk::run_sync([&] { return agent->arun("How is Paris?"); });
        EXPECT_EQ(result.at("output"), "Paris is sunny.");
        EXPECT_EQ(*calls, 1);
        const auto& state = result.at("full_final_state").as_object();
        EXPECT_EQ(state.at("messages").as_array().size(), 4u);  // human, ai(tool call), tool, ai
        // Each model reply contributes its own total, 12 and then 24, and the state's add_usage
        // function sums them to 36.
        EXPECT_EQ(state.at("total_usage").at("total_tokens"), 36);
        // The model was offered the tool and saw its result.
        auto requests = server.requests();
        // One request for each visit to the model node. The tool's output can only be in the
        // second, since the tool runs between the two.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].body.at("tools").at(0).at("function").at("name"), "lookup");
        EXPECT_NE(requests[1].body_text.find("weather of paris: sunny"), std::string::npos);
    }
}

TEST(BaseLangGraphRuns, RunFromInsideALoopIsRefusedWithTheSyncPrefix) {
    ScriptedModel server;
    auto agent = make_agent("a", {.model = server.invoker()});
    try {
        // `run` blocks until the agent is done, and here it is called from a coroutine that
        // run_sync is already driving. That nesting is what gets refused, and the error carries
        // the prefix of the synchronous entry.
        velk::run_sync([&]() -> asio::awaitable<json::object> { co_return agent->run("q"); });
        FAIL();
    } catch (const velk::RuntimeError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Agent 'a': Error in sync 'run'. Original: ")) << e.what();
    }
}

TEST(BaseLangGraphRuns, GraphFailureIsLoggedAndWrapped) {
    ScopedCapture log(kLogger);
    ScriptedModel server;
    // The invoker is built with no retries, so this single scripted failure is enough to end the
    // run.
    server.script(R"({"models": {"gpt-test": [{"status": 400, "error": "bad request"}]}})");
    auto agent = make_agent("a", {.model = server.invoker()});
    try {
        agent->run("q");
        FAIL();
    } catch (const velk::RuntimeError& e) {
        std::string text = e.what();
        // Two layers wrap the failure: graph execution adds the inner prefix and the synchronous
        // call the outer one. It is logged once all the same, as the count below shows.
        EXPECT_TRUE(text.starts_with("Agent 'a': Error in sync 'run'. Original: Agent 'a': Graph execution failed: "))
            << text;
    }
    auto errors = log.handler().messages(velk::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Agent 'a': Error during graph execution: "));
}

TEST(BaseLangGraphRuns, InputHookErrorsPassUnchanged) {
    auto agent = make_agent("a");
    // The number 5 is neither text nor an object with a query, so MiniAgent's input hook throws a
    // TypeError. It arrives with its own type, without the RuntimeError wrapping that graph
    // failures get.
    EXPECT_THROW(agent->run(json::value(5), RunKwargs{}), velk::TypeError);
}

// The caller shares its run configuration: the thread id the run makes for it is there
// afterwards, and a second run with it continues that thread.
TEST(BaseLangGraphRuns, AGeneratedThreadIdReachesTheCallersConfiguration) {
    ScriptedModel server;
    server.script(R"({"models": {"gpt-test": [{"text": "first answer"}, {"text": "second answer"}]}})");
    // The saver is what carries messages from one run to the next under the same thread id;
    // define_graph hands it to the compiled graph.
    auto agent = make_agent("memo", {.model = server.invoker(), .checkpointer = std::make_shared<velk::graph::InMemorySaver>()});
    RunKwargs kwargs;
    // The configuration is held by shared pointer, so an id written during the run is visible
    // through `kwargs` here. It starts without a thread id to make the run create one.
    kwargs.configurable = std::make_shared<json::object>(json::object{{"user_id", "u"}});
    auto first = velk::run_sync([&] { return agent->arun(json::value("one"), kwargs); });
    EXPECT_EQ(first.at("output"), "first answer");
    ASSERT_TRUE(kwargs.configurable->contains("thread_id"));
    const auto thread_id = kwargs.configurable->at("thread_id");
    EXPECT_EQ(thread_id.as_string().size(), 36u);
    EXPECT_EQ(kwargs.configurable->at("user_id"), "u");

    auto second = velk::run_sync([&] { return agent->arun(json::value("two"), kwargs); });
    EXPECT_EQ(second.at("output"), "second answer");
    EXPECT_EQ(kwargs.configurable->at("thread_id"), thread_id);  // the same thread
    // Two messages from each run, a question and an answer, make 4. The second request also
    // contains the first answer, so the model really saw the earlier turn.
    EXPECT_EQ(second.at("full_final_state").at("messages").as_array().size(), 4u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body_text.find("first answer"), std::string::npos);
}

TEST(BaseLangGraphRuns, GraphConfigurationAndThreadIds) {
    auto agent = make_agent("a");
    RunKwargs none;
    auto c1 = agent->_create_graph_config(none);
    // The arguments are reset within the call, so nothing the first call may have left in them can
    // carry over, and the two ids have to differ.
    auto c2 = agent->_create_graph_config(none = RunKwargs{});
    ASSERT_TRUE(c1.configurable.contains("thread_id"));
    EXPECT_EQ(c1.configurable.at("thread_id").as_string().size(), 36u);
    EXPECT_NE(c1.configurable.at("thread_id"), c2.configurable.at("thread_id"));

    RunKwargs given(json::object{{"configurable", json::object{{"thread_id", "t1"}}}});
    // With an id already given, the configuration comes back exactly equal: nothing is generated
    // and nothing is added.
    EXPECT_EQ(agent->_create_graph_config(given).configurable, (json::object{{"thread_id", "t1"}}));

    RunKwargs user(json::object{{"configurable", json::object{{"user_id", "u"}}}});
    auto c3 = agent->_create_graph_config(user);
    EXPECT_EQ(c3.configurable.at("user_id"), "u");
    // The new id is also written back into the caller's own arguments, next to the user id, so a
    // later run with them would continue the same thread.
    EXPECT_EQ(user.values.at("configurable").at("thread_id"), c3.configurable.at("thread_id"));

    RunKwargs null_configurable(json::object{{"configurable", nullptr}});  // counts as absent
    EXPECT_TRUE(agent->_create_graph_config(null_configurable).configurable.contains("thread_id"));
    RunKwargs listed(json::object{{"configurable", json::array{1}}});
    EXPECT_THROW(agent->_create_graph_config(listed), velk::TypeError);

    // Without a key there is nowhere to put a thread id, so none is made and the configuration
    // stays empty.
    agent->set_thread_id_key(std::nullopt);
    RunKwargs plain;
    EXPECT_TRUE(agent->_create_graph_config(plain).configurable.empty());
}

TEST(BaseLangGraphRuns, OutputExtractionByStateShape) {
    auto agent = make_agent("a");
    const json::value error_text = "Error: Could not extract output from agent's final state.";
    auto ai = [](json::value c) { return std::make_shared<AIMessage>(std::move(c)); };
    // The last message decides, even when its text is empty: the result is "" and not the state's
    // "output" value.
    State empty_ai;
    empty_ai.set("messages", Messages{ai("")});
    empty_ai.set("output", json::value("ignored"));
    EXPECT_EQ(agent->_extract_output_from_final_state(empty_ai), "");
    State tool_last;
    tool_last.set("messages", Messages{std::make_shared<ToolMessage>(json::value("42"), "c")});
    EXPECT_EQ(agent->_extract_output_from_final_state(tool_last), "42");
    State output_only;
    // With no messages the "output" entry is used, but only if it is text. "done" is returned as
    // it is, while the number 5 leads to the error text.
    output_only.set("messages", Messages{});
    output_only.set("output", json::value("done"));
    EXPECT_EQ(agent->_extract_output_from_final_state(output_only), "done");
    output_only.set("output", json::value(5));
    EXPECT_EQ(agent->_extract_output_from_final_state(output_only), error_text);
    EXPECT_EQ(agent->_extract_output_from_final_state(json::value("text")), "text");
    EXPECT_EQ(agent->_extract_output_from_final_state(json::value(3)), error_text);
    using velk_agents::agent::StateListItem;
    EXPECT_EQ(agent->_extract_output_from_final_state(std::vector<StateListItem>{}), error_text);
    // For a list the last item counts, so the text "last" wins over the message before it. An
    // empty list has no last item and gives the error text.
    EXPECT_EQ(agent->_extract_output_from_final_state(
                  std::vector<StateListItem>{velk::graph::MessagePtr(ai("x")), json::value("last")}),
              "last");
    // Missing metadata and metadata set to null are told apart: the first gives an empty object,
    // the second stays null.
    EXPECT_EQ(agent->_extract_metadata_from_kwargs(RunKwargs{}), json::object{});
    EXPECT_TRUE(agent->_extract_metadata_from_kwargs(RunKwargs(json::object{{"metadata", nullptr}})).is_null());
}

TEST(BaseLangGraphStreams, TextChunksOnBothPaths) {
    for (const auto& path : model_paths()) {
        SCOPED_TRACE(path.label);
        ScriptedModel server;
        server.script(kToolThenAnswer);
        auto agent = make_agent("s", {.model = path.make(server), .tools = std::vector<ToolPtr>{lookup_tool()}});
        auto chunks = collect(agent->arun_stream("How is Paris?"));
        std::string text;
        int tool_outputs = 0;
        for (const auto& c : chunks) {
            // Chunks are either text or an object reporting a tool's output, and any other shape
            // fails the test. Joining the text makes the check independent of where the reply was
            // split.
            if (c.is_string()) text += std::string(c.get_string());
            else if (c.is_object() && c.as_object().contains("tool_output")) ++tool_outputs;
            else ADD_FAILURE() << velk::py_str(c);
        }
        EXPECT_EQ(text, "Paris is sunny.");
        // Only the chat-model path reports tool outputs; the invoker path streams text.
        EXPECT_EQ(tool_outputs, std::string(path.label) == "chat model" ? 1 : 0);
    }
}

TEST(BaseLangGraphStreams, FailureEndsWithOneErrorChunk) {
    for (const auto& path : model_paths()) {
        SCOPED_TRACE(path.label);
        ScopedCapture log(kLogger);
        ScriptedModel server;
        server.script(R"({"models": {"gpt-test": [{"status": 400, "error": "refused"}]}})");
        auto agent = make_agent("s", {.model = path.make(server)});
        auto chunks = collect(agent->arun_stream("q"));
        // The error is delivered as the only chunk and the stream then ends, so the reader sees no
        // exception.
        ASSERT_EQ(chunks.size(), 1u);
        std::string error(chunks[0].at("error").as_string());
        EXPECT_TRUE(error.starts_with("Streaming failed: ")) << error;
        // The comparison is true for the chat model and counts as 1, so that path must log 2 - 1 =
        // 1 error and the invoker path 2.
        EXPECT_EQ(log.handler().messages(velk::logging::ERROR).size(), 2u - (std::string(path.label) == "chat model"));
    }
}

TEST(BaseLangGraphStreams, InvokerPathRefusesASecondEmitter) {
    ScriptedModel server;
    auto agent = make_agent("s", {.model = server.invoker()});
    RunKwargs kw;
    // On this path the stream passes an emitter of its own to `arun`, so one supplied by the
    // caller would be given twice. The clash comes out as an error chunk like any other failure,
    // and the model is not asked.
    kw.event_emitter = std::make_shared<velk_core::EventEmitter>();
    auto chunks = collect(agent->arun_stream(json::value("q"), kw));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].at("error"),
              "Streaming failed: arun() got multiple values for keyword argument 'event_emitter'");
}

TEST(BaseLangGraphStreams, LangGraphEventProcessing) {
    auto agent = make_agent("a");
    velk::graph::StreamEvent e;
    e.event = "on_chat_model_stream";
    // An event without a chunk yields nothing, and neither does a chunk with empty text. Text as
    // short as "Hel" is passed on as it is.
    EXPECT_FALSE(agent->_process_langgraph_event(e));
    e.chunk = std::make_shared<AIMessage>(json::value(""));
    EXPECT_FALSE(agent->_process_langgraph_event(e));
    e.chunk = std::make_shared<AIMessage>(json::value("Hel"));
    EXPECT_EQ(agent->_process_langgraph_event(e), json::value("Hel"));
    velk::graph::StreamEvent t;
    t.event = "on_tool_end";
    t.data["output"] = nullptr;
    EXPECT_FALSE(agent->_process_langgraph_event(t));
    t.data["output"] = json::object{{"a", 1}};
    // The output is converted to Python-style text, so the object {"a": 1} is reported as the
    // string {'a': 1}. A null output is not reported at all.
    EXPECT_EQ(agent->_process_langgraph_event(t), (json::value{{"tool_output", "{'a': 1}"}}));
    velk::graph::StreamEvent other;
    other.event = "on_tool_start";
    other.data["input"] = "x";
    EXPECT_FALSE(agent->_process_langgraph_event(other));
}

}  // namespace
