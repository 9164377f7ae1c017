// Example of a General Assistant LangGraphAgent that can delegate tasks to specialized agents.
//
// This example demonstrates:
// 1. Configuring A2A settings for a client agent.
// 2. Creating a general assistant agent that can help with various queries.
// 3. Delegating specific tasks to specialized agents via A2A with streaming.
// 4. Handling streaming responses and providing relevant advice.
//
// An image and a table are asked of the artifact server on port 8999 and the reply is
// streamed: the text of each chunk is printed as it arrives, and the artifacts a chunk
// carries are reported as soon as that chunk comes. File data is decoded only to be
// measured or previewed: nothing is written.

#include "clients/chunk_rules.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"

#include <iostream>

using namespace velk_agents::examples::clients;

namespace {

// The agent's instruction: two lines, the second indented by eight spaces.
constexpr std::string_view INSTRUCTION =
    "You are a helpful assistant that can help with various tasks\n"
    "        by delegating to specialized agents.";
constexpr int SERVER_PORT = 8999;
constexpr std::string_view QUERY = "Generate me just 1 single image and a table data of 10 rows";

// Main function demonstrating the General Assistant agent with streaming A2A capabilities.
boost::asio::awaitable<int> async_main() {
    auto agent =
        make_graph_agent(GraphAgentName::LangGraphAgent, "AssistantAgent", std::string(INSTRUCTION),
                         ChatOpenAIModel{.model = "gpt-4.1", .streaming = true}, /*empty_tools=*/true);
    auto agent_cards = discover_at(SERVER_PORT);
    const auto card = first_card(agent_cards);
    StreamEnd end;
    auto stream = agent->astream_to_agent(card, boost::json::value(QUERY));
    co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
        print_artifact_chunk(std::cout, chunk);
    });
    std::cout.flush();
    co_return end.report(std::cerr);
}

}  // namespace

int main() {
    return run_program(std::cerr, [] { return run_async_main(async_main); });
}
