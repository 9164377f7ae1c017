// hello_world_langgraph_mcp_http_stream: a LangGraphAgent with no tools of its own,
// "langgraph_mcp_stream_example", on LangChain's OpenAI chat model ("gpt-4.1", temperature 0),
// takes its tools from the example weather-forecast MCP server over streamable HTTP
// (`mcp_config_http`, server "weather_tools") and answers
// "What's the weather forecast for monday?". It streams its answer with `arun_stream` (on a fresh
// thread): each text chunk written unchanged as it arrives and flushed at once, every other chunk
// (tool outputs, the error mapping of a failed stream) skipped, and nothing else: no header, no
// closing line, no final line end. For this transport the example MCP server (mcp_server_http) must
// already be serving on port 8000 ($MCP_EXAMPLE_PORT moves it). A server that cannot be reached
// ends the program with "Failed to register MCP tools: <error>" on standard error and exit code 1,
// before any chunk; a failure once the stream runs only ends the text. Without an OpenAI key the
// scripted model server answers (offline).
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
    auto agent = LangGraphAgent::make(
        "langgraph_mcp_stream_example",
        join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                          "For weather, specify the day in lowercase (e.g., 'monday')."}),
        std::move(options));
    // Only recorded here: the tools are fetched from the server when the run starts.
    agent->add_mcp_server(configs::mcp_config_http());

    co_await write_stream_chunks(agent->arun_stream(query), std::cout);
}

}  // namespace

int main() {
    return run_example(Provider::openai, offline_scripts::FORECAST, std::cout, mcp_example);
}
