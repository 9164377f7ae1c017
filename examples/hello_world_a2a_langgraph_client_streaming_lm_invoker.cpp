// Example of a General Assistant LangChainAgent that can delegate tasks to specialized agents.
//
// This example demonstrates:
// 1. Configuring A2A settings for a client agent.
// 2. Creating a general assistant agent that can help with various queries.
// 3. Delegating specific tasks to specialized agents via A2A with streaming.
// 4. Handling streaming responses and providing relevant advice.
//
// The agent, whose model is given as the identifier "openai/gpt-4.1" (it builds its own
// invoker from it), streams the weather question to the weather server on port 8001, and
// the text of every chunk is printed on a line of its own as it arrives.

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

boost::asio::awaitable<int> async_main() {
    std::shared_ptr<velk_agents::agent::BaseAgent> agent =
        make_graph_agent(GraphAgentName::LangChainAgent, "AssistantAgentLangChain", std::string(INSTRUCTION),
                         std::string("openai/gpt-4.1"), /*empty_tools=*/false);
    co_return co_await stream_and_print(agent, SERVER_PORT, "What is the weather in Jakarta?");
}

}  // namespace

int main() {
    return run_program(std::cerr, [] { return run_async_main(async_main); });
}
