// Example A2A streaming client for the Google Search Tool and Time Tool Server.
//
// This client demonstrates streaming interaction with the reference server
// that provides time and mock Google search functionality via A2A protocol.
//
// To use this client:
// 1. Start the reference server: build/examples/hello_world_a2a_langchain_reference_server
// 2. Run this client: build/examples/hello_world_a2a_langchain_reference_client_streaming
//
// Every chunk of the reply stream is printed whole, pretty-printed between separator lines;
// the references the answer carries show under "references" in the final chunk's metadata.

#include "clients/chunk_rules.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"

#include <iostream>
#include <memory>

using namespace velk_agents::examples::clients;

namespace {

constexpr int SERVER_PORT = 8001;
constexpr std::string_view QUERY = "Search for information about VedAR and what's the current time?";

// Main function demonstrating streaming A2A client for the reference server.
boost::asio::awaitable<int> async_main() {
    std::shared_ptr<velk_agents::agent::BaseAgent> agent = make_graph_agent(
        GraphAgentName::LangChainAgent, "ReferenceClientAgent",
        "You are a helpful assistant that can delegate tasks to specialized agents.\n        You can ask the "
        "time "
        "tool server for current time information or mock Google search results.",
        ChatOpenAIModel{.model = "gpt-4.1", .streaming = true, .temperature = 0.0}, /*empty_tools=*/false);
    auto agent_cards = discover_at(SERVER_PORT);
    if (agent_cards.empty()) {
        std::cout << "No agents discovered. Make sure the reference server is running on "
                  << base_address(SERVER_PORT) << "\n";
        co_return 0;
    }
    const auto& card = agent_cards.front();
    std::vector<std::string> skills;
    for (const auto& skill : card.skills) skills.push_back(skill.name);
    const std::string rule(60, '=');
    std::cout << "Discovered agent: " << card.name << "\n"
              << "Description: " << card.description << "\n"
              << "Skills: " << py_list_of_texts(skills) << "\n"
              << "\n"
              << rule << "\n"
              << "Query: " << QUERY << "\n"
              << rule << "\n";
    const std::string separator(50, '-');
    StreamEnd end;
    auto stream = agent->astream_to_agent(card, boost::json::value(QUERY));
    co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
        print_framed_chunk(std::cout, chunk, separator);
    });
    std::cout.flush();
    co_return end.report(std::cerr);
}

}  // namespace

int main() {
    return run_program(std::cerr, [] { return run_async_main(async_main); });
}
