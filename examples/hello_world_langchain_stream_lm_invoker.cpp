// hello_world_langchain_stream_lm_invoker: one LangChainAgent, "LangChainStreamingCalculator",
// built from the model identifier "openai/gpt-4o" with the `add_numbers` tool, streams its answer
// to the arithmetic question through its language-model invoker. A text chunk is written unchanged
// and flushed at once; a mapping chunk (a tool output, or the {"error": "Streaming failed: ..."}
// mapping of a failed stream) gets its own line "Dict chunk: <mapping>", written right after the
// text before it; anything else is skipped. It first loads `.env`, whose values win over the
// environment's, so a key set there is used. Without an OpenAI key the scripted model server
// answers (offline).
#include "offline_scripts.hpp"
#include "program_frame.hpp"
#include "tools/langchain_arithmetic_tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <velk/env.hpp>

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::LangChainAgent;

boost::asio::awaitable<void> langchain_stream_example() {
    LangChainAgent::Options options;
    options.model = std::string("openai/gpt-4o");
    options.tools = {velk_agents::examples::tools::langchain_arithmetic_tools::add_numbers()};
    auto agent = LangChainAgent::make("LangChainStreamingCalculator",
                                      "You are a helpful calculator assistant that can add numbers. When "
                                      "asked to add numbers, use the add_numbers "
                                      "tool. Explain your steps clearly for streaming demonstration.",
                                      std::move(options));

    co_await write_stream_chunks(
        agent->arun_stream("What is the sum of 23 and 47? And then add 10 to that, then add 5 more."),
        std::cout, OtherChunks::dict_line);
}

}  // namespace

int main() {
    velk::load_dotenv(".env", true);
    return run_example(velk_examples::Provider::openai, velk_examples::offline_scripts::ARITHMETIC, std::cout,
                       langchain_stream_example);
}
