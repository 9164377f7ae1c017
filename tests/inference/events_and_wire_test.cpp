#include "scripted_model/scripted_model.hpp"

#include "velk_core/event.hpp"
#include "velk_inference/velk_inference.hpp"

#include <velk/run_sync.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace velk_inference;
using velk::http::SseEvent;

TEST(EventEmitterTest, StreamHandlerKeepsOrderAndEndsOnClose) {
    auto handler = std::make_shared<velk_core::StreamEventHandler>("agent_StreamHandler");
    velk_core::EventEmitter emitter({handler});
    // Values are built before each co_await (g++ 12 mishandles temporaries there).
    auto emit = [&](json::value v, velk_core::EventType type) { return emitter.emit(std::move(v), velk_core::EventLevel::INFO, type); };
    auto items = velk::run_sync([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        // Events emitted before anyone reads are kept.
        auto e1 = emit(json::value("one"), velk_core::EventType::RESPONSE);
        co_await std::move(e1);
        auto e2 = emit(json::value(json::object{{"k", 1}}), velk_core::EventType::DATA);
        co_await std::move(e2);
        auto stream = handler->stream();
        std::vector<std::string> out;
        auto first = co_await stream.next();
        out.push_back(*first);
        auto e3 = emit(json::value("two"), velk_core::EventType::RESPONSE);
        co_await std::move(e3);
        co_await emitter.close();
        co_await emitter.close();  // a second close is harmless
        auto e4 = emit(json::value("dropped"), velk_core::EventType::RESPONSE);
        co_await std::move(e4);
        while (auto item = co_await stream.next()) out.push_back(*item);
        co_return out;
    });
    ASSERT_EQ(items.size(), 3u);
    auto e0 = json::parse(items[0]).as_object();
    EXPECT_EQ(e0.at("value"), "one");
    EXPECT_EQ(e0.at("type"), "response");
    EXPECT_EQ(e0.at("level"), "INFO");
    EXPECT_TRUE(e0.contains("id") && e0.contains("timestamp") && e0.contains("metadata"));
    auto e1 = json::parse(items[1]).as_object();
    EXPECT_EQ(e1.at("value"), (json::object{{"k", 1}}));
    EXPECT_EQ(e1.at("type"), "data");
    EXPECT_EQ(json::parse(items[2]).at("value"), "two");
    EXPECT_TRUE(handler->closed());
    EXPECT_TRUE(emitter.closed());
}

TEST(EventEmitterTest, ConsumerWaitsForLaterEvents) {
    auto handler = std::make_shared<velk_core::StreamEventHandler>();
    auto emitter = std::make_shared<velk_core::EventEmitter>(
        std::vector<std::shared_ptr<velk_core::BaseEventHandler>>{handler});
    auto items = velk::run_sync([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The producer runs beside the consumer and closes the emitter at its end.
        boost::asio::co_spawn(
            ex,
            [emitter]() -> boost::asio::awaitable<void> {
                const std::vector<std::string> pieces = {"a", "b", "c"};
                for (const auto& piece : pieces) {
                    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
                    t.expires_after(std::chrono::milliseconds(5));
                    co_await t.async_wait(boost::asio::use_awaitable);
                    auto e = emitter->emit(json::value(piece));
                    co_await std::move(e);
                }
                co_await emitter->close();
            },
            boost::asio::detached);
        auto stream = handler->stream();
        std::vector<std::string> out;
        while (auto item = co_await stream.next()) out.emplace_back(json::parse(*item).at("value").as_string());
        co_return out;
    });
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c"}));
}

SseEvent data(std::string d, std::string name = "message") {
    SseEvent e;
    e.event = std::move(name);
    e.data = std::move(d);
    return e;
}

TEST(WireTest, StreamErrorEventsAndMalformedEvents) {
    {
        auto acc = lm_invoker::openai_wire().make_accumulator();
        EXPECT_EQ(acc->feed(data(R"({"choices":[{"index":0,"delta":{"content":"x"}}]})")),
                  (std::vector<std::string>{"x"}));
        EXPECT_THROW(acc->feed(data("{not json")), InvokerError);
        try {
            acc->feed(data(R"({"error":{"message":"overloaded"}})"));
            FAIL();
        } catch (const InvokerError& e) {
            EXPECT_EQ(e.reason(), InvokerError::Reason::status);
            EXPECT_NE(std::string(e.what()).find("overloaded"), std::string::npos);
        }
    }
    {
        auto acc = lm_invoker::anthropic_wire().make_accumulator();
        try {
            acc->feed(data(R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", "error"));
            FAIL();
        } catch (const InvokerError& e) {
            EXPECT_EQ(e.status(), 429);
            EXPECT_TRUE(e.retryable());
        }
    }
    {
        // Tool-call arguments that are not a JSON object are refused, not guessed.
        auto acc = lm_invoker::openai_wire().make_accumulator();
        acc->feed(data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"[1,"}}]}}]})"));
        acc->feed(data("[DONE]"));
        EXPECT_TRUE(acc->done());
        EXPECT_THROW(acc->finish(), InvokerError);
    }
    {
        auto acc = lm_invoker::google_wire().make_accumulator();
        acc->feed(data(R"({"candidates":[{"content":{"parts":[{"text":"thinking","thought":true},{"text":"Hi"}]}}]})"));
        acc->feed(data(R"({"candidates":[{"content":{"parts":[{"text":" there"}]},"finishReason":"STOP"}],
                           "usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"thoughtsTokenCount":1}})"));
        auto out = acc->finish();
        EXPECT_EQ(out.response, "Hi there");
        EXPECT_EQ(out.finish_reason, "STOP");
        ASSERT_TRUE(out.token_usage);
        EXPECT_EQ(out.token_usage->output_tokens, 3);
    }
}

TEST(WireTest, WholeAnswersMissingPartsAreInvalid) {
    const std::vector<std::pair<const lm_invoker::ProviderWire*, std::string>> cases = {
        {&lm_invoker::openai_wire(), R"({"choices":[{"message":{"tool_calls":[{"id":"x","function":{}}]}}]})"},
        {&lm_invoker::openai_wire(), R"({"choices":[{"finish_reason":"stop"}]})"},
        {&lm_invoker::anthropic_wire(), R"({"content":"text"})"},
        {&lm_invoker::anthropic_wire(), R"({"content":[{"type":"tool_use","id":"x","input":{}}]})"},
        {&lm_invoker::google_wire(), R"({"something":1})"},
        {&lm_invoker::google_wire(), R"({"candidates":{}})"},
    };
    for (const auto& [wire, body] : cases) {
        SCOPED_TRACE(std::string(wire->label()) + " " + body);
        try {
            wire->parse_response(json::parse(body));
            ADD_FAILURE() << "expected an InvokerError";
        } catch (const InvokerError& e) {
            EXPECT_EQ(e.reason(), InvokerError::Reason::invalid_response);
        }
    }
}

TEST(WireTest, AzureUrlAndHeader) {
    auto inv = build_lm_invoker(std::string("azure-openai/https://res.openai.azure.com/:gpt-4o"), std::string("az-k"));
    MultimodalPrompt p = {{PromptRole::USER, {std::string("x")}}};
    auto req = inv->build_request(p, {}, false);
    EXPECT_EQ(req.url, "https://res.openai.azure.com/openai/deployments/gpt-4o/chat/completions?api-version=2024-10-21");
    EXPECT_EQ(req.headers.get("api-key"), "az-k");
    EXPECT_FALSE(req.headers.contains("Authorization"));
    auto g = build_lm_invoker(std::string("google/gemini-2.5-flash"), std::string("gk"));
    auto greq = g->build_request(p, {}, true);
    EXPECT_NE(greq.url.find("/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"), std::string::npos);
    EXPECT_EQ(greq.url.find("gk"), std::string::npos);
}

TEST(ScriptTest, MalformedScriptsAreRefused) {
    for (const char* text : {R"([])", R"({"models": {"m": "x"}})", R"({"models": {"m": [{"status": "500"}]}})",
                             R"({"models": {"m": [{"tool_calls": [{"args": {}}]}]}})",
                             R"({"models": {"m": [{"bogus": 1}]}})", R"({"models": {"m": {"loop": true}}})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(velk::testing::Script::from_json(json::parse(text)), std::invalid_argument);
    }
}

}  // namespace

namespace {

TEST(WireTest, ContentPartListsAndImages) {
    auto parts = json::parse(R"([{"type":"text","text":"What is this?"},
                                 {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}}])");
    MultimodalPrompt p = {{PromptRole::USER, {parts}}};
    auto o = build_lm_invoker(std::string("openai/m"))->build_request(p, {}, false).body;
    EXPECT_EQ(o.at("messages").at(0).at("content"), parts);
    auto a = build_lm_invoker(std::string("anthropic/m"))->build_request(p, {}, false).body;
    EXPECT_EQ(a.at("messages").at(0).at("content").at(1),
              json::parse(R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}})"));
    auto g = build_lm_invoker(std::string("google/m"))->build_request(p, {}, false).body;
    EXPECT_EQ(g.at("contents").at(0).at("parts").at(1),
              json::parse(R"({"inline_data":{"mime_type":"image/png","data":"iVBORw0K"}})"));
    // A text-only part list is sent as plain text.
    MultimodalPrompt t = {{PromptRole::USER, {json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")}}};
    EXPECT_EQ(build_lm_invoker(std::string("openai/m"))->build_request(t, {}, false).body.at("messages").at(0).at("content"),
              "ab");
}

TEST(InvokerConfigTest, SetKeepsPlaceEraseKeepsOrder) {
    LMInvokerConfig c;
    c.set("tools", LMInvokerConfig::Tools{});
    c.set("default_hyperparameters", json::value(json::object{}));
    c.set("output_analytics", json::value(true));
    c.set("tools", json::value(nullptr));
    EXPECT_EQ(c.keys(), (std::vector<std::string>{"tools", "default_hyperparameters", "output_analytics"}));
    EXPECT_TRUE(c.find_json("tools")->is_null());
    EXPECT_TRUE(c.erase("default_hyperparameters"));
    EXPECT_FALSE(c.erase("default_hyperparameters"));
    EXPECT_EQ(c.keys(), (std::vector<std::string>{"tools", "output_analytics"}));
    auto rc = std::make_shared<const velk_core::utils::RetryConfig>();
    c.set("retry_config", rc);
    EXPECT_EQ(std::get<LMInvokerConfig::RetryConfigPtr>(*c.find("retry_config")).get(), rc.get());
    EXPECT_EQ(c.find_json("retry_config"), nullptr);
}

}  // namespace
