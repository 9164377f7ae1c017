// hello_world_langchain_lm_invoker: one LangChainAgent, "LangChainWeatherAgent", built from the
// model identifier "openai/gpt-4o" (the agent turns it into its language-model invoker, with the
// key from OPENAI_API_KEY) and the `weather_tool` tool, calls the synchronous `run` with
// "What is the weather in Tokyo?" and prints the answer alone. The instruction names get_weather
// while the tool is `weather_tool`; it is passed unchanged. `run` makes an event loop of its own,
// so this program has no asynchronous entry. Nothing is caught: a failed run ends the program with
// "Agent 'LangChainWeatherAgent': Error in sync 'run'. Original: <error>" on standard error and
// exit code 1. Without an OpenAI key the scripted model server answers (offline).
#include "program_frame.hpp"
#include "tools/langchain_weather_tool.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::LangChainAgent;

// Offline answers: one call of the weather tool, then the answer.
constexpr const char* SCRIPT = R"({"models": {"*": [
  {"tool_calls": [{"id": "call_1", "name": "weather_tool", "args": {"city": "Tokyo"}}]},
  {"text": "It is 25°C with clear skies in Tokyo."}
]}})";

void langchain_lm_invoker_example() {
    LangChainAgent::Options options;
    options.model = std::string("openai/gpt-4o");
    options.tools = {velk_agents::examples::tools::langchain_weather_tool::weather_tool()};
    auto agent = LangChainAgent::make(
        "LangChainWeatherAgent",
        "You are a helpful assistant that can get the weather in a given city using the get_weather tool.",
        std::move(options));

    const boost::json::object result = agent->run("What is the weather in Tokyo?");
    std::cout << output_of(result) << "\n" << std::flush;
}

}  // namespace

int main() {
    return run_example_sync(Provider::openai, SCRIPT, std::cout, langchain_lm_invoker_example);
}
