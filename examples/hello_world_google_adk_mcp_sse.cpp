// hello_world_google_adk_mcp_sse: a GoogleADKAgent with no tools of its own, "GoogleADKMCPSSE", on
// "gemini-2.0-flash" with `max_iterations` 5, takes its tools from the example weather-forecast MCP
// server over server-sent events (SSE) (`mcp_config_sse`, server "weather_tools") and answers
// "What's the weather forecast for monday?". It writes the agent and query lines and
// "Running arun with MCP SSE tools...", asks once with `arun`, then writes the answer after
// "[arun] Final Response: " and "--- End of Google ADK MCP SSE Example ---". For this transport the
// example MCP server (mcp_server_sse) must already be serving on port 8000 ($MCP_EXAMPLE_PORT moves
// it). When the tools cannot be loaded (no server) the run does not raise: the agent's error text
// is the answer, and the closing line follows. Without a Google key the scripted model server
// answers (offline).
#include "mcp_configs.hpp"
#include "offline_scripts.hpp"
#include "program_frame.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::GoogleADKAgent;
namespace configs = velk_agents::examples::mcp_configs::configs;

boost::asio::awaitable<void> mcp_example() {
    const char* query = "What's the weather forecast for monday?";

    velk_agents::agent::GoogleADKAgentOptions options;
    options.tools = std::vector<velk_agents::agent::AdkToolArg>{};
    options.max_iterations = 5;
    auto agent = GoogleADKAgent::create(
        "GoogleADKMCPSSE",
        join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                          "For weather, specify the day in lowercase (e.g., 'monday')."}),
        "gemini-2.0-flash", std::move(options));
    // Only recorded here: the tools are loaded from the server when the run starts.
    agent->add_mcp_server(configs::mcp_config_sse());

    std::cout << "--- Agent: GoogleADKMCPSSE ---\n";
    std::cout << "Query: " << query << "\n";
    std::cout << "\nRunning arun with MCP SSE tools...\n" << std::flush;
    auto run = agent->arun(query);
    const boost::json::object result = co_await std::move(run);
    std::cout << "[arun] Final Response: " << output_or_none(result) << "\n";
    std::cout << "--- End of Google ADK MCP SSE Example ---\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::google, offline_scripts::GEMINI_FORECAST, std::cout, mcp_example);
}
