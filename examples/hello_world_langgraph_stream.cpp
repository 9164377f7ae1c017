// hello_world_langgraph_stream: the streaming form of hello_world_langgraph. One LangGraphAgent,
// "LangGraphArithmeticStreamAgent", on LangChain's OpenAI chat model ("gpt-4.1", temperature 0)
// with the `add_numbers` tool, streams its answer to the arithmetic question with `arun_stream` on
// the thread "lgraph_arith_stream_example". After the agent and query lines and
// "Running arun_stream...", each text chunk is written unchanged as it arrives and flushed at once;
// other chunks (tool outputs, the error mapping of a failed stream) are skipped. Two line breaks
// and a closing line end it. Without an OpenAI key the scripted model server answers (offline).
#include "offline_scripts.hpp"
#include "program_frame.hpp"
#include "tools/langchain_arithmetic_tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::LangGraphAgent;

boost::asio::awaitable<void> langgraph_stream_example() {
    const char* query = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";

    LangGraphAgent::Options options;
    options.model = openai_chat_model();
    options.tools = {velk_agents::examples::tools::langchain_arithmetic_tools::add_numbers()};
    auto agent =
        LangGraphAgent::make("LangGraphArithmeticStreamAgent",
                             join_instruction({"You are a helpful assistant that can add two numbers "
                                               "using the add_numbers tool",
                                               "and stream the results."}),
                             std::move(options));

    std::cout << "--- Agent: " << agent->name << " ---\n";
    std::cout << "Query: " << query << "\n";
    std::cout << "\nRunning arun_stream...\n" << std::flush;
    co_await write_stream_chunks(agent->arun_stream(query, on_thread("lgraph_arith_stream_example")),
                                 std::cout);
    std::cout << "\n\n--- End of LangGraph Stream Example ---\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::openai, offline_scripts::ARITHMETIC, std::cout, langgraph_stream_example);
}
