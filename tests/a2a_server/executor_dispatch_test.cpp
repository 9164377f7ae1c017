// Dispatch and status messages, the streamed text artifact and tool artifacts.

#include "executor_support.hpp"

#include <gtest/gtest.h>

#include <map>

#include <velk/encoding.hpp>

using namespace a2a_test;
using a2a::TaskState;
using velk::logging::ERROR;
using velk::logging::INFO;
using velk::logging::WARNING;

namespace {

// Feeds agent stream items, typed events or plain JSON objects, to a ProbeExecutor and checks the
// events that come out of its queue and the lines it logs. An item's payload artifacts go out
// first; then its type or status picks a working message, a streamed text piece or a terminal
// status, and the returned bool tells whether the stream ends there. The executor remembers per
// task id whether text was streamed, under which artifact id, and which payloads were taken, so
// the order of calls on one executor decides the append flags, ids and duplicates. Tests that need
// a fresh start build a new Dispatch, while those about several tasks pass different ids to the
// same one.
const char* kLogger = "velk_agents.a2a.server.base_executor";

// One executor with its own queue, so the streaming and duplicate state built up by earlier calls
// carries over to later ones in the same test and ends with the object. The queue is declared
// before the updater because members are initialised in that order and the updater is constructed
// from the queue.
struct Dispatch {
    ProbeExecutor executor;
    srv::EventQueue queue;
    srv::TaskUpdater updater{queue, "task-1", "ctx-1"};

    // Runs one item to its end and returns the executor's answer: true means the stream is over,
    // false means more items may follow. An updater is built for each call because the task id can
    // change between calls; the member updater is fixed to task-1. An exception from the executor
    // comes out of this call, which the missing-content test relies on.
    bool handle(const agent::A2AStreamItem& item, const json::object* metadata = nullptr, std::string task = "task-1") {
        return velk::run_sync([&]() -> boost::asio::awaitable<bool> {
            srv::TaskUpdater u(queue, task, "ctx-1");
            co_return co_await executor._handle_stream_event(item, u, task, "ctx-1", queue, metadata);
        });
    }
    // Tests that look at both artifacts and statuses keep the returned vector and filter it twice,
    // which also preserves the order between the two kinds.
    std::vector<srv::Event> events() { return drain(queue); }
};

// Reads the first part only. An artifact without parts throws std::out_of_range and a file part
// throws std::bad_variant_access, so a wrong shape fails the test instead of comparing as empty
// text.
std::string part_text(const a2a::Artifact& a) { return std::get<a2a::TextPart>(a.parts.at(0)).text; }

}  // namespace

TEST(Dispatch, ToolCallAndResultSendWorkingMessagesWithMergedMetadata) {
    Dispatch d;
    // Key a is also set by the item below and b is not, so one message shows both outcomes of the
    // merge: a becomes 3 and b stays 2.
    json::object request_md{{"a", 1}, {"b", 2}};
    auto call = event(A2AStreamEventType::TOOL_CALL, "Calling weather_tool");
    call.metadata = json::object{{"a", 3}};
    call.tool_info = json::object{{"tool_calls", json::array{}}, {"status", "running"}};
    EXPECT_FALSE(d.handle(call, &request_md));
    // A result whose tool_info has a name is announced as "Completed" plus that name, so this
    // content must not show up in the message.
    auto result = event(A2AStreamEventType::TOOL_RESULT, "ignored");
    result.tool_info = json::object{{"name", "weather_tool"}, {"output", "sunny"}};
    EXPECT_FALSE(d.handle(result, &request_md));
    auto unnamed = event(A2AStreamEventType::TOOL_RESULT, "result text");
    // An empty name counts as no name: the message falls back to the event's content, here "result
    // text". The tool_info itself is still passed on in the metadata.
    unnamed.tool_info = json::object{{"name", ""}};
    EXPECT_FALSE(d.handle(unnamed));

    auto s = status_events(d.events());
    ASSERT_EQ(s.size(), 3u);
    // Tool results are progress, not an end: the task stays in the working state after them.
    for (auto& e : s) EXPECT_EQ(e.status.state, TaskState::working);
    EXPECT_EQ(first_text(s[0].status.message), "Calling weather_tool");
    EXPECT_EQ(first_text(s[1].status.message), "Completed weather_tool");
    EXPECT_EQ(first_text(s[2].status.message), "result text");
    auto& m = *s[0].status.message;
    EXPECT_EQ(m.task_id, "task-1");
    EXPECT_EQ(m.context_id, "ctx-1");
    EXPECT_EQ(m.message_id.size(), 36u);
    EXPECT_EQ(m.metadata, (json::object{{"a", 3}, {"b", 2}, {"tool_info", *call.tool_info}}));
    // This item was handled without request metadata, so its tool_info is the sole entry.
    EXPECT_EQ(s[2].status.message->metadata, (json::object{{"tool_info", json::object{{"name", ""}}}}));
}

// Later layers overwrite earlier ones: request metadata first, then the item's own metadata, then
// its top-level fields such as tool_info and the usage counts. Each case puts the same key in two
// or more layers or adds a key that must survive the merge.
TEST(Dispatch, MetadataMergePrecedence) {
    ProbeExecutor e;
    json::object request_md{{"a", 1}, {"tool_info", "request"}};
    struct Case {
        const char* name;
        agent::A2AStreamItem item;
        json::object want;
    };
    A2AEvent own_tool_info = chunk("x");
    own_tool_info.metadata = json::object{{"tool_info", "x"}};
    // Has tool_info in all three layers: "request", "x" and the object with name t. The last one
    // must remain.
    A2AEvent top_wins = own_tool_info;
    top_wins.tool_info = json::object{{"name", "t"}};
    A2AEvent usage = chunk("x");
    // Zero counts are still a usage report and must be kept, in contrast to the empty references
    // set below, which leave no key behind.
    usage.step_usage = json::object{{"input_tokens", 0}, {"output_tokens", 0}};
    usage.total_usage = json::object{{"input_tokens", 5}};
    usage.references = velk_agents::utils::References{};
    // The stale value under step_usage has to give way to the event's own field of that name.
    usage.metadata = json::object{{"step_usage", "old"}};
    Case cases[] = {
        {"item metadata keeps its tool_info", own_tool_info, {{"a", 1}, {"tool_info", "x"}}},
        {"top-level tool_info wins", top_wins, {{"a", 1}, {"tool_info", json::object{{"name", "t"}}}}},
        {"usage added even when zero, empty references left out", usage,
         {{"a", 1}, {"tool_info", "request"}, {"step_usage", *usage.step_usage}, {"total_usage", *usage.total_usage}}},
        {"mapping item", json::object{{"metadata", json::object{{"b", 2}}}, {"references", json::array{"r1"}}},
         {{"a", 1}, {"tool_info", "request"}, {"b", 2}, {"references", json::array{"r1"}}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the serialized text also checks the order in which keys are written: a key
        // that is overwritten keeps its place, and new keys follow the request's.
        EXPECT_EQ(json::serialize(e._prepare_event_metadata(c.item, &request_md)), json::serialize(c.want));
    }
    // With nothing to merge the result is an empty object.
    EXPECT_EQ(e._prepare_event_metadata(chunk("x"), nullptr), json::object{});
    // Metadata of a mapping item has to be an object; a number is refused with a TypeError instead
    // of being dropped.
    EXPECT_THROW(e._prepare_event_metadata(json::object{{"metadata", 5}}, nullptr), velk::TypeError);
}

// Both messages are sent bare even though request metadata is given and the update has metadata of
// its own, unlike the tool messages, which carry the merged set. The error text becomes the
// message of a final failed status.
TEST(Dispatch, StatusUpdateAndErrorCarryNoMetadataAndErrorEndsTheStream) {
    Dispatch d;
    json::object request_md{{"a", 1}};
    auto update = event(A2AStreamEventType::STATUS_UPDATE, "thinking");
    update.metadata = json::object{{"b", 2}};
    EXPECT_FALSE(d.handle(update, &request_md));
    EXPECT_TRUE(d.handle(event(A2AStreamEventType::ERROR, "it broke"), &request_md));
    auto s = status_events(d.events());
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].status.state, TaskState::working);
    EXPECT_FALSE(s[0].status.message->metadata);
    EXPECT_EQ(s[1].status.state, TaskState::failed);
    EXPECT_TRUE(s[1].final);
    EXPECT_EQ(first_text(s[1].status.message), "it broke");
    EXPECT_FALSE(s[1].status.message->metadata);
    EXPECT_EQ(s[1].status.message->task_id, "task-1");
}

TEST(Dispatch, UnknownItemsAreSkippedWithAWarningAfterTheirArtifactsAreSent) {
    LogCapture logs(kLogger);
    Dispatch d;
    // No event type is set, yet the attached payload must still reach the client, because
    // artifacts are handled before the type is looked at.
    A2AEvent untyped;
    untyped.artifacts = json::array{payload("ZGF0YQ==", "report.pdf", "application/pdf")};
    EXPECT_FALSE(d.handle(untyped));
    // A mapping item is not routed by its event_type key, even when the value names a known type.
    // The key serves only to word the warning, and the content is not sent.
    EXPECT_FALSE(d.handle(json::object{{"event_type", "final_response"}, {"content", "looks final"}}));
    // Status words are matched with their exact letter case, so "Working" is not "working". Having
    // no event_type either, the item is reported as None.
    EXPECT_FALSE(d.handle(status_item("Working", "odd letter case")));
    auto events = d.events();
    EXPECT_EQ(artifact_events(events).size(), 1u);
    EXPECT_TRUE(status_events(events).empty());  // nothing completed the task
    auto warnings = logs.messages(WARNING);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Unknown event type: None", "Unknown event type: final_response",
                                                  "Unknown event type: None"}));
}

// Payloads are sent before the content is read, so when the exception leaves the handler the
// artifact is already in the queue and cannot be taken back. Only the status message is missing.
TEST(Dispatch, MissingContentRaisesAfterTheArtifactsWereSent) {
    Dispatch d;
    A2AEvent call = event(A2AStreamEventType::TOOL_CALL);
    call.artifacts = json::array{payload("ZGF0YQ==", "a.bin", "application/octet-stream")};
    try {
        d.handle(call);
        FAIL() << "a tool call without content was handled";
    } catch (const velk::KeyError& e) {
        // The key is quoted inside the message, in the manner of a Python KeyError.
        EXPECT_STREQ(e.what(), "'content'");
    }
    auto events = d.events();
    EXPECT_EQ(artifact_events(events).size(), 1u);
    EXPECT_TRUE(status_events(events).empty());
}

// Of these statuses only working lets the stream go on; the other four return true and send a
// final event. For completed, the content travels as an artifact and the status message is a fixed
// sentence.
TEST(StatusItems, AreMappedToTaskStates) {
    LogCapture logs(kLogger);
    struct Case {
        const char* name;
        json::object item;
        bool stop;
        std::vector<std::string> trail;
        bool final;
    } cases[] = {
        {"working", status_item("working", "Processing with tools: search"), false,
         {"working:Processing with tools: search"}, false},
        {"completed", status_item("completed", "The answer."), true, {"completed:Task completed successfully."}, true},
        {"failed", status_item("failed", "Error: boom"), true, {"failed:Error: boom"}, true},
        {"canceled", status_item("canceled", "The operation was canceled."), true,
         {"canceled:The operation was canceled."}, true},
        {"auth_required", status_item("auth_required", json::object{{"message", "Sign in."}, {"auth_url", "https://x/a"}}),
         true, {"auth-required:Sign in. Visit https://x/a"}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh executor for each case; text streamed under task-1 in one case would otherwise
        // change the artifact name of the completed case.
        Dispatch d;
        EXPECT_EQ(d.handle(c.item), c.stop);
        auto events = d.events();
        EXPECT_EQ(status_trail(events), c.trail);
        EXPECT_EQ(status_events(events).back().final, c.final);
        if (std::string(c.name) == "completed") {
            auto arts = artifact_events(events);
            ASSERT_EQ(arts.size(), 1u);
            EXPECT_EQ(arts[0].artifact.name, "final_response");
            EXPECT_EQ(part_text(arts[0].artifact), "The answer.");
        }
    }
    EXPECT_TRUE(logs.messages(WARNING).empty());
}

TEST(StreamedText, ChunksThenFinalShareOneArtifactWithAppendAndLastChunkFlags) {
    Dispatch d;
    json::object md{{"k", "v"}};
    EXPECT_FALSE(d.handle(chunk("Hel"), &md));
    // An empty chunk is not swallowed: it yields its own event with empty text and append set,
    // which is why four artifact events are expected for four items.
    EXPECT_FALSE(d.handle(chunk(""), &md));
    EXPECT_FALSE(d.handle(chunk("lo"), &md));
    // Because chunks came before, the final text joins their artifact under the name
    // streaming_response and closes it with last_chunk. Without earlier chunks it would be named
    // final_response.
    EXPECT_TRUE(d.handle(final_response("Hello"), &md));
    auto events = d.events();
    auto arts = artifact_events(events);
    ASSERT_EQ(arts.size(), 4u);
    std::vector<bool> append, last;
    for (auto& a : arts) {
        append.push_back(*a.append);
        last.push_back(*a.last_chunk);
        EXPECT_EQ(a.artifact.artifact_id, arts[0].artifact.artifact_id);
        EXPECT_EQ(a.artifact.name, "streaming_response");
        EXPECT_EQ(a.artifact.description, "Streaming response from the agent.");
        EXPECT_EQ(a.metadata, md);
        EXPECT_EQ(a.task_id, "task-1");
    }
    // Only the piece that opens the artifact has append unset, and only the final response sets
    // last_chunk. Traced: "Hel" gives false/false, "" and "lo" give true/false, "Hello" gives
    // true/true.
    EXPECT_EQ(append, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(last, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(part_text(arts[1].artifact), "");
    EXPECT_EQ(status_trail(events), std::vector<std::string>{"completed:Task completed successfully."});
    auto done = status_events(events)[0];
    EXPECT_TRUE(done.final);
    EXPECT_EQ(done.status.message->task_id, "task-1");
}

// A text chunk goes straight from the stream item to its event; that event must be the
// one the general content-chunk road builds from the same item and merged metadata.
TEST(StreamedText, DirectChunkEventMatchesTheGeneralRoad) {
    json::object request_md{{"a", 1}, {"tool_info", "request"}};
    A2AEvent plain = chunk("plain");
    // Text with a non-ASCII letter and quotes shows whether both roads escape and carry the
    // characters alike.
    A2AEvent rich = chunk("rich \u00e9 \"quoted\"");
    // Overrides key a of the request, and the tool_info set next overrides the request's, so the
    // direct road has to follow the same merge order as _prepare_event_metadata.
    rich.metadata = json::object{{"a", 2}, {"own", json::array{1, 2}}};
    rich.tool_info = json::object{{"name", "t"}};
    rich.references = velk_agents::utils::References{json::value("r1"), json::value(json::object{{"x", 1}})};
    rich.step_usage = json::object{{"input_tokens", 1}};
    rich.total_usage = json::object{{"input_tokens", 3}};
    // Fields that are present but empty differ from absent ones; both roads must make the same
    // choice about keeping or leaving them out.
    A2AEvent empties = chunk("");
    empties.metadata = json::object{};
    empties.tool_info = json::object{};
    empties.references = velk_agents::utils::References{};
    struct Case {
        const char* name;
        A2AEvent item;
        const json::object* metadata;
    } cases[] = {
        {"plain, no metadata", plain, nullptr},
        {"plain, request metadata", plain, &request_md},
        {"every field", rich, &request_md},
        {"empty fields and text", empties, &request_md},
    };
    // The two executors assign artifact ids separately, so the id is replaced by a constant before
    // the events are compared. The event is taken by value, which leaves the original id in place
    // for the check at the end of the loop.
    auto without_id = [](srv::Event e) {
        auto& a = std::get<a2a::TaskArtifactUpdateEvent>(e);
        EXPECT_EQ(a.artifact.artifact_id.size(), 36u);
        a.artifact.artifact_id = "id";
        return json::serialize(srv::event_to_json(e));
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two separate instances, as a shared executor would let the first road mark the task as
        // streamed and turn the second road's opening piece into an appended one.
        Dispatch direct, general;
        for (int piece = 0; piece < 2; ++piece) {  // the first piece and an appended one
            EXPECT_FALSE(direct.handle(c.item, c.metadata));
            EXPECT_FALSE(velk::run_sync([&]() -> boost::asio::awaitable<bool> {
                // Spells out the general road by hand: merge the metadata first, then give it to
                // the content-chunk handler, which sends it with the event.
                auto md = general.executor._prepare_event_metadata(c.item, c.metadata);
                co_return co_await general.executor._handle_content_chunk_event(c.item, general.queue, "task-1",
                                                                                "ctx-1", std::move(md));
            }));
        }
        auto got = direct.events(), want = general.events();
        ASSERT_EQ(got.size(), 2u);
        ASSERT_EQ(want.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(without_id(got[i]), without_id(want[i]));
        EXPECT_EQ(std::get<a2a::TaskArtifactUpdateEvent>(got[1]).artifact.artifact_id,
                  std::get<a2a::TaskArtifactUpdateEvent>(got[0]).artifact.artifact_id);
    }
}

// Chunks taken from an agent's stream while the reader is behind: a chunk that meets the
// full queue waits for room with its event built, and every text arrives once, in order,
// under the task's one artifact.
TEST(StreamedText, ChunksTakenFromTheStreamWaitForRoomWhenTheReaderIsBehind) {
    ProbeExecutor executor;
    srv::EventQueueOptions o;
    // Room for two events against seven chunks: "a" and "b" fit, and "c" already meets a full
    // queue unless the reader has taken something by then.
    o.max_queue_size = 2;
    srv::EventQueue queue(o);
    srv::TaskUpdater updater(queue, "task-1", "ctx-1");
    const std::vector<std::string> texts{"a", "b", "c", "d", "e", "f", "g"};
    std::vector<a2a::TaskArtifactUpdateEvent> got;
    int waited = 0;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The reader holds references to locals of this test, so the sending coroutine must not
        // finish before it; the waiting loop after the sends keeps it running until all seven
        // texts have been collected.
        boost::asio::co_spawn(ex, [&]() -> boost::asio::awaitable<void> {  // a slow reader
            while (got.size() < texts.size()) {
                co_await sleep_for(std::chrono::milliseconds(2));
                auto e = co_await queue.dequeue_event();
                if (!e) co_return;
                got.push_back(std::get<a2a::TaskArtifactUpdateEvent>(std::move(*e)));
            }
        }, boost::asio::detached);
        for (auto& t : texts) {
            // Declared inside the loop body so that the item outlives the operation that may be
            // awaited for it below.
            agent::A2AStreamItem item = chunk(t);
            auto op = executor._dispatch_stream_item(item, updater, "task-1", "ctx-1", queue, nullptr);
            // An empty result means the chunk was dealt with on the spot and there is nothing to
            // await. Otherwise the returned operation has to be awaited before the next chunk is
            // dispatched, or the texts could lose their order.
            if (!op) continue;
            ++waited;
            EXPECT_FALSE(co_await std::move(*op));
        }
        while (got.size() < texts.size()) co_await sleep_for(std::chrono::milliseconds(1));
    });
    // Without this check the test could pass with every chunk finding room and the waiting path
    // never taken.
    EXPECT_GT(waited, 0);  // the full queue was met
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(part_text(got[i].artifact), texts[i]);
        EXPECT_EQ(*got[i].append, i > 0);
        EXPECT_EQ(got[i].artifact.artifact_id, got[0].artifact.artifact_id);
    }
    // A wait for room must leave the same bookkeeping as a direct send: the task is marked as
    // streamed and its recorded id is the one the client saw.
    EXPECT_TRUE(executor.streaming_artifacts().at("task-1"));
    EXPECT_EQ(executor.streaming_artifact_ids().at("task-1"), got[0].artifact.artifact_id);
}

// An empty final text sends no artifact of its own but still completes the task. After chunks this
// means that no piece carries last_chunk, so a client has to rely on the completed status to know
// that the text is over.
TEST(StreamedText, FinalResponseCases) {
    struct Case {
        const char* name;
        bool chunk_first;
        std::string final_text;
        std::vector<std::string> names;  // artifact names, in order
    } cases[] = {
        {"final only", false, "All done", {"final_response"}},
        {"empty final after chunks", true, "", {"streaming_response"}},
        {"empty final alone", false, "", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dispatch d;
        if (c.chunk_first) d.handle(chunk("part"));
        EXPECT_TRUE(d.handle(final_response(c.final_text)));
        auto events = d.events();
        std::vector<std::string> names;
        for (auto& a : artifact_events(events)) names.push_back(*a.artifact.name);
        EXPECT_EQ(names, c.names);
        for (auto& a : artifact_events(events)) {
            EXPECT_EQ(a.artifact.description, "Streaming response from the agent.");
            // Only the "final only" case has a closing piece; in the "empty final after chunks"
            // case the sole artifact is the chunk, sent before the end was known.
            EXPECT_EQ(*a.last_chunk, std::string(c.name) == "final only");
            EXPECT_EQ(*a.append, false);
        }
        EXPECT_EQ(status_trail(events), std::vector<std::string>{"completed:Task completed successfully."});
    }
}

TEST(StreamedText, ListContentStreamsItsTextParts) {
    Dispatch d;
    // The text blocks are joined without a separator, "Hello " and "world" giving "Hello world",
    // and the tool_use block between them is left out.
    json::array blocks{json::object{{"type", "text"}, {"text", "Hello "}},
                       json::object{{"type", "tool_use"}, {"id", "x"}},
                       json::object{{"type", "text"}, {"text", "world"}}};
    json::object list_chunk{{"content", blocks}};
    // Calls the chunk handler directly, since this bare object has neither an event type nor a
    // status that the dispatcher could route by.
    EXPECT_FALSE(velk::run_sync([&]() -> boost::asio::awaitable<bool> {
        co_return co_await d.executor._handle_content_chunk_event(list_chunk, d.queue, "task-1", "ctx-1", {});
    }));
    // Blocks marked with kind instead of type are read as text too. The chunk before was streamed
    // for task-1, so this completed status continues its artifact instead of opening one named
    // final_response.
    EXPECT_TRUE(d.handle(status_item("completed", json::array{json::object{{"kind", "text"}, {"text", "!"}}})));
    auto arts = artifact_events(d.events());
    ASSERT_EQ(arts.size(), 2u);
    EXPECT_EQ(part_text(arts[0].artifact), "Hello world");
    EXPECT_EQ(part_text(arts[1].artifact), "!");
    EXPECT_EQ(arts[1].artifact.artifact_id, arts[0].artifact.artifact_id);
}

TEST(StreamedText, TasksKeepSeparateIdsAndAFailedFirstSendKeepsTheId) {
    LogCapture logs(kLogger);
    Dispatch d;
    bool fail_next = true;
    d.queue.set_filter([&](srv::Event&) {
        // std::exchange clears the flag as it reads it, so exactly the first event fails and later
        // ones pass.
        if (std::exchange(fail_next, false)) throw velk::RuntimeError("queue broke");
        return true;
    });
    // The failure is logged by the executor and does not come out of this call. The id and the
    // streamed mark stay, so the next piece is an append to an artifact whose opening piece the
    // client never received.
    d.handle(chunk("a"), nullptr, "task-1");
    d.handle(chunk("b"), nullptr, "task-1");
    d.handle(chunk("c"), nullptr, "task-2");
    auto arts = artifact_events(d.events());
    ASSERT_EQ(arts.size(), 2u);
    EXPECT_EQ(arts[0].task_id, "task-1");
    EXPECT_TRUE(*arts[0].append);  // the first piece was lost, the task counts as streamed
    EXPECT_EQ(arts[0].artifact.artifact_id, d.executor.streaming_artifact_ids().at("task-1"));
    EXPECT_EQ(arts[1].task_id, "task-2");
    EXPECT_FALSE(*arts[1].append);
    EXPECT_NE(arts[1].artifact.artifact_id, arts[0].artifact.artifact_id);
    auto errors = logs.messages(ERROR);
    EXPECT_EQ(errors, std::vector<std::string>{"Failed to send content as artifact: queue broke"});
}

TEST(StreamedText, InterleavedTasksKeepTheirOwnArtifactAndARemovedTaskStartsAnew) {
    // Chunks of two tasks in turn, then of the first again once its bookkeeping was
    // removed: each chunk carries its own task's artifact and flags.
    Dispatch d;
    const std::vector<std::string> order{"task-1", "task-1", "task-2", "task-1", "task-2", "task-2", "task-1"};
    for (std::size_t i = 0; i < order.size(); ++i) d.handle(chunk("c" + std::to_string(i)), nullptr, order[i]);
    // Drops the streaming record of task-1 alone. The next chunk for that id is treated as the
    // first of a new artifact: append is unset and a new id is assigned.
    d.executor._remove_active_task("task-1");
    d.handle(chunk("again"), nullptr, "task-1");
    d.handle(chunk("more"), nullptr, "task-1");
    auto arts = artifact_events(d.events());
    ASSERT_EQ(arts.size(), order.size() + 2);
    std::map<std::string, std::string> first_id;
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(arts[i].task_id, order[i]);
        // Evaluated before the id is stored two lines on. For the order above the append flags
        // come out as false, true, false, true, true, true, true.
        bool first = !first_id.contains(order[i]);
        EXPECT_EQ(*arts[i].append, !first);
        if (first) first_id[order[i]] = arts[i].artifact.artifact_id;
        EXPECT_EQ(arts[i].artifact.artifact_id, first_id[order[i]]);
    }
    EXPECT_NE(first_id["task-1"], first_id["task-2"]);
    // The first event after the removal, at index 7, following the seven interleaved chunks.
    auto& again = arts[order.size()];
    EXPECT_FALSE(*again.append);
    EXPECT_NE(again.artifact.artifact_id, first_id["task-1"]);
    EXPECT_TRUE(*arts.back().append);
    EXPECT_EQ(arts.back().artifact.artifact_id, again.artifact.artifact_id);
    EXPECT_EQ(d.executor.streaming_artifact_ids().at("task-1"), again.artifact.artifact_id);
}

// A payload is identified by its data, name and MIME type, and the record is kept per task. Four
// sends therefore give three artifacts: the second differs only in description and text and is
// skipped, the third goes to another task, and the fourth has another MIME type.
TEST(ToolArtifacts, DuplicatesAreSentOncePerTask) {
    LogCapture logs(kLogger);
    Dispatch d;
    auto p = payload("Y3N2", "table.csv", "text/csv");
    A2AEvent item = event(A2AStreamEventType::STATUS_UPDATE, "x");
    item.artifacts = json::array{p};
    d.handle(item, nullptr, "task-1");
    auto differs_in_description = p;
    differs_in_description["description"] = "other";
    differs_in_description["text"] = "other text";
    item.artifacts = json::array{differs_in_description};
    d.handle(item, nullptr, "task-1");
    item.artifacts = json::array{p};
    d.handle(item, nullptr, "task-2");
    auto other_mime = p;
    other_mime["mime_type"] = "text/plain";
    item.artifacts = json::array{other_mime};
    d.handle(item, nullptr, "task-1");

    auto arts = artifact_events(d.events());
    ASSERT_EQ(arts.size(), 3u);
    EXPECT_EQ(arts[0].task_id, "task-1");
    EXPECT_EQ(arts[1].task_id, "task-2");
    EXPECT_EQ(arts[2].task_id, "task-1");
    // The hash input is the three fields joined by colons, with the data still in base64 as
    // received. The log shows the first eight hex digits.
    auto hash = velk::sha256_hex("Y3N2:table.csv:text/csv");
    EXPECT_TRUE(logs.contains(WARNING, "Skipping duplicate artifact: table.csv (hash: " + hash.substr(0, 8) + "...)"));
    EXPECT_TRUE(logs.contains(INFO, "Processing new artifact: table.csv (hash: " + hash.substr(0, 8) + "...)"));
    // Two entries for task-1: the CSV and its text/plain variant. The skipped payload added none.
    EXPECT_EQ(d.executor.processed_artifacts().at("task-1").size(), 2u);
}

// Duplicate detection needs a task to file its hashes under. With no id, or an empty one, it is
// bypassed: the same payload twice in each of two calls gives four artifacts, no log line about
// new or duplicate ones, and no entry in the record.
TEST(ToolArtifacts, WithoutTaskIdEverythingIsSentAndNothingRecorded) {
    LogCapture logs(kLogger);
    Dispatch d;
    auto p = payload("ZGF0YQ==", "a.bin", "application/octet-stream");
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        A2AEvent item;
        item.artifacts = json::array{p, p};
        co_await d.executor._process_event_artifacts_probe(item, d.updater, std::nullopt);
        co_await d.executor._process_event_artifacts_probe(item, d.updater, std::string());
    });
    EXPECT_EQ(artifact_events(d.events()).size(), 4u);
    for (auto& l : logs.lines()) {
        EXPECT_EQ(l.message.find("Processing new artifact"), std::string::npos);
        EXPECT_EQ(l.message.find("Skipping duplicate"), std::string::npos);
    }
    EXPECT_TRUE(d.executor.processed_artifacts().empty());
}

// A text key decides first, then a MIME type starting with lower-case "text/"; anything else
// becomes a file. For text without a text key the data is passed on as it stands, so the client
// gets the base64 string "Y3N2" and not its decoded form.
TEST(ToolArtifacts, PartShapeFollowsTheTextKeyAndTheMimeType) {
    ProbeExecutor e;
    struct Case {
        const char* name;
        json::object payload;
        bool text;
        std::string content;
        std::string file_name;
        std::string mime;
    } cases[] = {
        {"text/csv without text: base64 as text", payload("Y3N2", "t.csv", "text/csv"), true, "Y3N2", "", ""},
        {"capital T is a file", payload("Y3N2", "t.csv", "Text/csv"), false, "Y3N2", "t.csv", "Text/csv"},
        {"text key wins", [] { auto p = payload("Zm9v", "f.png", "image/png"); p["text"] = "caption"; return p; }(),
         true, "caption", "", ""},
        {"no name, no mime", payload("Zm9v", std::nullopt, std::nullopt), false, "Zm9v", "artifact",
         "application/octet-stream"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto part = e._create_artifact_part(c.payload);
        ASSERT_TRUE(part);
        // The file_name and mime columns are left empty for text cases, as a text part has
        // neither.
        if (c.text) {
            ASSERT_TRUE(std::holds_alternative<a2a::TextPart>(*part));
            EXPECT_EQ(std::get<a2a::TextPart>(*part).text, c.content);
        } else {
            ASSERT_TRUE(std::holds_alternative<a2a::FilePart>(*part));
            auto& f = *std::get<a2a::FilePart>(*part).file;
            EXPECT_EQ(f.bytes, c.content);
            EXPECT_EQ(f.name, std::optional<std::string>(c.file_name));
            EXPECT_EQ(f.mime_type, std::optional<std::string>(c.mime));
        }
    }
}

// Each bad payload fails at a different stage, and none of them stops the list: empty data, a null
// MIME type, an element that is not an object, and a send that throws. The unnamed PDF behind them
// is delivered, and the final response is then handled as usual.
TEST(ToolArtifacts, FailuresAreLoggedAndTheNextPayloadAndTheItemStillGoOn) {
    LogCapture logs(kLogger);
    Dispatch d;
    auto null_mime = payload("ZGF0YQ==", "x.bin", std::nullopt);
    // An explicit null is not the same as a missing key: a missing MIME type gets a default, while
    // null reaches the prefix test and makes the part creation fail.
    null_mime["mime_type"] = nullptr;
    auto unnamed = payload("Zm9v", std::nullopt, "application/pdf");
    auto refused = payload("cmVm", "refused.bin", "application/octet-stream");
    d.queue.set_filter([](srv::Event& e) {
        auto* a = std::get_if<a2a::TaskArtifactUpdateEvent>(&e);
        if (a && a->artifact.name == "refused.bin") throw velk::RuntimeError("updater down");
        return true;
    });
    auto item = final_response("Answer");
    // null_mime is listed twice on purpose: its hash is recorded before the part is built, so the
    // second copy is skipped as a duplicate instead of failing again.
    item.artifacts = json::array{payload("", "empty", "text/plain"), null_mime, 42, refused, unnamed, null_mime};
    EXPECT_TRUE(d.handle(item));
    auto events = d.events();
    // The payload artifact first, then the final text, then completion.
    ASSERT_EQ(events.size(), 3u);
    auto& tool = std::get<a2a::TaskArtifactUpdateEvent>(events[0]);
    // Two different fallbacks for one missing name: the artifact is called "Generated Artifact"
    // and the file inside it "artifact".
    EXPECT_EQ(tool.artifact.name, "Generated Artifact");
    EXPECT_FALSE(tool.artifact.description);  // not sent to the client
    EXPECT_EQ(std::get<a2a::FilePart>(tool.artifact.parts[0]).file->name, "artifact");
    EXPECT_EQ(std::get<a2a::TaskArtifactUpdateEvent>(events[1]).artifact.name, "final_response");
    EXPECT_EQ(std::get<a2a::TaskStatusUpdateEvent>(events[2]).status.state, TaskState::completed);

    EXPECT_TRUE(logs.contains(WARNING, "Artifact payload missing 'data' field"));
    EXPECT_TRUE(logs.contains(ERROR, "Failed to create artifact part: 'NoneType' object has no attribute 'startswith'"));
    EXPECT_TRUE(logs.contains(ERROR, "Failed to process artifact payload: 'int' object has no attribute 'get'"));
    EXPECT_TRUE(logs.contains(ERROR, "Failed to send artifact to client: updater down"));
    EXPECT_TRUE(logs.contains(INFO, "Successfully sent artifact 'Generated Artifact' to client"));
    auto warnings = logs.messages(WARNING);
    bool dup = false;
    // Matches only the beginning of the line, since the hash prefix follows the name.
    for (auto& w : warnings) dup = dup || w.starts_with("Skipping duplicate artifact: x.bin");
    EXPECT_TRUE(dup);  // the failed null-MIME payload still counts as taken
}
