// Example A2A server for a LangChainAgent Weather Service.
//
// Builds a LangChainAgent named "WeatherAgentLangChain" from the model identifier
// "openai/gpt-4o" (which the agent turns into a language-model invoker) and the example
// weather tool, describes it with an agent card that offers one weather skill, and serves
// it over the A2A protocol. It is the same server as
// hello_world_a2a_langchain_server_lm_invoker, under the LangGraph program name.
//
// Start it with `hello_world_a2a_langgraph_server_lm_invoker` (options --host and
// --port); it listens on the loopback host at port 8001 by default. Without an OpenAI key
// the model answers from the example servers' script, offline.

#include "servers/server_command.hpp"
#include "servers/weather_card.hpp"
#include "tools/tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace servers = velk_agents::examples::servers;
using namespace velk_agents;

namespace {

constexpr const char* SERVER_AGENT_NAME = "WeatherAgentLangChain";

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = servers::weather_card(SERVER_AGENT_NAME, "A weather agent that provides weather information for cities",
                                      host, port);
    auto weather_agent = agent::LangChainAgent::make(
        SERVER_AGENT_NAME, servers::WEATHER_INSTRUCTION_INDENTED,
        {.model = std::string("openai/gpt-4o"),
         .tools = std::vector<velk::chat::ToolPtr>{examples::tools::exported::weather_tool_langchain()}});
    return weather_agent->to_a2a(std::move(card));
}

}  // namespace

int main(int argc, char** argv) {
    const servers::ServerCommandSpec spec{.program = "hello_world_a2a_langgraph_server_lm_invoker",
                                          .help = "Runs the LangChain Weather A2A server.",
                                          .agent_name = SERVER_AGENT_NAME,
                                          .logger_name = "velk_agents.examples.hello_world_a2a_langgraph_server_lm_invoker",
                                          .default_port = 8001};
    return servers::run_server_command(spec, argc, argv, std::cout, std::cerr, build_application);
}
