// hello_world_langgraph_qira_twitter: a LangGraphAgent with the tools the QIRA platform generates
// for its Twitter app. "QIRAConnectorTwitterAgent", on LangChain's OpenAI chat model ("gpt-4.1",
// temperature 0), gets the list that `QIRA_AUTOMATED_TOOLS()["twitter"]` holds (fetched from the
// platform on the first read in the process; an empty list when the generation failed, an
// "Invalid app name: twitter" error before any output when the platform offers no such app). It is
// asked once with `arun`, on the thread "lgraph_arith_example_arun",
// "Get 3 tweets about the latest Air India Incident", and writes the agent and query lines,
// "Running arun...", the answer after "[arun] Final Response: " and the closing line of the
// arithmetic example. Without an OpenAI key the scripted model server answers (offline).
#include "program_frame.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"
#include "velk_agents/tools/qira_tools.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::LangGraphAgent;

// Offline answers: one search with the generated tool, then the answer.
constexpr const char* SCRIPT = R"({"models": {"*": [
  {"tool_calls": [{"id": "call_1", "name": "tweet_search", "args": {"query": "Air India incident"}}]},
  {"text": "Here are 3 tweets about the latest Air India incident."}
]}})";

boost::asio::awaitable<void> langgraph_qira_example() {
    LangGraphAgent::Options options;
    options.model = openai_chat_model();
    auto tools = velk_agents::tools::QIRA_AUTOMATED_TOOLS()["twitter"];
    options.tools = tools ? *tools : std::vector<velk::chat::ToolPtr>{};
    auto agent = LangGraphAgent::make(
        "QIRAConnectorTwitterAgent",
        "You are a helpful assistant that use QIRA connector to connect with Twitter API.",
        std::move(options));

    const char* query = "Get 3 tweets about the latest Air India Incident";
    std::cout << "--- Agent: QIRAConnectorTwitterAgent ---\n";
    std::cout << "Query: " << query << "\n";
    std::cout << "\nRunning arun...\n" << std::flush;
    auto run = agent->arun(query, on_thread("lgraph_arith_example_arun"));
    const boost::json::object result = co_await std::move(run);
    std::cout << "[arun] Final Response: " << output_of(result) << "\n";
    std::cout << "--- End of LangGraph Example ---\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::openai, SCRIPT, std::cout, langgraph_qira_example);
}
