// The Google ADK weather server: an ADK agent with the weather function as its tool.

#include "servers/servers.hpp"
#include "servers/weather_card.hpp"

#include "tools/adk_weather_tool.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <iostream>

namespace velk_agents::examples::servers {

namespace hello_world_a2a_google_adk_server {

const ServerCommandSpec& spec() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The host is left out and stays 127.0.0.1. The provider has to be named, because
    // its default is openai and run_server_command passes this field to OfflineModel::start.
    static const ServerCommandSpec s{.program = "hello_world_a2a_google_adk_server",
                                     .help = "Runs the Google ADK Weather A2A server.",
                                     .agent_name = SERVER_AGENT_NAME,
                                     .logger_name = "velk_agents.examples.hello_world_a2a_google_adk_server",
                                     .default_port = 8002,
                                     .model_provider = velk_examples::Provider::google};
    return s;
}

// The port is already final here: run_server_command replaces 0 with a free port before it calls
// this, so the card's url names the port the socket is to bind.
agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = weather_card(SERVER_AGENT_NAME,
                             "A weather agent based on Google ADK that provides weather information for cities.", host,
                             port);
    agent::GoogleADKAgentOptions options;
    options.description = "A weather agent that provides weather information for cities.";
    options.tools = std::vector<agent::AdkToolArg>{tools::adk_weather_tool::get_weather_function()};
    auto weather_agent =
        agent::GoogleADKAgent::create(SERVER_AGENT_NAME, WEATHER_INSTRUCTION_INDENTED, "gemini-2.0-flash", std::move(options));
    // The card is moved away, so any change to it has to come before this line.
    return weather_agent->to_a2a(std::move(card));
}

int run(int argc, char** argv, std::ostream& out) {
    return run_server_command(spec(), argc, argv, out, std::cerr, build_application);
}

}  // namespace hello_world_a2a_google_adk_server

}  // namespace velk_agents::examples::servers
