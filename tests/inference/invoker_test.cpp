#include "scripted_model/scripted_model.hpp"

#include "velk_core/event.hpp"
#include "velk_inference/velk_inference.hpp"

#include <velk/env.hpp>
#include <velk/run_sync.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace velk_inference;
using velk::testing::ScriptedModelServer;
using velk::testing::WireFormat;

class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(velk::getenv(name_)) {
        if (value) velk::setenv(name_, *value);
        else velk::unsetenv(name_);
    }
    ~ScopedEnv() {
        if (old_) velk::setenv(name_, *old_);
        else velk::unsetenv(name_);
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A scripted server reached through the base-address overrides of the three providers.
class InvokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        envs_.push_back(std::make_unique<ScopedEnv>("OPENAI_BASE_URL", server_.base_url() + "/v1"));
        envs_.push_back(std::make_unique<ScopedEnv>("ANTHROPIC_BASE_URL", server_.base_url()));
        envs_.push_back(std::make_unique<ScopedEnv>("GOOGLE_GEMINI_BASE_URL", server_.base_url()));
        for (const char* k : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY",
                              "AZURE_OPENAI_API_KEY"})
            envs_.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    }

    void script(const std::string& text) { server_.load_script_json(json::parse(text)); }

    static LMInvokerConfig fast_retries(int max_retries = 3) {
        auto rc = std::make_shared<velk_core::utils::RetryConfig>();
        rc->max_retries = max_retries;
        rc->base_delay = 0.01;
        rc->max_delay = 0.02;
        rc->jitter = false;
        rc->timeout = 5.0;
        LMInvokerConfig config;
        config.set("retry_config", LMInvokerConfig::RetryConfigPtr(rc));
        return config;
    }

    std::string id_for(std::string_view provider, std::string_view model) const {
        std::string p(provider);
        if (p == "openai-compatible") return p + "/" + server_.base_url() + "/v1:" + std::string(model);
        if (p == "azure-openai") return p + "/" + server_.base_url() + ":" + std::string(model);
        return p + "/" + std::string(model);
    }

    static LMOutput invoke(BaseLMInvoker& inv, MultimodalPrompt prompt,
                           std::shared_ptr<velk_core::EventEmitter> emitter = nullptr) {
        return velk::run_sync([&]() { return inv.invoke(prompt, emitter); });
    }

    // Invokes with a stream handler attached; answers the output and the emitted texts.
    static std::pair<LMOutput, std::vector<std::string>> invoke_streamed(BaseLMInvoker& inv, MultimodalPrompt prompt) {
        auto handler = std::make_shared<velk_core::StreamEventHandler>("test_StreamHandler");
        auto emitter = std::make_shared<velk_core::EventEmitter>(
            std::vector<std::shared_ptr<velk_core::BaseEventHandler>>{handler});
        return velk::run_sync([&]() -> boost::asio::awaitable<std::pair<LMOutput, std::vector<std::string>>> {
            auto call = inv.invoke(prompt, emitter);
            LMOutput out = co_await std::move(call);
            co_await emitter->close();
            auto stream = handler->stream();
            std::vector<std::string> texts;
            while (auto item = co_await stream.next()) {
                auto v = json::parse(*item).as_object();
                texts.emplace_back(v.at("value").as_string());
            }
            co_return std::make_pair(out, texts);
        });
    }

    static MultimodalPrompt simple_prompt() {
        return {{PromptRole::SYSTEM, {std::string("Be brief.")}}, {PromptRole::USER, {std::string("Hi")}}};
    }

    ScriptedModelServer server_;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

const std::vector<std::string> kProviders = {"openai", "azure-openai", "openai-compatible", "anthropic", "google"};

TEST_F(InvokerTest, TextAndUsageEveryProviderWholeAndStreamed) {
    script(R"({"models": {"*": {"loop": true, "turns": [
        {"chunks": ["Hel", "lo!"], "usage": {"input_tokens": 12, "output_tokens": 3}}]}}})");
    for (const auto& provider : kProviders) {
        SCOPED_TRACE(provider);
        auto inv = build_lm_invoker(id_for(provider, "m-" + provider), std::string("sk-test-key"), fast_retries());
        EXPECT_EQ(inv->model_provider().value(), provider);
        auto out = invoke(*inv, simple_prompt());
        EXPECT_EQ(out.response, "Hello!");
        EXPECT_TRUE(out.tool_calls.empty());
        ASSERT_TRUE(out.token_usage);
        EXPECT_EQ(out.token_usage->input_tokens, 12);
        EXPECT_EQ(out.token_usage->output_tokens, 3);
        EXPECT_FALSE(out.finish_reason.empty());

        auto [streamed, pieces] = invoke_streamed(*inv, simple_prompt());
        EXPECT_EQ(streamed.response, "Hello!");
        EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo!"}));
        ASSERT_TRUE(streamed.token_usage);
        EXPECT_EQ(streamed.token_usage->input_tokens, 12);
        EXPECT_EQ(streamed.token_usage->output_tokens, 3);
    }
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 2 * kProviders.size());
    for (std::size_t i = 0; i < kProviders.size(); ++i) {
        SCOPED_TRACE(kProviders[i]);
        EXPECT_EQ(reqs[2 * i].model, "m-" + kProviders[i]);
        EXPECT_FALSE(reqs[2 * i].stream);
        EXPECT_TRUE(reqs[2 * i + 1].stream);
        EXPECT_EQ(reqs[2 * i].api_key, "sk-test-key");
        // The key travels in a header, never in the URL.
        EXPECT_EQ(reqs[2 * i].target.find("sk-test-key"), std::string::npos);
    }
}

TEST_F(InvokerTest, RequestBodiesFollowEachWireFormat) {
    script(R"({"models": {"*": {"loop": true, "turns": [{"text": "ok"}]}}})");
    ToolDefinition weather{"get_weather", "Weather of a city",
                           json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},
                                           "required":["city"],"additionalProperties":false})").as_object()};
    MultimodalPrompt prompt = {
        {PromptRole::SYSTEM, {std::string("Be brief.")}},
        {PromptRole::USER, {std::string("Weather in Paris?")}},
        {PromptRole::ASSISTANT, {ToolCall{"call_1", "get_weather", json::object{{"city", "Paris"}}}}},
        {PromptRole::USER, {ToolResult{"call_1", json::value("sunny")}}},
    };
    LMInvokerConfig config = fast_retries();
    config.set("default_hyperparameters", json::value(json::object{{"temperature", 0.2}, {"max_tokens", 100}}));
    for (const auto& provider : {"openai", "anthropic", "google"}) {
        auto inv = build_lm_invoker(id_for(provider, "m"), std::string("k"), config);
        inv->set_tools(std::vector<ToolDefinition>{weather});
        invoke(*inv, prompt);
    }
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 3u);

    const auto& o = reqs[0].body.as_object();
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer k");
    EXPECT_EQ(o.at("temperature"), json::value(0.2));
    const auto& msgs = o.at("messages").as_array();
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0], json::parse(R"({"role":"system","content":"Be brief."})"));
    EXPECT_EQ(msgs[1], json::parse(R"({"role":"user","content":"Weather in Paris?"})"));
    EXPECT_EQ(msgs[2].at("tool_calls").at(0).at("function").at("name"), "get_weather");
    EXPECT_EQ(json::parse(msgs[2].at("tool_calls").at(0).at("function").at("arguments").as_string()),
              json::parse(R"({"city":"Paris"})"));
    EXPECT_EQ(msgs[3], json::parse(R"({"role":"tool","tool_call_id":"call_1","content":"sunny"})"));
    EXPECT_EQ(o.at("tools").at(0).at("function").at("name"), "get_weather");
    EXPECT_EQ(o.at("tools").at(0).at("type"), "function");

    const auto& a = reqs[1].body.as_object();
    EXPECT_EQ(reqs[1].target, "/v1/messages");
    EXPECT_EQ(reqs[1].headers.get("x-api-key"), "k");
    EXPECT_EQ(reqs[1].headers.get("anthropic-version"), "2023-06-01");
    EXPECT_EQ(a.at("system"), "Be brief.");
    EXPECT_EQ(a.at("max_tokens"), json::value(100));
    const auto& am = a.at("messages").as_array();
    ASSERT_EQ(am.size(), 3u);
    EXPECT_EQ(am[1], json::parse(R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1",
                                     "name":"get_weather","input":{"city":"Paris"}}]})"));
    EXPECT_EQ(am[2], json::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1",
                                     "content":"sunny"}]})"));
    EXPECT_EQ(a.at("tools").at(0).at("input_schema").at("required"), json::parse(R"(["city"])"));

    const auto& g = reqs[2].body.as_object();
    EXPECT_EQ(reqs[2].target, "/v1beta/models/m:generateContent");
    EXPECT_EQ(reqs[2].headers.get("x-goog-api-key"), "k");
    EXPECT_EQ(g.at("systemInstruction"), json::parse(R"({"parts":[{"text":"Be brief."}]})"));
    const auto& gc = g.at("contents").as_array();
    ASSERT_EQ(gc.size(), 3u);
    EXPECT_EQ(gc[1], json::parse(R"({"role":"model","parts":[{"functionCall":{"name":"get_weather",
                                     "args":{"city":"Paris"}}}]})"));
    // The function response names the function, found through the call id.
    EXPECT_EQ(gc[2], json::parse(R"({"role":"user","parts":[{"functionResponse":{"name":"get_weather",
                                     "response":{"result":"sunny"}}}]})"));
    const auto& decl = g.at("tools").at(0).at("functionDeclarations").at(0).as_object();
    EXPECT_FALSE(decl.at("parameters").as_object().contains("additionalProperties"));
    EXPECT_EQ(g.at("generationConfig"), json::parse(R"({"temperature":0.2,"maxOutputTokens":100})"));
}

TEST_F(InvokerTest, ToolCallsEveryProviderWholeAndStreamed) {
    script(R"({"models": {"*": {"loop": true, "turns": [
        {"text": "Let me check.", "tool_calls": [
            {"id": "call_a", "name": "get_weather", "args": {"city": "Paris", "days": 2}},
            {"id": "call_b", "name": "get_time", "args": {}}]}]}}})");
    for (const auto& provider : kProviders) {
        SCOPED_TRACE(provider);
        auto inv = build_lm_invoker(id_for(provider, "m"), std::nullopt, fast_retries());
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(streamed ? "streamed" : "whole");
            LMOutput out = streamed ? invoke_streamed(*inv, simple_prompt()).first : invoke(*inv, simple_prompt());
            EXPECT_EQ(out.response, "Let me check.");
            ASSERT_EQ(out.tool_calls.size(), 2u);
            EXPECT_EQ(out.tool_calls[0].name, "get_weather");
            EXPECT_EQ(out.tool_calls[0].args, (json::object{{"city", "Paris"}, {"days", 2}}));
            EXPECT_EQ(out.tool_calls[1].name, "get_time");
            EXPECT_TRUE(out.tool_calls[1].args.empty());
            if (provider != "google") EXPECT_EQ(out.tool_calls[0].id, "call_a");
            else EXPECT_FALSE(out.tool_calls[0].id.empty());
            EXPECT_NE(out.tool_calls[0].id, out.tool_calls[1].id);
        }
    }
}

TEST_F(InvokerTest, RetriesOn429And500ThenSucceeds) {
    script(R"({"models": {"m": [
        {"status": 429, "error": "Rate limited"},
        {"status": 500, "error": "Server broke"},
        {"text": "finally"}]}})");
    for (const auto& provider : {"openai", "anthropic", "google"}) {
        SCOPED_TRACE(provider);
        server_.clear_requests();
        script(R"({"models": {"m": [
            {"status": 429, "error": "Rate limited"},
            {"status": 503, "error": "Server broke"},
            {"text": "finally"}]}})");
        auto inv = build_lm_invoker(id_for(provider, "m"), std::nullopt, fast_retries(3));
        EXPECT_EQ(invoke(*inv, simple_prompt()).response, "finally");
        EXPECT_EQ(server_.requests().size(), 3u);
    }
}

TEST_F(InvokerTest, RetriesStopAtMaxRetries) {
    script(R"({"models": {"m": {"loop": true, "turns": [{"status": 500, "error": "down"}]}}})");
    auto inv = build_lm_invoker(id_for("openai", "m"), std::nullopt, fast_retries(2));
    try {
        invoke(*inv, simple_prompt());
        FAIL() << "expected an InvokerError";
    } catch (const InvokerError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_EQ(e.reason(), InvokerError::Reason::status);
        EXPECT_NE(std::string(e.what()).find("down"), std::string::npos);
    }
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(InvokerTest, UnauthorizedIsNotRetriedAndNeverShowsTheKey) {
    const std::string key = "sk-live-0123456789abcdefSECRET";
    script(R"({"api_key": "the-right-key", "models": {"*": [{"text": "never"}]}})");
    for (const auto& provider : {"openai", "anthropic", "google", "azure-openai"}) {
        SCOPED_TRACE(provider);
        server_.clear_requests();
        auto inv = build_lm_invoker(id_for(provider, "m"), key, fast_retries(3));
        for (bool streamed : {false, true}) {
            try {
                if (streamed) invoke_streamed(*inv, simple_prompt());
                else invoke(*inv, simple_prompt());
                ADD_FAILURE() << "expected an InvokerError";
            } catch (const InvokerError& e) {
                std::string text = e.what();
                EXPECT_EQ(e.status(), 401);
                EXPECT_FALSE(e.retryable());
                EXPECT_NE(text.find("401"), std::string::npos) << text;
                EXPECT_NE(text.find("Incorrect API key provided"), std::string::npos) << text;
                EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
                EXPECT_EQ(text.find("0123456789"), std::string::npos) << text;
            }
        }
        // The server really received (and echoed) the key; the client kept it out.
        ASSERT_EQ(server_.requests().size(), 2u);
        EXPECT_EQ(server_.requests()[0].api_key, key);
    }
}

// A provider may echo the whole key in a long error message, or answer with a huge one: the
// error text has the key masked and is cut to a few KB, on every wire.
TEST_F(InvokerTest, ErrorMessagesAreMaskedThenCut) {
    const std::string key = "sk-ant-" + std::string(300, 'Q') + "tail";
    const std::string huge(8u << 20, 'h');
    const std::vector<std::pair<int, std::string>> turns = {
        {401, std::string(4050, '.') + " Incorrect API key provided: {api_key}"},  // the key across the cut
        {500, huge + "{api_key}"},
        {500, "{api_key}" + huge},
    };
    for (const auto& provider : {"openai", "anthropic", "google"}) {
        for (const auto& [status, message] : turns) {
            SCOPED_TRACE(std::string(provider) + " " + std::to_string(status) + " " + message.substr(0, 20));
            json::object turn{{"status", status}, {"error", message}};
            json::object models{{"*", json::array{turn}}};
            server_.load_script_json(json::object{{"models", models}});
            auto inv = build_lm_invoker(id_for(provider, "m"), key, fast_retries(0));
            try {
                invoke(*inv, simple_prompt());
                ADD_FAILURE() << "expected an InvokerError";
            } catch (const InvokerError& e) {
                std::string text = e.what();
                EXPECT_EQ(e.status(), status);
                EXPECT_LE(text.size(), 5000u);
                EXPECT_EQ(text.find("QQQQQQ"), std::string::npos) << text.substr(text.size() > 80 ? text.size() - 80 : 0);
            }
        }
    }
}

// Answers a hostile model sends, on each wire: a number beyond a double in the tool-call
// arguments or the usage is refused as an invalid response (never read as infinity), and
// a text cut inside an emoji ("\ud83d") reads with U+FFFD in its place.
TEST_F(InvokerTest, NonFiniteNumbersAreRefusedAndLoneSurrogatesRead) {
    const std::string big_args = R"({"n": 1e400})";
    // Argument text as the model wrote it (the scripted Anthropic answer carries it only
    // when streamed; the whole one is in the table of raw answers below).
    const std::vector<std::pair<const char*, bool>> roads = {{"openai", false}, {"openai", true}, {"anthropic", true}};
    for (const auto& [provider, streamed] : roads) {
        json::object call{{"id", "call_x"}, {"name", "calc"}, {"raw_args", big_args}};
        json::object turn{{"tool_calls", json::array{call}}};
        json::object spec{{"loop", true}, {"turns", json::array{turn}}};
        server_.load_script_json(json::object{{"models", json::object{{"*", spec}}}});
        auto inv = build_lm_invoker(id_for(provider, "m"), std::nullopt, fast_retries(0));
        {
            SCOPED_TRACE(std::string(provider) + (streamed ? " streamed" : " whole"));
            try {
                LMOutput out = streamed ? invoke_streamed(*inv, simple_prompt()).first : invoke(*inv, simple_prompt());
                ADD_FAILURE() << "taken: " << (out.tool_calls.empty() ? "" : json::serialize(out.tool_calls[0].args));
            } catch (const InvokerError& e) {
                EXPECT_EQ(e.reason(), InvokerError::Reason::invalid_response) << e.what();
            }
        }
    }

    struct Raw {
        const char* provider;
        std::string body;
        std::optional<std::string> text;  // the answer's text, or none when it is refused
    };
    const std::string half = "half \xEF\xBF\xBD";
    const std::vector<Raw> raws = {
        {"openai", R"({"choices":[{"message":{"role":"assistant","content":"half \ud83d"},"finish_reason":"stop"}]})", half},
        {"openai", R"({"choices":[{"message":{"role":"assistant","content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1e400}})", std::nullopt},
        {"anthropic", R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":"half \ud83d"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})", half},
        {"anthropic", R"({"id":"m","type":"message","role":"assistant","content":[{"type":"tool_use","id":"t","name":"calc","input":{"n":1e400}}],"stop_reason":"tool_use"})", std::nullopt},
        {"google", R"({"candidates":[{"content":{"role":"model","parts":[{"text":"half \udc00"}]},"finishReason":"STOP"}]})", half},
        {"google", R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"calc","args":{"n":-1e400}}}]},"finishReason":"STOP"}]})", std::nullopt},
    };
    for (const auto& r : raws) {
        SCOPED_TRACE(r.body);
        json::object turn{{"raw", r.body}};
        server_.load_script_json(json::object{{"models", json::object{{"*", json::array{turn}}}}});
        auto inv = build_lm_invoker(id_for(r.provider, "m"), std::nullopt, fast_retries(0));
        try {
            LMOutput out = invoke(*inv, simple_prompt());
            ASSERT_TRUE(r.text) << "taken: " << (out.tool_calls.empty() ? out.response : json::serialize(out.tool_calls[0].args));
            EXPECT_EQ(out.response, *r.text);
        } catch (const InvokerError& e) {
            EXPECT_FALSE(r.text) << e.what();
            EXPECT_EQ(e.reason(), InvokerError::Reason::invalid_response);
            EXPECT_EQ(std::string(e.what()).find("boost"), std::string::npos) << e.what();
        }
    }
}

TEST_F(InvokerTest, MalformedAnswersAreInvalidResponses) {
    const std::vector<std::string> turns = {
        R"({"raw": "this is not json"})",
        R"({"raw": "{\"choices\": []}"})",
        R"({"raw": "[1, 2]"})",
    };
    for (const auto& turn : turns) {
        SCOPED_TRACE(turn);
        server_.clear_requests();
        script(R"({"models": {"m": [)" + turn + "]}}");
        auto inv = build_lm_invoker(id_for("openai", "m"), std::nullopt, fast_retries(3));
        try {
            invoke(*inv, simple_prompt());
            ADD_FAILURE() << "expected an InvokerError";
        } catch (const InvokerError& e) {
            EXPECT_EQ(e.reason(), InvokerError::Reason::invalid_response);
            EXPECT_NE(std::string(e.what()).find("invalid response"), std::string::npos);
        }
        EXPECT_EQ(server_.requests().size(), 1u);
    }
}

TEST_F(InvokerTest, TimeoutAndConnectionFailuresAreRetried) {
    script(R"({"models": {"m": [{"text": "slow", "delay_ms": 600}, {"text": "fast"}]}})");
    auto rc = std::make_shared<velk_core::utils::RetryConfig>();
    rc->max_retries = 1;
    rc->base_delay = 0.01;
    rc->jitter = false;
    rc->timeout = 0.2;
    LMInvokerConfig config;
    config.set("retry_config", LMInvokerConfig::RetryConfigPtr(rc));
    auto inv = build_lm_invoker(id_for("openai", "m"), std::nullopt, config);
    EXPECT_EQ(invoke(*inv, simple_prompt()).response, "fast");

    // Nothing listens on the port of a stopped server.
    auto port = server_.port();
    server_.stop();
    LMInvokerConfig dead = fast_retries(2);
    dead.set("base_url", json::value("http://127.0.0.1:" + std::to_string(port) + "/v1"));
    auto gone = build_lm_invoker(std::string("openai/m"), std::string("sk-conn-secret-123456"), dead);
    try {
        invoke(*gone, simple_prompt());
        FAIL() << "expected an InvokerError";
    } catch (const InvokerError& e) {
        EXPECT_EQ(e.reason(), InvokerError::Reason::connection);
        EXPECT_EQ(std::string(e.what()).find("sk-conn-secret"), std::string::npos);
    }
}

TEST_F(InvokerTest, BuilderChoosesInvokerAndReadsConfig) {
    struct Row {
        std::string id;
        std::string class_name;
    };
    for (const auto& [provider, cls] : std::vector<std::pair<std::string, std::string>>{
             {"openai", "OpenAILMInvoker"},
             {"azure-openai", "AzureOpenAILMInvoker"},
             {"openai-compatible", "OpenAICompatibleLMInvoker"},
             {"anthropic", "AnthropicLMInvoker"},
             {"google", "GoogleLMInvoker"}}) {
        SCOPED_TRACE(provider);
        EXPECT_EQ(build_lm_invoker(id_for(provider, "m"))->class_name(), cls);
    }
    auto plain = build_lm_invoker(std::string("openai/gpt-4o"));
    EXPECT_EQ(plain->base_url(), server_.base_url() + "/v1");
    EXPECT_FALSE(plain->has_credentials());
    {
        ScopedEnv key("OPENAI_API_KEY", "sk-env");
        EXPECT_TRUE(build_lm_invoker(std::string("openai/gpt-4o"))->has_credentials());
    }
    {
        ScopedEnv unset("OPENAI_BASE_URL", std::nullopt);
        EXPECT_EQ(build_lm_invoker(std::string("openai/gpt-4o"))->base_url(), "https://api.openai.com/v1");
    }
    EXPECT_THROW(build_lm_invoker(std::string("openai-compatible/no-endpoint")), velk::ValueError);
    EXPECT_THROW(build_lm_invoker(ModelId{ModelProvider::OPENAI_COMPATIBLE, "m", std::nullopt}), velk::ValueError);

    LMInvokerConfig config;
    config.set("retry_config", json::value(json::object{{"max_retries", 7}}));
    config.set("default_hyperparameters", json::value(json::object{{"temperature", 0.5}}));
    config.set("output_analytics", json::value(true));
    config.set("tools", json::value(json::parse(R"([{"name":"t","description":"d","parameters":{"type":"object"}}])")));
    config.set("something_else", json::value(1));
    auto inv = build_lm_invoker(std::string("anthropic/claude"), std::nullopt, config);
    EXPECT_EQ(inv->retry_config().max_retries, 7);
    EXPECT_EQ(inv->default_hyperparameters().at("temperature"), json::value(0.5));
    EXPECT_TRUE(inv->output_analytics());
    ASSERT_EQ(inv->tools().size(), 1u);
    EXPECT_EQ(inv->tools()[0].name, "t");

    LMInvokerConfig bad;
    bad.set("default_hyperparameters", json::value("sk-oops"));
    try {
        build_lm_invoker(std::string("openai/m"), std::nullopt, bad);
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("default_hyperparameters"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("sk-oops"), std::string::npos);
    }
}

TEST_F(InvokerTest, ChatToolsBecomeToolDefinitions) {
    script(R"({"models": {"*": [{"text": "ok"}]}})");
    auto tool = std::make_shared<velk::chat::BaseTool>("lookup", "Looks things up");
    auto inv = build_lm_invoker(id_for("openai", "m"));
    inv->set_tools(std::vector<velk::chat::ToolPtr>{tool});
    ASSERT_EQ(inv->tools().size(), 1u);
    EXPECT_EQ(inv->tools()[0].name, "lookup");
    EXPECT_EQ(inv->tools()[0].description, "Looks things up");
    invoke(*inv, simple_prompt());
    EXPECT_EQ(server_.requests()[0].body.at("tools").at(0).at("function").at("name"), "lookup");
}

TEST_F(InvokerTest, ModelScriptsAreSelectedByName) {
    script(R"({"models": {"alpha": [{"text": "A"}], "beta": [{"text": "B1"}, {"text": "B2"}]}})");
    auto a = build_lm_invoker(id_for("openai", "alpha"));
    auto b = build_lm_invoker(id_for("anthropic", "beta"));
    EXPECT_EQ(invoke(*b, simple_prompt()).response, "B1");
    EXPECT_EQ(invoke(*a, simple_prompt()).response, "A");
    EXPECT_EQ(invoke(*b, simple_prompt()).response, "B2");
    // A used-up script answers 400, which is not retried.
    EXPECT_THROW(invoke(*a, simple_prompt()), InvokerError);
    auto unknown = build_lm_invoker(id_for("google", "gamma"));
    EXPECT_THROW(invoke(*unknown, simple_prompt()), InvokerError);
}

}  // namespace

namespace {

TEST_F(InvokerTest, StreamCutBeforeItsEndIsAnErrorAndNotRetriedAfterText) {
    for (const auto& provider : {"openai", "anthropic"}) {
        SCOPED_TRACE(provider);
        server_.clear_requests();
        script(R"({"models": {"m": {"loop": true, "turns": [{"chunks": ["par", "tial"], "truncate": true}]}}})");
        auto inv = build_lm_invoker(id_for(provider, "m"), std::nullopt, fast_retries(3));
        try {
            invoke_streamed(*inv, simple_prompt());
            ADD_FAILURE() << "expected an InvokerError";
        } catch (const InvokerError& e) {
            EXPECT_EQ(e.reason(), InvokerError::Reason::connection);
        }
        // Text was already emitted: another attempt would emit it twice.
        EXPECT_EQ(server_.requests().size(), 1u);
    }
}

}  // namespace
