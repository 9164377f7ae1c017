// Example A2A server for a LangChainAgent that answers with references.
//
// Builds a LangChainAgent named "Google Search Tool and Time Tool Server" around an OpenAI
// chat model ("gpt-4.1", temperature 0) with two tools, the time tool and a mock web
// search. Both tools offer their output as reference chunks, so the agent's final answer to
// a task carries the references it drew on. The agent card offers a time skill and a search
// skill; the agent is served over the A2A protocol.
//
// Start it with `hello_world_a2a_langchain_reference_server` (options --host and --port);
// it listens on the loopback host at port 8001 by default. Without an OpenAI key the model
// answers from the example servers' script, offline.

#include "servers/server_command.hpp"
#include "tools/tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <chat/openai.hpp>

#include <iostream>

namespace servers = velk_agents::examples::servers;
namespace tools = velk_agents::examples::tools;
using namespace velk_agents;

namespace {

constexpr const char* SERVER_AGENT_NAME = "Google Search Tool and Time Tool Server";

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = servers::make_agent_card(
        {.name = SERVER_AGENT_NAME,
         .description = "A server that provides time and mock google search information",
         .skills = {servers::make_skill("time", "Time Lookup", "Provides current time information.",
                                        {"What's the time?", "Get time"}, {"time"}),
                    servers::make_skill("google_serper", "Mock Google Search", "Provides mock google search information.",
                                        {"What is VedAR?", "Get VedAR"}, {"google serper"})},
         .tags = {"time", "google serper"}},
        host, port);
    auto model = std::make_shared<velk::chat::ChatOpenAI>(velk::chat::ChatOpenAIOptions{.model = "gpt-4.1", .temperature = 0});
    auto time = std::make_shared<tools::exported::time_tool>();
    auto search = std::make_shared<tools::exported::google_serper_tool>();
    auto langchain_agent = agent::LangChainAgent::make(
        SERVER_AGENT_NAME,
        "You are a reference tool agent that provides time and mock google search information.\n"
        "        Always use the time_tool for looking up time data. Always use the google_serper_tool to search the web.\n"
        "        Format your responses clearly and professionally.",
        {.model = agent::ChatModelPtr(model), .tools = std::vector<velk::chat::ToolPtr>{time, search}});
    return langchain_agent->to_a2a(std::move(card));
}

}  // namespace

int main(int argc, char** argv) {
    const servers::ServerCommandSpec spec{.program = "hello_world_a2a_langchain_reference_server",
                                          .help = "Runs the LangChain Weather A2A server.",
                                          .agent_name = SERVER_AGENT_NAME,
                                          .logger_name = "velk_agents.examples.hello_world_a2a_langchain_reference_server",
                                          .default_port = 8001};
    return servers::run_server_command(spec, argc, argv, std::cout, std::cerr, build_application);
}
