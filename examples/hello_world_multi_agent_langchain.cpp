// hello_world_multi_agent_langchain: a coordinator agent that hands work to two local specialists.
// Three LangChainAgents share one LangChain OpenAI chat model ("gpt-4.1", temperature 0):
// "Weather Agent" with the LangChain weather tool, "Math Agent" with `add_numbers`, and
// "Coordinator Agent", which gets no tools but the two agents, turned into one delegation tool each
// ("delegate_to_" and the agent's name, blanks made underscores by the provider's tool-name rules).
// The coordinator is asked once, "What is the weather in Tokyo and what is 5 + 7?", and the program
// prints "Response: " and the answer ("None" when the result has no "output"). Nothing is caught: a
// failed run ends the program with its error on standard error and exit code 1. Without an OpenAI
// key the scripted model server answers (offline).
#include "offline_scripts.hpp"
#include "program_frame.hpp"
#include "tools/langchain_arithmetic_tools.hpp"
#include "tools/tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::AgentInterface;
using velk_agents::agent::LangChainAgent;
namespace ex_tools = velk_agents::examples::tools;

boost::asio::awaitable<void> multi_agent_example() {
    const auto model = openai_chat_model();

    LangChainAgent::Options weather_options;
    weather_options.model = model;
    weather_options.tools = {ex_tools::exported::weather_tool_langchain()};
    auto weather = LangChainAgent::make(
        "Weather Agent",
        "You are a weather expert. You must use the get_weather tool to find weather information.",
        std::move(weather_options));

    LangChainAgent::Options math_options;
    math_options.model = model;
    math_options.tools = {ex_tools::langchain_arithmetic_tools::add_numbers()};
    auto math = LangChainAgent::make("Math Agent",
                                     "You are a math expert. Use the 'add_numbers' tool to add two numbers.",
                                     std::move(math_options));

    LangChainAgent::Options coordinator_options;
    coordinator_options.model = model;
    coordinator_options.agents = std::vector<std::shared_ptr<AgentInterface>>{weather, math};
    auto coordinator = LangChainAgent::make(
        "Coordinator Agent",
        "Delegate each query to suitable agent (Weather Agent or Math Agent) and combine their results.",
        std::move(coordinator_options));

    auto run = coordinator->arun("What is the weather in Tokyo and what is 5 + 7?");
    const boost::json::object result = co_await std::move(run);
    std::cout << "Response: " << output_or_none(result) << "\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::openai, offline_scripts::coordinator("Weather_Agent", "Math_Agent"),
                       std::cout, multi_agent_example);
}
