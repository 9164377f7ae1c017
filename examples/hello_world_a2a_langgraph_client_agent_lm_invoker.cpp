// Example of a General Assistant LangChainAgent that can delegate tasks to specialized agents.
//
// This example demonstrates:
// 1. Configuring A2A settings for a client agent.
// 2. Creating a general assistant agent that can help with various queries.
// 3. Delegating specific tasks to specialized agents via A2A.
// 4. Handling responses and providing relevant advice.
//
// The agent found on the weather server on port 8001 becomes a tool of the local agent,
// whose model (given as the identifier "openai/gpt-4.1", from which the agent builds its
// own invoker) decides whether to call it while it answers the weather question; the answer
// is printed. The steps stand directly in `main`.

#include "clients/client_agents.hpp"
#include "clients/common.hpp"
#include "clients/weather_question.hpp"

#include <iostream>

using namespace velk_agents::examples::clients;

// The agent's instruction: two lines, the second indented by eight spaces.
constexpr std::string_view INSTRUCTION =
    "You are a helpful assistant that can help with various tasks\n"
    "        by delegating to specialized agents.";

int main() {
    return run_program(std::cerr, [] {
        auto assistant_agent =
            make_graph_agent(GraphAgentName::LangChainAgent, "AssistantAgentLangChain",
                             std::string(INSTRUCTION), std::string("openai/gpt-4.1"), /*empty_tools=*/false);
        return run_and_print(*assistant_agent, /*port=*/8001, "What is the weather in Jakarta?");
    });
}
