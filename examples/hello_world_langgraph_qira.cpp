// hello_world_langgraph_qira: a LangGraphAgent that works through the QIRA platform.
// "GitHubPRDetailsAgent", on LangChain's OpenAI chat model ("gpt-4.1", temperature 0), gets the
// example pull-request tool `GitHubPRDetailsTool` ("github_prs_details"), whose connector is built
// from QIRA_API_BASE_URL and QIRA_API_KEY; without them the tool's constructor fails before any
// output. The agent is asked once with `arun` (on a fresh thread) for pull requests 1000 and 1500
// of the bare repository "velk-agents", which the tool completes with its default owner
// "KWZ-ADMIN". It writes the agent and query lines, "Running arun...", the answer after
// "[arun] Final Response: " and a closing line. An unavailable platform reaches the model as the
// tool's answer "QIRA Connector is unavailable.". Without an OpenAI key the scripted model server
// answers (offline).
#include "program_frame.hpp"
#include "tools/pr_details_qira_tool.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace {

using namespace velk_examples;
using velk_agents::agent::LangGraphAgent;

// Offline answers. The answer follows what the tool returned: a summary when both pulls
// came back merged, the tool's own words otherwise (an unavailable platform, an error).
constexpr const char* SCRIPT = R"({"models": {"*": {"rules": [
  {"when": {"last": "tool", "tool_result_contains": "merged"},
   "turn": {"text": "PR #1000 and PR #1500 of KWZ-ADMIN/velk-agents are both merged."}},
  {"when": {"last": "tool"},
   "turn": {"text": "I could not get the PR details. The tool said: {tool_result}"}},
  {"when": {"last": "user"},
   "turn": {"tool_calls": [{"id": "call_1", "name": "github_prs_details",
                            "args": {"repository": "velk-agents", "pr_numbers": [1000, 1500]}}]}}
]}}})";

boost::asio::awaitable<void> langgraph_example_qira() {
    LangGraphAgent::Options options;
    options.model = openai_chat_model();
    options.tools = {velk_agents::examples::tools::pr_details_qira_tool::GitHubPRDetailsTool::create()};
    auto agent = LangGraphAgent::make(
        "GitHubPRDetailsAgent", "You are a helpful assistant for retrieving PR data based on PR numbers",
        std::move(options));

    const std::string query = "Get me PR data for PR numbers 1000 and 1500 in the repository velk-agents";
    std::cout << "--- Agent: " << agent->name << " ---\n";
    std::cout << "Query: " << query << "\n";
    std::cout << "\nRunning arun...\n" << std::flush;
    auto run = agent->arun(query);
    const boost::json::object result = co_await std::move(run);
    std::cout << "[arun] Final Response: " << output_of(result) << "\n";
    std::cout << "--- End of LangGraph QIRA Example ---\n" << std::flush;
}

}  // namespace

int main() {
    return run_example(Provider::openai, SCRIPT, std::cout, langgraph_example_qira);
}
