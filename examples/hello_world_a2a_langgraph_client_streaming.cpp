// Example of a General Assistant LangGraphAgent that can delegate tasks to specialized agents.
//
// This example demonstrates:
// 1. Configuring A2A settings for a client agent.
// 2. Creating a general assistant agent that can help with various queries.
// 3. Delegating specific tasks to specialized agents via A2A with streaming.
// 4. Handling streaming responses and providing relevant advice.
//
// The weather question is streamed to the weather server on port 8001. Each chunk's task
// state is followed: the text of working chunks is logged as progress, the text of
// completed chunks is gathered and logged as the answer once the stream has ended (through
// the "__main__" logger, on standard error).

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
    module_logger();
    std::shared_ptr<velk_agents::agent::BaseAgent> agent =
        make_graph_agent(GraphAgentName::LangGraphAgent, "AssistantAgent", std::string(INSTRUCTION),
                         ChatOpenAIModel{.model = "gpt-4.1", .streaming = true}, /*empty_tools=*/true);
    co_return co_await stream_and_log(agent, SERVER_PORT, "What is the weather in Jakarta?");
}

}  // namespace

int main() {
    return run_program(std::cerr, [] { return run_async_main(async_main); });
}
