// Example A2A server for a Google ADK Weather Service.
//
// Builds a Google ADK agent named "GoogleADKWeatherAgent" on the ADK model
// "gemini-2.0-flash", with the example weather function `get_weather` as its tool,
// describes it with an agent card that offers one weather skill, and serves it over the
// A2A protocol.
//
// Start it with `hello_world_a2a_google_adk_server` (options --host and --port); it
// listens on the loopback host at port 8002 by default. Without a Google key the model
// answers from the example servers' script, offline.

#include "servers/server_command.hpp"
#include "servers/weather_card.hpp"
#include "tools/adk_weather_tool.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <iostream>

namespace servers = velk_agents::examples::servers;
using namespace velk_agents;

namespace {

constexpr const char* SERVER_AGENT_NAME = "GoogleADKWeatherAgent";

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = servers::weather_card(
        SERVER_AGENT_NAME, "A weather agent based on Google ADK that provides weather information for cities.", host, port);
    auto weather_agent = agent::GoogleADKAgent::create(
        SERVER_AGENT_NAME, servers::WEATHER_INSTRUCTION_INDENTED, "gemini-2.0-flash",
        {.tools = std::vector<agent::AdkToolArg>{examples::tools::adk_weather_tool::get_weather_function()},
         .description = "A weather agent that provides weather information for cities."});
    return weather_agent->to_a2a(std::move(card));
}

}  // namespace

int main(int argc, char** argv) {
    const servers::ServerCommandSpec spec{.program = "hello_world_a2a_google_adk_server",
                                          .help = "Runs the Google ADK Weather A2A server.",
                                          .agent_name = SERVER_AGENT_NAME,
                                          .logger_name = "velk_agents.examples.hello_world_a2a_google_adk_server",
                                          .default_port = 8002,
                                          .model_provider = velk_examples::Provider::google};
    return servers::run_server_command(spec, argc, argv, std::cout, std::cerr, build_application);
}
