// hello_world_langchain_mcp_stdio: a LangChainAgent with no tools of its own,
// "langchain_mcp_example", on LangChain's OpenAI chat model ("gpt-4.1", temperature 0), takes its
// tools from the example weather-forecast MCP server over stdio (`mcp_config_stdio`, server
// "weather_tools") and answers "What's the weather forecast for monday?". It asks it once with
// `arun` (on a fresh thread) and prints the answer alone, one line. For this transport the agent's
// MCP client starts the example stdio server (mcp_server_stdio, found by the path the build gave
// it) as a child process. A server that cannot be reached ends the program with
// "Failed to register MCP tools: <error>" on standard error and exit code 1; a failed run with
// "Agent 'langchain_mcp_example': Graph execution failed: <error>". Without an OpenAI key the
// scripted model server answers (offline).
#include "mcp_configs.hpp"
#include "offline_scripts.hpp"
#include "program_frame.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::LangChainAgent;
namespace configs = velk_agents::examples::mcp_configs::configs;

boost::asio::awaitable<void> mcp_example() {
    const char* query = "What's the weather forecast for monday?";

    LangChainAgent::Options options;
    options.model = openai_chat_model();
    auto agent = LangChainAgent::make(
        "langchain_mcp_example",
        join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                          "For weather, specify the day in lowercase (e.g., 'monday')."}),
        std::move(options));
    // Only recorded here: the tools are fetched from the server when the run starts.
    agent->add_mcp_server(configs::mcp_config_stdio());

    auto run = agent->arun(query);
    const boost::json::object result = co_await std::move(run);
    std::cout << output_of(result) << "\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::openai, offline_scripts::FORECAST, std::cout, mcp_example);
}
