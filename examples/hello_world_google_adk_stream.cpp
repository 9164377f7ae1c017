// hello_world_google_adk_stream: the streaming form of hello_world_google_adk. One GoogleADKAgent,
// "GoogleADKStreamingCalculator", on "gemini-2.0-flash" with the ADK `add_numbers` tool and
// `max_iterations` 5, streams its answer to the arithmetic question with `arun_stream`. After the
// agent and query lines, "Running arun_stream..." and "Streaming response:", each chunk is written
// unchanged as it arrives and flushed at once, with nothing between chunks; a line break and a
// closing line end it. A failed stream yields its error as one last text chunk, written like the
// others. Without a Google key the scripted model server answers (offline).
#include "program_frame.hpp"
#include "tools/adk_arithmetic_tools.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::GoogleADKAgent;

// Offline answers: three additions, then the steps in three chunks.
constexpr const char* SCRIPT = R"({"models": {"gemini-2.0-flash": [
  {"tool_calls": [{"id": "call_1", "name": "add_numbers", "args": {"a": 23, "b": 47}}]},
  {"tool_calls": [{"id": "call_2", "name": "add_numbers", "args": {"a": 70, "b": 10}}]},
  {"tool_calls": [{"id": "call_3", "name": "add_numbers", "args": {"a": 80, "b": 5}}]},
  {"chunks": ["First, 23 + 47 = 70. ", "Then 70 + 10 = 80. ", "Finally 80 + 5 = 85."]}
]}})";

boost::asio::awaitable<void> google_adk_example_stream() {
    const char* query = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";

    velk_agents::agent::GoogleADKAgentOptions options;
    options.tools = std::vector<velk_agents::agent::AdkToolArg>{
        velk_agents::examples::tools::adk_arithmetic_tools::add_numbers_function()};
    options.max_iterations = 5;
    auto agent =
        GoogleADKAgent::create("GoogleADKStreamingCalculator",
                               join_instruction({"You are a calculator assistant. When asked math problems,",
                                                 "extract numbers and call add_numbers tool to add them.",
                                                 "Explain your steps clearly for streaming demonstration."}),
                               "gemini-2.0-flash", std::move(options));

    std::cout << "--- Agent: GoogleADKStreamingCalculator ---\n";
    std::cout << "Query: " << query << "\n";
    std::cout << "\nRunning arun_stream...\n";
    std::cout << "Streaming response:\n" << std::flush;
    co_await write_stream_chunks(agent->arun_stream(query), std::cout, OtherChunks::as_text);
    std::cout << "\n--- End of Google ADK Streaming Example ---\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::google, SCRIPT, std::cout, google_adk_example_stream);
}
