// The LangGraph and Google ADK executors with scripted agents, and the agent contract.

#include "executor_support.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <gtest/gtest.h>

using namespace a2a_test;
using a2a::TaskState;
using velk::logging::INFO;
using velk::logging::WARNING;

namespace {

// Lets a plain test body drive the coroutine helper: run_sync blocks until run_execute has
// finished, then its events come back as a vector. The context is taken by value, so the caller's
// request stays untouched, and the reference captures hold because nothing outlives the blocking
// call.
std::vector<srv::Event> run(exec::BaseA2AExecutor& e, srv::RequestContext ctx) {
    return velk::run_sync([&] { return run_execute(e, ctx); });
}

// Takes the event by value so a freshly built one can be decorated inline inside a script list.
// The given object replaces whatever metadata the event had; nothing is merged here.
A2AEvent with_metadata(A2AEvent e, json::object md) {
    e.metadata = std::move(md);
    return e;
}

}  // namespace

// The check goes by the class names an agent reports, not by its C++ type: every agent here is a
// ScriptedAgent, yet some are accepted and some refused.
TEST(LangGraphExecutor, ChecksTheAgentType) {
    auto adk = ScriptedAgent::adk({});
    try {
        exec::LangGraphA2AExecutor e(adk);
        // FAIL returns from the test, so getting here means the constructor accepted the wrong
        // agent.
        FAIL();
    } catch (const velk::TypeError& e) {
        EXPECT_STREQ(e.what(), "Expected langgraph_agent_instance to be BaseLangGraphAgent, got GoogleADKAgent");
    }
    // This agent's own name is not the expected one. It passes because BaseLangGraphAgent is among
    // the further names it is created with, which stands for an indirect subclass.
    auto sub = ScriptedAgent::create("LangGraphAgent", {"LangGraphReactAgent", "BaseLangGraphAgent"}, {});
    EXPECT_NO_THROW(exec::LangGraphA2AExecutor{sub});
    try {
        exec::GoogleADKExecutor e(ScriptedAgent::langgraph({}));
        FAIL();
    } catch (const velk::TypeError& e) {
        // The text names LangGraphReactAgent, the concrete class the scripted agent reports, and
        // not the base that the other executor checks for.
        EXPECT_STREQ(e.what(), "Expected agent to be GoogleADKAgent, got LangGraphReactAgent");
    }
}

// Follows one successful run from the request to the agent call, the status events, the artifacts
// and the final clean-up of the executor's per-task state.
TEST(LangGraphExecutor, FullRunCompletesTheTaskAndPassesThreadIdAndMetadata) {
    auto call = event(A2AStreamEventType::TOOL_CALL, "Calling search");
    auto result = event(A2AStreamEventType::TOOL_RESULT, "found");
    result.tool_info = json::object{{"name", "search"}};
    result.artifacts = json::array{payload("cmVwb3J0", "report.pdf", "application/pdf")};
    // The second final response is a sentinel. It sits behind the first one, so the count of items
    // taken shows whether the executor read past the end of the answer.
    auto agent = ScriptedAgent::langgraph({Step::item(call), Step::item(result), Step::item(chunk("The ")),
                                           Step::item(chunk("answer")), Step::item(final_response("The answer")),
                                           Step::item(final_response("never read"))});
    exec::LangGraphA2AExecutor executor(agent);
    // The metadata must be non-empty to be seen at the agent; an empty object is left out of the
    // call, as the next test checks.
    json::object request_md{{"tool_configs", json::object{{"search", json::object{{"k", 1}}}}}};
    auto events = run(executor, request("question", request_md));

    // A fatal assertion, because the following line indexes the first call.
    ASSERT_EQ(agent->record().calls.size(), 1u);
    auto& c = agent->record().calls[0];
    EXPECT_EQ(c.query, "question");
    // The thread id is the task id. The context id is not passed along here, unlike in the call
    // the ADK executor makes.
    EXPECT_EQ(c.options.configurable, (json::object{{"thread_id", "task-1"}}));
    EXPECT_EQ(c.options.metadata, request_md);
    // Five items are the tool call, the tool result, two chunks and the first final response.
    EXPECT_EQ(agent->record().taken, 5);  // the item after the final response is never taken

    // Chunks leave no entry in the trail. The tool result shows up as "Completed search", built
    // with the tool's name, and not with its content "found".
    EXPECT_EQ(status_trail(events), (std::vector<std::string>{"submitted", "working", "working:Calling search",
                                                              "working:Completed search",
                                                              "completed:Task completed successfully."}));
    auto arts = artifact_events(events);
    // Four updates fit the script: one for the file on the tool result, one for each of the two
    // chunks and one for the final response, so 1 + 2 + 1.
    ASSERT_EQ(arts.size(), 4u);
    EXPECT_EQ(arts[0].artifact.name, "report.pdf");
    // The closing artifact update carries the last-chunk flag, which tells a client that the
    // streamed answer is complete, and the request metadata with it.
    EXPECT_EQ(arts[3].last_chunk, true);
    EXPECT_EQ(arts[3].metadata, request_md);
    // Per-task entries have to go when a run ends, or a long-lived executor would gather state for
    // every task it has served.
    EXPECT_TRUE(maps_empty(executor));
}

// Item metadata is merged key by key into one running object, and each status message carries the
// state reached so far. A later value replaces an earlier one under the same key, and an item
// without metadata leaves the object as it is.
TEST(LangGraphExecutor, RunningMetadataGathersItemMetadataInOrder) {
    // The trailing nullopt gives the agent no thread id key, so the call checked below has to
    // arrive without any configurable options.
    auto agent = ScriptedAgent::langgraph(
        {Step::item(with_metadata(event(A2AStreamEventType::TOOL_CALL, "1"), {{"a", 1}})),
         Step::item(event(A2AStreamEventType::TOOL_CALL, "plain")),
         Step::item(with_metadata(event(A2AStreamEventType::TOOL_CALL, "2"), {{"b", 2}})),
         Step::item(with_metadata(event(A2AStreamEventType::TOOL_CALL, "3"), {{"a", 3}}))},
        std::nullopt);
    exec::LangGraphA2AExecutor executor(agent);
    auto events = run(executor, request("q"));
    // Reading with at(0) throws if the agent was not called, which fails the test instead of
    // reading past the end.
    auto& c = agent->record().calls.at(0);
    EXPECT_FALSE(c.options.configurable);  // no thread id key
    EXPECT_FALSE(c.options.metadata);      // empty request metadata
    auto s = status_events(events);
    // Seven statuses are submitted, working, the four tool calls and the closing failure, so the
    // items' own messages sit at indexes 2 to 5.
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[2].status.message->metadata, (json::object{{"a", 1}}));
    // The plain item still shows {a: 1}, carried over from the item before it.
    EXPECT_EQ(s[3].status.message->metadata, (json::object{{"a", 1}}));
    EXPECT_EQ(s[4].status.message->metadata, (json::object{{"a", 1}, {"b", 2}}));
    // The last item brings a = 3: it overwrites the 1 from the first item, while b = 2 from the
    // third item stays.
    EXPECT_EQ(s[5].status.message->metadata, (json::object{{"a", 3}, {"b", 2}}));
    // The stream ended without a final item: the task fails rather than staying working.
    EXPECT_EQ(s.back().status.state, TaskState::failed);
}

// Runs both executors through streams that stop early, beside two streams with a proper final
// item, so that the fallback failure appears just where no final item came.
TEST(Executors, StreamEndingWithoutAFinalItemFailsTheTask) {
    // Used twice: as the last entry of the trails, and further down to tell which cases must log
    // the warning.
    const std::string ended = "failed:Agent stream ended without a final response.";
    struct Case {
        const char* name;
        bool adk;
        std::vector<Step> script;
        std::vector<std::string> trail;
    } cases[] = {
        {"langgraph, empty stream", false, {}, {"submitted", "working", ended}},
        {"langgraph, chunks only", false, {Step::item(chunk("half an ")), Step::item(chunk("answer"))},
         {"submitted", "working", ended}},
        {"adk, working only", true, {Step::item(status_item("working", "thinking"))},
         {"submitted", "working", "working:thinking", ended}},
        // Not a status the dispatch maps: an unknown item, and the stream then ends.
        {"adk, unmapped status", true, {Step::item(status_item("Auth_required", json::object{}))},
         {"submitted", "working", ended}},
        // A final item still ends the run normally.
        {"adk, completed", true, {Step::item(status_item("completed", "done"))},
         {"submitted", "working", "completed:Task completed successfully."}},
        {"langgraph, error item", false, {Step::item(event(A2AStreamEventType::ERROR, "boom"))},
         {"submitted", "working", "failed:boom"}},
    };
    // The cases share the same checks, so a new one needs nothing but a table row.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so a warning logged by an earlier case cannot satisfy a
        // later one.
        LogCapture logs("velk_agents.a2a.server.base_executor");
        std::vector<srv::Event> events;
        std::unique_ptr<exec::BaseA2AExecutor> executor;
        // The base class pointer lets one set of checks cover both executor types. Each gets its
        // own agent, built from a copy of the script.
        if (c.adk) executor = std::make_unique<exec::GoogleADKExecutor>(ScriptedAgent::adk(c.script));
        else executor = std::make_unique<exec::LangGraphA2AExecutor>(ScriptedAgent::langgraph(c.script));
        events = run(*executor, request("q"));
        EXPECT_EQ(status_trail(events), c.trail);
        // Whether the run completed, failed by an item or simply stopped, its last status has to
        // be flagged final, since that flag is what marks the end for a reader of the events.
        EXPECT_TRUE(status_events(events).back().final);
        bool warned = logs.contains(WARNING, "Agent stream for task task-1 ended without a final response.");
        // Compares both ways: the warning must be there when the trail ends with the fallback text
        // and must be absent otherwise. The "boom" case also fails the task, but by its own item,
        // so it must not warn.
        EXPECT_EQ(warned, c.trail.back() == ended);
        EXPECT_TRUE(maps_empty(*executor));
    }
}

// Agents may finish with a JSON object instead of text. The object then travels as serialized text
// in a single text part, while the status keeps its usual completion message.
TEST(Executors, MappingFinalAnswerGoesOutAsItsJsonText) {
    auto agent = ScriptedAgent::adk(
        {Step::item(status_item("completed", json::object{{"answer", 42}, {"unit", "m"}}))});
    exec::GoogleADKExecutor executor(agent);
    auto events = run(executor, request("q"));
    EXPECT_EQ(status_trail(events).back(), "completed:Task completed successfully.");
    auto arts = artifact_events(events);
    ASSERT_EQ(arts.size(), 1u);
    EXPECT_EQ(arts[0].artifact.name, "final_response");
    ASSERT_EQ(arts[0].artifact.parts.size(), 1u);
    auto text = std::get<a2a::TextPart>(arts[0].artifact.parts[0]).text;
    // Parsing the text back before comparing makes the check independent of key order and spacing
    // in the serialized form.
    EXPECT_EQ(json::parse(text), (json::value(json::object{{"answer", 42}, {"unit", "m"}})));
}

// A value that is not a mapping cannot be merged into the running metadata. The same error is
// reported at two levels, first for the streaming and then for the whole execution, and both
// failures show because the events are read straight from the executor's queue.
TEST(LangGraphExecutor, InvalidItemMetadataWarnsThenFailsTheTaskTwice) {
    LogCapture logs("velk_agents.a2a.server.langgraph_executor");
    // The item is a raw JSON object, so that metadata can hold a number, which is no mapping.
    auto agent = ScriptedAgent::langgraph({Step::item(json::object{{"metadata", 5}, {"content", "x"}})});
    exec::LangGraphA2AExecutor executor(agent);
    auto events = run(executor, request("q"));
    // The warning quotes the offending value, 5, so the bad item can be recognised in the log.
    EXPECT_TRUE(logs.contains(WARNING, "Invalid metadata payload from chunk: 5, error: 'int' object is not iterable"));
    EXPECT_EQ(status_trail(events),
              (std::vector<std::string>{"submitted", "working",
                                        "failed:Error during streaming: 'int' object is not iterable",
                                        "failed:Error during execution: 'int' object is not iterable"}));
    EXPECT_TRUE(maps_empty(executor));
}

// Two ways for a stream to go wrong: an exception thrown by the agent, which is logged and
// reported at both levels, and an ordinary item that reports a failure, which gives one failed
// status.
TEST(LangGraphExecutor, StreamErrorAndFailureItem) {
    {
        LogCapture logs("velk_agents.a2a.server.langgraph_executor");
        // The error comes after a chunk, so the run breaks off with an answer already partly sent.
        auto agent = ScriptedAgent::langgraph({Step::item(chunk("partial")), Step::raise(velk::RuntimeError("lost"))});
        exec::LangGraphA2AExecutor executor(agent);
        auto events = run(executor, request("q"));
        EXPECT_EQ(status_trail(events), (std::vector<std::string>{"submitted", "working",
                                                                  "failed:Error during streaming: lost",
                                                                  "failed:Error during execution: lost"}));
        bool logged = false;
        // Message and exception flag are tested on the same line, because two separate lines that
        // each match one half would not prove that the error was logged with its exception.
        for (auto& l : logs.lines())
            logged = logged || (l.message == "Error during LangChain agent streaming for task task-1: lost" && l.has_exception);
        EXPECT_TRUE(logged);
        EXPECT_TRUE(maps_empty(executor));
    }
    {
        // A graph agent's failure item fails the task (it would be skipped as unknown).
        auto item = status_item("failed", "Error: model unavailable");
        // A failure item can still bring files. The artifact has to go out although the task
        // fails, as the count at the end of this block checks.
        item["artifacts"] = json::array{payload("bG9n", "log.txt", "application/octet-stream")};
        auto agent = ScriptedAgent::langgraph({Step::item(item)});
        exec::LangGraphA2AExecutor executor(agent);
        auto events = run(executor, request("q"));
        EXPECT_EQ(status_trail(events),
                  (std::vector<std::string>{"submitted", "working", "failed:Error: model unavailable"}));
        EXPECT_EQ(artifact_events(events).size(), 1u);
    }
}

// A request that fails the intake check gets a single failed status, with neither submitted nor
// working before it, and the agent is left alone.
TEST(LangGraphExecutor, RejectedIntakeNeverCallsTheAgent) {
    auto agent = ScriptedAgent::langgraph({Step::item(final_response("x"))});
    exec::LangGraphA2AExecutor executor(agent);
    auto ctx = request("q");
    // Emptying the parts of an otherwise valid request makes the missing content the one reason
    // for the refusal.
    ctx.params->message.parts.clear();
    auto events = run(executor, ctx);
    EXPECT_EQ(status_trail(events), std::vector<std::string>{"failed:No message content provided."});
    EXPECT_TRUE(agent->record().calls.empty());
}

// Runs execute and cancel side by side on one event loop, as happens when a client cancels a task
// that is still streaming.
TEST(LangGraphExecutor, CancelStopsTheAgentStreamAndClearsTheMaps) {
    LogCapture logs("velk_agents.a2a.server.langgraph_executor", INFO);
    // The 30 second pause parks the run at a known point after the first chunk. The final response
    // behind it cannot arrive before the cancel does.
    auto agent = ScriptedAgent::langgraph({Step::item(chunk("a")), Step::sleep(std::chrono::seconds(30)),
                                           Step::item(final_response("late"))});
    exec::LangGraphA2AExecutor executor(agent);
    std::vector<srv::Event> run_events, cancel_events;
    // The detached coroutine works on locals of this one by reference, so this one must not return
    // before the run has set its finished flag.
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Separate queues for the run and the cancel show which of the two reported what.
        srv::EventQueue rq, cq;
        auto ctx = request("q");
        bool finished = false;
        boost::asio::co_spawn(ex, [&]() -> boost::asio::awaitable<void> {
            co_await executor.execute(ctx, rq);
            finished = true;
        }, boost::asio::detached);
        // Gives the run time to take the first chunk and enter the long pause; cancelling at once
        // could hit a run that has not started yet.
        co_await sleep_for(std::chrono::milliseconds(20));
        co_await executor.cancel(ctx, cq);
        while (!finished) co_await sleep_for(std::chrono::milliseconds(5));
        // A further pause lets follow-up work on the loop finish before the queues are read and
        // the agent's clean-ups are counted.
        co_await sleep_for(std::chrono::milliseconds(20));
        run_events = drain(rq);
        cancel_events = drain(cq);
    });
    // The run reports its own cancellation on its own queue, with a text that differs from the one
    // the cancel call puts on the other queue.
    EXPECT_EQ(status_trail(run_events).back(), "canceled:Task was cancelled by client.");
    EXPECT_EQ(status_trail(cancel_events), std::vector<std::string>{"canceled:Task cancelled successfully by client request."});
    EXPECT_TRUE(logs.contains(INFO, "LangChain stream processing for task task-1 was cancelled."));
    EXPECT_EQ(agent->record().cleanups, 1);  // the agent's stream was closed
    EXPECT_TRUE(maps_empty(executor));
}

// Checks how the sign-in text is put together and that the item ends the run. The text is the
// message, then " Visit ", then the address. Each half falls back to a default on its own when the
// content does not provide it.
TEST(GoogleADKExecutor, AuthRequiredItemsEndTheRunWithTheSignInText) {
    std::string dflt(agent::DEFAULT_AUTH_URL);
    json::object no_content{{"status", "auth_required"}};
    struct Case {
        const char* name;
        json::object item;
        std::string text;
    } cases[] = {
        {"full content",
         status_item("auth_required", json::object{{"message", "Authentication required to proceed."},
                                                    {"auth_url", "https://login.example/a"}}),
         "Authentication required to proceed. Visit https://login.example/a"},
        {"no content", no_content, "Authorization is required. Visit " + dflt},
        {"text content", status_item("auth_required", "please log in"), "Authorization is required. Visit " + dflt},
        {"message only", status_item("auth_required", json::object{{"message", "Log in."}}), "Log in. Visit " + dflt},
    };
    // Content given as plain text, "please log in", is not used at all: that case ends with both
    // defaults, the same as no content.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The completed item behind the sign-in item is a sentinel; a count of one item taken
        // shows it was not read.
        auto agent = ScriptedAgent::adk({Step::item(c.item), Step::item(status_item("completed", "never"))});
        exec::GoogleADKExecutor executor(agent);
        auto events = run(executor, request("q", json::object{{"m", 1}}));
        EXPECT_EQ(status_trail(events), (std::vector<std::string>{"submitted", "working", "auth-required:" + c.text}));
        EXPECT_TRUE(status_events(events).back().final);
        EXPECT_EQ(agent->record().taken, 1);
        auto& call = agent->record().calls.at(0);
        // This executor passes both the thread id and the context id, where the LangGraph one
        // passes just the thread id.
        EXPECT_EQ(call.options.configurable, (json::object{{"thread_id", "task-1"}, {"context_id", "ctx-1"}}));
        // The request does carry metadata, {m: 1}, but this executor does not hand it to the
        // agent.
        EXPECT_FALSE(call.options.metadata);
        EXPECT_TRUE(maps_empty(executor));
    }
}

// The sign-in status is matched with its exact lower-case spelling. "Auth_Required" therefore
// takes the ordinary dispatch, which logs it as unknown and lets the run go on to the completed
// item.
TEST(GoogleADKExecutor, StatusItemsGoToTheDispatchAndCompleteTheTask) {
    LogCapture logs("velk_agents.a2a.server.base_executor");
    auto agent = ScriptedAgent::adk({Step::item(status_item("working", "Processing with tools: search")),
                                     Step::item(status_item("Auth_Required", json::object{})),
                                     Step::item(status_item("completed", "Final answer."))});
    exec::GoogleADKExecutor executor(agent);
    auto events = run(executor, request("q", json::object{{"m", 1}}));
    EXPECT_EQ(status_trail(events), (std::vector<std::string>{"submitted", "working",
                                                              "working:Processing with tools: search",
                                                              "completed:Task completed successfully."}));
    auto arts = artifact_events(events);
    ASSERT_EQ(arts.size(), 1u);
    EXPECT_EQ(arts[0].artifact.name, "final_response");
    EXPECT_EQ(arts[0].metadata, (json::object{{"m", 1}}));  // the request metadata, unchanged
    // Comparing the whole list proves that the mixed-case item caused the one warning of the run.
    EXPECT_EQ(logs.messages(WARNING), std::vector<std::string>{"Unknown event type: None"});
}

// An error while the sign-in status is being queued is handled like an error from the agent's
// stream, with the same pair of failed statuses.
TEST(GoogleADKExecutor, FailingAuthRequiredUpdateTakesTheErrorPath) {
    auto agent = ScriptedAgent::adk({Step::item(status_item("auth_required", json::object{}))});
    exec::GoogleADKExecutor executor(agent);
    auto events = velk::run_sync([&]() -> boost::asio::awaitable<std::vector<srv::Event>> {
        srv::EventQueue q;
        // The filter sees each event on its way into the queue. It throws for the sign-in status
        // and returns true for the others, so the failed statuses that follow still get through.
        q.set_filter([](srv::Event& e) {
            auto* s = std::get_if<a2a::TaskStatusUpdateEvent>(&e);
            if (s && s->status.state == TaskState::auth_required) throw velk::RuntimeError("no way");
            return true;
        });
        auto ctx = request("q");
        co_await executor.execute(ctx, q);
        // The queue is drained inside the coroutine because it is a local of it, which the shared
        // run helper has no way to prepare with a filter.
        co_return drain(q);
    });
    EXPECT_EQ(status_trail(events), (std::vector<std::string>{"submitted", "working",
                                                              "failed:Error during streaming: no way",
                                                              "failed:Error during execution: no way"}));
}

// Follows two secret values through a direct run and then through a request handler with its task
// store. Events and stored task must hold the masked form, while an agent that is given metadata
// must get the real values.
TEST(Executors, SecretsOfTheRequestMetadataReachTheAgentButNeitherTheEventsNorTheStore) {
    const std::string tenant_key = "tenant-auth-key-" + std::string(40, 'z');
    const std::string api_key = "sk-request-" + std::string(40, 'k');
    json::object request_md{
        {"tool_configs", json::object{{"currency", json::object{{"tenant_id", "t1"}, {"auth_key", tenant_key}}}}},
        {"api_key", api_key}};
    // The expected masked copy keeps its shape and the harmless tenant_id "t1"; just the values
    // under auth_key and api_key become "***".
    json::object masked{{"tool_configs", json::object{{"currency", json::object{{"tenant_id", "t1"}, {"auth_key", "***"}}}}},
                        {"api_key", "***"}};
    auto result = event(A2AStreamEventType::TOOL_RESULT, "converted");
    result.tool_info = json::object{{"name", "currency"}};
    std::vector<Step> script = {Step::item(event(A2AStreamEventType::TOOL_CALL, "Calling currency")),
                                Step::item(result), Step::item(chunk("12 ")), Step::item(final_response("12 EUR"))};
    // Holds factories instead of objects, since each case needs two unused agents with their
    // executors: one for the direct run and one behind the handler.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ScriptedAgent>()> agent;
        std::function<std::shared_ptr<exec::BaseA2AExecutor>(std::shared_ptr<ScriptedAgent>)> executor;
        bool agent_gets_metadata;
    };
    std::vector<Case> cases = {
        {"LangGraph", [&] { return ScriptedAgent::langgraph(script); },
         [](auto a) { return std::make_shared<exec::LangGraphA2AExecutor>(a); }, true},
        {"Google ADK", [&] { return ScriptedAgent::adk(script); },
         [](auto a) { return std::make_shared<exec::GoogleADKExecutor>(a); }, false},
    };
    // Looks for either raw value anywhere in a serialized text, so a leak is found whatever field
    // it sits in.
    auto leaks = [&](const std::string& text) {
        return text.find(tenant_key) != std::string::npos || text.find(api_key) != std::string::npos;
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = c.agent();
        auto executor = c.executor(agent);
        auto events = run(*executor, request("q", request_md));
        // Masking must work on a copy. Had it changed the request itself, the agent would receive
        // "***" instead of a working key. The ADK executor forwards no metadata, so there is
        // nothing to compare for it.
        if (c.agent_gets_metadata) {
            EXPECT_EQ(agent->record().calls.at(0).options.metadata, request_md);
        }
        ASSERT_FALSE(events.empty());
        // Each event is checked as the complete JSON a client would get, not just its metadata
        // field.
        for (auto& e : events) {
            auto text = json::serialize(srv::event_to_json(e));
            EXPECT_FALSE(leaks(text)) << text;
        }
        auto arts = artifact_events(events);
        ASSERT_FALSE(arts.empty());
        EXPECT_EQ(arts.back().metadata, masked);

        // What the task store keeps, read back as tasks/get does.
        auto fresh = c.agent();
        // A new agent and executor keep the calls recorded in the direct run out of the checks
        // that follow.
        auto handler = std::make_shared<srv::DefaultRequestHandler>(c.executor(fresh));
        auto params = send_params(user_message("q"));
        params.metadata = request_md;
        auto stored = velk::run_sync([&]() -> boost::asio::awaitable<a2a::Task> {
            auto sent = co_await handler->on_message_send(params);
            a2a::TaskQueryParams query;
            query.id = std::get<a2a::Task>(sent).id;
            co_return co_await handler->on_get_task(query);
        });
        EXPECT_EQ(stored.status.state, TaskState::completed);
        auto text = json::serialize(json::value_from(stored));
        EXPECT_FALSE(leaks(text)) << text;
        // The mask has to be present. Without this check, a store that dropped the metadata
        // altogether would pass the leak check as well.
        EXPECT_NE(text.find("***"), std::string::npos) << text;
        if (c.agent_gets_metadata) {
            EXPECT_EQ(fresh->record().calls.at(0).options.metadata, request_md);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The agent contract

namespace {


// Each operation it overrides forwards to the body in AgentInterface, so the tests reach the base
// class's own "not implemented" errors through an object that can be created. The A2A stream is
// not overridden and is inherited directly.
class ContractAgent : public agent::AgentInterface {
public:
    // Uses new with a shared_ptr because the constructor is protected and make_shared could not
    // call it.
    static std::shared_ptr<ContractAgent> create(agent::AgentInterfaceOptions o = {}) {
        return std::shared_ptr<ContractAgent>(new ContractAgent(std::move(o)));
    }
    std::string class_name() const override { return "ContractAgent"; }
    json::object run(std::string q, json::object k) override { return AgentInterface::run(q, k); }
    boost::asio::awaitable<json::object> arun(std::string q, json::object k) override { return AgentInterface::arun(q, k); }
    velk::AsyncStream<json::value> arun_stream(std::string q, json::object k) override {
        return AgentInterface::arun_stream(q, k);
    }
    void add_mcp_server(json::object c) override { AgentInterface::add_mcp_server(c); }
    void register_a2a_agents(std::vector<velk::a2a::AgentCard> a) override { AgentInterface::register_a2a_agents(a); }

protected:
    // The name and instruction are fixed; "Be helpful." is the text the description falls back to
    // in the tests below.
    explicit ContractAgent(agent::AgentInterfaceOptions o) : AgentInterface("helper", "Be helpful.", std::move(o)) {}
};

// Inherits all the forwarding and changes just the reported class name, which shows that the error
// text asks the object for its name at run time.
class DerivedContractAgent : public ContractAgent {
public:
    static std::shared_ptr<DerivedContractAgent> create() {
        return std::shared_ptr<DerivedContractAgent>(new DerivedContractAgent());
    }
    std::string class_name() const override { return "DerivedContractAgent"; }

private:
    DerivedContractAgent() : ContractAgent({}) {}
};

}  // namespace

// An unset description and an empty one both give the instruction, while a non-empty one is kept.
// An extra keyword argument does not disturb that.
TEST(AgentContract, DescriptionDefaultsToTheInstruction) {
    EXPECT_EQ(ContractAgent::create()->description, "Be helpful.");
    EXPECT_EQ(ContractAgent::create({.description = ""})->description, "Be helpful.");
    auto a = ContractAgent::create({.description = "Answers.", .kwargs = {{"extra", 1}}});
    EXPECT_EQ(a->description, "Answers.");
    EXPECT_TRUE(a->mcp_config.empty());
    EXPECT_FALSE(a->lm_invoker);
    EXPECT_FALSE(a->offers_a2a_stream());
}

// Covers when the error is raised as well as its text: plain operations throw during the call,
// asynchronous ones not before they are run.
TEST(AgentContract, ForwardedOperationsFailNamingTheMostDerivedClass) {
    auto a = ContractAgent::create();
    auto d = DerivedContractAgent::create();
    // Reports a missing error without leaving the test, so the remaining operations are still
    // checked. An exception of another type passes through the handler and fails the test.
    auto expect_text = [](auto&& fn, const std::string& text) {
        try {
            fn();
            ADD_FAILURE() << "no error for " << text;
        } catch (const velk::NotImplementedError& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    expect_text([&] { a->register_a2a_agents({}); },
                "'ContractAgent' has not implemented the 'register_a2a_agents' method.");
    expect_text([&] { d->register_a2a_agents({}); },
                "'DerivedContractAgent' has not implemented the 'register_a2a_agents' method.");
    expect_text([&] { d->run("q", {}); }, "'DerivedContractAgent' has not implemented the 'run' method.");
    expect_text([&] { d->add_mcp_server({}); }, "'DerivedContractAgent' has not implemented the 'add_mcp_server' method.");
    // Asynchronous ones fail when awaited or read, not when called.
    auto pending = a->arun("q", {});
    // The awaitable can be moved but not copied and is good for one await, so it is moved into the
    // loop that runs it.
    expect_text([&] { velk::run_sync([&] { return std::move(pending); }); },
                "'ContractAgent' has not implemented the 'arun' method.");
    // The stream lives inside the loop that reads it.
    expect_text([&] {
        velk::run_sync([&]() -> boost::asio::awaitable<void> {
            auto stream = a->arun_a2a_stream("q", {});
            (void)co_await stream.next();
        });
    },
                "'ContractAgent' has not implemented the 'arun_a2a_stream' method.");
}
