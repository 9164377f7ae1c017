// Example of a General Assistant GoogleADKAgent that can delegate tasks to specialized agents.
//
// This example demonstrates:
// 1. Configuring A2A settings for a client agent.
// 2. Creating a general assistant agent that can help with various queries.
// 3. Delegating specific tasks to specialized agents via A2A.
// 4. Handling responses and providing relevant advice.
//
// The agent found on the Google ADK weather server on port 8002 becomes a tool of the local
// Google ADK agent, whose model decides whether to call it while it answers the weather
// question. The query and the answer are logged through the "__main__" logger (standard
// error).

#include "clients/client_agents.hpp"
#include "clients/common.hpp"
#include "clients/weather_question.hpp"

#include <iostream>

using namespace velk_agents::examples::clients;

namespace {

constexpr std::string_view INSTRUCTION =
    "You are a helpful assistant that can help with various tasks by delegating to specialized agents.";
constexpr int SERVER_PORT = 8002;

// Main function demonstrating the General Assistant agent with A2A capabilities.
int run() {
    module_logger();
    auto assistant_agent = make_google_adk_agent("GoogleAssistantAgent", std::string(INSTRUCTION),
                                                 "gemini-2.0-flash", /*max_iterations=*/5);
    return run_and_log(*assistant_agent, SERVER_PORT, "What is the weather in Jakarta?");
}

}  // namespace

int main() {
    return run_program(std::cerr, run);
}
