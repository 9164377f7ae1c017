// Our card resolver and connector against an agent served by the official JavaScript SDK.

#include "a2a_client_support.hpp"

#include "velk_agents/utils/a2a_connector.hpp"

#include <a2a/card_resolver.hpp>
#include <a2a/client.hpp>
#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <memory>
#include <regex>

namespace json = boost::json;
namespace asio = boost::asio;
namespace a2a = velk::a2a;
using velk_agents::utils::A2AClientChunk;
using velk_agents::utils::A2AConnector;

namespace {

// The suite shares one node process and one resolved card across its tests, since starting the
// peer for each test would be slow. Tests must treat both as read-only, because a change to the
// card would reach the tests that run later.
class A2AInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The constructor blocks until the child has printed its port or given up, so the port can
        // be tested straight away.
        peer_ = std::make_unique<velk_interop::NodePeer>(std::string(VELK_SOURCE_DIR) + "/tests/interop/a2a_peer_server.mjs");
        // Leaves card_ null when the peer failed to start; SetUp then fails each test with a clear
        // message instead of resolving against port 0.
        if (peer_->port() == 0) return;
        a2a::A2ACardResolver resolver(peer_->base_url());
        card_ = std::make_unique<a2a::AgentCard>(velk::run_sync([&] { return resolver.get_agent_card(); }));
    }
    static void TearDownTestSuite() {
        // Resetting here stops the child at the end of the suite: the destructor closes its stdin,
        // sends SIGTERM and waits for it. Left to static destruction, the process would live until
        // the whole program exits.
        card_.reset();
        peer_.reset();
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, which is why the bodies can
        // dereference card_ and peer_ without checking them.
        ASSERT_NE(peer_->port(), 0) << "the node peer did not start";
        ASSERT_TRUE(card_);
    }

    // Drains the connector's stream into a vector so that tests can check the number and order of
    // chunks. Capturing the parameters by reference works because run_sync returns only once the
    // coroutine has finished.
    static std::vector<A2AClientChunk> stream(json::value message, json::object kwargs = {}) {
        return velk::run_sync([&]() -> asio::awaitable<std::vector<A2AClientChunk>> {
            // The stream is a named local of the coroutine, so it stays alive while collect() is
            // suspended.
            auto s = A2AConnector::astream_to_agent(*card_, message, kwargs);
            co_return co_await s.collect();
        });
    }
    // The single-answer counterpart of stream(): the same message and arguments, but one chunk
    // that sums up the exchange.
    static A2AClientChunk send(json::value message, json::object kwargs = {}) {
        return velk::run_sync([&] { return A2AConnector::asend_to_agent(*card_, message, kwargs); });
    }

    static std::unique_ptr<velk_interop::NodePeer> peer_;
    static std::unique_ptr<a2a::AgentCard> card_;
};

std::unique_ptr<velk_interop::NodePeer> A2AInterop::peer_;
std::unique_ptr<a2a::AgentCard> A2AInterop::card_;

// Accepts lower-case hex only, in groups of 8-4-4-4-12, so 36 characters with the dashes. The
// regex is static and therefore compiled once.
bool is_uuid(const std::string& s) {
    static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    return std::regex_match(s, re);
}

std::string id(const std::optional<std::optional<std::string>>& v) { return v && *v ? **v : std::string("<none>"); }

}  // namespace

TEST_F(A2AInterop, CardIsResolvedFromTheWellKnownPath) {
    EXPECT_EQ(card_->name, "Interop Peer");
    // The card's URL ends in a slash while base_url() does not, hence the added "/".
    EXPECT_EQ(card_->url, peer_->base_url() + "/");
    EXPECT_EQ(card_->capabilities.streaming, true);
    ASSERT_EQ(card_->skills.size(), 1u);
    EXPECT_EQ(card_->skills[0].tags, std::vector<std::string>{"test"});
    // The second argument replaces the default card path. A path the peer does not serve has to
    // surface as velk::Error, not as an empty card.
    a2a::A2ACardResolver missing(peer_->base_url(), "/no/such/card.json");
    EXPECT_THROW(velk::run_sync([&] { return missing.get_agent_card(); }), velk::Error);
}

TEST_F(A2AInterop, ToolActivityStreamedArtifactAndFinalResponse) {
    auto chunks = stream("tools");
    // Fatal, because the checks below index up to chunks[4]. On a mismatch the whole list is
    // printed as JSON.
    ASSERT_EQ(chunks.size(), 5u) << json::serialize(json::value_from(chunks));
    for (auto& c : chunks) {
        EXPECT_EQ(c.status, "success");
        EXPECT_TRUE(is_uuid(id(c.task_id)));
        EXPECT_EQ(id(c.task_id), id(chunks[0].task_id));
    }
    // Tool call: names in call order, the server's tool_info carried over.
    EXPECT_EQ(chunks[0].content, "Processing with tools: search, calc");
    EXPECT_EQ(chunks[0].task_state, "working");
    EXPECT_EQ(chunks[0].metadata->at("kind"), "agent_step");
    EXPECT_EQ(chunks[0].metadata->at("status"), "running");
    // Index 1 is the second call, matching the second name in "search, calc" above.
    EXPECT_EQ(chunks[0].metadata->at("tool_info").at("tool_calls").at(1).at("name"), "calc");
    // Tool result.
    EXPECT_EQ(chunks[1].content, "Completed search");
    EXPECT_EQ(chunks[1].metadata->at("status"), "finished");
    EXPECT_EQ(chunks[1].metadata->at("time"), 1.5);
    // The streamed artifact: its first and its last chunk only.
    EXPECT_EQ(chunks[2].content, "The ");
    EXPECT_EQ(chunks[2].final, false);
    ASSERT_EQ(chunks[2].artifacts->size(), 1u);
    EXPECT_EQ(chunks[2].artifacts->at(0).artifact_id, "stream-1");
    EXPECT_EQ(chunks[3].content, "42");
    EXPECT_EQ(chunks[3].final, true);
    // Here final marks the end of the artifact, not of the task: the state is still "working" and
    // a completed chunk follows.
    EXPECT_EQ(chunks[3].task_state, "working");
    // Only the content differs between the two chunks ("The " and "42"); the artifact entry they
    // carry is the same.
    EXPECT_EQ(chunks[3].artifacts->at(0), chunks[2].artifacts->at(0));
    // The final response: completed, every collected artifact, the summed step time.
    EXPECT_EQ(chunks[4].content, "The answer is 42");
    EXPECT_EQ(chunks[4].task_state, "completed");
    EXPECT_EQ(chunks[4].final, true);
    ASSERT_EQ(chunks[4].artifacts->size(), 1u);
    EXPECT_EQ(chunks[4].artifacts->at(0).name, "streaming_response");
    EXPECT_EQ(chunks[4].metadata->at("kind"), "final_response");
    // Only one step reported a time, the 1.5 of chunks[1], so the sum is 1.5 as well.
    EXPECT_EQ(chunks[4].metadata->at("time"), 1.5);

    // A second run of the same scenario. The single result has to agree with chunks[4], the last
    // chunk of the stream, and not with one of the intermediate ones.
    auto result = send("tools");
    EXPECT_EQ(result.status, "success");
    EXPECT_EQ(result.task_state, "completed");
    EXPECT_EQ(result.content, "The answer is 42");
    EXPECT_EQ(result.final, true);
    EXPECT_EQ(result.artifacts->size(), 1u);
}

TEST_F(A2AInterop, RemoteFailureIsReportedNotFoldedIntoSuccess) {
    auto chunks = stream("fail");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].content, "Working on it");
    EXPECT_EQ(chunks[1].task_state, "failed");
    EXPECT_EQ(chunks[1].content, "");
    // A failed task ends the stream without a final flag, so a caller has to read task_state to
    // learn how it ended.
    EXPECT_EQ(chunks[1].final, false);
    auto result = send("fail");
    // status tells whether the exchange with the peer worked, task_state how the remote task went.
    // A remote failure therefore pairs "success" with "failed".
    EXPECT_EQ(result.status, "success");
    EXPECT_EQ(result.task_state, "failed");

    // An executor that throws: the kit reports a failed status with its text.
    auto thrown = stream("throw");
    // No "working" chunk comes first here, unlike the "fail" scenario: the failure is the only
    // thing reported.
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(thrown[0].task_state, "failed");
    EXPECT_EQ(thrown[0].content, "Agent execution error: executor exploded");
}

// The SDK's peer sends texts cut inside an emoji ("\ud83d" on the wire): they read as
// U+FFFD and the rest of the stream arrives.
TEST_F(A2AInterop, TextsCutInsideAnEmojiKeepTheStream) {
    auto chunks = stream("cut");
    // Fatal, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(chunks.empty());
    std::vector<std::string> contents;
    for (const auto& c : chunks) contents.push_back(c.content.value_or("<none>"));
    // The bytes EF BF BD are U+FFFD in UTF-8, standing where the half emoji was.
    EXPECT_EQ(contents.front(), "thinking \xEF\xBF\xBD");
    // Only the presence of the answer text is checked, not its position or how often it occurs.
    EXPECT_NE(std::find(contents.begin(), contents.end(), "answer \xEF\xBF\xBD"), contents.end());
    // Reaching "completed" shows that the events after the cut text were still read.
    EXPECT_EQ(chunks.back().task_state, "completed");
    auto result = send("cut");
    EXPECT_EQ(result.task_state, "completed");
}

TEST_F(A2AInterop, WholeTaskAndMessage) {
    auto task_chunks = stream("task");
    // An answer that is a whole task gives a single chunk that is already completed and final.
    ASSERT_EQ(task_chunks.size(), 1u);
    auto& t = task_chunks[0];
    EXPECT_EQ(t.content, "Whole task answer");
    EXPECT_EQ(t.task_state, "completed");
    EXPECT_EQ(t.final, true);
    ASSERT_EQ(t.artifacts->size(), 2u);
    // Comparing the serialized text fixes the key order too, and shows that unset fields are
    // written as null instead of being left out. "parts" is a number, not the parts themselves.
    EXPECT_EQ(json::serialize(json::value_from(t.artifacts->at(0))),
              R"({"artifact_id":"t-art-1","name":"summary","content_type":null,"mime_type":null,"file_name":null,"has_file_data":false,"has_file_uri":false,"file_data":null,"file_uri":null,"description":"the summary","parts":1})");
    EXPECT_EQ(t.artifacts->at(1).artifact_id, "t-art-2");

    auto message_chunks = stream("message");
    ASSERT_EQ(message_chunks.size(), 1u);
    auto& m = message_chunks[0];
    EXPECT_EQ(m.content, "Hello\nworld");
    // A plain message is reported as "working" and not final, even though it is the only chunk of
    // its stream.
    EXPECT_EQ(m.task_state, "working");
    EXPECT_EQ(m.final, false);
    EXPECT_FALSE(m.artifacts);
    // The outer optional is set and the inner one empty: the task id is present but null, which
    // differs from a missing field.
    ASSERT_TRUE(m.task_id);
    EXPECT_FALSE(m.task_id->has_value());

    // send_to_agent returns its chunk directly, so it is called without run_sync.
    auto blocking = A2AConnector::send_to_agent(*card_, "task");
    EXPECT_EQ(blocking.content, "Whole task answer");
}

TEST_F(A2AInterop, FileArtifacts) {
    auto chunks = stream("file");
    ASSERT_EQ(chunks.size(), 2u);
    // The 16 is the length of the base64 string checked below, not of the 12 bytes it encodes.
    EXPECT_EQ(chunks[0].content, "File artifact: report.pdf (16 bytes base64 data)");
    EXPECT_EQ(chunks[0].final, true);
    auto& e0 = chunks[0].artifacts->at(0);
    EXPECT_EQ(e0.file_data, "SGVsbG8gd29ybGQh");
    EXPECT_EQ(e0.mime_type, "application/pdf");
    EXPECT_TRUE(e0.has_file_data);
    EXPECT_EQ(chunks[1].content, "File artifact: link (URI: https://example.com/r.csv)");
    auto& e1 = chunks[1].artifacts->at(0);
    // The type stays generic although the URI ends in ".csv": it is not derived from the file
    // extension.
    EXPECT_EQ(e1.mime_type, "application/octet-stream");
    EXPECT_EQ(e1.file_name, "link");
    EXPECT_TRUE(e1.has_file_uri);
}

TEST_F(A2AInterop, KeywordArgumentsReachThePeer) {
    // The null value is deliberate: it has to arrive as null and not be dropped on the way.
    json::object meta{{"tool_configs", json::object{{"search", json::object{{"limit", 3}, {"key", nullptr}}}}}};
    // "ignored" is no argument the connector knows. The exact comparison of the metadata below
    // also shows that it does not leak in there.
    auto chunks = stream("echo", {{"metadata", meta}, {"context_id", "ctx-given"}, {"ignored", true}});
    ASSERT_EQ(chunks.size(), 1u);
    // The echo reply is JSON text describing what the peer received, so these checks look at the
    // request as it arrived, not as it was built here.
    auto seen = json::parse(*chunks[0].content);
    EXPECT_EQ(seen.at("metadata"), meta);
    EXPECT_EQ(seen.at("contextId"), "ctx-given");
    EXPECT_EQ(id(chunks[0].context_id), "ctx-given");
    // Without metadata the peer still sees an empty object; at() would throw if the key were
    // missing.
    auto no_meta = json::parse(*stream("echo")[0].content);
    EXPECT_EQ(no_meta.at("metadata"), json::object{});
}

TEST_F(A2AInterop, PeerErrorResponseIsSkipped) {
    // A task id the peer does not know: it answers one JSON-RPC error event.
    auto chunks = stream("echo", {{"task_id", "no-such-task"}});
    // The error event produces no chunk, so a stream alone cannot tell a refused request from an
    // empty answer.
    EXPECT_TRUE(chunks.empty());
    auto result = send("echo", {{"task_id", "no-such-task"}});
    EXPECT_EQ(result.status, "error");
    // With no chunk to return, send() falls back to a fixed text; the peer's own error message is
    // not passed on.
    EXPECT_EQ(result.content, "No response received");
}

TEST_F(A2AInterop, KitClientSendsMessageSend) {
    // Uses the kit's client directly, without the connector, so the raw JSON-RPC answer can be
    // examined.
    a2a::A2AClient client(*card_);
    a2a::SendMessageRequest req;
    req.id = 7;
    req.params.message.message_id = "m-send";
    req.params.message.parts.push_back(a2a::TextPart{"task", {}});
    auto answer = velk::run_sync([&] { return client.send_message(req); });
    ASSERT_TRUE(std::holds_alternative<a2a::SendMessageSuccessResponse>(answer));
    auto& ok = std::get<a2a::SendMessageSuccessResponse>(answer);
    // The answer has to carry the id of the request it belongs to.
    EXPECT_EQ(ok.id, 7);
    // std::get throws if the result holds something other than a task, which also fails the test.
    auto& t = std::get<a2a::Task>(ok.result);
    EXPECT_EQ(t.status.state, a2a::TaskState::completed);
    ASSERT_TRUE(t.artifacts);
    EXPECT_EQ(a2a::get_text_parts(t.artifacts->at(0).parts), std::vector<std::string>{"Whole task answer"});

    // Only the task id changes in the reused request, so the refusal can come from nothing else.
    req.params.message.task_id = "unknown-task";
    auto refused = velk::run_sync([&] { return client.send_message(req); });
    ASSERT_TRUE(std::holds_alternative<a2a::JsonRpcErrorResponse>(refused));
    // A JSON-RPC error comes back as a value in the variant, not as an exception, so callers must
    // check which alternative they hold.
    EXPECT_EQ(std::get<a2a::JsonRpcErrorResponse>(refused).error.code, static_cast<int>(a2a::ErrorCode::task_not_found));
}
