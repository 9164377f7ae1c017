// hello_world_langchain: one LangChainAgent, "LangChainArithmeticAgent", on LangChain's OpenAI chat
// model ("gpt-4.1", temperature 0) with the `add_numbers` tool, awaits one `arun` of the arithmetic
// question and prints the answer alone, one line. Nothing is caught: a failed run ends the program
// with "Agent 'LangChainArithmeticAgent': Graph execution failed: <error>" on standard error, exit
// code 1, and nothing printed. Without an OpenAI key the scripted model server answers (offline).
#include "offline_scripts.hpp"
#include "program_frame.hpp"
#include "tools/langchain_arithmetic_tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::LangChainAgent;

boost::asio::awaitable<void> langchain_example() {
    LangChainAgent::Options options;
    options.model = openai_chat_model();
    options.tools = {velk_agents::examples::tools::langchain_arithmetic_tools::add_numbers()};
    auto agent = LangChainAgent::make(
        "LangChainArithmeticAgent",
        "You are a helpful assistant that can add two numbers using the add_numbers tool.",
        std::move(options));

    auto run = agent->arun("What is the sum of 23 and 47? And then add 10 to that, then add 5 more.");
    const boost::json::object result = co_await std::move(run);
    std::cout << output_of(result) << "\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::openai, offline_scripts::ARITHMETIC, std::cout, langchain_example);
}
