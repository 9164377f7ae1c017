// The three calls against a loopback peer: the stream loop, the fold, the blocking call,
// and peers that misbehave.

#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

using namespace velk_test;
using velk_agents::utils::A2AClientChunk;
using velk_agents::utils::A2AConnector;
namespace a2a = velk::a2a;
using namespace std::chrono_literals;

namespace {

// Comparing whole values through this text also checks member order and number form, which a
// comparison of JSON values would let pass.
std::string S(const json::value& v) { return json::serialize(v); }

// Puts a result in the JSON-RPC success envelope and gives the text that sse_reply takes as the
// data of one event.
std::string ev(const json::value& result) { return S(rpc_result(result)); }

// Every message checked in an error chunk starts with this text. Tests append the specific part,
// or use the prefix alone where only the failure itself matters.
std::string prefix = "An unexpected error occurred: ";

// A missing message gives false, so the expectation fails instead of dereferencing an empty
// optional. With start position 0, rfind can match only at the front.
bool starts_with(const std::optional<std::string>& s, std::string_view p) { return s && s->rfind(p, 0) == 0; }

/// The JSON-RPC body of a recorded request.
json::value request_body(const std::string& raw) { return json::parse(raw.substr(raw.find("\r\n\r\n") + 4)); }

// Gives a card whose URL refuses connections, for the path where the call fails before any HTTP
// exchange.
a2a::AgentCard unreachable_card() {
    // A port that was just free: nothing listens there.
    asio::io_context ctx;
    // Port 0 lets the system pick a free port, so the test depends on no fixed number.
    asio::ip::tcp::acceptor a(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port has to be read before close(), because a closed acceptor has no local endpoint to
    // ask.
    auto port = a.local_endpoint().port();
    a.close();
    a2a::AgentCard c;
    c.name = "gone";
    c.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    return c;
}

}  // namespace

TEST(ConnectorStream, StatusThenTaskYieldsTwoChunksAndTheFoldTakesTheTask) {
    // One scripted reply serves both calls below: stream_all and asend_to_agent each connect and
    // get the same two events.
    ScriptedServer server({Reply::raw(sse_reply({
        ev(status_update("working", false, text_parts({"Thinking"}))),
        ev(task("completed", json::array{artifact("a1", std::string("answer"), text_parts({"42"}))})),
    }))});
    auto chunks = stream_all(server.card(), "question", {{"metadata", json::object{{"tool_configs", json::object{}}}}});
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].content, "Thinking");
    EXPECT_EQ(chunks[0].final, false);
    EXPECT_EQ(chunks[1].content, "42");
    EXPECT_EQ(chunks[1].final, true);

    // Taken before the second call, so exactly one request has been recorded here.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("POST / HTTP/1.1"), std::string::npos);
    EXPECT_NE(requests[0].find("Accept: text/event-stream"), std::string::npos);
    auto body = request_body(requests[0]);
    EXPECT_EQ(body.at("method"), "message/stream");
    EXPECT_EQ(body.at("params").at("metadata"), json::parse(R"({"tool_configs":{}})"));
    EXPECT_EQ(body.at("params").at("message").at("parts"), json::parse(R"([{"kind":"text","text":"question"}])"));

    auto result = run([&] { return A2AConnector::asend_to_agent(server.card(), "question"); });
    // All eight fields are set in a folded result. Unset fields are left out of the JSON, which is
    // why an error chunk has only three.
    EXPECT_EQ(json::value_from(result).as_object().size(), 8u);
    EXPECT_EQ(result.status, "success");
    EXPECT_EQ(result.task_state, "completed");
    EXPECT_EQ(result.content, "42");
    EXPECT_EQ(result.task_id, std::optional<std::string>("t1"));
    EXPECT_EQ(result.final, true);
    ASSERT_EQ(result.artifacts->size(), 1u);
    EXPECT_EQ(result.artifacts->at(0).artifact_id, "a1");
    EXPECT_EQ(result.metadata->at("kind"), "final_response");
}

// Error events give no chunk, so the fold has nothing to take over and returns its default: an
// error result with state "failed" that still counts as final.
TEST(ConnectorStream, OnlyJsonRpcErrorsYieldNothingAndTheFoldDefault) {
    ScriptedServer server({Reply::raw(sse_reply({S(rpc_error(-32603, "internal")), S(rpc_error(-32001, "gone"))}))});
    EXPECT_TRUE(stream_all(server.card(), "q").empty());
    auto result = run([&] { return A2AConnector::asend_to_agent(server.card(), "q"); });
    // The text is compared exactly. 0E0 is how a floating-point zero is serialized, so an integer
    // time would fail here.
    EXPECT_EQ(S(json::value_from(result)),
              R"({"status":"error","task_state":"failed","content":"No response received","task_id":"","context_id":"","final":true,"artifacts":[],"metadata":{"kind":"final_response","message":{"en":"Agent execution finished"},"status":"stopped","time":0E0}})");
}

TEST(ConnectorStream, JsonRpcErrorEventIsSkippedAndLoggedWithItsCodeAndMessage) {
    // The server's error must reach the user even though the event gives no chunk; a
    // huge message is cut so that one event cannot flood the log.
    const std::string huge(20000, 'x');
    ScriptedServer server(
        {Reply::raw(sse_reply({S(rpc_error(-32603, "internal")), S(rpc_error(-32001, huge))}))});
    // The capture has to exist before the call, since the warnings are logged while the stream is
    // being read.
    LogCapture logs;
    EXPECT_TRUE(stream_all(server.card(), "q").empty());
    auto warnings = logs.texts(velk::logging::WARNING);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Skipping a JSON-RPC error event from the agent: code -32603, message 'internal'");
    EXPECT_TRUE(starts_with(warnings[1], "Skipping a JSON-RPC error event from the agent: code -32001, message 'xxx"))
        << warnings[1];
    // The message alone is 20000 characters, so staying under 1200 shows it was cut, while the
    // start checked above survives.
    EXPECT_LT(warnings[1].size(), 1200u);
}

TEST(ConnectorStream, UnreachableAgentGivesOneErrorChunkAndAnErrorResult) {
    LogCapture logs;
    auto card = unreachable_card();
    auto chunks = stream_all(card, "q");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].status, "error");
    EXPECT_EQ(chunks[0].error_type, "client_side_exception");
    EXPECT_TRUE(starts_with(chunks[0].message, prefix + "connect to 127.0.0.1:")) << *chunks[0].message;
    // The three members are status, error_type and message.
    EXPECT_EQ(json::value_from(chunks[0]).as_object().size(), 3u);

    // The fold opens its own connection attempt to the same port, so its error text can be
    // compared with that of the streamed chunk.
    auto result = run([&] { return A2AConnector::asend_to_agent(card, "q"); });
    EXPECT_EQ(result.status, "error");
    EXPECT_EQ(result.task_state, "failed");
    EXPECT_EQ(result.content, chunks[0].message);
    EXPECT_EQ(result.final, true);
    // The error chunk has no task id, so the fold keeps its default empty string. This differs
    // from a chunk that carries an explicit null, which replaces the default.
    EXPECT_EQ(result.task_id, std::optional<std::string>(""));
    EXPECT_TRUE(result.artifacts->empty());
    EXPECT_EQ(result.metadata->at("status"), "stopped");
    EXPECT_EQ(result.metadata->at("message").at("en"), "Agent execution finished");
    // The failure is reported through the chunk and the result, not as an ERROR log record.
    EXPECT_TRUE(logs.texts(velk::logging::ERROR).empty());
}

TEST(ConnectorStream, MisbehavingPeersEndTheStreamWithOneErrorChunk) {
    const std::string good1 = ev(status_update("working", false, text_parts({"one"})));
    const std::string good2 = ev(status_update("working", false, text_parts({"two"})));
    // Each case is one reply, the number of good chunks expected before the failure, and the start
    // of the final error message.
    struct Case {
        const char* name;
        Reply reply;
        std::size_t good_chunks;
        std::string message_start;
    };
    std::vector<Case> cases;
    cases.push_back({"non-JSON data after two chunks",
                     Reply::raw(sse_reply({good1, good2, "this is not json"})), 2, prefix + "JSON Error: invalid JSON"});
    // Valid JSON is not enough: the object has no JSON-RPC envelope, so it fails with a different
    // message than unparsable data.
    cases.push_back({"JSON that is no JSON-RPC response", Reply::raw(sse_reply({good1, R"({"hello":1})"})), 1,
                     prefix + "JSON Error: invalid JSON-RPC response"});
    cases.push_back({"malformed result", Reply::raw(sse_reply({ev(json::parse(R"({"kind":"task","id":"t"})"))})), 0,
                     prefix + "JSON Error: invalid Task: field 'contextId' is missing"});
    cases.push_back({"HTTP 500", Reply::raw(http_head(500, "Internal Server Error", "text/plain") + "oops"), 0,
                     prefix + "HTTP Error 500: Internal Server Error"});
    // The content type is wrong here too, yet the HTTP status is what gets reported, so the status
    // takes precedence.
    cases.push_back({"HTTP 404", Reply::raw(http_head(404, "Not Found", "application/json") + "{}"), 0,
                     prefix + "HTTP Error 404: Not Found"});
    // The body is a task that would be accepted inside an event stream. The content type alone
    // makes the call reject it.
    cases.push_back({"wrong content type", Reply::raw(http_head(200, "OK", "application/json") + ev(task("completed", {}))), 0,
                     prefix + "Invalid SSE response or protocol error: expected Content-Type text/event-stream, got 'application/json'"});
    cases.push_back({"garbage instead of HTTP", Reply::raw("SSH-2.0-OpenSSH\r\n\r\n"), 0, prefix});
    // The size line promises 5 bytes and "data:" delivers exactly 5, but the line break after the
    // chunk and the closing zero-size chunk never come. That must surface as an error, not as a
    // normal end.
    cases.push_back({"chunked body cut short",
                     Reply::raw(http_head(200, "OK", "text/event-stream", "Transfer-Encoding: chunked\r\n") + "5\r\ndata:"), 0,
                     prefix});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.reply});
        auto chunks = stream_all(server.card(), "q");
        // The exact count shows both that chunks before the fault are still delivered and that
        // nothing follows the error chunk.
        ASSERT_EQ(chunks.size(), c.good_chunks + 1);
        for (std::size_t i = 0; i < c.good_chunks; ++i) EXPECT_EQ(chunks[i].status, "success");
        auto& last = chunks.back();
        EXPECT_TRUE(last.is_error());
        EXPECT_TRUE(starts_with(last.message, c.message_start)) << last.message.value_or("<none>");
    }
}

TEST(ConnectorStream, AnUnclosedLastEventIsDroppedAndTheStreamEndsNormally) {
    // The body ends inside an event that no blank line closed: event streams drop it.
    const std::string good = ev(status_update("working", false, text_parts({"one"})));
    // Marked final with its own text, so it would show up as a second chunk if the unclosed event
    // were processed.
    const std::string last = ev(status_update("completed", true, text_parts({"cut"})));
    // The tails are a complete data line without a newline, the same line with one newline but no
    // blank line, and JSON cut in the middle. The explicit std::string gives the braced list a
    // single element type.
    for (const std::string& tail : {"data: " + last, "data: " + last + "\n", std::string("data: {\"jsonrpc\":\"2.0\",\"res")}) {
        SCOPED_TRACE(tail);
        ScriptedServer server({Reply::raw(sse_reply({good}) + tail)});
        auto chunks = stream_all(server.card(), "q");
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_FALSE(chunks[0].is_error());
        EXPECT_EQ(chunks[0].content, "one");
    }
}

TEST(ConnectorStream, SilentPeerTimesOutWithTheGivenTimeout) {
    // The peer sends only the response head and then stays connected, so the client waits on a
    // read instead of seeing the end of the body.
    ScriptedServer server({Reply{{{0ms, http_head(200, "OK", "text/event-stream")}}, true}});
    auto started = std::chrono::steady_clock::now();
    // The timeout is in seconds, so 0.3 means 300 ms.
    auto chunks = stream_all(server.card(), "q", {{"http_kwargs", json::object{{"timeout", 0.3}}}});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].is_error());
    EXPECT_NE(chunks[0].message->find("timed out"), std::string::npos) << *chunks[0].message;
    EXPECT_LT(took, 5s);
    // The lower bound shows that the client really waited. It sits 50 ms below the timeout to
    // leave room for timer tolerance.
    EXPECT_GE(took, 250ms);
}

TEST(ConnectorStream, TimeoutBoundsEachReadNotTheWholeStream) {
    // Events 200 ms apart under a 500 ms time-out: the stream takes longer than the
    // time-out in total and still completes.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces{{0ms, http_head(200, "OK", "text/event-stream")}};
    // Four pauses of 200 ms add up to about 800 ms, beyond the 500 ms limit, while each single
    // wait stays below it.
    for (int i = 0; i < 4; ++i)
        pieces.push_back({200ms, "data: " + ev(status_update("working", false, text_parts({"s" + std::to_string(i)}))) + "\n\n"});
    ScriptedServer server({Reply{pieces, false}});
    auto chunks = stream_all(server.card(), "q", {{"http_kwargs", json::object{{"timeout", 0.5}}}});
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[3].content, "s3");
}

TEST(ConnectorStream, BadHttpKwargsEndWithTheErrorChunk) {
    ScriptedServer server({Reply::raw(sse_reply({}))});
    // Covers a null, a value that is no object, and an object whose timeout is no number.
    for (auto& v : {json::value(nullptr), json::value("fast"), json::value(json::object{{"timeout", "soon"}})}) {
        SCOPED_TRACE(S(v));
        auto chunks = stream_all(server.card(), "q", {{"http_kwargs", v}});
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_TRUE(chunks[0].is_error());
    }
    // The arguments are checked before connecting, so the server sees no connection from any of
    // the three calls.
    EXPECT_EQ(server.connections(), 0);
}

TEST(ConnectorStream, HttpKwargsHeadersAreSent) {
    ScriptedServer server({Reply::raw(sse_reply({}))});
    // A null timeout inside the object is accepted, unlike a null in place of the whole object.
    auto chunks = stream_all(server.card(), "q",
                             {{"http_kwargs", json::object{{"headers", json::object{{"X-Trace", "abc"}}}, {"timeout", nullptr}}}});
    // A stream that ends without any event is a normal end: no chunk and no error.
    EXPECT_TRUE(chunks.empty());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("X-Trace: abc"), std::string::npos);
}

TEST(ConnectorStream, FoldKeepsArtifactsOfTheLastFinalChunkAndTheLastMetadata) {
    // The unknown kind in the third event gives no chunk, so the working status is the last one
    // the fold sees.
    ScriptedServer server({Reply::raw(sse_reply({
        ev(artifact_update("f", std::string("final_response"), text_parts({"answer"}), true)),
        ev(status_update("working", false, text_parts({"after"}))),
        ev(json::parse(R"({"kind":"mystery"})")),
    }))});
    auto chunks = stream_all(server.card(), "q");
    ASSERT_EQ(chunks.size(), 2u);
    auto result = run([&] { return A2AConnector::asend_to_agent(server.card(), "q"); });
    // Finality, content, state and metadata follow the last chunk, although an earlier chunk was
    // final.
    EXPECT_EQ(result.final, false);
    EXPECT_EQ(result.content, "after");
    EXPECT_EQ(result.task_state, "working");
    ASSERT_TRUE(result.artifacts);
    EXPECT_TRUE(result.artifacts->empty());  // the final chunk collected nothing
    EXPECT_EQ(result.metadata->at("kind"), "agent_default");
}

TEST(ConnectorStream, FoldTakesIdsAsTheLastChunkHasThem) {
    ScriptedServer server({Reply::raw(sse_reply({
        ev(status_update("working", false, text_parts({"first"}))),
        ev(json::parse(R"({"kind":"message","messageId":"m","role":"agent","parts":[{"kind":"text","text":"hi"}]})")),
    }))});
    auto result = run([&] { return A2AConnector::asend_to_agent(server.card(), "q"); });
    EXPECT_EQ(result.content, "hi");
    // The field is an optional within an optional: the outer one says it was set, the inner one
    // that its value is null. The fold therefore overwrites the id from the first chunk with null.
    ASSERT_TRUE(result.task_id);
    EXPECT_FALSE(result.task_id->has_value());  // the message carried none
    EXPECT_EQ(S(json::value_from(result).at("task_id")), "null");
    EXPECT_EQ(result.final, false);
    EXPECT_EQ(result.status, "success");
    ASSERT_TRUE(result.artifacts);
    EXPECT_TRUE(result.artifacts->empty());  // no final chunk: the default list
}

TEST(ConnectorStream, FinalChunkCarriesTheSummedTimeOfFinishedSteps) {
    // This step only announces a tool call and has no output, so its 9.0 must stay out of the sum.
    json::object call{{"tool_info", json::object{{"tool_calls", json::array{json::object{{"name", "search"}}}}}}, {"time", 9.0}};
    json::object result1{{"tool_info", json::object{{"name", "search"}, {"output", "x"}}}, {"time", 1.5}};
    json::object result2{{"tool_info", json::object{{"name", "calc"}, {"output", "y"}}}, {"time", 0.25}};
    ScriptedServer server({Reply::raw(sse_reply({
        ev(status_update("working", false, text_parts({""}), call)),
        ev(status_update("working", false, text_parts({""}), result1)),
        ev(status_update("working", false, text_parts({""}), result2)),
        ev(artifact_update("r", std::string("final_response"), text_parts({"done"}), true)),
    }))});
    auto chunks = stream_all(server.card(), "q");
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].content, "Processing with tools: search");
    EXPECT_EQ(chunks[1].content, "Completed search");
    EXPECT_EQ(chunks[1].metadata->at("status"), "finished");
    EXPECT_EQ(chunks[3].metadata->at("kind"), "final_response");
    // 1.5 + 0.25 = 1.75 from the two finished steps; counting the announced call would give 10.75.
    EXPECT_EQ(chunks[3].metadata->at("time"), 1.75);
    auto result = run([&] { return A2AConnector::asend_to_agent(server.card(), "q"); });
    EXPECT_EQ(result.task_state, "completed");
    EXPECT_EQ(result.metadata->at("time"), 1.75);
}

TEST(ConnectorStream, ConsumerThatStopsEarlyClosesTheConnection) {
    std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces{
        {0ms, sse_reply({ev(status_update("working", false, text_parts({"first"})))})}};
    // The peer keeps the connection open after one event, so the stream can end only because the
    // consumer closes it.
    ScriptedServer server({Reply{pieces, true}});
    auto first = run([&]() -> asio::awaitable<std::optional<A2AClientChunk>> {
        auto s = A2AConnector::astream_to_agent(server.card(), "q");
        auto c = co_await s.next();
        co_await s.aclose();
        // After aclose(), next() must return an empty optional at once rather than wait for the
        // silent peer.
        auto after = co_await s.next();
        // EXPECT is needed here because a failing ASSERT uses a plain return, which a coroutine
        // does not allow.
        EXPECT_FALSE(after);
        co_return c;
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->content, "first");
}

TEST(ConnectorStream, CancelledCallerSeesTheCancellation) {
    // Only the head arrives, so both kinds of call are still waiting for events when the
    // cancellation comes.
    ScriptedServer server({Reply{{{0ms, http_head(200, "OK", "text/event-stream")}}, true}});
    for (bool streaming : {true, false}) {
        SCOPED_TRACE(streaming);
        asio::io_context ctx;
        velk::LoopScope scope;
        asio::cancellation_signal signal;
        std::exception_ptr error;
        bool got_value = false;
        // The closure is kept in a named variable because the coroutine reaches its captures
        // through it, and it must live until the loop has finished.
        auto body = [&]() -> asio::awaitable<void> {
            if (streaming) {
                auto s = A2AConnector::astream_to_agent(server.card(), "q");
                auto c = co_await s.next();
                got_value = c.has_value();
            } else {
                auto r = co_await A2AConnector::asend_to_agent(server.card(), "q");
                got_value = true;
                (void)r;
            }
        };
        // The completion handler stores the exception, so the checks after the loop can tell a
        // cancellation from a normal return.
        asio::co_spawn(ctx, body(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { error = e; }));
        asio::steady_timer timer(ctx, 200ms);
        // The timer runs on the same context as the call, so the signal is emitted from the loop's
        // thread and not concurrently with the operation it cancels.
        timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
        // The limit turns a cancellation that gets lost into failed checks instead of a test that
        // hangs.
        ctx.run_for(5s);
        EXPECT_FALSE(got_value);
        if (streaming) {
            // The reader of a stream is told by the stream itself; what matters here is
            // that no chunk, error chunk included, reaches it.
            if (error) {
                EXPECT_TRUE(velk::is_cancellation(error));
            }
        } else {
            // The single call has no stream to end quietly, so here the exception itself must
            // reach the caller.
            ASSERT_TRUE(error);
            EXPECT_TRUE(velk::is_cancellation(error));
        }
    }
}

TEST(ConnectorSend, BlockingCallOutsideAndInsideALoop) {
    ScriptedServer server({Reply::raw(sse_reply({ev(task("completed", {}, text_parts({"ok"})))}))});
    {
        LogCapture logs;
        auto result = A2AConnector::send_to_agent(server.card(), "q", {{"metadata", json::object{{"tool_configs", json::object{{"k", 1}}}}}});
        EXPECT_EQ(result.content, "ok");
        // Exactly one INFO record is expected, which shows that the path for a running loop was
        // not taken.
        EXPECT_EQ(logs.texts(velk::logging::INFO), (std::vector<std::string>{"No running loop, safe to use asyncio.run()"}));
        EXPECT_EQ(request_body(server.requests().back()).at("params").at("metadata"),
                  json::parse(R"({"tool_configs":{"k":1}})"));
    }
    {
        // A fresh capture, so the records of the first block are not counted here.
        LogCapture logs;
        auto caller = std::this_thread::get_id();
        std::thread::id worker;
        // The coroutine blocks the thread that drives its loop, so the call can finish only if its
        // work does not depend on that loop.
        auto result = run([&]() -> asio::awaitable<A2AClientChunk> {
            // A blocking call from inside a running loop.
            auto r = A2AConnector::send_to_agent(server.card(), "q");
            co_return r;
        });
        (void)worker;
        (void)caller;
        EXPECT_EQ(result.content, "ok");
        auto infos = logs.texts(velk::logging::INFO);
        ASSERT_EQ(infos.size(), 2u);
        // The rest of this record describes the loop and can differ between runs, so only its
        // start is compared.
        EXPECT_EQ(infos[0].rfind("Running loop: ", 0), 0u);
        EXPECT_EQ(infos[1], "There's a running loop, need to handle differently");
    }
}
