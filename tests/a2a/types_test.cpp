/*
 * Checks the JSON form of the A2A records in both directions and the decoding of event streams.
 * Many tests read literal text into a record and compare its fields or the text written back;
 * malformed input is expected to raise InvalidData. The value writer, value_from followed by
 * serialize, is the reference that the direct text writers write_json and ArtifactUpdateWriter
 * must match byte for byte. The stream tests follow an answer from bytes split at any point
 * through StreamDecoder to a success or error response, and check which memory the decoded values
 * live on. The tests share no state and need no order.
 */
#include <a2a/stream_decoder.hpp>
#include <a2a/server/jsonrpc_handler.hpp>
#include <a2a/types.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace json = boost::json;
using namespace velk::a2a;

namespace {

json::value J(std::string_view text) { return json::parse(text); }

template <class T>
json::value round_trip(std::string_view text) {
    auto v = J(text);
    auto decoded = json::value_to<T>(v);
    return json::value_from(decoded);
}

}  // namespace

TEST(A2ATypes, TaskStateTextsRoundTripAndUnknownTextsAreRefused) {
    // Pairs each state with its wire text, which uses hyphens where the enumerator has an
    // underscore.
    const std::pair<TaskState, std::string_view> cases[] = {
        {TaskState::submitted, "submitted"},   {TaskState::working, "working"},
        {TaskState::input_required, "input-required"}, {TaskState::completed, "completed"},
        {TaskState::canceled, "canceled"},     {TaskState::failed, "failed"},
        {TaskState::rejected, "rejected"},     {TaskState::auth_required, "auth-required"},
        {TaskState::unknown, "unknown"},
    };
    for (auto& [state, text] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(to_string(state), text);
        EXPECT_EQ(parse_task_state(text), state);
        // Goes through the JSON conversions as well, which are separate entry points from
        // to_string and parse_task_state.
        EXPECT_EQ(json::value_to<TaskState>(json::value_from(state)), state);
    }
    // The match is exact: neither the enumerator's spelling nor a capital letter is accepted.
    // parse_task_state answers with an empty result, while the JSON conversion below throws.
    EXPECT_FALSE(parse_task_state("input_required"));
    EXPECT_FALSE(parse_task_state("Completed"));
    EXPECT_THROW(json::value_to<TaskState>(json::value("done")), InvalidData);
    // A rejected task is over; one that needs input can still go on, so it must not count as
    // terminal.
    EXPECT_TRUE(is_terminal(TaskState::rejected));
    EXPECT_FALSE(is_terminal(TaskState::input_required));
}

TEST(A2ATypes, RecordsRoundTripByteForByte) {
    // Written in the order our writer uses, so equality of values also checks that
    // nothing is added or lost.
    const std::pair<const char*, std::string_view> cases[] = {
        {"message",
         R"({"kind":"message","messageId":"m1","role":"agent","parts":[{"kind":"text","text":"hi","metadata":{"x":null}},{"kind":"file","file":{"bytes":"QUJD","mimeType":"text/plain","name":"a.txt"}},{"kind":"file","file":{"uri":"http://x/y","mimeType":null}},{"kind":"data","data":{"k":[1,2]}}],"taskId":"t","contextId":"c","referenceTaskIds":["r"],"metadata":{"tool_info":{"tool_calls":[]},"n":null}})"},
        {"task",
         R"({"kind":"task","id":"t1","contextId":"c1","status":{"state":"input-required","message":{"kind":"message","messageId":"m","role":"agent","parts":[]},"timestamp":"2025-01-01T00:00:00Z"},"history":[],"artifacts":[{"artifactId":"a","name":"n","description":"d","parts":[{"kind":"text","text":"x"}],"metadata":{}}],"metadata":{"a":1}})"},
        {"status-update",
         R"({"kind":"status-update","taskId":"t","contextId":"c","status":{"state":"working"},"final":false,"metadata":{"m":true}})"},
        {"artifact-update",
         R"({"kind":"artifact-update","taskId":"t","contextId":"c","artifact":{"artifactId":"a","parts":[{"kind":"text","text":"x"}]},"append":true,"lastChunk":false})"},
    };
    for (auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto v = J(text);
        // StreamResult picks the record type by "kind", so one decode call serves all four cases.
        auto decoded = json::value_to<StreamResult>(v);
        // Boost.JSON objects compare equal whatever the order of their members, so this checks
        // content only. The text comparison after it also fixes the order.
        EXPECT_EQ(json::value_from(decoded), v);
        EXPECT_EQ(json::serialize(json::value_from(decoded)), text);
    }
}

TEST(A2ATypes, DirectTextWriterMatchesTheValueWriter) {
    // The streamed records written straight to text must equal the serialized value,
    // byte for byte: every optional member present or absent, and every escape.
    std::string awkward = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9 \xe2\x82\xac";
    // Builds a text part without metadata, the shape that most of the records below use.
    auto text = [&](std::string t) { return Part(TextPart{std::move(t), std::nullopt}); };
    Message m;
    // The awkward string is placed in ids, names, texts and metadata in turn, so each of those
    // positions has to be escaped correctly.
    m.message_id = awkward;
    m.role = Role::user;
    // Escapes after a run of plain bytes, across the word boundaries the writer scans by.
    std::string long_text = "0123456789abcdefghij\"klmnopq\\rst\nuvwxyz0123456789\x01end caf\xc3\xa9 0123456789";
    // The file parts cover three forms of an optional member: std::nullopt leaves it out, an inner
    // empty optional is written as null, and an inner string is written as text.
    m.parts = {text(awkward), text(long_text), text(std::string(64, 'a')),
               Part(TextPart{"x", json::object{{"k", awkward}}}),
               Part(FilePart{FileContent{"QUJD", std::nullopt, std::optional<std::string>("a/b"), std::nullopt}, std::nullopt}),
               Part(FilePart{FileContent{std::nullopt, "http://x", std::optional<std::string>(), std::optional<std::string>("n")}, json::object{}}),
               Part(DataPart{json::object{{"n", 1.5}, {"a", json::array{1, nullptr, true}}}, std::nullopt})};
    // Copied before the optional members of `m` are set, so `bare` has neither those nor any
    // parts. Moving the copy further down would lose the case where they are absent.
    Message bare = m;
    bare.parts.clear();
    m.task_id = "t";
    m.context_id = "c";
    m.reference_task_ids = std::vector<std::string>{"r1", awkward};
    // Present but empty: it has to appear as [], unlike the absent member in `bare`.
    m.extensions = std::vector<std::string>{};
    m.metadata = json::object{{"tool_info", json::object{{"id", 7}}}};

    Artifact a;
    a.artifact_id = "a1";
    a.parts = {text("chunk")};
    Artifact texts = a;  // plain texts only, one of them empty and one long
    texts.parts = {text("one"), text(""), text(std::string(40, 'b')), text("c12 ")};
    Artifact full = a;
    full.name = awkward;
    full.description = "d";
    full.extensions = std::vector<std::string>{"e"};
    // An empty object is also a present member and is written as {}.
    full.metadata = json::object{};

    Task t;
    t.id = "t";
    t.context_id = "c";
    t.status.state = TaskState::input_required;
    // `t` keeps only what a task needs, while `rich` fills every optional member set here, with a
    // full message nested in its status and in its history.
    Task rich = t;
    rich.status.message = m;
    rich.status.timestamp = "2026-01-01T00:00:00.000000+00:00";
    rich.history = std::vector<Message>{bare, m};
    rich.artifacts = std::vector<Artifact>{a, full};
    rich.metadata = json::object{{"x", nullptr}};

    TaskStatusUpdateEvent s;
    s.task_id = "t";
    s.context_id = "c";
    s.status = rich.status;
    s.final = true;
    // Taken before `s` gets its metadata, so this copy covers an event without any, with a default
    // status and a false `final`.
    TaskStatusUpdateEvent plain_status = s;
    plain_status.status = TaskStatus{};
    plain_status.final = false;
    s.metadata = json::object{{"m", awkward}};

    TaskArtifactUpdateEvent u;
    u.task_id = "t";
    u.context_id = "c";
    u.artifact = a;
    TaskArtifactUpdateEvent u2 = u;
    u2.artifact = full;
    // An explicit false must be written, whereas in `u` the flag is unset and must not appear.
    u2.append = false;
    u2.last_chunk = true;
    u2.metadata = json::object{{"step_usage", json::object{{"input_tokens", 3}}}};

    // Compares the direct writer with the serialized value for whichever record type it is given.
    auto same = [](const auto& record) {
        std::string direct;
        write_json(direct, record);
        EXPECT_EQ(direct, json::serialize(json::value_from(record)));
    };
    same(m);
    same(bare);
    same(a);
    same(full);
    same(texts);
    same(t);
    same(rich);
    same(s);
    same(plain_status);
    same(u);
    same(u2);
    // Parts are also written on their own, so a mismatch points at the part and not at the message
    // around it.
    for (auto& p : m.parts) same(p);

    // One writer over a stream of updates whose repeated members change between them:
    // each update's text is still its own.
    TaskArtifactUpdateEvent other_task = u2;
    other_task.task_id = "t2";
    TaskArtifactUpdateEvent other_context = u2;
    other_context.context_id = awkward;
    TaskArtifactUpdateEvent other_artifact = u;
    other_artifact.artifact.artifact_id = "a2";
    TaskArtifactUpdateEvent no_name = u2;
    no_name.artifact.name.reset();
    TaskArtifactUpdateEvent no_description = u2;
    no_description.artifact.description.reset();
    TaskArtifactUpdateEvent no_parts = u;
    no_parts.artifact.parts.clear();
    // The common chunk's shapes: a streamed artifact's one plain text, with and without
    // its flags and an empty metadata, and the neighbours that take the general path.
    TaskArtifactUpdateEvent chunk = u;
    // The base for the chunk variants: a name and description, both flags set, empty metadata and
    // the single plain text part inherited from `u`.
    chunk.artifact.name = "streaming_response";
    chunk.artifact.description = "Streaming response from the agent.";
    chunk.append = true;
    chunk.last_chunk = false;
    chunk.metadata = json::object{};
    TaskArtifactUpdateEvent first_chunk = chunk;
    // Only the append flag differs, as it does between the first and the later pieces of a
    // streamed artifact.
    first_chunk.append = false;
    TaskArtifactUpdateEvent escaped_chunk = chunk;
    escaped_chunk.artifact.parts = {text(awkward)};
    TaskArtifactUpdateEvent chunk_with_metadata = chunk;
    chunk_with_metadata.metadata = json::object{{"k", 1}};
    TaskArtifactUpdateEvent part_with_metadata = chunk;
    // The part's metadata is empty but present, so "metadata":{} must be written inside the part;
    // treating it as a plain text would drop it.
    part_with_metadata.artifact.parts = {Part(TextPart{"x", json::object{}})};
    TaskArtifactUpdateEvent two_parts = chunk;
    two_parts.artifact.parts = {text("a"), text("b")};
    TaskArtifactUpdateEvent empty_text = chunk;
    empty_text.artifact.parts = {text("")};
    // Short texts that need an escape, each byte that does, and texts about the length at
    // which the check for one changes.
    std::vector<TaskArtifactUpdateEvent> short_texts;
    // The lengths run from 1 to 17 bytes, with the escape at the start, in the middle or at the
    // end. Fifteen 'y' and a quote make 16 bytes with the escape last; sixteen 'y' and a tab make
    // 17. The byte \x7f and the two bytes of the accented letter need no escape, so they must pass
    // through unchanged.
    for (std::string t : {std::string("a\"b"), std::string("\\"), std::string("\x01"), std::string("x\n"),
                          std::string(16, 'y'), std::string(15, 'y') + "\"", std::string(16, 'y') + "\t",
                          std::string(17, 'z'), std::string("abcd\""), std::string("abc\\defg"),
                          std::string("abcdefgh\x1f"), std::string("abcdefghijklmn\n"), std::string("\x7f\xc3\xa9"),
                          std::string("ok"), std::string("four"), std::string("a\"cd"), std::string("eight ch")}) {
        TaskArtifactUpdateEvent e = chunk;
        e.artifact.parts = {text(t)};
        short_texts.push_back(std::move(e));
    }
    TaskArtifactUpdateEvent last_chunk = chunk;
    last_chunk.last_chunk = true;
    // Unset flags are left out of the text, unlike false ones.
    TaskArtifactUpdateEvent no_flags = chunk;
    no_flags.append.reset();
    no_flags.last_chunk.reset();
    no_flags.metadata.reset();
    // Bare, and framed as an SSE result is: the frame goes around every update, on both paths.
    const std::pair<std::string_view, std::string_view> frames[] = {{"", ""}, {"data: {\"id\":7,\"result\":", "}\n\n"}};
    for (auto [prefix, suffix] : frames) {
        // One writer lasts for the whole sequence, including the short texts after it, so whatever
        // it keeps from one update is still there for the next. A new writer for each update would
        // not test that.
        ArtifactUpdateWriter writer(prefix, suffix);
        // The order matters. Equal neighbours such as u, u cover the repeated case, and going back
        // to u2 after other_context checks that nothing of the update in between remains. Chunks
        // alternate with updates of other shapes so that switching between the two paths is
        // covered too.
        for (const auto* e : {&u, &u, &u2, &u2, &other_task, &other_context, &u2, &other_artifact, &u, &no_name,
                              &no_description, &u2, &no_parts, &u, &chunk, &first_chunk, &chunk, &escaped_chunk,
                              &chunk_with_metadata, &part_with_metadata, &two_parts, &empty_text, &chunk,
                              &last_chunk, &no_flags, &chunk, &u}) {
            // Starts with a character already in place, so a writer that replaced the string
            // instead of appending would fail.
            std::string out = "x";
            writer.write(out, *e);
            EXPECT_EQ(out, "x" + std::string(prefix) + json::serialize(json::value_from(*e)) + std::string(suffix));
        }
        for (const auto& e : short_texts) {
            std::string out;
            writer.write(out, e);
            EXPECT_EQ(out, std::string(prefix) + json::serialize(json::value_from(e)) + std::string(suffix));
            Task task;  // the same texts as a stored task's parts
            task.id = "t";
            task.context_id = "c";
            task.artifacts = std::vector<Artifact>{e.artifact};
            // Emptied because `out` still holds the update's text, while the comparison is with
            // the task alone.
            out.clear();
            write_json(out, task);
            EXPECT_EQ(out, json::serialize(json::value_from(task)));
        }
    }
}

TEST(A2ATypes, AbsentOptionalFieldsAreLeftOutAndNullMetadataReadsAsAbsent) {
    Message m;
    m.message_id = "m";
    m.parts.push_back(TextPart{"hi", std::nullopt});
    // The role was never set above, so this also fixes the default, which is written as "user".
    EXPECT_EQ(json::serialize(json::value_from(m)),
              R"({"kind":"message","messageId":"m","role":"user","parts":[{"kind":"text","text":"hi"}]})");
    // Null reads as absent for both members here, so the difference is lost on purpose; mimeType
    // and name of a file keep it, as the next test shows.
    auto back = json::value_to<Message>(J(R"({"kind":"message","messageId":"m","role":"user","parts":[],"metadata":null,"taskId":null})"));
    EXPECT_FALSE(back.metadata);
    EXPECT_FALSE(back.task_id);
}

// These two fields are optionals inside optionals: the outer one says whether the member was
// there, the inner one whether it was other than null.
TEST(A2ATypes, FileMimeTypeAndNameKeepMissingApartFromNull) {
    auto missing = json::value_to<FileContent>(J(R"({"bytes":"QQ=="})"));
    EXPECT_FALSE(missing.mime_type.has_value());
    EXPECT_FALSE(missing.name.has_value());
    auto null = json::value_to<FileContent>(J(R"({"uri":"u","mimeType":null,"name":null})"));
    ASSERT_TRUE(null.mime_type.has_value());
    EXPECT_FALSE(null.mime_type->has_value());
    ASSERT_TRUE(null.name.has_value());
    EXPECT_FALSE(null.name->has_value());
    // Writing the record again brings both nulls back, so a file passed on to another peer keeps
    // the form it came in.
    EXPECT_EQ(json::serialize(json::value_from(null)), R"({"uri":"u","mimeType":null,"name":null})");
}

TEST(A2ATypes, PartsWithoutKindAreKnownByTheirContent) {
    // Our own message payloads name the part type under "type"; the decoder reads the
    // part by its content member as the protocol's other kits do.
    auto p = json::value_to<Part>(J(R"({"type":"text","text":"hello"})"));
    ASSERT_TRUE(std::holds_alternative<TextPart>(p));
    EXPECT_EQ(std::get<TextPart>(p).text, "hello");
    EXPECT_TRUE(std::holds_alternative<DataPart>(json::value_to<Part>(J(R"({"data":{}})"))));
    // The "type" text alone is not enough: without the content member there is nothing to
    // recognise the part by.
    EXPECT_THROW(json::value_to<Part>(J(R"({"type":"text"})")), InvalidData);
}

TEST(A2ATypes, MalformedInputRaisesInvalidDataNamingTheField) {
    // Each text is paired with the exact message expected. The message names the innermost record
    // at fault: "parts" given as an object inside an artifact update is reported as invalid
    // Artifact, not as an invalid update event.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"kind":"task","contextId":"c","status":{"state":"working"}})", "invalid Task: field 'id' is missing"},
        {R"({"kind":"task","id":"t","contextId":"c","status":{"state":"sleeping"}})", "invalid TaskState: unknown state 'sleeping'"},
        {R"({"kind":"task","id":5,"contextId":"c","status":{"state":"working"}})", "invalid Task: field 'id' must be a string, got a number"},
        {R"({"kind":"status-update","taskId":"t","contextId":"c"})", "invalid TaskStatusUpdateEvent: field 'status' is missing"},
        {R"({"kind":"status-update","taskId":"t","contextId":"c","status":{"state":"working"},"final":"yes"})",
         "invalid TaskStatusUpdateEvent: field 'final' must be a boolean, got a string"},
        {R"({"kind":"artifact-update","taskId":"t","contextId":"c","artifact":{"artifactId":"a","parts":{}}})",
         "invalid Artifact: field 'parts' must be an array, got an object"},
        {R"({"kind":"message","messageId":"m","role":"robot","parts":[]})", "invalid Role: unknown role 'robot'"},
        {R"({"kind":"message","messageId":"m","role":"user","parts":[{"kind":"video"}]})", "invalid Part: unknown kind 'video'"},
        {R"({"kind":"message","messageId":"m","role":"user","parts":[{"kind":"file","file":{}}]})",
         "invalid FileContent: one of 'bytes' or 'uri' is required"},
        {R"({"kind":"message","messageId":"m","role":"user","parts":[],"metadata":[1]})",
         "invalid Message: field 'metadata' must be an object, got an array"},
        {R"([1,2])", "invalid stream result: expected an object, got an array"},
        {R"({"id":"x"})", "invalid stream result: field 'kind' is missing"},
    };
    for (auto& [text, message] : cases) {
        SCOPED_TRACE(std::string(text));
        try {
            (void)decode_stream_result(J(text));
            // Reached only if decoding did not throw. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const InvalidData& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(A2ATypes, UnknownResultKindIsKeptForTheReaderToSkip) {
    // An unknown kind is not an error, while a missing kind is, as the test above shows. A newer
    // peer can thus send results this reader does not know without ending the stream.
    auto r = decode_stream_result(J(R"({"kind":"heartbeat","n":1})"));
    ASSERT_TRUE(std::holds_alternative<UnknownResult>(r));
    // The whole object is kept, including members that no record type describes.
    EXPECT_EQ(std::get<UnknownResult>(r).raw.at("n"), 1);
}

TEST(A2ATypes, StreamingResponsesDecodeIntoSuccessOrError) {
    auto ok = decode_streaming_response(std::string_view(
        R"({"jsonrpc":"2.0","id":"r1","result":{"kind":"status-update","taskId":"t","contextId":"c","status":{"state":"working"},"final":false}})"));
    ASSERT_TRUE(std::holds_alternative<SendStreamingMessageSuccessResponse>(ok));
    auto& s = std::get<SendStreamingMessageSuccessResponse>(ok);
    EXPECT_EQ(s.id, "r1");
    EXPECT_TRUE(std::holds_alternative<TaskStatusUpdateEvent>(s.result));

    // The id is null here, which JSON-RPC allows when the request's own id could not be
    // determined.
    auto err = decode_streaming_response(std::string_view(
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Task not found","data":{"id":"t"}}})"));
    ASSERT_TRUE(std::holds_alternative<JsonRpcErrorResponse>(err));
    auto& e = std::get<JsonRpcErrorResponse>(err);
    // Ties the enumerator to its number on the wire, -32001.
    EXPECT_EQ(e.error.code, static_cast<int>(ErrorCode::task_not_found));
    EXPECT_EQ(e.error.message, "Task not found");
    EXPECT_EQ(*e.error.data, J(R"({"id":"t"})"));

    // In turn: text that is not JSON, a response with neither result nor error, an error without a
    // code, a code beyond the range of a double, and valid JSON that is not an object. All must
    // surface as InvalidData, so a caller has one type to catch.
    const std::string_view bad[] = {"not json", "{\"jsonrpc\":\"2.0\",\"id\":1}", "{\"error\":{\"message\":\"x\"}}",
                                    "{\"error\":{\"code\":1e400}}", "\"just text\""};
    for (auto text : bad) {
        SCOPED_TRACE(std::string(text));
        EXPECT_THROW(decode_streaming_response(text), InvalidData);
    }
}

TEST(A2ATypes, CardKeepsProtocolFieldsAndDropsOurExtrasWhenServed) {
    auto v = J(R"({"name":"A","description":"d","url":"http://h/","version":"1","protocolVersion":"0.2.5",
        "capabilities":{"streaming":true,"tools":["x"]},"defaultInputModes":["text"],"defaultOutputModes":["text"],
        "skills":[{"id":"s","name":"S","description":"sd","tags":["t"],"input_schema":{"type":"object"},"examples":["e"]}],
        "provider":{"organization":"o","url":"u"},"tags":["card"],"securitySchemes":{"k":{"type":"apiKey","in":"header","name":"X"}},
        "security":[{"k":[]}],"supportsAuthenticatedExtendedCard":false})");
    // Reading keeps the extra members and writing drops them, so a card that is read and served
    // again is not equal to its source.
    auto card = json::value_to<AgentCard>(v);
    ASSERT_TRUE(card.capabilities.tools);
    ASSERT_TRUE(card.skills.at(0).input_schema);
    ASSERT_TRUE(card.tags);
    // `out` owns its object, so it does not depend on the temporary value it came from.
    auto out = json::value_from(card).as_object();
    // The extras sit at three depths: on the card, in its capabilities and in a skill. Each is
    // checked, since each is written as part of a different object.
    EXPECT_FALSE(out.contains("tags"));
    EXPECT_FALSE(out.at("capabilities").as_object().contains("tools"));
    EXPECT_FALSE(out.at("skills").at(0).as_object().contains("input_schema"));
    // Compared with the input as a whole, so nothing inside the scheme may be changed or reordered
    // into something else.
    EXPECT_EQ(out.at("securitySchemes"), v.at("securitySchemes"));
    EXPECT_EQ(out.at("protocolVersion"), "0.2.5");
    EXPECT_EQ(out.at("skills").at(0).at("examples"), J(R"(["e"])"));
    // A card without protocolVersion (as older kits serve) reads with ours.
    v.as_object().erase("protocolVersion");
    EXPECT_EQ(json::value_to<AgentCard>(v).protocol_version, PROTOCOL_VERSION);
}

TEST(A2ATypes, StreamingRequestCarriesMethodAndParams) {
    SendStreamingMessageRequest req;
    req.id = "id-1";
    req.params.message.message_id = "m";
    req.params.message.parts.push_back(TextPart{"q", std::nullopt});
    req.params.metadata = json::object{{"tool_configs", json::object{}}};
    auto v = json::value_from(req);
    // jsonrpc and method appear although the test never set them, so they come from the request
    // type itself.
    EXPECT_EQ(json::serialize(v),
              R"({"jsonrpc":"2.0","id":"id-1","method":"message/stream","params":{"message":{"kind":"message","messageId":"m","role":"user","parts":[{"kind":"text","text":"q"}]},"metadata":{"tool_configs":{}}}})");
    auto back = json::value_to<SendStreamingMessageRequest>(v);
    EXPECT_EQ(json::value_from(back), v);
    // The type stands for one method, so a request with another method is refused even when its
    // params would fit.
    v.as_object()["method"] = "message/send";
    EXPECT_THROW(json::value_to<SendStreamingMessageRequest>(v), InvalidData);
}

TEST(A2ATypes, JsonRpcRequestChecksVersionAndId) {
    auto q = json::value_to<JsonRpcRequest>(J(R"({"jsonrpc":"2.0","id":7,"method":"tasks/get","params":{"id":"t"}})"));
    EXPECT_EQ(*q.id, 7);
    // A request without an id is a notification in JSON-RPC. The empty optional keeps it apart
    // from a request whose id is present.
    auto n = json::value_to<JsonRpcRequest>(J(R"({"jsonrpc":"2.0","method":"x"})"));
    EXPECT_FALSE(n.id);
    EXPECT_THROW(json::value_to<JsonRpcRequest>(J(R"({"jsonrpc":"1.0","id":1,"method":"x"})")), InvalidData);
    // An object is no valid id, and in the next line a bare number is no valid params.
    EXPECT_THROW(json::value_to<JsonRpcRequest>(J(R"({"jsonrpc":"2.0","id":{},"method":"x"})")), InvalidData);
    EXPECT_THROW(json::value_to<JsonRpcRequest>(J(R"({"jsonrpc":"2.0","id":1,"method":"x","params":3})")), InvalidData);
    // make() supplies the message that belongs to the code. As no data was given, the written
    // error has no "data" member.
    auto e = JsonRpcError::make(ErrorCode::method_not_found);
    EXPECT_EQ(json::serialize(json::value_from(JsonRpcErrorResponse{json::value(1), e})),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST(A2ATypes, GetTextPartsKeepsOrderAndSkipsOtherParts) {
    std::vector<Part> parts{TextPart{"a", {}}, DataPart{{}, {}}, FilePart{FileContent{std::string("QQ=="), {}, {}, {}}, {}},
                            TextPart{"", {}}, TextPart{"b", {}}};
    // The empty text stays in the result; only parts of another type are skipped.
    EXPECT_EQ(get_text_parts(parts), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(get_text_parts({}).empty());
}

TEST(A2AStreamDecoder, DecodesEventsAcrossArbitrarySplits) {
    // The leading comment block yields no event. CRLF and LF line ends are mixed, and the last
    // event spreads its JSON over two data lines, which SSE joins with a newline; that newline
    // falls between two members, where JSON allows whitespace.
    std::string body =
        ": keep-alive\r\n\r\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"kind\":\"message\",\"messageId\":\"m\",\"role\":\"agent\",\"parts\":[]}}\r\n\r\n"
        "event: message\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\n"
        "data: \"error\":{\"code\":-32603,\"message\":\"boom\"}}\n\n";
    // Step 1 separates every CR from its LF, 2 and 7 cut at shifting places, and 1000 is longer
    // than the body, so it arrives in one piece. The result has to be the same for all of them.
    for (std::size_t step : {1u, 2u, 7u, 1000u}) {
        SCOPED_TRACE(step);
        StreamDecoder d;
        std::vector<SendStreamingMessageResponse> out;
        // substr shortens the last piece by itself when fewer than `step` bytes are left.
        for (std::size_t i = 0; i < body.size(); i += step) d.feed(std::string_view(body).substr(i, step), out);
        d.finish();
        // Two events from four blocks of input lines at most: neither the comment nor the "event:"
        // line counts as one.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<SendStreamingMessageSuccessResponse>(out[0]));
        ASSERT_TRUE(std::holds_alternative<JsonRpcErrorResponse>(out[1]));
        EXPECT_EQ(std::get<JsonRpcErrorResponse>(out[1]).error.message, "boom");
    }
}

TEST(A2AStreamDecoder, AnUnclosedLastEventIsDroppedAtFinish) {
    const std::string done =
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"kind\":\"message\",\"messageId\":\"m\",\"role\":\"agent\",\"parts\":[]}}\n\n";
    // The tails stop inside the JSON, after a complete line with LF or CRLF but without the blank
    // line that closes an event, and at nothing at all. If finish() dispatched the open ones,
    // decoding would raise, since even "{}" has neither result nor error.
    for (std::string_view tail : {"data: {\"jsonrpc\":\"2.0\"", "data: {}\n", "data: x\r\n", ""}) {
        SCOPED_TRACE(std::string(tail));
        StreamDecoder d;
        std::vector<SendStreamingMessageResponse> out;
        d.feed(done, out);
        d.feed(tail, out);
        EXPECT_NO_THROW(d.finish());
        // Only the closed event came out; the unclosed one (not even valid JSON) is gone.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<SendStreamingMessageSuccessResponse>(out[0]));
    }
}

TEST(A2AStreamDecoder, NonJsonDataRaises) {
    StreamDecoder d;
    std::vector<SendStreamingMessageResponse> out;
    // The blank line closes the event, so the error comes out of feed itself and not out of a
    // later finish().
    EXPECT_THROW(d.feed("data: hello\n\n", out), InvalidData);
}

TEST(A2AStreamDecoder, DecodedValuesOwnTheirMemory) {
    // Streamed events are parsed in a short-lived buffer: every JSON value kept in a
    // record must live on the default memory resource.
    auto* heap = json::storage_ptr().get();
    // Compares addresses of memory resources. A value left on the parse buffer's resource would
    // dangle once that buffer is gone, and this shows it without reading the value's memory.
    auto owned = [&](const json::value& v) { return v.storage().get() == heap; };
    auto ok = decode_streaming_response(std::string_view(
        R"({"jsonrpc":"2.0","id":"r","result":{"kind":"task","id":"t","contextId":"c","metadata":{"a":[1]},
        "status":{"state":"working","message":{"kind":"message","messageId":"m","role":"agent","metadata":{"tool_info":{"x":"y"}},
        "parts":[{"kind":"data","data":{"k":{"n":null}},"metadata":{"p":1}}]}},
        "artifacts":[{"artifactId":"a","parts":[],"metadata":{"q":"s"}}]}})"));
    auto& s = std::get<SendStreamingMessageSuccessResponse>(ok);
    EXPECT_TRUE(owned(s.id));
    auto& t = std::get<Task>(s.result);
    // Each place where a record holds raw JSON is checked separately, because each is a member
    // that the decoder has to move off the buffer: metadata on the task, the message, the part and
    // the artifact, and the data of the part.
    EXPECT_EQ(t.metadata->storage().get(), heap);
    auto& m = *t.status.message;
    EXPECT_EQ(m.metadata->storage().get(), heap);
    // Looks one level further down too, as it is the nested contents that would be lost with the
    // buffer.
    EXPECT_EQ(m.metadata->at("tool_info").storage().get(), heap);
    auto& d = std::get<DataPart>(m.parts.at(0));
    EXPECT_EQ(d.data.storage().get(), heap);
    EXPECT_EQ(d.metadata->storage().get(), heap);
    EXPECT_EQ(t.artifacts->at(0).metadata->storage().get(), heap);

    // Error responses take another branch than results, and both their id and their data hold raw
    // JSON.
    auto err = decode_streaming_response(std::string_view(R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"m","data":{"x":[]}}})"));
    auto& e = std::get<JsonRpcErrorResponse>(err);
    EXPECT_TRUE(owned(e.id));
    EXPECT_TRUE(owned(*e.error.data));
    // A result of unknown kind keeps its entire object, so all of it must be on the default
    // resource.
    auto unknown = decode_streaming_response(std::string_view(R"({"jsonrpc":"2.0","id":5,"result":{"kind":"other","v":{"w":1}}})"));
    auto& u = std::get<UnknownResult>(std::get<SendStreamingMessageSuccessResponse>(unknown).result);
    EXPECT_TRUE(owned(u.raw));
    EXPECT_EQ(u.raw.at("v").as_object().at("w"), 1);
}

// What a remote agent or a client sends is read as JSON from outside: an unpaired surrogate
// escape (a JavaScript peer that cut a string inside an emoji) reads as U+FFFD on the client's
// event stream and in our server's request reading; a number beyond a double is refused on
// both, and a non-finite number held in a record is written as null.
namespace {
TEST(A2AHostileJson, LoneSurrogatesReadAndNonFiniteNumbersAreRefused) {
    const std::string replacement = "\xEF\xBF\xBD";
    auto event = decode_streaming_response(std::string_view(
        R"({"jsonrpc":"2.0","id":"r","result":{"kind":"status-update","taskId":"t","contextId":"c","final":false,)"
        R"("status":{"state":"working","message":{"kind":"message","messageId":"m","role":"agent",)"
        R"("parts":[{"kind":"text","text":"half \ud83d"}]}}}})"));
    auto& ok = std::get<SendStreamingMessageSuccessResponse>(event);
    auto& update = std::get<TaskStatusUpdateEvent>(ok.result);
    ASSERT_TRUE(update.status.message);
    // Only the lone surrogate is replaced; the text before it stays as sent.
    EXPECT_EQ(std::get<TextPart>(update.status.message->parts.at(0)).text, "half " + replacement);

    // The same bytes through the event-stream decoder of the client.
    StreamDecoder decoder(1 << 16);
    std::vector<SendStreamingMessageResponse> out;
    decoder.feed(R"(data: {"jsonrpc":"2.0","id":"r","result":{"kind":"status-update","taskId":"t","contextId":"c",)"
                 R"("final":true,"status":{"state":"completed"},"metadata":{"k\udc00":"v"}}})"
                 "\n\n",
                 out);
    ASSERT_EQ(out.size(), 1u);
    auto& last = std::get<TaskStatusUpdateEvent>(std::get<SendStreamingMessageSuccessResponse>(out[0]).result);
    // The replacement applies to object keys as well as to values; here the lone half is a low
    // surrogate.
    EXPECT_TRUE(last.metadata->contains("k" + replacement));

    // A double ends at about 1.8e308, so neither 1e400 nor -1e999 fits. The first sits in an
    // event's metadata and the second in an array inside a data part, so the refusal does not
    // depend on where the number is.
    const std::string_view refused[] = {
        R"({"jsonrpc":"2.0","id":"r","result":{"kind":"status-update","taskId":"t","contextId":"c","final":false,)"
        R"("status":{"state":"working"},"metadata":{"n":1e400}}})",
        R"({"jsonrpc":"2.0","id":"r","result":{"kind":"message","messageId":"m","role":"agent",)"
        R"("parts":[{"kind":"data","data":{"n":[-1e999]}}]}})",
    };
    for (auto text : refused) {
        SCOPED_TRACE(std::string(text));
        EXPECT_THROW(decode_streaming_response(text), InvalidData);
    }

    auto call = server::parse_rpc_request(R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":)"
                                  R"({"role":"user","messageId":"m","parts":[{"kind":"text","text":"\ud83d"}]}}})");
    // On failure the message prints the error response. That std::get is evaluated only when the
    // assertion has failed, when the variant is expected to hold the error.
    ASSERT_TRUE(std::holds_alternative<server::RpcCall>(call)) << "refused as " << json::serialize(json::value_from(std::get<JsonRpcErrorResponse>(call)));
    EXPECT_EQ(std::get<server::RpcCall>(call).params->at("message").at("parts").at(0).at("text"), json::value(replacement));

    TaskStatusUpdateEvent held;
    held.task_id = "t";
    held.context_id = "c";
    held.status.state = TaskState::working;
    // JSON text has no form for infinity or NaN, so the test puts them into the record directly.
    held.metadata = json::object{{"n", std::numeric_limits<double>::infinity()}, {"m", std::nan("")}};
    std::string written;
    write_json(written, held);
    EXPECT_NE(written.find(R"("metadata":{"n":null,"m":null})"), std::string::npos) << written;
    // The output must also be readable again: a bare inf or nan in it would make the whole event
    // invalid JSON for the receiver.
    EXPECT_NO_THROW((void)json::parse(written)) << written;
}
}  // namespace
