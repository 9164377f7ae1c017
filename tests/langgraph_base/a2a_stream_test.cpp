// The A2A event stream of the test agent: event order and fields, artifacts, references and
// usage, the closing event, failures, checkpointed threads, delegation hierarchies and a
// consumer that stops early.

#include "support.hpp"

#include "velk_agents/utils/artifact_helpers.hpp"

#include <boost/asio/steady_timer.hpp>

namespace {

using namespace lgtest;
using velk_agents::agent::A2AStreamItem;
using velk_agents::types::A2AEvent;
using velk_agents::types::A2AStreamEventType;
using velk_test::ScopedCapture;

// Two model turns: a tool call with 5 + 1 = 6 tokens, then the closing text with 7 + 3 = 10. The
// tests check these figures per step and as a run total, so changing a usage entry here changes
// their expected numbers.
constexpr const char* kOneToolCall = R"({"models": {"gpt-test": [
  {"tool_calls": [{"id": "call_1", "name": "report", "args": {"q": "q1"}}], "usage": {"input_tokens": 5, "output_tokens": 1}},
  {"text": "Here is the report.", "usage": {"input_tokens": 7, "output_tokens": 3}}
]}})";

// The id is derived from the content, so two calls with the same text give equal chunks, which is
// how report_tool makes a repeated reference.
json::object chunk_json(const std::string& content) {
    return json::object{{"id", "ref-" + content}, {"content", content}, {"metadata", json::object{{"source", "web"}}}, {"score", nullptr}};
}

/// A tool answering with a command: a file artifact (given twice), a reference and metadata.
ToolPtr report_tool() {
    return sync_tool("report", [](const json::object&) -> ToolOutput {
        // Each key set on this update surfaces somewhere else in the stream: "result" as the
        // tool's output text, "artifacts" and "metadata" on the tool result event, "references" on
        // the closing event.
        velk::graph::State update;
        update.set("result", json::value("report ready"));
        json::object artifact{{"name", "report.txt"}, {"data", "SGVsbG8="}, {"mime_type", "text/plain"}};
        update.set("artifacts", json::value(json::array{artifact, artifact}));
        // The repeat is deliberate. A final response made from the model's answer reports both
        // entries, while the completion event reports one, so the two closing paths can be told
        // apart.
        update.set("references", json::value(json::array{chunk_json("fact"), chunk_json("fact")}));
        update.set("metadata", json::value(json::object{{"source_tool", "report"}}));
        return velk::graph::Command{std::move(update), std::nullopt};
    });
}

// Keeps the events of a stream that should hold no status items. A status item is recorded as a
// failure but does not stop the test; it is left out of the result, so callers assert the size
// before they index.
std::vector<A2AEvent> events_of(const std::vector<A2AStreamItem>& items) {
    std::vector<A2AEvent> out;
    for (const auto& i : items) {
        auto* e = event(i);
        EXPECT_NE(e, nullptr) << "a status item: " << velk::py_str(json::value(std::get<json::object>(i)));
        // The std::get is evaluated only when the expectation fails, that is when the item is not
        // an event, so it does not throw for ordinary events.
        if (e) out.push_back(*e);
    }
    return out;
}

TEST(BaseLangGraphA2AStream, ToolCallResultAndFinalResponseWithContext) {
    ScriptedModel server;
    server.script(kOneToolCall);
    auto agent = make_agent("reporter", {.model = server.invoker(), .tools = std::vector<ToolPtr>{report_tool()}});
    velk_agents::agent::A2AStreamOptions options;
    // Metadata given by the caller must come back on the events, next to the status the agent adds
    // itself.
    options.metadata = json::object{{"request_id", "r-1"}};
    auto events = events_of(collect(agent->arun_a2a_stream("make a report", options)));
    ASSERT_EQ(events.size(), 3u);

    EXPECT_EQ(events[0].event_type, A2AStreamEventType::TOOL_CALL);
    EXPECT_EQ(events[0].content, "Processing with tools: report");
    // Only the name and arguments of the call are reported; the id "call_1" from the model's turn
    // does not appear.
    EXPECT_EQ(events[0].tool_info, (json::object{{"tool_calls", json::array{json::object{{"name", "report"}, {"args", json::object{{"q", "q1"}}}}}},
                                                 {"status", "running"}}));
    EXPECT_EQ(events[0].metadata, (json::object{{"request_id", "r-1"}, {"status", "running"}}));
    // Usage of this step alone: 5 input + 1 output = 6.
    EXPECT_EQ(events[0].step_usage->at("total_tokens"), 6);
    EXPECT_FALSE(events[0].artifacts);

    EXPECT_EQ(events[1].event_type, A2AStreamEventType::TOOL_RESULT);
    EXPECT_EQ(events[1].tool_info->at("name"), "report");
    EXPECT_EQ(events[1].tool_info->at("output"), "report ready");
    EXPECT_EQ(events[1].metadata->at("status"), "finished");
    EXPECT_EQ(events[1].metadata->at("source_tool"), "report");  // state metadata merged
    ASSERT_TRUE(events[1].artifacts);
    EXPECT_EQ(events[1].artifacts->size(), 1u);  // the repeat is the same artifact
    // References are held back until the closing event, although the tool has already delivered
    // them.
    EXPECT_FALSE(events[1].references);

    EXPECT_EQ(events[2].event_type, A2AStreamEventType::FINAL_RESPONSE);
    EXPECT_EQ(events[2].content, "Here is the report.");
    EXPECT_TRUE(events[2].final());
    EXPECT_FALSE(events[2].artifacts);  // already attached once
    ASSERT_TRUE(events[2].references);
    EXPECT_EQ(events[2].references->size(), 2u);  // final events carry the state's list as it is
    // The sum over both model turns: 6 + 10 = 16.
    EXPECT_EQ(events[2].total_usage->at("total_tokens"), 16);
}

TEST(BaseLangGraphA2AStream, WithoutAStopTheCompletionEventCloses) {
    ScriptedModel server;
    // The finish reason "length" is the point of this script: the text does not count as a final
    // answer, so the stream needs a separate closing event. The first turn reports no usage, which
    // leaves 2 + 2 = 4 as the total.
    server.script(R"({"models": {"gpt-test": [
      {"tool_calls": [{"id": "c1", "name": "report", "args": {"q": "x"}}]},
      {"text": "cut short", "finish_reason": "length", "usage": {"input_tokens": 2, "output_tokens": 2}}]}})");
    auto agent = make_agent("r", {.model = server.invoker(), .tools = std::vector<ToolPtr>{report_tool()}});
    auto events = events_of(collect(agent->arun_a2a_stream("go")));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].event_type, A2AStreamEventType::CONTENT_CHUNK);
    EXPECT_EQ(events[2].content, "cut short");
    EXPECT_FALSE(events[2].final());
    const auto& done = events[3];
    EXPECT_EQ(done.event_type, A2AStreamEventType::FINAL_RESPONSE);
    EXPECT_EQ(done.content, "Stream finished.");
    EXPECT_TRUE(done.final());
    EXPECT_EQ(done.metadata, json::object{});
    ASSERT_TRUE(done.references);
    EXPECT_EQ(done.references->size(), 1u);  // validated: the repeat is gone
    EXPECT_EQ(done.total_usage->at("total_tokens"), 4);
}

TEST(BaseLangGraphA2AStream, GraphFailureEndsWithOneStatusItem) {
    // Must be in place before the run, as it captures what the agent logs while streaming.
    ScopedCapture log("velk_agents.agent.base_langgraph_agent");
    ScriptedModel server;
    // The first turn succeeds and the second is refused with status 400, so the failure comes
    // after events have already gone out.
    server.script(R"({"models": {"gpt-test": [
      {"tool_calls": [{"id": "c1", "name": "report", "args": {"q": "x"}}]},
      {"status": 400, "error": "model refused"}]}})");
    auto agent = make_agent("r", {.model = server.invoker(), .tools = std::vector<ToolPtr>{report_tool()}});
    auto items = collect(agent->arun_a2a_stream("go"));
    // Tool call, tool result, then the status item; no completion event follows a failure.
    ASSERT_EQ(items.size(), 3u);
    // The failure arrives as the plain JSON alternative of the stream item, not as an A2AEvent.
    auto* status = std::get_if<json::object>(&items.back());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->at("status"), "failed");
    EXPECT_TRUE(std::string(status->at("content").as_string()).starts_with("Error: "));
    EXPECT_FALSE(status->contains("artifacts"));  // they rode on the tool result already
    auto errors = log.handler().messages(velk::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error in agent stream: "));
}

TEST(BaseLangGraphA2AStream, ACheckpointedThreadReportsOnlyThisRunsMessages) {
    ScriptedModel server;
    server.script(R"({"models": {"gpt-test": [
      {"tool_calls": [{"id": "c1", "name": "lookup", "args": {"q": "a"}}]},
      {"text": "first answer"},
      {"text": "second answer"}]}})");
    auto lookup = sync_tool("lookup", [](const json::object&) -> ToolOutput { return std::string("found"); });
    auto agent = make_agent("memo", {.model = server.invoker(),
                                     .tools = std::vector<ToolPtr>{lookup},
                                     .checkpointer = std::make_shared<velk::graph::InMemorySaver>()});
    velk_agents::agent::A2AStreamOptions options;
    // Both runs use these same options, and the shared thread_id is what makes the second continue
    // the first one's conversation.
    options.configurable = json::object{{"thread_id", "thread-1"}};
    auto first = events_of(collect(agent->arun_a2a_stream("one", options)));
    ASSERT_EQ(first.size(), 3u);
    auto second = events_of(collect(agent->arun_a2a_stream("two", options)));
    // The saved thread already holds the first run's tool call, result and answer; were they
    // reported again, there would be more than this one event.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].event_type, A2AStreamEventType::FINAL_RESPONSE);
    EXPECT_EQ(second[0].content, "second answer");
    // The model saw the whole thread.
    auto requests = server.requests();
    // Two model calls in the first run and one in the second, so index 2 is the second run's
    // request.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body_text.find("first answer"), std::string::npos);
}

TEST(BaseLangGraphA2AStream, ConsumerThatStopsEarlyStopsTheRunAndItsTool) {
    ScriptedModel server;
    server.script(R"({"models": {"gpt-test": [{"tool_calls": [{"id": "c1", "name": "slow", "args": {"q": "x"}}]}]}})");
    auto probe = std::make_shared<SlowToolProbe>();
    auto slow = slow_tool(probe);
    auto agent = make_agent("s", {.model = server.invoker(), .tools = std::vector<ToolPtr>{slow}});
    auto started = std::chrono::steady_clock::now();
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto stream = agent->arun_a2a_stream("go");
        auto first = co_await stream.next();  // the tool call
        EXPECT_TRUE(first && event(*first) && event(*first)->event_type == A2AStreamEventType::TOOL_CALL);
        // Gives the run 50 ms on the loop to get into the tool. Closing straight after the first
        // event could cancel before the tool began, and the check on started would fail.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        // Closing is awaited inside the coroutine, so the cancellation is carried out while the
        // loop is still running.
        co_await stream.aclose();
    });
    // run_sync returns only when nothing is left on its loop.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Checked together with cancelled: the tool has to have been running when it was stopped, not
    // merely never launched.
    EXPECT_TRUE(probe->started);
    EXPECT_TRUE(probe->cancelled);
}

TEST(BaseLangGraphA2AStream, CustomItemsPassAndBlankStatusUpdatesAreDropped) {
    auto agent = make_agent("a");
    EXPECT_FALSE(agent->_should_yield_a2a_event(json::value{{"event_type", "status_update"}, {"content", "   "}}));
    EXPECT_TRUE(agent->_should_yield_a2a_event(json::value{{"event_type", "status_update"}, {"content", "x"}}));
    // Empty content is dropped only for status updates; an item without that event_type passes
    // even when blank.
    EXPECT_TRUE(agent->_should_yield_a2a_event(json::value{{"content", ""}}));
    EXPECT_THROW(agent->_should_yield_a2a_event(json::value("text")), velk::AttributeError);
}

TEST(BaseLangGraphA2AStream, EventConstructionHelpers) {
    auto agent = make_agent("a");
    // Repeated names are listed once, in order of first appearance.
    EXPECT_EQ(agent->_get_tool_processing_content({"search", "calc", "search"}), "Processing with tools: search, calc");
    // One delegate_to_ name is enough to switch the wording for the whole list, even though
    // "search" is an ordinary tool.
    EXPECT_EQ(agent->_get_tool_processing_content({"delegate_to_writer", "search"}),
              "Processing with sub-agents: delegate_to_writer, search");
    EXPECT_EQ(agent->_get_tool_processing_content({}), "Processing with tools: ");

    // Built from content and a call id only, so the event has to fall back: name "unknown", empty
    // arguments and null times.
    ToolMessage bare(json::value("out"), "c");
    auto result = agent->_create_tool_result_event(bare);
    EXPECT_EQ(result.tool_info, (json::object{{"name", "unknown"}, {"args", json::object{}}, {"output", "out"}, {"execution_time", nullptr}}));
    EXPECT_EQ(result.metadata, (json::object{{"status", "finished"}, {"time", nullptr}}));
    EXPECT_EQ(result.content, "Processing with tools: unknown");

    struct Case {
        json::object response_metadata;
        bool final;
    };
    // Only the exact lower-case "stop" makes a message final. A missing reason, "STOP" and
    // "length" all give a content chunk.
    for (const auto& c : std::vector<Case>{{{}, false}, {{{"finish_reason", "stop"}}, true}, {{{"finish_reason", "STOP"}}, false},
                                           {{{"finish_reason", "length"}}, false}}) {
        SCOPED_TRACE(velk::py_str(json::value(c.response_metadata)));
        AIMessage m(json::value("text"));
        m.response_metadata = c.response_metadata;
        auto [e, final] = agent->_create_ai_message_event(m);
        EXPECT_EQ(final, c.final);
        EXPECT_EQ(e.event_type, c.final ? A2AStreamEventType::FINAL_RESPONSE : A2AStreamEventType::CONTENT_CHUNK);
    }

    // Artifacts: the same data and name is one artifact; another name is another.
    json::array pending;
    std::set<std::string> seen;
    State s;
    // Five entries reduce to three: d/n given twice counts once, d/m is separate, and the two
    // named "x" without data also count as one.
    s.set("artifacts", json::value(json::array{json::object{{"data", "d"}, {"name", "n"}}, json::object{{"data", "d"}, {"name", "n"}},
                                               json::object{{"data", "d"}, {"name", "m"}}, json::object{{"name", "x"}},
                                               json::object{{"name", "x"}}}));
    agent->_process_artifacts(s, pending, seen);
    EXPECT_EQ(pending.size(), 3u);
    // The set keeps what the first pass recorded, so processing the same state again adds nothing
    // and pending stays at 3. Callers must pass the same set for the whole run.
    agent->_process_artifacts(s, pending, seen);
    EXPECT_EQ(pending.size(), 3u);

    // Metadata: the event's entries win; no state metadata leaves the event's own.
    A2AEvent ev;
    ev.metadata = json::object{{"status", "running"}};
    State with_meta;
    // "status" collides with the event's own entry and "own" does not, so one merge shows both
    // outcomes: "running" stays and "own" is added.
    with_meta.set("metadata", json::value(json::object{{"status", "old"}, {"own", 1}}));
    agent->_merge_event_metadata(ev, with_meta);
    EXPECT_EQ(ev.metadata, (json::object{{"status", "running"}, {"own", 1}}));
    A2AEvent ev2;
    ev2.metadata = json::object{{"status", "running"}};
    agent->_merge_event_metadata(ev2, State{});
    EXPECT_EQ(ev2.metadata, (json::object{{"status", "running"}}));

    // A graph with no snapshot at all: only the completion event, with nothing attached.
    auto done = agent->_create_completion_event({}, State{});
    EXPECT_EQ(done.content, "Stream finished.");
    EXPECT_FALSE(done.artifacts || done.references || done.total_usage);
}

}  // namespace
