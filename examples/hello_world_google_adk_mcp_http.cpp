// hello_world_google_adk_mcp_http: a GoogleADKAgent with no tools of its own, "GoogleADKMCPHTTP",
// on "gemini-2.0-flash" with `max_iterations` 5, takes its tools from the example weather-forecast
// MCP server over streamable HTTP (`mcp_config_http`, server "weather_tools") and answers
// "What's the weather forecast for monday?". It asks once with `arun` and prints "Response: " and
// the answer, nothing else. For this transport the example MCP server (mcp_server_http) must
// already be serving on port 8000 ($MCP_EXAMPLE_PORT moves it). When the tools cannot be loaded (no
// server) the run does not raise: the agent's error text is the answer. Without a Google key the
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
        "GoogleADKMCPHTTP",
        join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                          "For weather, specify the day in lowercase (e.g., 'monday')."}),
        "gemini-2.0-flash", std::move(options));
    // Only recorded here: the tools are loaded from the server when the run starts.
    agent->add_mcp_server(configs::mcp_config_http());

    auto run = agent->arun(query);
    const boost::json::object result = co_await std::move(run);
    std::cout << "Response: " << output_or_none(result) << "\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::google, offline_scripts::GEMINI_FORECAST, std::cout, mcp_example);
}
