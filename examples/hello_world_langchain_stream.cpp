// hello_world_langchain_stream: one LangChainAgent, "LangChainStreamingCalculator", on LangChain's
// OpenAI chat model ("gpt-4.1", temperature 0) with the `add_numbers` tool, streams its answer to
// the arithmetic question with `arun_stream` (on a fresh thread). The output is the streamed text
// alone: each text chunk written unchanged as it arrives and flushed at once, other chunks skipped,
// no header, no closing line, no final line end. Without an OpenAI key the scripted model server
// answers (offline).
#include "offline_scripts.hpp"
#include "program_frame.hpp"
#include "tools/langchain_arithmetic_tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::LangChainAgent;

boost::asio::awaitable<void> langchain_stream_example() {
    LangChainAgent::Options options;
    options.model = openai_chat_model();
    options.tools = {velk_agents::examples::tools::langchain_arithmetic_tools::add_numbers()};
    auto agent = LangChainAgent::make("LangChainStreamingCalculator",
                                      "You are a helpful calculator assistant that can add numbers. When "
                                      "asked to add numbers, use the add_numbers "
                                      "tool. Explain your steps clearly for streaming demonstration.",
                                      std::move(options));

    co_await write_stream_chunks(
        agent->arun_stream("What is the sum of 23 and 47? And then add 10 to that, then add 5 more."),
        std::cout);
}

}  // namespace

int main() {
    return run_example(Provider::openai, offline_scripts::ARITHMETIC, std::cout, langchain_stream_example);
}
