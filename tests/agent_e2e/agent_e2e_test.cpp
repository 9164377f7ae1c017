// An agent over a real OpenAI invoker, served over A2A on loopback with a test-only
// executor and called by a client through discovery and the send operations.

#include "../foundations/log_capture.hpp"

#include "velk_agents/agent/base_agent.hpp"

#include "scripted_model/scripted_model.hpp"

#include "velk_inference/lm_invoker/lm_invoker.hpp"

#include <a2a/server/application.hpp>
#include <a2a/server/request_handler.hpp>
#include <a2a/server/task_store.hpp>
#include <a2a/server/task_updater.hpp>
#include <a2a/server/utils.hpp>
#include <http/server.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace {

namespace json = boost::json;
namespace kit = velk::a2a::server;
using velk_agents::agent::A2AStreamItem;
using velk_agents::agent::BaseAgent;
using velk_agents::agent::BaseAgentOptions;
using velk_agents::types::A2AEvent;
using velk_agents::types::A2AStreamEventType;

// Given to the agents as their API key and then searched for in task contents, exception texts and
// log lines, where it must not appear.
constexpr const char* kKey = "sk-e2e-secret-0123456789";

// A test-only agent: one model call per query.
class E2EAgent : public BaseAgent {
public:
    // to_a2a looks this text up in its executor table and reports it in the KeyError when there is
    // no entry.
    std::string class_name() const override { return "E2EAgent"; }
    json::object run(std::string, json::object) override { not_implemented("run"); }
    // Sends the instruction as the system message and the query as the user message, in the order
    // the end-to-end test reads them back. The options need a model, because lm_invoker is
    // dereferenced directly. Invoker errors are not caught here; they travel to arun_a2a_stream.
    boost::asio::awaitable<json::object> arun(std::string query, json::object) override {
        velk_inference::MultimodalPrompt prompt;
        prompt.push_back({velk_inference::PromptRole::SYSTEM, {velk_inference::PromptContent(instruction)}});
        prompt.push_back({velk_inference::PromptRole::USER, {velk_inference::PromptContent(query)}});
        auto output = co_await lm_invoker->invoke(std::move(prompt));
        json::object result;
        // arun_a2a_stream reads the answer under this same key.
        result["output"] = output.response;
        co_return result;
    }
    velk::AsyncStream<json::value> arun_stream(std::string, json::object) override { not_implemented("arun_stream"); }
    void register_a2a_agents(std::vector<velk::a2a::AgentCard>) override { not_implemented("register_a2a_agents"); }
    bool offers_a2a_stream() const noexcept override { return true; }
    // Produces exactly one event for a velk::Error or a normal answer: the whole answer, or the
    // error text. The executor depends on this, as it reads a single item.
    velk::AsyncStream<A2AStreamItem> arun_a2a_stream(std::string query, velk_agents::agent::A2AStreamOptions) override {
        // The coroutine may run after this call has returned, so it holds a shared pointer to keep
        // the agent alive.
        auto self = std::static_pointer_cast<E2EAgent>(shared_from_this());
        return velk::AsyncStream<A2AStreamItem>(
            [self, query](velk::AsyncStream<A2AStreamItem>::Writer out) -> boost::asio::awaitable<void> {
                A2AEvent event;
                // Set before the try block so that the error event is marked final as well.
                event.is_final = true;
                try {
                    auto result = co_await self->arun(query, {});
                    event.event_type = A2AStreamEventType::FINAL_RESPONSE;
                    event.content = std::string(result.at("output").as_string());
                } catch (const velk::Error& e) {
                    // Model failures become data in the stream instead of escaping from it, which
                    // lets the executor fail the task with a message.
                    event.event_type = A2AStreamEventType::ERROR;
                    event.content = std::string("Error: ") + e.what();
                }
                // The yield sits after the try block because co_await is not allowed inside a
                // catch handler.
                A2AStreamItem item = std::move(event);
                co_await out.yield(std::move(item));
            });
    }

protected:
    using BaseAgent::BaseAgent;
};

// A test-only executor: working, then completed with the answer or failed with the error.
class E2EExecutor : public kit::AgentExecutor {
public:
    explicit E2EExecutor(std::shared_ptr<E2EAgent> agent) : agent_(std::move(agent)) {}
    // Moves the task through submitted and working to one closing state. The closing call comes
    // last, with the event's text as its message.
    boost::asio::awaitable<void> execute(kit::RequestContext& context, kit::EventQueue& queue) override {
        kit::TaskUpdater updater(queue, context.task_id, context.context_id);
        co_await updater.submit();
        co_await updater.start_work();
        auto stream = agent_->arun_a2a_stream(context.get_user_input(), {});
        // One read is enough, since the agent's stream yields a single final event. The next line
        // dereferences the item without a check and depends on that as well.
        auto item = co_await stream.next();
        const auto& event = std::get<A2AEvent>(*item);
        auto message = kit::new_agent_text_message(event.content.value_or(""), context.context_id, context.task_id);
        if (event.event_type == A2AStreamEventType::ERROR) co_await updater.failed(std::move(message));
        else co_await updater.complete(std::move(message));
    }
    boost::asio::awaitable<void> cancel(kit::RequestContext& context, kit::EventQueue& queue) override {
        kit::TaskUpdater updater(queue, context.task_id, context.context_id);
        co_await updater.cancel();
    }

private:
    std::shared_ptr<E2EAgent> agent_;
};

// Turns JSON text into a model script; malformed JSON throws from the parser, so a typo in a test
// shows up at once.
velk::testing::Script script(const std::string& text) {
    return velk::testing::Script::from_json(json::parse(text));
}

// Members are destroyed in reverse order, so the server goes before this reference to the agent
// does.
struct Served {
    std::shared_ptr<E2EAgent> agent;
    std::unique_ptr<velk::http::Server> server;
};

// Builds an agent that talks to the scripted model and serves it over A2A. Callers start `models`
// first, because its address is written into the agent's configuration here. The configuration is
// taken by value, so the added entry does not reach the caller's object.
Served serve(velk::testing::ScriptedModelServer& models, json::object config, std::string model = "openai/gpt-e2e") {
    config["base_url"] = models.base_url() + "/v1";
    BaseAgentOptions options;
    options.model = std::move(model);
    options.config = json::value(std::move(config));
    Served s;
    s.agent = BaseAgent::create<E2EAgent>(std::string("e2e_agent"), std::string("Answer briefly."), std::move(options));
    velk::a2a::AgentCard card;
    card.name = "e2e_agent";
    card.description = "Answers briefly";
    card.version = "1.0.0";
    card.capabilities.streaming = true;
    card.default_input_modes = {"text"};
    card.default_output_modes = {"text"};
    // The executor holds its own shared pointer to the agent, so request handling does not depend
    // on the one in Served.
    auto handler = std::make_shared<kit::DefaultRequestHandler>(std::make_shared<E2EExecutor>(s.agent),
                                                                std::make_shared<kit::InMemoryTaskStore>());
    kit::A2AStarletteApplication app(card, handler);
    s.server = app.build();
    // Started before returning, so that callers can use the server's base URL straight away.
    s.server->start();
    return s;
}

// Uses EXPECT and a fallback card because the ASSERT macros cannot return from a function that
// yields a value. With no result the caller continues with an empty card and fails at its own
// checks.
velk::a2a::AgentCard discover_one(const std::string& base) {
    velk_agents::agent::A2AClientConfig config;
    config.discovery_urls = std::vector<std::string>{base};
    auto cards = BaseAgent::discover_agents(config);
    EXPECT_EQ(cards.size(), 1u);
    return cards.empty() ? velk::a2a::AgentCard{} : cards.front();
}

TEST(AgentEndToEnd, DiscoversAndCallsTheServedAgent) {
    // "loop" lets the single scripted turn answer all three calls of this test. Its two chunks
    // join to "Paris is the capital.", the content expected each time.
    velk::testing::ScriptedModelServer models(script(std::string(R"({"api_key": ")") + kKey +
                                                     R"(", "models": {"gpt-e2e": {"loop": true, "turns": [
        {"chunks": ["Paris is ", "the capital."], "usage": {"input_tokens": 9, "output_tokens": 4}}]}}})"));
    models.start();
    auto served = serve(models, {{"lm_api_key", kKey}});
    ASSERT_NE(served.agent->lm_invoker, nullptr);
    EXPECT_EQ(served.agent->model_provider(), "openai");
    EXPECT_EQ(served.agent->name_preprocessor->provider, "openai");

    // The trailing slash checks that discovery copes with a base address that ends in one.
    auto card = discover_one(served.server->base_url() + "/");
    EXPECT_EQ(card.name, "e2e_agent");

    auto result = served.agent->send_to_agent(card, json::value("What is the capital of France?"));
    EXPECT_EQ(result.status, "success");
    EXPECT_EQ(result.task_state, "completed");
    EXPECT_EQ(result.content, "Paris is the capital.");

    std::vector<velk_agents::utils::A2AClientChunk> chunks;
    // Capturing by reference is fine here because run_sync blocks until the coroutine has
    // finished, so the locals outlive it.
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto stream = served.agent->astream_to_agent(card, json::value("And of Italy?"));
        while (auto chunk = co_await stream.next()) chunks.push_back(std::move(*chunk));
    });
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().task_state, "completed");
    EXPECT_EQ(chunks.back().content, "Paris is the capital.");

    // The blocking send also works from code that runs inside an event loop.
    auto inside = velk::run_sync([&]() -> boost::asio::awaitable<velk_agents::utils::A2AClientChunk> {
        co_return served.agent->send_to_agent(card, json::value("From inside a loop?"));
    });
    EXPECT_EQ(inside.task_state, "completed");
    EXPECT_EQ(inside.content, "Paris is the capital.");

    // The model saw the instruction, the query and the key in its header.
    auto requests = models.requests();
    // One request each for the blocking send, the stream and the send from inside the loop.
    // Discovery and task handling cause no model calls of their own.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].api_key, kKey);
    const auto& messages = requests[0].body.at("messages").as_array();
    // The system message comes first and carries the instruction given to the agent in serve().
    EXPECT_EQ(messages.at(0).at("content"), "Answer briefly.");
    EXPECT_EQ(messages.at(1).at("content"), "What is the capital of France?");
    served.server->stop();
}

TEST(AgentEndToEnd, ToA2aRefusesAClassOutsideTheTable) {
    BaseAgentOptions options;
    // No model is configured; the refusal rests on the class name alone.
    auto agent = BaseAgent::create<E2EAgent>(std::string("x"), std::string("y"), std::move(options));
    try {
        agent->to_a2a(velk::a2a::AgentCard{});
        FAIL() << "no error";
    } catch (const velk::KeyError& e) {
        // The message is the missing key in single quotes and nothing more.
        EXPECT_STREQ(e.what(), "'E2EAgent'");
    }
}

// Each failure has to arrive at the client as a failed task with a readable text, not as an
// exception from the send.
TEST(AgentEndToEnd, ProviderFailuresBecomeFailedTasksWithoutTheKey) {
    struct Case {
        const char* turn;
        const char* expect;
    };
    const Case cases[] = {
        {R"({"status": 401, "error": "Incorrect API key provided: {api_key}"})", "401"},
        {R"({"status": 429, "error": "Rate limited"})", "429"},
        {R"({"status": 500, "error": "Server exploded"})", "500"},
        {R"({"raw": "this is not json"})", ""},
    };
    // Servers and agent are built anew for each case, so no state carries over from one failure to
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turn);
        velk::testing::ScriptedModelServer models(
            script(std::string(R"({"models": {"gpt-e2e": {"loop": true, "turns": [)") + c.turn + "]}}}"));
        models.start();
        // Zero retries lets the first failure through. Without this entry the agent would take the
        // default retry settings, which allow five retries, and "loop" would serve the same
        // failure to each attempt.
        auto served = serve(models, {{"lm_api_key", kKey}, {"lm_retry_config", {{"max_retries", 0}}}});
        auto card = discover_one(served.server->base_url());
        auto result = served.agent->send_to_agent(card, json::value("hello"));
        EXPECT_EQ(result.task_state, "failed");
        const std::string content = result.content.value_or("");
        // The prefix comes from the catch block in arun_a2a_stream, so finding it shows that the
        // error took that path.
        EXPECT_NE(content.find("Error: "), std::string::npos) << content;
        EXPECT_NE(content.find(c.expect), std::string::npos) << content;
        EXPECT_EQ(content.find(kKey), std::string::npos) << content;
        // Also looks for the tail of the key, which would reveal a text that masks just its
        // beginning.
        EXPECT_EQ(content.find("0123456789"), std::string::npos) << content;
        served.server->stop();
    }
}

TEST(AgentEndToEnd, MissingCredentialsSendNoKeyAndTheProviderRefuses) {
    // The server is told which key it expects. The scripted answer "never" would turn up in the
    // task if the call were accepted.
    velk::testing::ScriptedModelServer models(script(std::string(R"({"api_key": ")") + kKey +
                                                     R"(", "models": {"*": [{"text": "never"}]}})"));
    models.start();
    const char* saved = std::getenv("OPENAI_API_KEY");
    // Copied into a string before the variable is removed, since the pointer from getenv may not
    // survive a change to the environment.
    std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("OPENAI_API_KEY");
    // The variable is absent just while the agent is being built.
    auto served = serve(models, {{"lm_retry_config", {{"max_retries", 0}}}});
    // Restored ahead of the first check, so a failing assertion cannot leave the variable unset
    // for later tests. The checks below still see no credentials, which shows that they are
    // settled during construction.
    if (old) ::setenv("OPENAI_API_KEY", old->c_str(), 1);
    EXPECT_FALSE(served.agent->lm_invoker->has_credentials());
    auto card = discover_one(served.server->base_url());
    auto result = served.agent->send_to_agent(card, json::value("hello"));
    EXPECT_EQ(result.task_state, "failed");
    EXPECT_NE(result.content.value_or("").find("401"), std::string::npos) << result.content.value_or("");
    // With retries off, one refused request is the complete exchange.
    ASSERT_EQ(models.requests().size(), 1u);
    EXPECT_FALSE(models.requests()[0].api_key.has_value());
    served.server->stop();
}

// Covers bad model texts and bad configurations. Construction has to throw a velk::Error that
// names the cause, and the key must be in neither the exception nor the log.
TEST(AgentEndToEnd, BadConstructionInputFailsWithThePartsErrorAndNoKey) {
    struct Case {
        std::string model;
        json::value config;
        // A part of the message, not the whole, because some texts go on with details from the
        // parser.
        std::string expect;
    };
    // The two "openai-compatible/gpt" rows separate a missing configuration from one that lacks
    // lm_base_url. The type errors use Python names for JSON kinds: an array is reported as list,
    // 7 as int and a text as str.
    const std::vector<Case> cases = {
        {"no-slash-model", json::object{{"lm_api_key", kKey}},
         "Failed to build LM Invoker from model 'no-slash-model': "},
        {"mistery/model-x", json::object{{"lm_api_key", kKey}},
         "Failed to build LM Invoker from model 'mistery/model-x': "},
        {"openai-compatible/gpt", nullptr,
         "Failed to build LM Invoker from model 'openai-compatible/gpt': AgentConfig is required for model "
         "'openai-compatible/gpt'"},
        {"openai-compatible/gpt", json::object{{"lm_api_key", kKey}},
         "lm_base_url in AgentConfig is required for model 'openai-compatible/gpt'"},
        {"openai/gpt", json::array{1, 2}, "Config must be BaseAgentConfig, dict, or None, got <class 'list'>"},
        {"openai/gpt", json::value(7), "Config must be BaseAgentConfig, dict, or None, got <class 'int'>"},
        {"openai/gpt", json::value("cfg"), "Config must be BaseAgentConfig, dict, or None, got <class 'str'>"},
        {"openai/gpt", json::object{{"lm_api_key", 42}}, "lm_api_key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + json::serialize(c.config));
        // Opened before construction, so lines logged on the way to the error are captured too.
        velk_test::ScopedCapture capture("velk_agents.agent.base_agent");
        BaseAgentOptions options;
        options.model = c.model;
        options.config = c.config;
        try {
            BaseAgent::create<E2EAgent>(std::string("bad"), std::string("i"), std::move(options));
            // Non-fatal, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const velk::Error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.expect), std::string::npos) << text;
            EXPECT_EQ(text.find(kKey), std::string::npos) << text;
        }
        // Log lines are searched apart from the exception text, because set-up may log before it
        // throws.
        for (const auto& line : capture.handler().lines()) EXPECT_EQ(line.message.find(kKey), std::string::npos);
    }
}

TEST(AgentEndToEnd, DiscoverySkipsDeadAndGarbageAddresses) {
    velk::testing::ScriptedModelServer models(script(R"({"models": {"*": [{"text": "x"}]}})"));
    models.start();
    auto served = serve(models, {{"lm_api_key", kKey}});

    velk::http::Server garbage;
    // Answers at the right path with status 200 but with HTML, so the failure comes from parsing
    // and not from the transport.
    garbage.route("GET", "/.well-known/agent.json",
                  [](velk::http::ServerRequest&, velk::http::ServerResponse& res) -> boost::asio::awaitable<void> {
                      res.text(200, "<html>not a card</html>", "text/html");
                      co_return;
                  });
    garbage.route("GET", "/wrong/.well-known/agent.json",
                  [](velk::http::ServerRequest&, velk::http::ServerResponse& res) -> boost::asio::awaitable<void> {
                      // Valid JSON that is not an agent card, which gets past the JSON parser and
                      // fails at the card itself.
                      res.json(200, json::object{{"hello", "world"}});
                      co_return;
                  });
    garbage.start();
    std::string dead;
    {
        // Starting a server and stopping it again yields an address that was real a moment ago and
        // now has no listener.
        velk::http::Server gone;
        gone.start();
        dead = gone.base_url();
        gone.stop();
    }

    velk_test::ScopedCapture capture("velk_agents.agent.base_agent");
    velk_agents::agent::A2AClientConfig config;
    // Limits how long an unresponsive address can hold up the test.
    config.httpx_client_options->timeout = 5.0;
    // The good address stands third of five: the failures before it must not stop the search, and
    // those after it must not discard the card already found. The order also fixes the indexes
    // into errors below.
    config.discovery_urls = std::vector<std::string>{dead, garbage.base_url(), served.server->base_url() + "//",
                                                     garbage.base_url() + "/wrong", garbage.base_url() + "/missing"};
    auto cards = BaseAgent::discover_agents(config);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].name, "e2e_agent");

    auto errors = capture.handler().messages(velk::logging::ERROR);
    // One error for each address except the good one, in the order the addresses were given.
    ASSERT_EQ(errors.size(), 4u);
    // rfind with position 0 compares at the start only, so an equal 0 means "starts with".
    EXPECT_EQ(errors[0].rfind("Unexpected error discovering agents from " + dead + ": ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("Error parsing agent card from " + garbage.base_url() + "/.well-known/agent.json: ", 0), 0u)
        << errors[1];
    EXPECT_EQ(errors[2].rfind("Error parsing agent card from " + garbage.base_url() + "/wrong/.well-known/agent.json: ", 0),
              0u)
        << errors[2];
    // A path without a card is logged with the base address as given, whereas parsing errors name
    // the full card address.
    EXPECT_EQ(errors[3].rfind("Unexpected error discovering agents from " + garbage.base_url() + "/missing: ", 0), 0u)
        << errors[3];
    EXPECT_EQ(errors[1], "Error parsing agent card from " + garbage.base_url() + "/.well-known/agent.json: Invalid JSON: syntax error");
    // Error texts name what failed, never the library's source files.
    for (const auto& e : errors) {
        EXPECT_EQ(e.find(".hpp"), std::string::npos) << e;
        EXPECT_EQ(e.find("/usr/include"), std::string::npos) << e;
        EXPECT_EQ(e.find(" in function "), std::string::npos) << e;
    }
    auto infos = capture.handler().messages(velk::logging::INFO);
    ASSERT_EQ(infos.size(), 2u);
    // The log repeats the configured address unchanged, double slash included.
    EXPECT_EQ(infos[0], "Successfully discovered agent 'e2e_agent' at " + served.server->base_url() + "//");
    EXPECT_EQ(infos[1], "Discovered agents (1 Agents): \n1. e2e_agent");
    served.server->stop();
    garbage.stop();
}

}  // namespace
