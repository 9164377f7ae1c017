// Three-Level Agent Hierarchy Client
//
// This client connects to and uses a hierarchical agent system that manages 3 levels of
// specialized agents through the A2A protocol.
//
// This client tests various scenarios:
// 1. Research-only tasks (Level 1 → Level 2 Research → Level 3 Workers)
// 2. Content-only tasks (Level 1 → Level 2 Content → Level 3 Workers)
// 3. Complex tasks requiring both research and content creation
// 4. Artifact generation across the hierarchy
//
// To use this client:
// 1. Start the hierarchy server: build/examples/hello_world_a2a_three_level_agent_hierarchy_server
// 2. Run this client: build/examples/hello_world_a2a_three_level_agent_hierarchy_client
//
// Each test is one request to the coordinator on port 8888; its reply text is printed and
// its artifacts are reported under the test's name.

#include "clients/artifact_report.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"

#include <velk/env.hpp>
#include <velk/errors.hpp>

#include <iostream>
#include <memory>

using namespace velk_agents::examples::clients;

namespace {

using velk_agents::agent::BaseAgent;

constexpr int SERVER_PORT = 8888;
constexpr std::string_view HIERARCHY_START =
    "build/examples/hello_world_a2a_three_level_agent_hierarchy_server";

struct HierarchyTest {
    std::string_view heading;
    std::string_view query;
    std::string_view test_name;
};

constexpr HierarchyTest TESTS[] = {
    {"--- Test 1: Research Task (Research Specialist → Data Analysis Worker) ---",
     "Research the current trends in renewable energy and create a data table showing the top 5 technologies "
     "with their growth rates and market share.",
     "Research Task"},
    {"--- Test 2: Content Creation Task (Content Specialist → Writing + Formatting Workers) ---",
     "Create an engaging blog post about the benefits of remote work, and include a professional header "
     "image "
     "with the title 'Future of Work'.",
     "Content Creation Task"},
    {"--- Test 3: Complex Multi-Level Task (Both Specialists + All Workers) ---",
     "Research the impact of AI on healthcare, analyze the data to create a table showing AI applications "
     "and "
     "their adoption rates, then write a comprehensive report and create visual elements including charts "
     "and "
     "professional graphics.",
     "Complex Multi-Level Task"},
    {"--- Test 4: Multi-Artifact Generation (Testing All Workers) ---",
     "Create a complete analysis package: research cloud computing trends, generate data tables with market "
     "statistics, write executive summary, and create professional presentation graphics including charts "
     "and "
     "title slides.",
     "Multi-Artifact Generation"},
};

// The picture of the hierarchy under test, printed before anything else.
void print_hierarchy_info(std::ostream& out) {
    out << "=== Agent Hierarchy Structure ===\n"
           "Level 1: HierarchicalCoordinator\n"
           "├── Level 2: ResearchSpecialist\n"
           "│   ├── Level 3: WebSearchWorker\n"
           "│   └── Level 3: DataAnalysisWorker (with table_generator)\n"
           "└── Level 2: ContentSpecialist\n"
           "    ├── Level 3: WritingWorker\n"
           "    └── Level 3: FormattingWorker (with image_generator)\n"
           "\n"
           "Task Flow:\n"
           "Client → Coordinator → Specialist → Worker → Results\n"
        << std::string(50, '=') << "\n\n";
}

// Gives the reason the test's request failed, if it did.
boost::asio::awaitable<std::optional<std::string>> run_test(std::shared_ptr<BaseAgent> client_agent,
                                                            velk::a2a::AgentCard coordinator_card,
                                                            HierarchyTest test) {
    std::cout << test.heading << "\n";
    std::cout << "Query: " << test.query << "\n\n";
    auto result = client_agent->send_to_agent(coordinator_card, boost::json::value(test.query));
    std::cout << "Response: " << (result.content ? *result.content : std::string("No content")) << "\n";
    auto failure = result_failure(result);
    if (!failure) handle_artifacts(std::cout, printable(result), test.test_name, HIERARCHY_REPORT);
    std::cout << "\n" << std::string(80, '=') << "\n\n";
    co_return failure;
}

// Runs the four tests against the coordinator, one after another.
boost::asio::awaitable<int> async_main() {
    std::shared_ptr<BaseAgent> client_agent =
        make_graph_agent(GraphAgentName::LangGraphAgent, "HierarchyTestClient",
                         "You are a test client that communicates with hierarchical agent systems via A2A.",
                         ChatOpenAIModel{.model = "gpt-4.1", .streaming = true}, /*empty_tools=*/true);
    std::cout << "=== Three-Level Agent Hierarchy Client ===\n\n";
    std::cout << "Discovering hierarchical coordinator...\n";
    std::exception_ptr failure;
    bool some_test_failed = false;
    try {
        auto agents = discover_at(SERVER_PORT);
        if (agents.empty()) {
            std::cout << "No agents found. Make sure the server is running on " << base_address(SERVER_PORT)
                      << "\n";
            std::cout << "Start server with: " << HIERARCHY_START << "\n";
            co_return 0;
        }
        const auto coordinator_card = agents.front();
        std::cout << "Found coordinator: " << coordinator_card.name << "\n";
        std::cout << "Description: " << coordinator_card.description << "\n";
        std::cout << "Skills: " << coordinator_card.skills.size() << " available\n\n";
        // A failed test is reported on standard error; the others still run.
        for (const auto& test : TESTS) {
            auto test_failure = co_await run_test(client_agent, coordinator_card, test);
            if (test_failure) {
                report_failure(std::cerr, std::string(test.test_name) + ": " + *test_failure);
                some_test_failed = true;
            }
        }
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) {
        std::cout << "Error connecting to coordinator: " << velk::error_text(failure) << "\n";
        std::cout << "Make sure the server is running: " << HIERARCHY_START << "\n";
    }
    co_return some_test_failed ? 1 : 0;
}

}  // namespace

int main() {
    velk::load_dotenv();
    print_hierarchy_info(std::cout);
    return run_program(std::cerr, [] { return run_async_main(async_main); });
}
