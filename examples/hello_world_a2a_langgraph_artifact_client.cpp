// Example of a General Assistant LangGraphAgent that can delegate tasks to specialized agents.
//
// This example demonstrates:
// 1. Configuring A2A settings for a client agent.
// 2. Creating a general assistant agent that can help with various queries.
// 3. Delegating specific tasks to specialized agents via A2A.
// 4. Handling artifacts in the response.
//
// A table and an image are asked of the artifact server on port 8999 in one message; the
// whole reply is printed, then every artifact it carries is reported in one block. File
// data is decoded only to be measured or previewed: nothing is written.

#include "clients/artifact_report.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"

#include <velk/text.hpp>

#include <iostream>

using namespace velk_agents::examples::clients;

namespace {

// The agent's instruction: two lines, the second indented by eight spaces.
constexpr std::string_view INSTRUCTION =
    "You are a helpful assistant that can help with various tasks\n"
    "        by delegating to specialized agents.";
constexpr int SERVER_PORT = 8999;
constexpr std::string_view QUERY =
    "Generate a data table with 5 rows and 3 columns showing Name, Age, and City and Create a simple image.";

// Main function demonstrating the General Assistant agent with A2A capabilities.
boost::asio::awaitable<int> async_main() {
    auto agent =
        make_graph_agent(GraphAgentName::LangGraphAgent, "AssistantAgent", std::string(INSTRUCTION),
                         ChatOpenAIModel{.model = "gpt-4.1", .streaming = true}, /*empty_tools=*/true);
    auto agent_cards = discover_at(SERVER_PORT);
    const auto card = first_card(agent_cards);
    // The blocking send, made inside this loop, runs its exchange on a worker thread.
    auto result = agent->send_to_agent(card, boost::json::value(QUERY));
    std::cout << "Result: " << velk::py_repr(printable(result)) << "\n";
    if (auto failure = result_failure(result)) co_return report_failure(std::cerr, *failure);
    if (!result.artifacts || result.artifacts->empty()) co_return 0;
    std::cout << "\n--- " << result.artifacts->size() << " Artifacts Received ---\n";
    for (const auto& entry : *result.artifacts) {
        report_artifact_entry(std::cout, entry.model_dump());
        std::cout << "---\n";
    }
    std::cout << "--- End Artifacts ---\n\n";
    co_return 0;
}

}  // namespace

int main() {
    return run_program(std::cerr, [] { return run_async_main(async_main); });
}
