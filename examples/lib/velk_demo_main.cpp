#include "velk_demo_main.hpp"

#include "demo_agent.hpp"

#include "velk_agents/agent/base_agent.hpp"

#include "scripted_model/scripted_model.hpp"

#include <a2a/server/application.hpp>
#include <a2a/server/request_handler.hpp>
#include <a2a/server/task_store.hpp>
#include <velk/env.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr const char* kQuestion = "What is the A2A protocol?";
constexpr const char* kScript = R"({
  "models": {
    "*": {"loop": true, "turns": [{
      "chunks": ["A2A lets agents ", "talk to each other ", "over JSON-RPC and server-sent events."],
      "usage": {"input_tokens": 21, "output_tokens": 12}
    }]}
  }
})";

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

int velk_demo_main(std::ostream& out) {
    namespace kit = velk::a2a::server;
    using velk_agents::agent::AgentConfig;
    using velk_agents::agent::BaseAgent;
    using velk_agents::agent::BaseAgentOptions;
    try {
        const bool real_provider = env_set("OPENAI_API_KEY") && !env_set("OPENAI_BASE_URL");

        std::unique_ptr<velk::testing::ScriptedModelServer> model_server;
        boost::json::object config;
        std::string model = "openai/gpt-4o-mini";
        if (!real_provider) {
            model_server = std::make_unique<velk::testing::ScriptedModelServer>(
                velk::testing::Script::from_json(boost::json::parse(kScript)));
            model_server->start();
            // Unless the caller points the invoker elsewhere, it talks to the local server.
            if (!env_set("OPENAI_BASE_URL")) config["base_url"] = model_server->base_url() + "/v1";
            model = "openai/scripted-demo";
            out << "Model: scripted model server at " << model_server->base_url() << "\n";
        } else {
            out << "Model: " << model << " (OpenAI)\n";
        }

        BaseAgentOptions options;
        options.description = "Answers questions about agents.";
        options.model = model;
        options.config = boost::json::value(config);
        auto agent = BaseAgent::create<velk_demo::DemoAgent>(
            std::string("demo_agent"), std::string("You are a concise assistant. Answer in one sentence."),
            std::move(options));

        velk::a2a::AgentCard card;
        card.name = "demo_agent";
        card.description = *agent->description;
        card.version = "1.0.0";
        card.capabilities.streaming = true;
        card.default_input_modes = {"text"};
        card.default_output_modes = {"text"};
        card.skills.push_back(velk::a2a::AgentSkill{
            .id = "answer", .name = "Answer", .description = "Answers one question", .tags = {"qa"}});

        auto executor = std::make_shared<velk_demo::DemoA2AExecutor>(agent);
        auto handler = std::make_shared<kit::DefaultRequestHandler>(executor, std::make_shared<kit::InMemoryTaskStore>());
        kit::A2AStarletteApplication app(card, handler);
        auto server = app.build();
        server->start();
        const std::string base = server->base_url();
        out << "Agent served over A2A at " << base << "\n";

        velk_agents::agent::A2AClientConfig client_config;
        client_config.discovery_urls = std::vector<std::string>{base};
        auto cards = BaseAgent::discover_agents(client_config);
        if (cards.empty()) {
            out << "Discovery found no agent\n";
            return 1;
        }
        out << "Discovered: " << cards.front().name << "\n" << BaseAgent::format_agent_description(cards.front())
            << "\n";

        out << "Question: " << kQuestion << "\n";
        std::optional<velk_agents::utils::A2AClientChunk> last;
        velk::run_sync([&]() -> boost::asio::awaitable<void> {
            auto stream = agent->astream_to_agent(cards.front(), boost::json::value(kQuestion));
            while (true) {
                auto chunk = co_await stream.next();
                if (!chunk) break;
                out << "  [" << chunk->task_state.value_or(chunk->status.value_or("?")) << "] "
                    << chunk->content.value_or(chunk->message.value_or("")) << "\n";
                last = std::move(*chunk);
            }
        });
        server->stop();
        if (model_server) model_server->stop();

        if (!last) {
            out << "No answer\n";
            return 1;
        }
        out << "Final result: " << last->task_state.value_or("error") << ": "
            << last->content.value_or(last->message.value_or("")) << "\n";
        return last->task_state && *last->task_state == "completed" ? 0 : 1;
    } catch (const std::exception& e) {
        out << "Demo failed: " << e.what() << "\n";
        return 1;
    }
}
