// hello_world_langgraph: the simplest LangGraph example. One LangGraphAgent,
// "LangGraphArithmeticAgent", on LangChain's OpenAI chat model ("gpt-4.1", temperature 0) with the
// `add_numbers` tool, is asked once with `arun`, on the thread "lgraph_arith_example_arun", "What
// is the sum of 23 and 47? And then add 10 to that, then add 5 more." It writes the agent and query
// lines, "Running arun...", the answer after "[arun] Final Response: " and a closing line. Nothing
// is caught: an error ends the program with its text on standard error and exit code 1.
//
// The agent run itself is `langgraph_example` of examples/lib/langgraph_example.cpp, because the
// telemetry web application (hello_world_sentry) runs the same example in one of its routes.
// Without an OpenAI key the scripted model server answers (offline).
#include "langgraph_example.hpp"
#include "offline_scripts.hpp"
#include "program_frame.hpp"

#include <iostream>

int main() {
    using namespace velk_examples;
    return run_example(Provider::openai, offline_scripts::ARITHMETIC, std::cout,
                       [] { return langgraph_example(std::cout); });
}
