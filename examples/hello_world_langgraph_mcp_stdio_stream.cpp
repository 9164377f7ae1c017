// hello_world_langgraph_mcp_stdio_stream: a LangGraphAgent with no tools of its own,
// "langgraph_mcp_stream_example", on LangChain's OpenAI chat model ("gpt-4.1", temperature 0),
// takes its tools from the example weather-forecast MCP server over stdio (`mcp_config_stdio`,
// server "weather_tools") and answers "What's the weather forecast for monday?". It writes an empty
// line, the query line and "Streaming response:", streams its answer with `arun_stream` on the
// thread "langgraph_mcp_stream_example" (each text chunk written unchanged and flushed at once, and
// collected; every other chunk skipped), then a line break and "Full response collected: " with the
// collected text. For this transport the agent's MCP client starts the example stdio server
// (mcp_server_stdio, found by the path the build gave it) as a child process. A server that cannot
// be reached ends the program with "Failed to register MCP tools: <error>" on standard error and
// exit code 1, before any chunk; a failure once the stream runs only ends the text. Without an
// OpenAI key the scripted model server answers (offline).
#include "mcp_configs.hpp"
#include "offline_scripts.hpp"
#include "program_frame.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::LangGraphAgent;
namespace configs = velk_agents::examples::mcp_configs::configs;

boost::asio::awaitable<void> mcp_example() {
    const char* query = "What's the weather forecast for monday?";

    LangGraphAgent::Options options;
    options.model = openai_chat_model();
    options.tools = std::vector<velk::chat::ToolPtr>{};
    auto agent = LangGraphAgent::make(
        "langgraph_mcp_stream_example",
        join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                          "For weather, specify the day in lowercase (e.g., 'monday')."}),
        std::move(options));
    // Only recorded here: the tools are fetched from the server when the run starts.
    agent->add_mcp_server(configs::mcp_config_stdio());

    std::cout << "\nQuery: " << query << "\nStreaming response:\n" << std::flush;
    const std::string full_response = co_await write_stream_chunks(
        agent->arun_stream(query, on_thread("langgraph_mcp_stream_example")), std::cout);
    std::cout << "\nFull response collected: " << full_response << "\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::openai, offline_scripts::FORECAST, std::cout, mcp_example);
}
