// hello_world_multi_agent_adk: a Google ADK coordinator that hands work to two local specialists.
// Three GoogleADKAgents on "gemini-2.0-flash", each with `max_iterations` 3: "WeatherAgent" with
// the `get_weather` tool, "MathAgent" with `sum_numbers` (which prints its own "Tool executed: ..."
// line when called), and "CoordinatorAgent", which gets the two agents as its sub-agents and
// reaches them through the kit's built-in delegation. The coordinator is asked
// "What is the weather in Tokyo?" and then "What is 5 + 7?", each in a new session, and the program
// prints each query's header line and its answer after "Weather Response: " and "Math Response: ".
// A failed run does not raise: its error text is the answer, and the second query still runs.
// Without a Google key the scripted model server answers (offline).
#include "program_frame.hpp"
#include "tools/adk_arithmetic_tools.hpp"
#include "tools/adk_weather_tool.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::GoogleADKAgent;
using velk_agents::agent::GoogleADKAgentOptions;
namespace tools = velk_agents::examples::tools;

// Offline answers, in the order the three agents ask: the coordinator hands each question
// over, the specialist calls its tool and answers.
constexpr const char* SCRIPT = R"({"models": {"gemini-2.0-flash": [
  {"tool_calls": [{"id": "t1", "name": "transfer_to_agent", "args": {"agent_name": "WeatherAgent"}}]},
  {"tool_calls": [{"id": "w1", "name": "get_weather", "args": {"location": "Tokyo"}}]},
  {"text": "In Tokyo it is 25°C with clear skies and 65% humidity."},
  {"tool_calls": [{"id": "t2", "name": "transfer_to_agent", "args": {"agent_name": "MathAgent"}}]},
  {"tool_calls": [{"id": "m1", "name": "sum_numbers", "args": {"a": 5, "b": 7}}]},
  {"text": "Adding 5 and 7 gives 12."}
]}})";

boost::asio::awaitable<void> multi_agent_example() {
    const char* model = "gemini-2.0-flash";

    GoogleADKAgentOptions weather_options;
    weather_options.tools =
        std::vector<velk_agents::agent::AdkToolArg>{tools::adk_weather_tool::get_weather_function()};
    weather_options.max_iterations = 3;
    auto weather =
        GoogleADKAgent::create("WeatherAgent",
                               "You are a weather expert. You must use the weather_tool to find weather "
                               "information for a given city. Always include the city name in your response.",
                               model, std::move(weather_options));

    GoogleADKAgentOptions math_options;
    math_options.tools = std::vector<velk_agents::agent::AdkToolArg>{
        tools::adk_arithmetic_tools::sum_numbers_function(&std::cout)};
    math_options.max_iterations = 3;
    auto math = GoogleADKAgent::create("MathAgent",
                                       "You are a math expert. You must use the sum_numbers tool to perform "
                                       "addition. The tool takes two integer "
                                       "arguments: 'a' and 'b'. For example, to add 5 and 7, you would call "
                                       "sum_numbers(a=5, b=7). Always state the "
                                       "numbers you're adding in your response.",
                                       model, std::move(math_options));

    GoogleADKAgentOptions coordinator_options;
    coordinator_options.agents = std::vector<std::shared_ptr<GoogleADKAgent>>{weather, math};
    coordinator_options.max_iterations = 3;
    auto coordinator =
        GoogleADKAgent::create("CoordinatorAgent",
                               "You are a helpful assistant that coordinates between specialized agents.\n"
                               "When asked about weather, delegate to WeatherAgent.\n"
                               "When asked to do math, delegate to MathAgent.\n"
                               "If asked multiple questions, break them down and handle each one "
                               "separately.\n"
                               "Always be concise and helpful in your responses.",
                               model, std::move(coordinator_options));

    std::cout << "\n--- Running query 1: What is the weather in Tokyo? ---\n" << std::flush;
    auto first = coordinator->arun("What is the weather in Tokyo?");
    const boost::json::object weather_result = co_await std::move(first);
    std::cout << "Weather Response: " << output_or_none(weather_result) << "\n";

    std::cout << "\n--- Running query 2: What is 5 + 7? ---\n" << std::flush;
    auto second = coordinator->arun("What is 5 + 7?");
    const boost::json::object math_result = co_await std::move(second);
    std::cout << "Math Response: " << output_or_none(math_result) << "\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::google, SCRIPT, std::cout, multi_agent_example);
}
