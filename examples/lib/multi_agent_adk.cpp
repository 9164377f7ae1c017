/*
 * Runs a conversation in which a coordinator passes each question to one of two specialists. The
 * specialists are built first because the coordinator's options hold shared pointers to them. All
 * three agents use one model name, so offline they draw their replies from the same scripted list,
 * and the two questions are awaited one after the other to keep that list in step.
 */
#include "multi_agent_adk.hpp"

#include "program_frame.hpp"
#include "tools/adk_arithmetic_tools.hpp"
#include "tools/adk_weather_tool.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

namespace velk_examples::hello_world_multi_agent_adk {

namespace json = boost::json;
using velk_agents::agent::GoogleADKAgent;
using velk_agents::agent::GoogleADKAgentOptions;
namespace tools = velk_agents::examples::tools;

namespace {

// Must equal the model key inside SCRIPT, since the scripted replies are listed under that name.
constexpr const char* MODEL = "gemini-2.0-flash";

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

// The script gives each specialist two turns, a tool call and then the answer, against an
// iteration limit of 3.
std::shared_ptr<GoogleADKAgent> specialist(std::string name, std::string instruction, velk::adk::FunctionPtr tool) {
    GoogleADKAgentOptions options;
    options.tools = std::vector<velk_agents::agent::AdkToolArg>{std::move(tool)};
    options.max_iterations = 3;
    return GoogleADKAgent::create(std::move(name), std::move(instruction), MODEL, std::move(options));
}

}  // namespace

boost::asio::awaitable<void> multi_agent_example(std::ostream& out) {
    // The specialists' names must match the agent_name values in SCRIPT and the names in the
    // coordinator's instruction, because a hand-over picks its target by name.
    auto weather = specialist("WeatherAgent",
                              "You are a weather expert. You must use the weather_tool to find weather information for a "
                              "given city. Always include the city name in your response.",
                              tools::adk_weather_tool::get_weather_function());
    // The tool function gets a pointer to out, so the stream must stay valid for as long as the
    // tool can be called.
    auto math = specialist("MathAgent",
                           "You are a math expert. You must use the sum_numbers tool to perform addition. The tool takes "
                           "two integer arguments: 'a' and 'b'. For example, to add 5 and 7, you would call "
                           "sum_numbers(a=5, b=7). Always state the numbers you're adding in your response.",
                           tools::adk_arithmetic_tools::sum_numbers_function(&out));
    GoogleADKAgentOptions options;
    options.agents = std::vector<std::shared_ptr<GoogleADKAgent>>{weather, math};
    options.max_iterations = 3;
    auto coordinator = GoogleADKAgent::create(
        "CoordinatorAgent",
        "You are a helpful assistant that coordinates between specialized agents.\n"
        "When asked about weather, delegate to WeatherAgent.\n"
        "When asked to do math, delegate to MathAgent.\n"
        "If asked multiple questions, break them down and handle each one separately.\n"
        "Always be concise and helpful in your responses.",
        MODEL, std::move(options));

    out << "\n--- Running query 1: What is the weather in Tokyo? ---\n" << std::flush;
    auto first = coordinator->arun("What is the weather in Tokyo?");
    // The first question is finished before the second is asked. Offline it uses up the first
    // three scripted replies (transfer, get_weather for Tokyo, text), which leaves the transfer to
    // MathAgent, the sum_numbers call with 5 and 7, and the text with 12 for the second.
    const json::object weather_result = co_await std::move(first);
    out << "Weather Response: " << output_or_none(weather_result) << "\n";

    out << "\n--- Running query 2: What is 5 + 7? ---\n" << std::flush;
    auto second = coordinator->arun("What is 5 + 7?");
    const json::object math_result = co_await std::move(second);
    out << "Math Response: " << output_or_none(math_result) << "\n" << std::flush;
}

int main(std::ostream& out) {
    // Capturing out by reference works because run_example runs the coroutine to its end before it
    // returns.
    return run_example(Provider::google, SCRIPT, out, [&] { return multi_agent_example(out); });
}

}  // namespace velk_examples::hello_world_multi_agent_adk
