// Decoding of single stream items into client chunks, and the request builders.

#include "support.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace velk_test;
using velk_agents::utils::A2AClientChunk;
using velk_agents::utils::A2AConnector;
using velk_agents::utils::ArtifactInfo;
using velk_agents::utils::ArtifactTracker;
namespace a2a = velk::a2a;

namespace {

// The one-letter helpers turn JSON into the typed event that a decoder expects. value_to throws
// when the JSON does not fit, so a badly built input shows up here and not as a decoder result.
a2a::TaskStatusUpdateEvent S(const json::value& v) { return json::value_to<a2a::TaskStatusUpdateEvent>(v); }
a2a::TaskArtifactUpdateEvent A(const json::value& v) { return json::value_to<a2a::TaskArtifactUpdateEvent>(v); }
a2a::Task T(const json::value& v) { return json::value_to<a2a::Task>(v); }
a2a::Message M(const json::value& v) { return json::value_to<a2a::Message>(v); }

// Stands in for a missing chunk with null, so that a failure message can print either case.
json::value chunk_json(const std::optional<A2AClientChunk>& c) { return c ? json::value_from(*c) : json::value(); }

json::object file_part(json::object file) { return json::object{{"kind", "file"}, {"file", std::move(file)}}; }

// Checks the fixed marks of a version 4 UUID: the third group begins with 4 and the fourth with 8,
// 9, a or b. Upper-case digits do not match.
bool is_uuid4(const std::string& s) {
    static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(s, re);
}

// Boost.JSON objects keep insertion order, but == ignores it. Comparing key lists therefore also
// pins the order in which fields go out.
std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> out;
    for (auto& kv : o) out.emplace_back(kv.key());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests

TEST(ConnectorRequest, MessageTextIsSentUnchangedAndMappingsAsPythonJsonText) {
    const std::pair<json::value, std::string> cases[] = {
        {json::value("{\"already\": \"json\"}"), "{\"already\": \"json\"}"},
        {json::value("plain"), "plain"},
        {json::parse(R"({"word":"café"})"), R"({"word": "caf\u00e9"})"},
        {json::parse(R"({"a":1,"b":[1,2]})"), R"({"a": 1, "b": [1, 2]})"},
    };
    for (auto& [message, text] : cases) {
        SCOPED_TRACE(text);
        auto payload = A2AConnector::_create_message_payload(message);
        auto& msg = payload.at("message").as_object();
        EXPECT_EQ(keys(msg), (std::vector<std::string>{"role", "parts", "messageId"}));
        EXPECT_EQ(msg.at("role"), "user");
        // The raw payload tags its part with "type", unlike the "kind" that file_part writes for
        // incoming parts.
        EXPECT_EQ(msg.at("parts"), json::parse(json::serialize(json::array{json::object{{"type", "text"}, {"text", text}}})));
        EXPECT_TRUE(is_uuid4(std::string(msg.at("messageId").as_string())));
    }
}

TEST(ConnectorRequest, IdsAreAddedOnlyWhenNonEmpty) {
    auto with = A2AConnector::_create_message_payload("q", "t", "c").at("message").as_object();
    EXPECT_EQ(keys(with), (std::vector<std::string>{"role", "parts", "messageId", "taskId", "contextId"}));
    EXPECT_EQ(with.at("taskId"), "t");
    // An empty text and null both count as no id, and the key is then left out instead of being
    // sent empty.
    auto empty = A2AConnector::_create_message_payload("q", "", nullptr).at("message").as_object();
    EXPECT_EQ(keys(empty), (std::vector<std::string>{"role", "parts", "messageId"}));
    // Each id is judged by itself: a missing task id does not hold back the context id.
    auto only_ctx = A2AConnector::_create_message_payload("q", nullptr, "c").at("message").as_object();
    EXPECT_EQ(keys(only_ctx), (std::vector<std::string>{"role", "parts", "messageId", "contextId"}));
}

TEST(ConnectorRequest, StreamingRequestIdsAreFreshAndMetadataFollowsTheKeyword) {
    json::object kwargs{{"task_id", "t9"}, {"unrelated", 5}};
    auto r1 = A2AConnector::_create_streaming_request("hi", kwargs);
    auto r2 = A2AConnector::_create_streaming_request("hi", kwargs);
    std::string id1(r1.id.as_string()), id2(r2.id.as_string());
    EXPECT_TRUE(is_uuid4(id1));
    EXPECT_NE(id1, id2);
    EXPECT_NE(r1.params.message.message_id, r2.params.message.message_id);
    // The request id and the message id are drawn separately, so they differ even within one
    // request.
    EXPECT_NE(id1, r1.params.message.message_id);
    EXPECT_EQ(r1.params.message.task_id, "t9");
    EXPECT_FALSE(r1.params.message.context_id);
    ASSERT_EQ(r1.params.message.parts.size(), 1u);
    EXPECT_EQ(std::get<a2a::TextPart>(r1.params.message.parts[0]).text, "hi");
    // Without "metadata": an empty mapping; with null: none; with a mapping: as given.
    ASSERT_TRUE(r1.params.metadata);
    EXPECT_TRUE(r1.params.metadata->empty());
    EXPECT_FALSE(A2AConnector::_create_streaming_request("hi", {{"metadata", nullptr}}).params.metadata);
    // The inner null checks that the mapping is passed on whole, with its null entries kept.
    json::object meta{{"tool_configs", json::object{{"search", json::object{{"k", nullptr}}}}}};
    EXPECT_EQ(*A2AConnector::_create_streaming_request("hi", {{"metadata", meta}}).params.metadata, meta);
    // The unrelated keyword changes nothing in the wire form besides the fresh ids.
    auto wire = json::value_from(r1).as_object();
    // r1 was built with the "unrelated" keyword, so an exact key list shows that it did not leak
    // into the request.
    EXPECT_EQ(keys(wire), (std::vector<std::string>{"jsonrpc", "id", "method", "params"}));
    EXPECT_EQ(wire.at("method"), "message/stream");
}

TEST(ConnectorRequest, RefusedMetadataOrIdsRaise) {
    // Metadata must be a mapping or null, and an id must be text. Nothing is converted: 42 does
    // not become "42".
    EXPECT_THROW(A2AConnector::_create_streaming_request("hi", {{"metadata", "text"}}), a2a::InvalidData);
    EXPECT_THROW(A2AConnector::_create_streaming_request("hi", {{"task_id", 42}}), a2a::InvalidData);
}

TEST(ConnectorRequest, ErrorResponseHasExactlyThreeEntries) {
    auto c = A2AConnector::_create_error_response("client_side_exception", "boom");
    // Comparing the text pins the key order and shows that an error chunk leaves out fields it has
    // not set, such as the content and the ids. The builder puts the fixed sentence in front of
    // "boom".
    EXPECT_EQ(json::serialize(json::value_from(c)),
              R"({"status":"error","error_type":"client_side_exception","message":"An unexpected error occurred: boom"})");
    EXPECT_TRUE(c.is_error());
}

// ---------------------------------------------------------------------------------------
// Status updates

TEST(ConnectorStatus, CallFormNamesTheToolsAndKeepsServerMetadata) {
    // The second call has no name and must still be counted, which is why "unknown" appears in the
    // generated content.
    json::object tool_info{{"tool_calls", json::array{json::object{{"name", "search"}, {"args", json::object{}}},
                                                      json::object{{"args", json::object{}}}}},
                           {"status", "running"}};
    // The server's "finished" contradicts the "running" that a tool call implies, so the checks
    // below can tell which of the two wins.
    json::object meta{{"tool_info", tool_info}, {"status", "finished"}, {"extra", nullptr}};
    struct Case {
        std::vector<std::string> texts;
        std::string content;
    };
    // The tool names are used only when the message brings no text: an empty text gives the
    // generated sentence, while "Looking it up" is kept as it is.
    const Case cases[] = {{{""}, "Processing with tools: search, unknown"}, {{"Looking it up"}, "Looking it up"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto e = S(status_update("working", false, text_parts(c.texts), meta));
        auto chunk = A2AConnector::_handle_task_state_update(e);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->status, "success");
        EXPECT_EQ(chunk->task_state, "working");
        EXPECT_EQ(chunk->content, c.content);
        EXPECT_EQ(chunk->final, false);
        EXPECT_EQ(chunk->task_id, std::optional<std::string>("t1"));
        EXPECT_FALSE(chunk->artifacts);
        auto& md = *chunk->metadata;
        // The four base keys come first and the server's new keys follow. "status" is overwritten
        // where it stands, so its place in the list does not move.
        EXPECT_EQ(keys(md), (std::vector<std::string>{"kind", "message", "status", "time", "tool_info", "extra"}));
        EXPECT_EQ(md.at("kind"), "agent_step");
        EXPECT_EQ(md.at("status"), "running");  // the detection's status wins over the server's
        EXPECT_EQ(md.at("tool_info"), tool_info);
        EXPECT_TRUE(md.at("extra").is_null());
    }
}

TEST(ConnectorStatus, ResultFormReportsTheFinishedTool) {
    // An "output" without "tool_calls" is the result form. The message has no parts, so the
    // content has to be built from the tool's name.
    json::object meta{{"tool_info", json::object{{"name", "search"}, {"output", "42"}}}, {"status", "running"},
                      {"time", 1.25}};
    auto e = S(status_update("working", false, json::array{}, meta));
    auto chunk = A2AConnector::_handle_task_state_update(e);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->content, "Completed search");
    EXPECT_EQ(chunk->metadata->at("status"), "finished");
    EXPECT_EQ(chunk->metadata->at("kind"), "agent_step");
    // The server's time replaces the base value, though its status did not: only the status
    // implied by the tool info outranks the server's entry.
    EXPECT_EQ(chunk->metadata->at("time"), 1.25);
    // A tool_info with both keys is a call.
    json::object both{{"tool_info", json::object{{"tool_calls", json::array{json::object{{"name", "calc"}}}},
                                                 {"output", "x"}, {"name", "other"}}}};
    auto e2 = S(status_update("working", false, json::array{}, both));
    auto c2 = A2AConnector::_handle_task_state_update(e2);
    EXPECT_EQ(c2->content, "Processing with tools: calc");
    EXPECT_EQ(c2->metadata->at("status"), "running");
}

TEST(ConnectorStatus, ToolInfoThatIsEmptyOrUnknownFallsBackToStatusText) {
    // None of these three is a call or a result: an empty mapping, a mapping with an unknown key,
    // and null. They must not raise, and the text is then decoded as for a plain status update.
    for (auto& info : {json::value(json::object{}), json::value(json::object{{"other", 1}}), json::value(nullptr)}) {
        SCOPED_TRACE(json::serialize(info));
        auto e = S(status_update("working", false, text_parts({"thinking"}), json::object{{"tool_info", info}}));
        auto chunk = A2AConnector::_handle_task_state_update(e);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->content, "thinking");
        EXPECT_EQ(chunk->metadata->at("kind"), "agent_default");
        // Although it was not understood, the value is passed on unchanged with the rest of the
        // server's metadata.
        EXPECT_EQ(chunk->metadata->at("tool_info"), info);
    }
}

TEST(ConnectorStatus, BrokenToolInfoRaisesForTheStreamToReport) {
    // Each mapping breaks one rule: the calls must be a list, a result needs a name, and a name
    // must be text. A missing name is tolerated in a call, as "unknown", but not in a result.
    json::object calls_not_list{{"tool_info", json::object{{"tool_calls", "search"}}}};
    json::object result_without_name{{"tool_info", json::object{{"output", "x"}}}};
    json::object name_not_text{{"tool_info", json::object{{"tool_calls", json::array{json::object{{"name", 3}}}}}}};
    for (auto& meta : {calls_not_list, result_without_name, name_not_text}) {
        SCOPED_TRACE(json::serialize(meta));
        auto e = S(status_update("working", false, text_parts({"x"}), meta));
        EXPECT_THROW(A2AConnector::_handle_task_state_update(e), velk::Error);
    }
    auto first_not_text = S(status_update(
        "working", false, json::array{json::object{{"kind", "data"}, {"data", json::object{}}}},
        json::object{{"tool_info", json::object{{"output", "x"}, {"name", "n"}}}}));
    // The message opens with a data part, which has no text to read. With no parts at all the
    // result form falls back to "Completed search", so an empty list and a wrong first part are
    // different cases.
    EXPECT_THROW(A2AConnector::_handle_task_state_update(first_not_text), velk::AttributeError);
}

TEST(ConnectorStatus, CompletionFilterAndFinalStates) {
    struct Case {
        const char* name;
        std::string state;
        bool final;
        std::vector<std::string> texts;
        bool with_message;
        std::optional<std::string> content;  // none: no chunk
    };
    // The filter needs the state "completed", the event's final flag and a matching text all
    // together. The text is trimmed, and the full stop is optional, but parts are joined with a
    // newline first: "Task completed" and "successfully." become two lines and no longer match.
    // Apart from the filter, an empty text gives no chunk unless the state is failed or canceled.
    const Case cases[] = {
        {"completion text", "completed", true, {"Task completed successfully."}, true, std::nullopt},
        {"without full stop, padded", "completed", true, {"  \nTask completed successfully\n "}, true, std::nullopt},
        {"completion text split over parts", "completed", true, {"Task completed", "successfully."}, true,
         "Task completed\nsuccessfully."},
        {"one more character", "completed", true, {"Task completed successfully!"}, true, "Task completed successfully!"},
        {"completed without text", "completed", true, {}, true, std::nullopt},
        {"not final completion text", "completed", false, {"Task completed successfully."}, true,
         "Task completed successfully."},
        {"working without message", "working", false, {}, false, std::nullopt},
        {"completed without message", "completed", true, {}, false, std::nullopt},
        {"working without text", "working", true, {}, true, std::nullopt},
        {"failed with two texts", "failed", true, {"bad", "worse"}, true, "bad\nworse"},
        // A remote failure or cancellation always gives a chunk.
        {"failed without text", "failed", true, {}, true, ""},
        {"canceled without message", "canceled", true, {}, false, ""},
        {"failed with the completion text", "failed", true, {"Task completed successfully."}, true,
         "Task completed successfully."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = S(status_update(c.state, c.final, text_parts(c.texts), std::nullopt, c.with_message));
        auto chunk = A2AConnector::_handle_task_state_update(e);
        // The JSON form of the chunk is printed on failure to show what came through the filter.
        if (!c.content) {
            EXPECT_FALSE(chunk) << json::serialize(chunk_json(chunk));
            continue;
        }
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->status, "success");
        EXPECT_EQ(chunk->task_state, c.state);
        EXPECT_EQ(chunk->content, *c.content);
        // The chunk's flag stays false even where the event's own flag is true, as in the failed
        // and canceled cases, so a reader cannot take the end of the task from it.
        EXPECT_EQ(chunk->final, false);
    }
}

TEST(ConnectorStatus, ServerMetadataOverridesTheBase) {
    auto e = S(status_update("working", false, text_parts({"step"}), json::object{{"kind", "custom"}, {"status", "x"}}));
    auto chunk = A2AConnector::_handle_task_state_update(e);
    // Without tool info the server's entries win over the base, here for both kind and status. 0E0
    // is how Boost.JSON writes the floating-point value 0.0, so the time is a double and not an
    // integer.
    EXPECT_EQ(json::serialize(*chunk->metadata),
              R"({"kind":"custom","message":{"en":"step"},"status":"x","time":0E0})");
    auto plain = S(status_update("working", false, text_parts({"step"})));
    auto c2 = A2AConnector::_handle_task_state_update(plain);
    EXPECT_EQ(json::serialize(*c2->metadata), R"({"kind":"agent_default","message":{"en":"step"},"status":"running","time":0E0})");
    // Pins the whole form of a status chunk. It has no "artifacts" key at all, in contrast to
    // artifact and task chunks.
    EXPECT_EQ(json::serialize(json::value_from(*c2)),
              R"({"status":"success","task_state":"working","content":"step","task_id":"t1","context_id":"c1","final":false,"metadata":{"kind":"agent_default","message":{"en":"step"},"status":"running","time":0E0}})");
}

// ---------------------------------------------------------------------------------------
// Artifact updates

TEST(ConnectorArtifact, EventsWithoutReportableContentGiveNothing) {
    // One tracker serves both cases, since neither may change it. The events are even marked as
    // last chunks, which does not make up for the missing text or file.
    auto tracker = A2AConnector::_create_artifact_tracker();
    const json::array cases[] = {json::array{}, json::array{json::object{{"kind", "data"}, {"data", json::object{}}}}};
    for (auto& parts : cases) {
        SCOPED_TRACE(json::serialize(parts));
        auto e = A(artifact_update("a1", std::string("n"), parts, true));
        EXPECT_FALSE(A2AConnector::_handle_artifact_update_event(e, tracker));
    }
    EXPECT_TRUE(tracker.collected_artifacts.empty());
    // A dropped event must not leave its hash behind, or a later event of the same artifact with
    // real content would be taken for a duplicate.
    EXPECT_TRUE(tracker.seen_artifact_hashes.empty());
}

TEST(ConnectorArtifact, TextArtifactJoinsTextsAndIgnoresFileParts) {
    auto tracker = A2AConnector::_create_artifact_tracker();
    // The file part comes after two text parts. Having text makes the whole artifact count as
    // text, so the bytes are not recorded and has_file_data stays false.
    json::array parts = text_parts({"a", "b"});
    parts.push_back(file_part(json::object{{"bytes", "QUJD"}, {"name", "f.bin"}}));
    auto e = A(artifact_update("a1", std::string("notes"), parts));
    auto chunk = A2AConnector::_handle_artifact_update_event(e, tracker);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->content, "a\nb");
    EXPECT_EQ(chunk->task_state, "working");
    EXPECT_EQ(chunk->final, false);
    ASSERT_EQ(tracker.collected_artifacts.size(), 1u);
    // An artifact entry writes its unset fields as null, unlike a chunk, which can leave out a
    // field such as "artifacts".
    EXPECT_EQ(json::serialize(json::value_from(tracker.collected_artifacts[0])),
              R"({"artifact_id":"a1","name":"notes","content_type":"text","mime_type":null,"file_name":null,"has_file_data":false,"has_file_uri":false,"file_data":null,"file_uri":null,"description":null,"parts":null})");
    ASSERT_EQ(chunk->artifacts->size(), 1u);
    EXPECT_EQ(chunk->artifacts->at(0), tracker.collected_artifacts[0]);
    // Pins the place of "artifacts", between "final" and "metadata".
    EXPECT_EQ(keys(json::value_from(*chunk).as_object()),
              (std::vector<std::string>{"status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "metadata"}));
}

TEST(ConnectorArtifact, StreamedArtifactGivesFirstAndLastChunkOnly) {
    // Has to exist before the first decoder call, so that the debug lines of all four events are
    // caught.
    LogCapture logs;
    auto tracker = A2AConnector::_create_artifact_tracker();
    std::vector<std::optional<A2AClientChunk>> out;
    // Null and false both mean that more is to come; only the fourth event is marked as the last
    // one.
    const json::value flags[] = {nullptr, false, nullptr, true};
    for (int i = 0; i < 4; ++i) {
        // Id, name and content type stay the same while the text changes, so events 1 to 3 count
        // as repeats of event 0.
        auto e = A(artifact_update("s1", std::string("streaming_response"), text_parts({"part" + std::to_string(i)}), flags[i]));
        out.push_back(A2AConnector::_handle_artifact_update_event(e, tracker));
    }
    ASSERT_TRUE(out[0]);
    EXPECT_FALSE(out[1]);
    EXPECT_FALSE(out[2]);
    ASSERT_TRUE(out[3]);
    EXPECT_EQ(out[0]->final, false);
    EXPECT_EQ(out[0]->metadata->at("status"), "running");
    EXPECT_EQ(out[0]->content, "part0");
    EXPECT_EQ(out[3]->final, true);
    // An ordinary artifact that is finished does not finish the task, so the state stays "working"
    // although the chunk is final.
    EXPECT_EQ(out[3]->task_state, "working");
    // The content is the text of this event alone; the decoder does not add up part0 to part3.
    EXPECT_EQ(out[3]->content, "part3");
    EXPECT_EQ(out[3]->metadata->at("kind"), "final_response");
    EXPECT_EQ(out[3]->metadata->at("status"), "finished");
    ASSERT_EQ(tracker.collected_artifacts.size(), 1u);
    ASSERT_EQ(out[3]->artifacts->size(), 1u);
    // The last chunk is a repeat and records nothing new; it carries the entry that was stored
    // when the first event came in.
    EXPECT_EQ(out[3]->artifacts->at(0), tracker.collected_artifacts[0]);
    // Three lines for events 1 to 3: the last chunk is logged as a duplicate too, although it
    // still gives a chunk.
    EXPECT_EQ(logs.texts(velk::logging::DEBUG),
              (std::vector<std::string>{"Skipping duplicate artifact: streaming_response",
                                        "Skipping duplicate artifact: streaming_response",
                                        "Skipping duplicate artifact: streaming_response"}));
}

TEST(ConnectorArtifact, FinalResponseArtifactIsNeverRecorded) {
    auto tracker = A2AConnector::_create_artifact_tracker();
    // An ordinary artifact goes first, so that the tracker holds something for the final response
    // to list.
    auto other = A(artifact_update("x", std::string("report"), text_parts({"r"})));
    ASSERT_TRUE(A2AConnector::_handle_artifact_update_event(other, tracker));
    auto mid = A(artifact_update("f", std::string("final_response"), text_parts({"ans"})));
    // The same event is decoded twice and must give a chunk both times, since the check for
    // duplicates does not apply to this name.
    for (int i = 0; i < 2; ++i) {
        auto c = A2AConnector::_handle_artifact_update_event(mid, tracker);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->task_state, "working");
        // The list is present but empty: collected artifacts are held back until the last chunk.
        EXPECT_TRUE(c->artifacts->empty());
        EXPECT_EQ(c->final, false);
    }
    auto last = A(artifact_update("f", std::string("final_response"), text_parts({"answer"}), true,
                                  json::object{{"status", "x"}, {"extra", 1}}));
    auto c = A2AConnector::_handle_artifact_update_event(last, tracker);
    ASSERT_TRUE(c);
    // Unlike an ordinary artifact, the last chunk of the final response also moves the task state
    // to "completed".
    EXPECT_EQ(c->task_state, "completed");
    EXPECT_EQ(c->final, true);
    EXPECT_EQ(c->content, "answer");
    ASSERT_EQ(c->artifacts->size(), 1u);
    // Lists what the tracker collected, which is the report, and not the final response itself.
    EXPECT_EQ(c->artifacts->at(0).name, "report");
    EXPECT_EQ(tracker.collected_artifacts.size(), 1u);
    // Event metadata is laid over the base on the last chunk only.
    EXPECT_EQ(keys(*c->metadata), (std::vector<std::string>{"kind", "message", "status", "time", "extra"}));
    // On this path the server's status beats the base value, whereas a tool status in a status
    // update is not overridden.
    EXPECT_EQ(c->metadata->at("status"), "x");
    EXPECT_EQ(c->metadata->at("message").at("en"), "Agent execution finished");
}

TEST(ConnectorArtifact, MetadataOfANonLastChunkIsIgnored) {
    auto tracker = A2AConnector::_create_artifact_tracker();
    // The flag is false and the metadata sets a status; the status "running" below shows that the
    // event's value was left aside.
    auto e = A(artifact_update("a", std::string("n"), text_parts({"t"}), false, json::object{{"status", "x"}}));
    auto c = A2AConnector::_handle_artifact_update_event(e, tracker);
    EXPECT_EQ(keys(*c->metadata), (std::vector<std::string>{"kind", "message", "status", "time"}));
    EXPECT_EQ(c->metadata->at("status"), "running");
    // Here the last flag is set, so the metadata is read, but an empty mapping adds no keys to the
    // base four.
    auto empty_meta = A(artifact_update("b", std::string("n2"), text_parts({"t"}), true, json::object{}));
    auto c2 = A2AConnector::_handle_artifact_update_event(empty_meta, tracker);
    EXPECT_EQ(keys(*c2->metadata), (std::vector<std::string>{"kind", "message", "status", "time"}));
}

TEST(ConnectorArtifact, EachArtifactIsReportedWithItsOwnEntry) {
    // Two artifacts that share a name but not an id are both recorded, and each chunk
    // carries the entry of its own artifact.
    auto tracker = A2AConnector::_create_artifact_tracker();
    // Name, content type and MIME type are equal in both events, so the id alone tells them apart.
    // An identity without the id would drop the second chart as a duplicate.
    auto first = A(artifact_update("id-1", std::string("chart"), json::array{file_part({{"uri", "http://x/1.png"}, {"mimeType", "image/png"}})}));
    auto second = A(artifact_update("id-2", std::string("chart"), json::array{file_part({{"uri", "http://x/2.png"}, {"mimeType", "image/png"}})}));
    auto c1 = A2AConnector::_handle_artifact_update_event(first, tracker);
    auto c2 = A2AConnector::_handle_artifact_update_event(second, tracker);
    ASSERT_TRUE(c1 && c2);
    ASSERT_EQ(tracker.collected_artifacts.size(), 2u);
    EXPECT_EQ(c1->artifacts->at(0).artifact_id, "id-1");
    EXPECT_EQ(c2->artifacts->at(0).artifact_id, "id-2");
    // The second chunk lists the second artifact first, and not the one the tracker recorded
    // before it.
    EXPECT_EQ(c2->artifacts->at(0).file_uri, "http://x/2.png");
    // Its last chunk again carries its own entry.
    auto last = A(artifact_update("id-2", std::string("chart"), json::array{file_part({{"uri", "http://x/2b.png"}, {"mimeType", "image/png"}})}, true));
    auto c3 = A2AConnector::_handle_artifact_update_event(last, tracker);
    ASSERT_TRUE(c3);
    EXPECT_EQ(c3->artifacts->at(0).artifact_id, "id-2");
    EXPECT_EQ(c3->artifacts->at(0).file_uri, "http://x/2.png");  // recorded from the first chunk
}

TEST(ConnectorArtifact, SameIdentityWithOtherContentCountsAsOne) {
    auto tracker = A2AConnector::_create_artifact_tracker();
    auto a = A(artifact_update("same", std::string("n"), text_parts({"one"})));
    auto b = A(artifact_update("same", std::string("n"), text_parts({"two"})));
    auto b_last = A(artifact_update("same", std::string("n"), text_parts({"two"}), true));
    EXPECT_TRUE(A2AConnector::_handle_artifact_update_event(a, tracker));
    // The text is not part of the identity, so "two" is dropped as a repeat of "one" unless the
    // event is marked as the last chunk.
    EXPECT_FALSE(A2AConnector::_handle_artifact_update_event(b, tracker));
    auto c = A2AConnector::_handle_artifact_update_event(b_last, tracker);
    ASSERT_TRUE(c);
    // Content and entry have different sources: the text comes from this event, the entry from the
    // tracker, where the first event put it.
    EXPECT_EQ(c->content, "two");
    EXPECT_EQ(c->artifacts->at(0).artifact_id, "same");
    // A different MIME type or content type is another artifact.
    auto as_file = A(artifact_update("same", std::string("n"), json::array{file_part({{"bytes", "QQ=="}})}));
    // The id and name are unchanged, but a file is not a text, so it is new to the tracker. One
    // artifact id can therefore own more than one entry.
    EXPECT_TRUE(A2AConnector::_handle_artifact_update_event(as_file, tracker));
    EXPECT_EQ(tracker.collected_artifacts.size(), 2u);
}

TEST(ConnectorArtifact, FileArtifacts) {
    struct Case {
        const char* name;
        json::object file;
        std::string content;
        json::value mime_type;
        json::value file_name;
        bool has_data, has_uri;
    };
    // The size in the content is the length of the base64 text, not of the decoded data: 16
    // characters read as 16 bytes and 12 as 12. Empty bytes count as no data. An absent key and a
    // null differ: without a MIME type application/octet-stream is used and without a name the
    // artifact's "doc", while an explicit null stays null, and a null name is printed as None.
    const Case cases[] = {
        {"inline bytes", {{"bytes", "QUJDREVGR0hJSktM"}, {"name", "report.pdf"}, {"mimeType", "application/pdf"}},
         "File artifact: report.pdf (16 bytes base64 data)", "application/pdf", "report.pdf", true, false},
        {"twelve chars", {{"bytes", "QUJDREVGR0hJ"}, {"name", "report.pdf"}, {"mimeType", "application/pdf"}},
         "File artifact: report.pdf (12 bytes base64 data)", "application/pdf", "report.pdf", true, false},
        {"uri", {{"uri", "https://x/y.png"}, {"name", "y.png"}, {"mimeType", "image/png"}},
         "File artifact: y.png (URI: https://x/y.png)", "image/png", "y.png", false, true},
        {"empty bytes, no uri", {{"bytes", ""}, {"name", "e.txt"}}, "File artifact: e.txt (no content available)",
         "application/octet-stream", "e.txt", false, false},
        {"null mime type stays null", {{"uri", "u"}, {"name", "f"}, {"mimeType", nullptr}}, "File artifact: f (URI: u)",
         nullptr, "f", false, true},
        {"null name", {{"uri", "u"}, {"name", nullptr}}, "File artifact: None (URI: u)", "application/octet-stream",
         nullptr, false, true},
        {"no name: the artifact's", {{"uri", "u"}}, "File artifact: doc (URI: u)", "application/octet-stream", "doc",
         false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tracker for each case, because the cases share an id and a name; with a shared
        // one, those of the same MIME type would be dropped as duplicates.
        auto tracker = A2AConnector::_create_artifact_tracker();
        // The data part in front must be skipped and the second file passed over: the first file
        // part is the one that is reported.
        json::array parts{json::object{{"kind", "data"}, {"data", json::object{}}}, file_part(c.file),
                          file_part({{"uri", "ignored"}})};
        auto e = A(artifact_update("f1", std::string("doc"), parts));
        auto chunk = A2AConnector::_handle_artifact_update_event(e, tracker);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->content, c.content);
        auto entry = json::value_from(tracker.collected_artifacts.at(0)).as_object();
        EXPECT_EQ(entry.at("content_type"), "file");
        EXPECT_EQ(entry.at("mime_type"), c.mime_type);
        EXPECT_EQ(entry.at("file_name"), c.file_name);
        EXPECT_EQ(entry.at("has_file_data"), c.has_data);
        EXPECT_EQ(entry.at("has_file_uri"), c.has_uri);
        // For the case with empty bytes this expects null and not an empty text, in line with
        // has_file_data being false.
        EXPECT_EQ(entry.at("file_data"), c.has_data ? c.file.at("bytes") : json::value(nullptr));
        EXPECT_EQ(entry.at("file_uri"), c.has_uri ? c.file.at("uri") : json::value(nullptr));
    }
}

// ---------------------------------------------------------------------------------------
// Tasks and messages

TEST(ConnectorTask, StatesTextsAndFinality) {
    struct Case {
        const char* name;
        json::value task;
        std::optional<std::string> content;
        std::string state;
        bool final;
    };
    // The content is picked in steps: the text of the artifacts, then the status text, then an
    // empty text if the task has ended. A task that is still working and has no text gives no
    // chunk. Here the states completed, failed and canceled make a chunk final.
    const Case cases[] = {
        {"completed with text artifact", task("completed", json::array{artifact("a1", std::string("out"), text_parts({"answer"}))}),
         "answer", "completed", true},
        {"failed with status text", task("failed", {}, text_parts({"it broke"})), "it broke", "failed", true},
        {"working with text", task("working", {}, text_parts({"busy"})), "busy", "working", false},
        {"file-only artifact: status text", task("completed", json::array{artifact("a1", {}, json::array{file_part({{"uri", "u"}})})}, text_parts({"see file"})),
         "see file", "completed", true},
        {"artifact text wins", task("completed", json::array{artifact("a1", {}, text_parts({"x", "y"}))}, text_parts({"status"})),
         "x\ny", "completed", true},
        {"working without text", task("working", json::array{artifact("a1", {}, json::array{file_part({{"uri", "u"}})})}),
         std::nullopt, "working", false},
        // A finished task is reported also without text.
        {"completed without text", task("completed", json::array{artifact("a1", std::string("img"), json::array{file_part({{"uri", "u"}})})}),
         "", "completed", true},
        {"canceled without anything", task("canceled", {}), "", "canceled", true},
        {"rejected is not final here", task("rejected", {}, text_parts({"no"})), "no", "rejected", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ArtifactInfo> collected;
        // The list of collected artifacts is empty, so the chunk depends on the task alone.
        auto chunk = A2AConnector::_process_task_object(T(c.task), collected);
        if (!c.content) {
            EXPECT_FALSE(chunk);
            continue;
        }
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->status, "success");
        EXPECT_EQ(chunk->content, *c.content);
        EXPECT_EQ(chunk->task_state, c.state);
        EXPECT_EQ(chunk->final, c.final);
        EXPECT_EQ(chunk->task_id, std::optional<std::string>("t1"));
        // The kind follows from the final flag, so a rejected task is reported as "agent_default".
        EXPECT_EQ(chunk->metadata->at("kind"), c.final ? "final_response" : "agent_default");
        // The same key list holds for every reported case, so "artifacts" is written even when the
        // task brought none.
        EXPECT_EQ(keys(json::value_from(*chunk).as_object()),
                  (std::vector<std::string>{"status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "metadata"}));
    }
}

TEST(ConnectorTask, ArtifactsMergeAfterCollectedOnesById) {
    // Plays the part of an entry recorded from an earlier artifact event, with file details that
    // the task's own "a1" does not have.
    ArtifactInfo collected_entry;
    collected_entry.artifact_id = "a1";
    collected_entry.name = "chart";
    collected_entry.content_type = "file";
    collected_entry.file_uri = "http://x";
    collected_entry.has_file_uri = true;
    std::vector<ArtifactInfo> collected{collected_entry};
    // Four artifacts on top of one collected entry give three: "a1" is already collected and the
    // second "a2" repeats an id, so in both places the earlier one stays. "a3" is listed although
    // it has neither name nor parts.
    json::array artifacts{artifact("a1", std::string("chart"), text_parts({"dup"})),
                          artifact("a2", std::string("text"), text_parts({"t"})),
                          artifact("a2", std::string("again"), text_parts({"t2"})),
                          artifact("a3", {}, json::array{})};
    auto t = T(task("completed", artifacts));
    // Index 1 is the first "a2", the one that survives the merge, so its description has to turn
    // up in the result.
    t.artifacts->at(1).description = "desc";
    auto chunk = A2AConnector::_process_task_object(t, collected);
    ASSERT_TRUE(chunk);
    // The merge must not write into the caller's list, which still holds its single entry
    // afterwards.
    EXPECT_EQ(collected.size(), 1u);
    ASSERT_EQ(chunk->artifacts->size(), 3u);
    EXPECT_EQ(chunk->artifacts->at(0), collected_entry);
    // An entry made from a task gives the number of its parts and leaves the content type null,
    // whereas one from an artifact event has the content type and no count.
    EXPECT_EQ(json::serialize(json::value_from(chunk->artifacts->at(1))),
              R"({"artifact_id":"a2","name":"text","content_type":null,"mime_type":null,"file_name":null,"has_file_data":false,"has_file_uri":false,"file_data":null,"file_uri":null,"description":"desc","parts":1})");
    EXPECT_EQ(chunk->artifacts->at(2).artifact_id, "a3");
    // No parts gives the number 0 and not null, so it can be told apart from an entry without a
    // count.
    EXPECT_EQ(chunk->artifacts->at(2).parts, 0);
    EXPECT_FALSE(chunk->artifacts->at(2).name);
}

TEST(ConnectorMessage, TextsBecomeAWorkingChunk) {
    auto none = M(json::parse(R"({"kind":"message","messageId":"m","role":"agent","parts":[]})"));
    EXPECT_FALSE(A2AConnector::_process_message_object(none));
    // Data and file parts do not add to the content of a message, so one made up of them gives no
    // chunk, just like one with no parts.
    auto data_only = M(json::parse(R"({"kind":"message","messageId":"m","role":"agent","parts":[{"kind":"data","data":{}},{"kind":"file","file":{"uri":"u"}}]})"));
    EXPECT_FALSE(A2AConnector::_process_message_object(data_only));
    auto two = M(json::parse(R"({"kind":"message","messageId":"m","role":"agent","parts":[{"kind":"text","text":"a"},{"kind":"text","text":"b"}],"contextId":"c"})"));
    auto chunk = A2AConnector::_process_message_object(two);
    ASSERT_TRUE(chunk);
    // The missing task id is written as null, while "artifacts" is left out altogether.
    EXPECT_EQ(json::serialize(json::value_from(*chunk)),
              R"({"status":"success","task_state":"working","content":"a\nb","task_id":null,"context_id":"c","final":false,"metadata":{"kind":"agent_default","message":{"en":"a\nb"},"status":"running","time":0E0}})");
    // For a message the context id comes first and there is no task state; for a task the task id
    // comes first. The text comparison pins both orders.
    EXPECT_EQ(json::serialize(A2AConnector::_extract_task_info(two)), R"({"context_id":"c","task_id":null})");
    EXPECT_EQ(json::serialize(A2AConnector::_extract_task_info(T(task("working", {})))),
              R"({"task_id":"t1","task_state":"working","context_id":"c1"})");
}

TEST(ConnectorDispatch, EachKindGoesToItsDecoderAndUnknownKindsAreDropped) {
    auto tracker = A2AConnector::_create_artifact_tracker();
    // Each call shares the tracker by reference, so the order matters: the artifact has to be
    // decoded before the task that is expected to list it.
    auto decode = [&](const json::value& v) {
        auto r = a2a::decode_stream_result(v);
        return A2AConnector::_process_stream_chunk(r, tracker);
    };
    // An unknown kind is decoded without an exception and then gives no chunk, so such an item
    // does not break off a stream.
    EXPECT_FALSE(decode(json::parse(R"({"kind":"heartbeat"})")));
    auto art = decode(artifact_update("a1", std::string("n"), text_parts({"x"})));
    ASSERT_TRUE(art);
    EXPECT_TRUE(art->artifacts);
    // The task decoder reads the artifacts collected so far.
    auto t = decode(task("completed", {}, text_parts({"done"})));
    ASSERT_TRUE(t);
    // This task brings no artifacts of its own; the single entry comes from the tracker.
    ASSERT_EQ(t->artifacts->size(), 1u);
    EXPECT_EQ(t->artifacts->at(0).artifact_id, "a1");
    EXPECT_EQ(decode(status_update("working", false, text_parts({"s"})))->content, "s");
}

TEST(ConnectorChunk, JsonFormRoundTrips) {
    auto e = A(artifact_update("a1", std::string("n"), text_parts({"x"})));
    auto tracker = A2AConnector::_create_artifact_tracker();
    auto c = A2AConnector::_handle_artifact_update_event(e, tracker);
    auto v = json::value_from(*c);
    // Goes through the typed form and back, so a field that is written but not read again, or the
    // other way round, would break the equality.
    EXPECT_EQ(json::value_to<A2AClientChunk>(v), *c);
    auto err = A2AConnector::_create_error_response("client_side_exception", "x");
    // An error chunk writes only three keys, so reading it back has to accept the missing ones as
    // unset.
    EXPECT_EQ(json::value_to<A2AClientChunk>(json::value_from(err)), err);
    EXPECT_THROW(ArtifactInfo::model_validate(json::parse(R"({"artifact_id":5})")), velk::ValidationError);
    // The count must be a number: the text "2" is refused, not converted, just as the number 5 is
    // refused as an id.
    EXPECT_THROW(ArtifactInfo::model_validate(json::parse(R"({"parts":"2"})")), velk::ValidationError);
}
