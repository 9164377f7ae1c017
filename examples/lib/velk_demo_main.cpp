/*
 * Serves an agent over A2A and asks it one question as a client in the same process, printing each
 * step to `out`. The model is either the OpenAI provider or a local scripted server, chosen from
 * the environment. Order matters: the model server starts before its address is put in the agent's
 * configuration, and the agent's server starts before discovery asks it for its card. The
 * discovered card then directs the streamed question, and the last chunk received decides the exit
 * code.
 */
#include "velk_demo_main.hpp"

#include "demo_agent.hpp"

#include "velk_agents/agent/base_agent.hpp"

#include "scripted_model/scripted_model.hpp"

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
// One tool call, then the answer in pieces; every task takes the two turns again.
constexpr const char* kScript = R"({
  "models": {
    "*": {"loop": true, "turns": [
      {"tool_calls": [{"id": "call_facts", "name": "protocol_facts", "args": {"name": "A2A"}}],
       "usage": {"input_tokens": 40, "output_tokens": 9}},
      {"chunks": ["A2A lets agents ", "talk to each other ", "over JSON-RPC and server-sent events."],
       "usage": {"input_tokens": 61, "output_tokens": 12}}
    ]}
  }
})";

// A variable that exists but is empty counts as not set.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

int velk_demo_main(std::ostream& out) {
    using velk_agents::agent::BaseAgent;
    try {
        // The key alone selects the provider. With OPENAI_BASE_URL set as well, the branch below
        // is taken and "base_url" is left out of the configuration.
        const bool real_provider = env_set("OPENAI_API_KEY") && !env_set("OPENAI_BASE_URL");

        // Declared outside the branch because the server must live as long as the agent may call
        // its model. It stays null with the real provider, hence the test before `stop`.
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

        auto agent = velk_demo::make_demo_agent(model, std::move(config));

        velk::a2a::AgentCard card;
        card.name = "demo_agent";
        // The dereference relies on `make_demo_agent` having given the agent a description.
        card.description = *agent->description;
        card.version = "1.0.0";
        card.capabilities.streaming = true;
        card.default_input_modes = {"text"};
        card.default_output_modes = {"text"};
        card.skills.push_back(velk::a2a::AgentSkill{
            .id = "answer", .name = "Answer", .description = "Answers one question", .tags = {"qa"}});

        // The agent's class picks its executor; the application serves the card and JSON-RPC.
        auto app = agent->to_a2a(card);
        auto server = app.build();
        server->start();
        const std::string base = server->base_url();
        out << "Agent served over A2A at " << base << "\n";

        velk_agents::agent::A2AClientConfig client_config;
        // The list holds just the server started above, so the first card found is taken as the
        // demo agent's.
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
        // `run_sync` blocks until the coroutine ends, so the locals captured by reference outlive
        // it.
        velk::run_sync([&]() -> boost::asio::awaitable<void> {
            auto stream = agent->astream_to_agent(cards.front(), boost::json::value(kQuestion));
            while (true) {
                auto chunk = co_await stream.next();
                if (!chunk) break;
                // A chunk may lack some fields, so the label falls back from task state to status
                // to "?", and the text from content to message to nothing.
                out << "  [" << chunk->task_state.value_or(chunk->status.value_or("?")) << "] "
                    << chunk->content.value_or(chunk->message.value_or("")) << "\n";
                // Moved only after printing, since the output above still reads the chunk. Each
                // chunk replaces the one before, leaving the final one.
                last = std::move(*chunk);
            }
        });
        // The agent's server goes down first because its agent depends on the model server.
        server->stop();
        if (model_server) model_server->stop();

        // Still empty when the stream ended without yielding a chunk.
        if (!last) {
            out << "No answer\n";
            return 1;
        }
        out << "Final result: " << last->task_state.value_or("error") << ": "
            << last->content.value_or(last->message.value_or("")) << "\n";
        // A last chunk without a task state is printed as "error" above and gives 1, as does a
        // state other than "completed".
        return last->task_state && *last->task_state == "completed" ? 0 : 1;
    } catch (const std::exception& e) {
        out << "Demo failed: " << e.what() << "\n";
        return 1;
    }
}
