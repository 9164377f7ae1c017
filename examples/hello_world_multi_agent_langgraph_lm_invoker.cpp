// hello_world_multi_agent_langgraph_lm_invoker: a coordinator agent that hands work to two local
// specialists. Three LangGraphAgents share the model identifier "openai/gpt-4o", from which each
// builds its language-model invoker: "WeatherAgent" with the LangChain weather tool, "MathAgent"
// with `add_numbers`, and "CoordinatorAgent", which gets no tools but the two agents, turned into
// one delegation tool each ("delegate_to_" and the agent's name). It prints
// "--- Agents Initialized ---", then the query line of
// "What is the weather in Tokyo and what is 5 + 7?", asks the coordinator once and prints
// "Response: " and the answer ("None" when the result has no "output"). It first loads `.env`,
// whose values win over the environment's, so a key set there is used. Nothing is caught: a failed
// run ends the program with its error on standard error and exit code 1. Without an OpenAI key the
// scripted model server answers (offline).
#include "offline_scripts.hpp"
#include "program_frame.hpp"
#include "tools/langchain_arithmetic_tools.hpp"
#include "tools/tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <velk/env.hpp>

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::AgentInterface;
using velk_agents::agent::LangGraphAgent;
namespace ex_tools = velk_agents::examples::tools;

boost::asio::awaitable<void> multi_agent_example() {
    const std::string model = "openai/gpt-4o";

    LangGraphAgent::Options weather_options;
    weather_options.model = model;
    weather_options.tools = {ex_tools::exported::weather_tool_langchain()};
    auto weather = LangGraphAgent::make(
        "WeatherAgent",
        "You are a weather expert. You must use the get_weather tool to find weather information.",
        std::move(weather_options));

    LangGraphAgent::Options math_options;
    math_options.model = model;
    math_options.tools = {ex_tools::langchain_arithmetic_tools::add_numbers()};
    auto math = LangGraphAgent::make(
        "MathAgent",
        "You are a math expert. You must use the 'add_numbers' tool to perform addition. "
        "The tool takes two integer arguments: 'a' and 'b'.\nFor example, to add 5 and 7, "
        "you would call add_numbers(a=5, b=7).",
        std::move(math_options));

    LangGraphAgent::Options coordinator_options;
    coordinator_options.model = model;
    coordinator_options.agents = std::vector<std::shared_ptr<AgentInterface>>{weather, math};
    auto coordinator = LangGraphAgent::make("CoordinatorAgent",
                                            "You are a coordinator agent. Your primary role is to delegate "
                                            "tasks to specialized agents. Based on the "
                                            "user's query, decide which agent (WeatherAgent or MathAgent) is "
                                            "best suited. If a query involves multiple "
                                            "aspects, delegate accordingly. Synthesize their responses.",
                                            std::move(coordinator_options));
    std::cout << "--- Agents Initialized ---\n";

    const char* query = "What is the weather in Tokyo and what is 5 + 7?";
    std::cout << "\n--- Running query: " << query << " ---\n" << std::flush;
    auto run = coordinator->arun(query);
    const boost::json::object result = co_await std::move(run);
    std::cout << "Response: " << output_or_none(result) << "\n" << std::flush;
}

}  // namespace

int main() {
    velk::load_dotenv(".env", true);
    return run_example(Provider::openai, offline_scripts::coordinator("WeatherAgent", "MathAgent"), std::cout,
                       multi_agent_example);
}
