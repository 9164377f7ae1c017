// Example of a General Assistant LangChainAgent that can delegate tasks to specialized agents.
//
// This example demonstrates:
// 1. Configuring A2A settings for a client agent.
// 2. Creating a general assistant agent that can help with various queries.
// 3. Delegating specific tasks to specialized agents via A2A.
// 4. Handling responses and providing relevant advice.
//
// The agent found on the weather server on port 8001 becomes a tool of the local agent,
// whose model decides whether to call it while it answers the weather question; the answer
// is printed.

#include "clients/client_agents.hpp"
#include "clients/common.hpp"
#include "clients/weather_question.hpp"

#include <iostream>

using namespace velk_agents::examples::clients;

namespace {

// The agent's instruction: two lines, the second indented by eight spaces.
constexpr std::string_view INSTRUCTION =
    "You are a helpful assistant that can help with various tasks\n"
    "        by delegating to specialized agents.";
constexpr int SERVER_PORT = 8001;

// Main function demonstrating the General Assistant agent with A2A capabilities.
int run() {
    auto assistant_agent =
        make_graph_agent(GraphAgentName::LangChainAgent, "AssistantAgentLangChain", std::string(INSTRUCTION),
                         ChatOpenAIModel{.model = "gpt-4.1", .temperature = 0.0}, /*empty_tools=*/false);
    return run_and_print(*assistant_agent, SERVER_PORT, "What is the weather in Jakarta?");
}

}  // namespace

int main() {
    return run_program(std::cerr, run);
}
