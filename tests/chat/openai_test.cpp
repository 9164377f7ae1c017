// ChatOpenAI against a small loopback stand-in of the chat-completions endpoint.

#include "chat/add_messages.hpp"
#include "chat/openai.hpp"

#include "graph/state_graph.hpp"
#include "http/server.hpp"

#include "velk/env.hpp"
#include "velk/run_sync.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk::chat;

/// Answers POST /v1/chat/completions from a script of bodies (JSON or SSE events) and
/// records what it received.
struct FakeOpenAI {
    // A non-empty events list selects the streamed form, which goes out with status 200. The
    // status and json members count only when events is empty.
    struct Answer {
        int status = 200;
        std::string json;                 // a whole answer
        std::vector<std::string> events;  // or the data of streamed events
    };
    std::mutex mutex;
    std::vector<Answer> answers;
    std::vector<json::value> bodies;
    std::vector<std::string> auth;
    // Declared last and therefore destroyed first, while the mutex and the vectors its handler
    // reaches through this still exist.
    velk::http::Server server;

    // The server is already running when the constructor returns, so a test has to push its
    // answers before the first model call.
    FakeOpenAI() {
        server.route("POST", "/v1/chat/completions",
                     [this](velk::http::ServerRequest& req, velk::http::ServerResponse& res) -> asio::awaitable<void> {
                         Answer a;
                         {
                             // Recording the request and picking its answer happen under one lock,
                             // which keeps the count and the index in step. The answer is copied
                             // out, and the lock is released before the first co_await, so the
                             // mutex is never held while the coroutine is suspended.
                             std::lock_guard lock(mutex);
                             bodies.push_back(json::parse(req.body));
                             auth.push_back(req.header("Authorization").value_or(""));
                             // The body just stored gives the index: the first request takes
                             // answers[0], the second answers[1]. A request beyond the script
                             // makes at() throw std::out_of_range.
                             a = answers.at(bodies.size() - 1);
                         }
                         if (a.events.empty()) {
                             res.text(a.status, a.json, "application/json");
                             co_return;
                         }
                         co_await res.start_stream(200, "text/event-stream");
                         for (auto& data : a.events) {
                             velk::http::SseEvent e;
                             e.data = data;
                             co_await res.send_event(std::move(e));
                         }
                     });
        server.start();
    }
    // The prefix belongs to the base address, so the client adds only the rest of the path to hit
    // the route above.
    std::string base() const { return server.base_url() + "/v1"; }
};

// System, human, assistant and tool message in that order. The tool message carries "call_0", the
// id of the assistant's tool call, and the assistant's own text is empty.
Messages conversation() {
    auto ai = std::make_shared<AIMessage>(json::value(""));
    ai->tool_calls.push_back(ToolCall{"call_0", "weather", {{"city", "Oslo"}}});
    return Messages{std::make_shared<SystemMessage>(json::value("Be brief.")),
                    std::make_shared<HumanMessage>(json::value("Weather?")), ai,
                    std::make_shared<ToolMessage>(json::value("Sunny"), "call_0")};
}

// Checks both directions of one exchange: how the answer's JSON becomes message fields, and which
// request body the conversation and the bound tools turn into.
TEST(ChatOpenAI, OneShotCallWithToolsAndUsage) {
    FakeOpenAI fake;
    // The content is null and must read as empty text. The arguments are JSON text inside a JSON
    // string, so they need a second parse to become an object.
    fake.answers.push_back({200, R"({"id": "chatcmpl-1", "model": "gpt-test", "choices": [{"index": 0,
        "message": {"role": "assistant", "content": null, "tool_calls": [{"id": "call_9", "type": "function",
        "function": {"name": "weather", "arguments": "{\"city\": \"Rome\"}"}}]}, "finish_reason": "tool_calls"}],
        "usage": {"prompt_tokens": 11, "completion_tokens": 5, "total_tokens": 16,
                  "completion_tokens_details": {"reasoning_tokens": 2}}})"});
    auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.model = "gpt-test", .api_key = "sk-test", .base_url = fake.base()});
    json::array tools{json::parse(R"({"type": "function", "function": {"name": "weather", "description": "w",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}})")};
    auto bound = model->bind_tools(tools);
    auto reply = velk::run_sync([&] { return bound->ainvoke(conversation()); });
    EXPECT_EQ(reply->text(), "");
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    EXPECT_EQ(reply->tool_calls[0], (ToolCall{"call_9", "weather", {{"city", "Rome"}}}));
    // The counters get new names on the way in: prompt_tokens 11 becomes input_tokens,
    // completion_tokens 5 becomes output_tokens, and the nested reasoning_tokens 2 becomes
    // "reasoning" under output_token_details.
    EXPECT_EQ(json::value(*reply->usage_metadata),
              json::parse(R"({"input_tokens": 11, "output_tokens": 5, "total_tokens": 16,
                              "output_token_details": {"reasoning": 2}})"));
    EXPECT_EQ(reply->response_metadata.at("finish_reason"), "tool_calls");
    EXPECT_EQ(*reply->id, "chatcmpl-1");

    ASSERT_EQ(fake.bodies.size(), 1u);
    EXPECT_EQ(fake.auth[0], "Bearer sk-test");
    // The assistant's empty text goes out as null beside its tool call. Boost.JSON ignores key
    // order when it compares objects, but the arguments are a string and must match character by
    // character, without a space after the colon.
    auto want = json::parse(R"({"model": "gpt-test", "messages": [
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Weather?"},
        {"role": "assistant", "content": null, "tool_calls": [{"id": "call_0", "type": "function",
            "function": {"name": "weather", "arguments": "{\"city\":\"Oslo\"}"}}]},
        {"role": "tool", "content": "Sunny", "tool_call_id": "call_0"}],
        "tools": [{"type": "function", "function": {"name": "weather", "description": "w",
            "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}]})");
    EXPECT_EQ(fake.bodies[0], want) << json::serialize(fake.bodies[0]);
}

// Two text pieces, a tool call cut inside its arguments, a finish reason, a usage event without
// choices, and the end mark. The second tool piece has no id or name and belongs to the first only
// through index 0; the halves {"ci and ty": "Oslo"} join to {"city": "Oslo"}.
std::vector<std::string> streamed_answer() {
    return {
        R"({"id": "c2", "model": "gpt-test", "choices": [{"index": 0, "delta": {"role": "assistant", "content": "Hel"}, "finish_reason": null}]})",
        R"({"id": "c2", "model": "gpt-test", "choices": [{"index": 0, "delta": {"content": "lo"}, "finish_reason": null}]})",
        R"({"id": "c2", "model": "gpt-test", "choices": [{"index": 0, "delta": {"tool_calls": [{"index": 0, "id": "call_1", "type": "function", "function": {"name": "weather", "arguments": "{\"ci"}}]}, "finish_reason": null}]})",
        R"({"id": "c2", "model": "gpt-test", "choices": [{"index": 0, "delta": {"tool_calls": [{"index": 0, "function": {"arguments": "ty\": \"Oslo\"}"}}]}, "finish_reason": null}]})",
        R"({"id": "c2", "model": "gpt-test", "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]})",
        R"({"id": "c2", "model": "gpt-test", "choices": [], "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}})",
        "[DONE]",
    };
}

TEST(ChatOpenAI, StreamedAnswerMergesToTheWholeMessage) {
    FakeOpenAI fake;
    fake.answers.push_back({200, "", streamed_answer()});
    auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.model = "gpt-test", .api_key = "k", .base_url = fake.base()});
    std::vector<std::string> pieces;
    // Stays empty until the first chunk arrives, which is copied in; later chunks are added to it.
    std::optional<AIMessageChunk> total;
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto s = model->astream(Messages{std::make_shared<HumanMessage>(json::value("q"))});
        while (auto c = co_await s.next()) {
            pieces.push_back(c->text());
            if (total) *total += *c;
            else total = *c;
        }
    });
    // Seven events give six chunks: two with text, four with empty text for the two tool pieces,
    // the finish reason and the usage, and none for the end mark.
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo", "", "", "", ""}));
    // The arguments are complete only in the sum of all chunks, so the tool call is checked on the
    // merged message and not on a single chunk.
    auto msg = total->to_message();
    EXPECT_EQ(msg->text(), "Hello");
    ASSERT_EQ(msg->tool_calls.size(), 1u);
    EXPECT_EQ(msg->tool_calls[0], (ToolCall{"call_1", "weather", {{"city", "Oslo"}}}));
    EXPECT_EQ(msg->usage_metadata->at("total_tokens"), 7);
    EXPECT_EQ(fake.bodies.at(0).at("stream"), true);
    // The endpoint sends token counts in a stream only when asked to, so without this option the
    // usage event would not come.
    EXPECT_EQ(fake.bodies.at(0).at("stream_options").at("include_usage"), true);
}

// The node asks for a whole reply with ainvoke, yet the scripted answer is a stream and the run
// reports its pieces as events. The reply is still merged into one message with its tool call.
TEST(ChatOpenAI, InsideAGraphEventRunTheCallStreams) {
    using namespace velk::graph;
    FakeOpenAI fake;
    fake.answers.push_back({200, "", streamed_answer()});
    auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.model = "gpt-test", .api_key = "k", .base_url = fake.base()});
    StateSchema schema;
    schema.field("messages", add_messages);
    StateGraph g(schema);
    g.add_node("agent", [model](const State& s, const RunnableConfig& cfg) -> asio::awaitable<NodeResult> {
        auto reply = co_await model->ainvoke(*s.messages("messages"), cfg);
        co_return NodeResult{State{{"messages", Messages{reply}}}};
    });
    g.set_entry_point("agent");
    auto app = g.compile();
    std::vector<std::string> pieces;
    std::shared_ptr<AIMessage> last;
    velk::run_sync([&]() -> asio::awaitable<void> {
        State input{{"messages", Messages{std::make_shared<HumanMessage>(json::value("q"))}}};
        auto s = app->astream_events(std::move(input), {}, "v2");
        while (auto e = co_await s.next()) {
            // Chunks without text are skipped, so the tool pieces, the finish reason and the usage
            // leave no entry and two pieces remain.
            if (e->event == "on_chat_model_stream" && !e->chunk->text().empty()) pieces.push_back(e->chunk->text());
            // If this event never comes, last stays null and the ASSERT below ends the test before
            // it is dereferenced.
            if (e->event == "on_chat_model_end") last = as<AIMessage>(e->chunk);
        }
    });
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->tool_calls.size(), 1u);
}

TEST(ChatOpenAI, ErrorAnswerKeepsTheKeyOutOfTheText) {
    FakeOpenAI fake;
    fake.answers.push_back({401, R"({"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}})"});
    auto model = std::make_shared<ChatOpenAI>(
        ChatOpenAIOptions{.model = "gpt-test", .api_key = "sk-secret-123", .base_url = fake.base()});
    try {
        velk::run_sync([&] { return model->ainvoke(Messages{std::make_shared<HumanMessage>(json::value("q"))}); });
        FAIL();
    } catch (const velk::RuntimeError& e) {
        std::string text = e.what();
        // rfind with position 0 can match only at the very start, so this tests a prefix: the
        // status has to open the text.
        EXPECT_EQ(text.rfind("Error code: 401 - ", 0), 0u);
        EXPECT_NE(text.find("Incorrect API key provided"), std::string::npos);
        EXPECT_EQ(text.find("sk-secret-123"), std::string::npos);
    }
}

// A provider that refuses the key may echo it, whole or cut, inside JSON or plain text, and
// may answer with a body of any size: the error text that goes on to the task's status, the
// task store and the log has the key masked and stays a few KB.
TEST(ChatOpenAI, ProviderErrorBodiesAreMaskedThenCut) {
    // The key has 8 + 300 + 3 = 311 characters, so the loop below tries 300 pieces of twelve,
    // starting at 0 to 299. Most of them are plain runs of 'k', so even twelve of those in a row
    // fail the check.
    const std::string key = "sk-proj-" + std::string(300, 'k') + "Zq9";
    const std::string padding(4060, 'p');  // puts the echoed key across the cut
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // The second case echoes just the first 40 characters followed by stars, so replacing the
    // complete key would not be enough to pass. The last two place the key at the end and at the
    // start of a very long body.
    const std::vector<Case> cases = {
        {"401 echoing the key", 401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"(."}})"},
        {"401 echoing its start", 401, R"({"error":{"message":"Incorrect API key provided: )" + key.substr(0, 40) + R"(***."}})"},
        {"key across the cut", 401, R"({"error":{"message":")" + padding + key + R"("}})"},
        {"8 MB 500 body", 500, std::string(8u << 20, 'x') + key},
        {"8 MB 500 body starting with the key", 500, key + std::string(8u << 20, 'y')},
    };
    FakeOpenAI fake;
    // Queued in the order the loop below asks. The fake picks answers by request count, so a case
    // must send exactly one request or the later ones get the wrong body.
    for (const auto& c : cases) fake.answers.push_back({c.status, c.body});
    auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.model = "gpt-test", .api_key = key, .base_url = fake.base()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            velk::run_sync([&] { return model->ainvoke(Messages{std::make_shared<HumanMessage>(json::value("q"))}); });
            ADD_FAILURE() << "the error answer was taken";
        } catch (const velk::RuntimeError& e) {
            std::string text = e.what();
            EXPECT_EQ(text.rfind("Error code: " + std::to_string(c.status) + " - ", 0), 0u) << text.substr(0, 80);
            // The long bodies hold 8 << 20 = 8388608 filler characters besides the key, so this
            // bound is met only when the body is cut.
            EXPECT_LE(text.size(), 5000u);
            // No run of the key as long as 12 characters survives anywhere in the text.
            for (std::size_t at = 0; at + 12 <= key.size(); ++at)
                ASSERT_EQ(text.find(key.substr(at, 12)), std::string::npos) << "key piece at " << at;
        }
    }
}

// What a model sends is read as JSON from outside: a number beyond a double (1e400) is
// refused instead of read as infinity, which no JSON writer can put back; a count that is
// not an exact integer does not fail the answer; and an error never carries the library's
// source location.
TEST(ChatOpenAI, HostileNumbersInTheAnswer) {
    // Both parameters are pasted in as raw JSON. The arguments field must be a JSON string, so
    // callers pass args with its own quotes around it.
    auto answer = [](const std::string& usage, const std::string& args) {
        return R"({"id":"c","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok",
            "tool_calls":[{"id":"call_1","type":"function","function":{"name":"calc","arguments":)" + args +
               R"(}}]},"finish_reason":"stop"}],"usage":)" + usage + "}";
    };
    FakeOpenAI fake;
    // The number sits in the body itself, so reading the answer fails as a whole.
    fake.answers.push_back({200, answer(R"({"prompt_tokens":1e400,"completion_tokens":1})", R"("{}")")});
    fake.answers.push_back({200, answer(R"({"prompt_tokens":1e20,"completion_tokens":2.5,"total_tokens":3})", R"("{}")")});
    // Here the huge numbers are inside the arguments string. The body parses, and only the second
    // parse, that of the arguments, fails.
    fake.answers.push_back({200, answer(R"({"prompt_tokens":1})", R"("{\"n\":1e400,\"m\":-1e400}")")});
    auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.model = "m", .api_key = "k", .base_url = fake.base()});
    // Every call takes the next queued answer, so the three calls below have to stay in the order
    // of the pushes above.
    auto ask = [&] { return velk::run_sync([&] { return model->ainvoke(Messages{std::make_shared<HumanMessage>(json::value("q"))}); }); };

    try {
        ask();
        ADD_FAILURE() << "an answer holding 1e400 was taken";
    } catch (const std::exception& e) {
        std::string text = e.what();
        EXPECT_EQ(text.find("boost"), std::string::npos) << text;
        EXPECT_EQ(text.find(".hpp"), std::string::npos) << text;
        EXPECT_NE(text.find("OpenAI answer is not valid JSON"), std::string::npos) << text;
    }

    auto inexact = ask();
    ASSERT_TRUE(inexact->usage_metadata);
    // 1e20 does not fit a 64-bit integer and counts as 0, while 2.5 is cut to 2. The total stays 3
    // as sent and is not worked out again from 0 + 2.
    EXPECT_EQ(inexact->usage_metadata->at("input_tokens"), 0);
    EXPECT_EQ(inexact->usage_metadata->at("output_tokens"), 2);
    EXPECT_EQ(inexact->usage_metadata->at("total_tokens"), 3);

    // Arguments that do not read call the tool with none: its own argument error goes back
    // to the model, and no infinity enters the message.
    auto call = ask();
    ASSERT_EQ(call->tool_calls.size(), 1u);
    EXPECT_EQ(call->tool_calls[0].name, "calc");
    EXPECT_TRUE(call->tool_calls[0].args.empty()) << json::serialize(call->tool_calls[0].args);
}

// A stream cut inside an emoji by a JavaScript peer carries "\ud83d": it reads as U+FFFD and
// the stream goes on; streamed arguments holding 1e400 never become a tool call with infinity.
TEST(ChatOpenAI, StreamWithALoneSurrogateAndHugeArguments) {
    FakeOpenAI fake;
    // The first chunk ends in a lone high surrogate. The second has a lone low one after a space,
    // then a complete pair, so broken and whole characters are tested in one text.
    fake.answers.push_back({200, "", {
        R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"half \ud83d"},"finish_reason":null}]})",
        R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":" \udc00end \ud83d\ude00"},"finish_reason":null}]})",
        R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"calc","arguments":"{\"n\": 1e400}"}}]},"finish_reason":null}]})",
        R"({"id":"c","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        "[DONE]",
    }});
    auto model = std::make_shared<ChatOpenAI>(ChatOpenAIOptions{.model = "m", .api_key = "k", .base_url = fake.base()});
    std::optional<AIMessageChunk> total;
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto s = model->astream(Messages{std::make_shared<HumanMessage>(json::value("q"))});
        while (auto c = co_await s.next()) {
            if (total) *total += *c;
            else total = *c;
        }
    });
    ASSERT_TRUE(total);
    auto msg = total->to_message();
    // Both lone halves become U+FFFD, bytes EF BF BD, and the pair becomes the four bytes F0 9F 98
    // 80. The literal is split before "end" because a hex escape takes in every hex digit that
    // follows, and the 'e' would otherwise become part of \xBD.
    EXPECT_EQ(msg->text(), "half \xEF\xBF\xBD \xEF\xBF\xBD" "end \xF0\x9F\x98\x80");
    // Passes for an empty list as well, so the test leaves open whether the call with unreadable
    // arguments is kept or dropped.
    for (const auto& c : msg->tool_calls) {
        std::string args = json::serialize(c.args);
        EXPECT_EQ(args.find("Infinity"), std::string::npos) << args;
    }
}

TEST(ChatOpenAI, BaseAddressFromTheEnvironment) {
    // The environment belongs to the whole process, so an existing value is kept here and put back
    // at the end for later tests.
    auto saved = velk::getenv("OPENAI_BASE_URL");
    velk::setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1/");
    // Built without options, so the address can come only from the variable; its trailing slash is
    // dropped. No request is sent, as only base_url is read.
    ChatOpenAI from_env;
    EXPECT_EQ(from_env.base_url(), "http://127.0.0.1:9/v1");
    // Has to happen before the next model is built, which must find no variable and fall back to
    // the public endpoint.
    velk::unsetenv("OPENAI_BASE_URL");
    ChatOpenAI fallback;
    EXPECT_EQ(fallback.base_url(), "https://api.openai.com/v1");
    if (saved) velk::setenv("OPENAI_BASE_URL", *saved);
}

}  // namespace
