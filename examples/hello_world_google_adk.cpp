// hello_world_google_adk: the simplest Google ADK example. One GoogleADKAgent,
// "GoogleADKCalculator", on "gemini-2.0-flash" with the `sum_numbers` tool (which prints its own
// "Tool executed: sum_numbers(<a>, <b>)" line each time the model calls it) and `max_iterations` 5,
// is asked once with `arun` "What is the sum of 23 and 47? And then add 10 to that, then add 5
// more." It writes the agent and query lines, "Running arun...", the answer after
// "[arun] Final Response: " and a closing line. A failed run does not raise: its error text is the
// answer, and the closing line follows. Without a Google key the scripted model server answers
// (offline).
#include "program_frame.hpp"
#include "tools/adk_arithmetic_tools.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::GoogleADKAgent;

// Offline answers: three additions, then the total.
constexpr const char* SCRIPT = R"({"models": {"gemini-2.0-flash": [
  {"tool_calls": [{"id": "call_1", "name": "sum_numbers", "args": {"a": 23, "b": 47}}]},
  {"tool_calls": [{"id": "call_2", "name": "sum_numbers", "args": {"a": 70, "b": 10}}]},
  {"tool_calls": [{"id": "call_3", "name": "sum_numbers", "args": {"a": 80, "b": 5}}]},
  {"text": "23 + 47 = 70, then 70 + 10 = 80, and 80 + 5 = 85. The final answer is 85."}
]}})";

boost::asio::awaitable<void> google_adk_example() {
    const char* query = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";

    velk_agents::agent::GoogleADKAgentOptions options;
    options.tools = std::vector<velk_agents::agent::AdkToolArg>{
        velk_agents::examples::tools::adk_arithmetic_tools::sum_numbers_function(&std::cout)};
    options.max_iterations = 5;
    auto agent =
        GoogleADKAgent::create("GoogleADKCalculator",
                               join_instruction({"You are a calculator assistant. When asked math problems,",
                                                 "extract numbers and call sum_numbers tool to add them.",
                                                 "For multi-step problems, use multiple tool calls."}),
                               "gemini-2.0-flash", std::move(options));

    std::cout << "--- Agent: GoogleADKCalculator ---\n";
    std::cout << "Query: " << query << "\n";
    std::cout << "\nRunning arun...\n" << std::flush;
    auto run = agent->arun(query);
    const boost::json::object result = co_await std::move(run);
    std::cout << "[arun] Final Response: " << output_or_none(result) << "\n";
    std::cout << "--- End of Google ADK Example ---\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::google, SCRIPT, std::cout, google_adk_example);
}
