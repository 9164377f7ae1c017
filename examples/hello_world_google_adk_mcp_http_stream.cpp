// hello_world_google_adk_mcp_http_stream: a GoogleADKAgent with no tools of its own,
// "GoogleADKMCPHTTPStream", on "gemini-2.0-flash" with `max_iterations` 5, takes its tools from the
// example weather-forecast MCP server over streamable HTTP (`mcp_config_http`, server
// "weather_tools") and answers "What's the weather forecast for monday?". It streams its answer
// with `arun_stream`, each chunk written unchanged as it arrives and flushed at once, and nothing
// else: no header, no closing line, no final line end. For this transport the example MCP server
// (mcp_server_http) must already be serving on port 8000 ($MCP_EXAMPLE_PORT moves it). When the
// tools cannot be loaded (no server) the run does not raise: the agent's error text arrives as one
// last chunk. Without a Google key the scripted model server answers (offline).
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
        "GoogleADKMCPHTTPStream",
        join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                          "For weather, specify the day in lowercase (e.g., 'monday').",
                          "Explain your steps clearly for streaming demonstration."}),
        "gemini-2.0-flash", std::move(options));
    // Only recorded here: the tools are loaded from the server when the run starts.
    agent->add_mcp_server(configs::mcp_config_http());

    co_await write_stream_chunks(agent->arun_stream(query), std::cout, OtherChunks::as_text);
}

}  // namespace

int main() {
    return run_example(Provider::google, offline_scripts::GEMINI_FORECAST_STREAM, std::cout, mcp_example);
}
