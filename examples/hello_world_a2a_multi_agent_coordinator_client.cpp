// Example A2A client for Multi-Agent Coordinator System.
//
// The coordinator server on port 8999 hands image work to its sub-agent "ImageAgent" and
// table work to its sub-agent "TableAgent". This client sends it one request that needs
// both, prints the reply and reports the artifacts the reply carries.
//
// To use this client:
// 1. Start the coordinator server: build/examples/hello_world_a2a_multi_agent_coordinator_server
// 2. Run this client: build/examples/hello_world_a2a_multi_agent_coordinator_client

#include "clients/artifact_report.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"

#include <velk/env.hpp>
#include <velk/errors.hpp>
#include <velk/text.hpp>

#include <iostream>
#include <memory>

using namespace velk_agents::examples::clients;

namespace {

using velk_agents::agent::BaseAgent;

constexpr int SERVER_PORT = 8999;
constexpr std::string_view COORDINATOR_START =
    "build/examples/hello_world_a2a_multi_agent_coordinator_server";

// Test a request that requires both image and table generation. Gives the reason the
// request failed, if it did.
boost::asio::awaitable<std::optional<std::string>> test_combined_request(
    std::shared_ptr<BaseAgent> client_agent, velk::a2a::AgentCard coordinator_card) {
    const std::string query =
        "Generate a data table with 5 rows and 3 columns showing Name, Age, and City, and create a simple "
        "blue "
        "image with the text 'Hello World'.";
    std::cout << "--- Test 1: Combined Request (Image + Table) ---\n";
    std::cout << "Query: " << query << "\n";
    auto result = client_agent->send_to_agent(coordinator_card, boost::json::value(query));
    const boost::json::value reply = printable(result);
    std::cout << "Result: " << velk::py_repr(reply) << "\n";
    auto failure = result_failure(result);
    if (!failure) handle_artifacts(std::cout, reply, "Combined Request", COORDINATOR_REPORT);
    std::cout << "\n";
    co_return failure;
}

// Main function demonstrating the Multi-Agent Coordinator client.
boost::asio::awaitable<int> async_main() {
    std::shared_ptr<BaseAgent> client_agent =
        make_graph_agent(GraphAgentName::LangGraphAgent, "ClientAgent",
                         "You are a helpful client that can communicate with specialized agents via A2A.",
                         ChatOpenAIModel{.model = "gpt-4.1", .streaming = true}, /*empty_tools=*/true);
    std::cout << "=== Multi-Agent Coordinator Client ===\n\n";
    std::cout << "Discovering available agents...\n";
    std::exception_ptr failure;
    std::optional<std::string> request_failure;
    try {
        auto agents = discover_at(SERVER_PORT);
        if (agents.empty()) {
            std::cout << "No agents found. Make sure the server is running on " << base_address(SERVER_PORT)
                      << "\n";
            co_return 0;
        }
        const auto coordinator_card = agents.front();
        std::cout << "Found coordinator: " << coordinator_card.name << "\n";
        std::cout << "Description: " << coordinator_card.description << "\n";
        std::cout << "Skills: " << coordinator_card.skills.size() << " available\n\n";
        request_failure = co_await test_combined_request(client_agent, coordinator_card);
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) {
        std::cout << "Error connecting to coordinator: " << velk::error_text(failure) << "\n";
        std::cout << "Make sure the server is running: " << COORDINATOR_START << "\n";
    }
    if (request_failure) co_return report_failure(std::cerr, *request_failure);
    co_return 0;
}

}  // namespace

int main() {
    velk::load_dotenv();
    return run_program(std::cerr, [] { return run_async_main(async_main); });
}
