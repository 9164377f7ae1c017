// hello_world_langgraph: the simplest LangGraph example. One LangGraphAgent,
// "LangGraphArithmeticAgent", on LangChain's OpenAI chat model ("gpt-4.1", temperature 0) with the
// `add_numbers` tool, is asked once with `arun`, on the thread "lgraph_arith_example_arun", "What
// is the sum of 23 and 47? And then add 10 to that, then add 5 more." It writes the agent and query
// lines, "Running arun...", the answer after "[arun] Final Response: " and a closing line. Nothing
// is caught: an error ends the program with its text on standard error and exit code 1.
//
// Without an OpenAI key the scripted model server answers (offline).
#include "offline_scripts.hpp"
#include "program_frame.hpp"
#include "tools/langchain_arithmetic_tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;

boost::asio::awaitable<void> langgraph_example(std::ostream& out) {
    const char* query = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";

    velk_agents::agent::LangGraphAgent::Options options;
    options.model = openai_chat_model();
    options.tools = {velk_agents::examples::tools::langchain_arithmetic_tools::add_numbers()};
    auto agent = velk_agents::agent::LangGraphAgent::make(
        "LangGraphArithmeticAgent",
        "You are a helpful assistant that can add two numbers using the add_numbers tool.",
        std::move(options));

    out << "--- Agent: " << agent->name << " ---\n";
    out << "Query: " << query << "\n";
    out << "\nRunning arun...\n" << std::flush;
    auto run = agent->arun(query, on_thread("lgraph_arith_example_arun"));
    const boost::json::object result = co_await std::move(run);
    out << "[arun] Final Response: " << output_of(result) << "\n";
    out << "--- End of LangGraph Example ---\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::openai, offline_scripts::ARITHMETIC, std::cout,
                       [] { return langgraph_example(std::cout); });
}
