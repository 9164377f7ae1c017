// Example A2A server for a LangGraphAgent Weather Service.
//
// Builds a LangGraphAgent named "WeatherAgent" around an OpenAI chat model ("gpt-4.1",
// temperature 0) and the example weather tool, describes it with an agent card that offers
// one weather skill, and serves it over the A2A protocol.
//
// Start it with `hello_world_a2a_langgraph_server` (options --host and --port); it listens
// on the loopback host at port 8001 by default. Without an OpenAI key the model answers
// from the example servers' script, offline.

#include "servers/server_command.hpp"
#include "servers/weather_card.hpp"
#include "tools/tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <chat/openai.hpp>

#include <iostream>

namespace servers = velk_agents::examples::servers;
using namespace velk_agents;

namespace {

constexpr const char* SERVER_AGENT_NAME = "WeatherAgent";

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = servers::weather_card(SERVER_AGENT_NAME, "A weather agent that provides weather information for cities.",
                                      host, port);
    auto model = std::make_shared<velk::chat::ChatOpenAI>(velk::chat::ChatOpenAIOptions{.model = "gpt-4.1", .temperature = 0});
    // The package's shared weather tool object.
    velk::chat::ToolPtr weather_tool = examples::tools::exported::weather_tool_langchain();
    auto weather_agent = agent::LangGraphAgent::make(
        SERVER_AGENT_NAME, servers::WEATHER_INSTRUCTION_ONE_LINE,
        {.model = agent::ChatModelPtr(model), .tools = std::vector<velk::chat::ToolPtr>{weather_tool}});
    return weather_agent->to_a2a(std::move(card));
}

}  // namespace

int main(int argc, char** argv) {
    const servers::ServerCommandSpec spec{.program = "hello_world_a2a_langgraph_server",
                                          .help = "Runs the LangGraph Weather A2A server.",
                                          .agent_name = SERVER_AGENT_NAME,
                                          .logger_name = "velk_agents.examples.hello_world_a2a_langgraph_server",
                                          .default_port = 8001};
    return servers::run_server_command(spec, argc, argv, std::cout, std::cerr, build_application);
}
