// hello_world_google_adk_mcp_stdio_stream: a GoogleADKAgent with no tools of its own,
// "GoogleADKMCPStdioStream", on "gemini-2.0-flash" with `max_iterations` 5, takes its tools from
// the example weather-forecast MCP server over stdio (`mcp_config_stdio`, server "weather_tools")
// and answers "What's the weather forecast for monday?". It writes the agent and query lines,
// "Running arun_stream with MCP stdio tools..." and "Streaming response:", streams its answer with
// `arun_stream` (each chunk written unchanged as it arrives and flushed at once), then a line break
// and "--- End of Google ADK MCP Stdio Streaming Example ---". For this transport the agent's MCP
// client starts the example stdio server (mcp_server_stdio, found by the path the build gave it) as
// a child process. When the tools cannot be loaded (no server) the run does not raise: the agent's
// error text arrives as one last chunk, and the closing line follows. Without a Google key the
// scripted model server answers (offline).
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
        "GoogleADKMCPStdioStream",
        join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                          "For weather, specify the day in lowercase (e.g., 'monday').",
                          "Explain your steps clearly for streaming demonstration."}),
        "gemini-2.0-flash", std::move(options));
    // Only recorded here: the tools are loaded from the server when the run starts.
    agent->add_mcp_server(configs::mcp_config_stdio());

    std::cout << "--- Agent: GoogleADKMCPStdioStream ---\n";
    std::cout << "Query: " << query << "\n";
    std::cout << "\nRunning arun_stream with MCP stdio tools...\n";
    std::cout << "Streaming response:\n" << std::flush;
    co_await write_stream_chunks(agent->arun_stream(query), std::cout, OtherChunks::as_text);
    std::cout << "\n--- End of Google ADK MCP Stdio Streaming Example ---\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::google, offline_scripts::GEMINI_FORECAST_STREAM, std::cout, mcp_example);
}
