/*
 * Runs example agents on fixed questions and writes their answers to `out`. A `*_main` function
 * picks the offline script that fits the program and hands run_example a lambda returning the
 * matching coroutine; the one blocking program goes through run_example_sync. The coroutines
 * follow a common path: build model, tools and agent, call arun or arun_stream, write the result.
 * The scripts repeat tool names and arguments that belong to the questions, so a change to a
 * question, a tool name or a sub-agent name has to be carried into its script as well.
 */
#include "langgraph_examples.hpp"

#include "program_frame.hpp"
#include "mcp_configs.hpp"
#include "tools/langchain_arithmetic_tools.hpp"
#include "tools/langchain_weather_tool.hpp"
#include "tools/pr_details_qira_tool.hpp"
#include "tools/tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"
#include "velk_agents/tools/qira_tools.hpp"

#include <chat/openai.hpp>
#include <velk/env.hpp>
#include <velk/errors.hpp>
#include <velk/text.hpp>


namespace velk_examples {

namespace json = boost::json;
using velk_agents::agent::LangChainAgent;
using velk_agents::agent::LangGraphAgent;
using velk_agents::agent::LangGraphReactAgent;
namespace configs = velk_agents::examples::mcp_configs::configs;
namespace ex_tools = velk_agents::examples::tools;

namespace {

// Worked through in three tool calls: 23 + 47 = 70, 70 + 10 = 80, 80 + 5 = 85. The offline script
// carries these intermediate sums as literal arguments, so other numbers here need other numbers
// there.
constexpr const char* ARITHMETIC_QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";
// The day is in lowercase because the agent's instruction asks for that form and the script passes
// "monday" on to the tool.
constexpr const char* FORECAST_QUERY = "What's the weather forecast for monday?";
// Shared by the three streaming programs that use LangChainAgent, so an edit here changes them
// together.
constexpr const char* STREAMING_CALCULATOR =
    "You are a helpful calculator assistant that can add numbers. When asked to add numbers, use the add_numbers "
    "tool. Explain your steps clearly for streaming demonstration.";

// ---- offline answers, one script per program kind

// Looping, so a process that runs the example again (the telemetry application) gets the
// same answer again.
constexpr const char* ARITHMETIC_SCRIPT = R"({"models": {"*": {"loop": true, "turns": [
  {"tool_calls": [{"id": "call_1", "name": "add_numbers", "args": {"a": 23, "b": 47}}]},
  {"tool_calls": [{"id": "call_2", "name": "add_numbers", "args": {"a": 70, "b": 10}}]},
  {"tool_calls": [{"id": "call_3", "name": "add_numbers", "args": {"a": 80, "b": 5}}]},
  {"chunks": ["23 + 47 = 70, ", "70 + 10 = 80, ", "and 80 + 5 = 85. ", "The answer is 85."]}
]}}})";

// Two turns, the tool call and then the answer. There is no "loop" here, unlike in the arithmetic
// script, as the program makes a single run.
constexpr const char* WEATHER_SCRIPT = R"({"models": {"*": [
  {"tool_calls": [{"id": "call_1", "name": "weather_tool", "args": {"city": "Tokyo"}}]},
  {"text": "It is 25°C with clear skies in Tokyo."}
]}})";

// Serves the single and the streamed runs alike; the answer is cut into chunks so that a streamed
// run has more than one piece to show.
constexpr const char* FORECAST_SCRIPT = R"({"models": {"*": [
  {"tool_calls": [{"id": "call_1", "name": "get_weather_forecast", "args": {"day": "monday"}}]},
  {"chunks": ["Monday will be sunny, ", "with temperatures between 28°C and 32°C."]}
]}})";

// The three agents draw their turns from one list, so the order has to follow the nesting of the
// calls: the coordinator delegates (c1), the weather agent calls its tool (w1) and answers, the
// coordinator delegates again (c2), the math agent calls its tool (m1) and answers, and the
// coordinator sums up. Moving a turn would hand it to the wrong agent. @W@ and @M@ are filled in
// by multi_agent_main.
constexpr const char* MULTI_AGENT_SCRIPT_TEMPLATE = R"({"models": {"*": [
  {"tool_calls": [{"id": "c1", "name": "delegate_to_@W@", "args": {"query": "What is the weather in Tokyo?"}}]},
  {"tool_calls": [{"id": "w1", "name": "weather_tool", "args": {"city": "Tokyo"}}]},
  {"text": "Tokyo: 25°C, clear skies."},
  {"tool_calls": [{"id": "c2", "name": "delegate_to_@M@", "args": {"query": "What is 5 + 7?"}}]},
  {"tool_calls": [{"id": "m1", "name": "add_numbers", "args": {"a": 5, "b": 7}}]},
  {"text": "5 + 7 = 12."},
  {"text": "The weather in Tokyo is 25°C with clear skies, and 5 + 7 is 12."}
]}})";

// The answer follows what the tool returned: a summary when both pulls came back merged,
// the tool's own words otherwise (an unavailable platform, an error).
constexpr const char* PR_SCRIPT = R"({"models": {"*": {"rules": [
  {"when": {"last": "tool", "tool_result_contains": "merged"},
   "turn": {"text": "PR #1000 and PR #1500 of KWZ-ADMIN/velk-agents are both merged."}},
  {"when": {"last": "tool"},
   "turn": {"text": "I could not get the PR details. The tool said: {tool_result}"}},
  {"when": {"last": "user"},
   "turn": {"tool_calls": [{"id": "call_1", "name": "github_prs_details",
                            "args": {"repository": "velk-agents", "pr_numbers": [1000, 1500]}}]}}
]}}})";

// Fixed turns: the closing text does not depend on what the tool returned, unlike the rules in
// PR_SCRIPT.
constexpr const char* TWITTER_SCRIPT = R"({"models": {"*": [
  {"tool_calls": [{"id": "call_1", "name": "tweet_search", "args": {"query": "Air India incident"}}]},
  {"text": "Here are 3 tweets about the latest Air India incident."}
]}})";

// Makes a new model object on each call. Temperature 0 keeps the answers as repeatable as the
// model allows.
std::shared_ptr<velk::chat::ChatOpenAI> chat_openai() {
    velk::chat::ChatOpenAIOptions options;
    options.model = "gpt-4.1";
    options.temperature = 0;
    return std::make_shared<velk::chat::ChatOpenAI>(options);
}

// Fills the options type that belongs to the chosen agent class, leaving the remaining options at
// their defaults. `model` may be a chat model object or an identifier such as "openai/gpt-4o". The
// tool list may stay empty, as it does for the MCP agents, which get their tools from a server.
template <class Agent>
std::shared_ptr<Agent> make(std::string name, std::string instruction, velk_agents::agent::ModelArg model,
                            std::vector<velk::chat::ToolPtr> tools = {}) {
    typename Agent::Options options;
    options.model = std::move(model);
    options.tools = std::move(tools);
    return Agent::make(std::move(name), std::move(instruction), std::move(options));
}

// Works on its own copy of `s` and resumes the search behind the inserted text, so a replacement
// that contains `from` is not replaced again. `from` must not be empty: an empty pattern matches
// at any position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- single agents

std::string_view langgraph_example_script() { return ARITHMETIC_SCRIPT; }

// `out` is held by reference across the suspension, so the stream has to outlive the awaited run.
boost::asio::awaitable<void> langgraph_example(std::ostream& out) {
    auto agent = make<LangGraphAgent>("LangGraphArithmeticAgent",
                                      "You are a helpful assistant that can add two numbers using the add_numbers tool.",
                                      chat_openai(), {ex_tools::langchain_arithmetic_tools::add_numbers()});
    out << "--- Agent: " << agent->name << " ---\n";
    out << "Query: " << ARITHMETIC_QUERY << "\n";
    // Flushed before the wait, so the heading is visible while the model is still working.
    out << "\nRunning arun...\n" << std::flush;
    auto run = agent->arun(ARITHMETIC_QUERY, on_thread("lgraph_arith_example_arun"));
    // An awaitable can be awaited once and only as an rvalue, hence the move. An error thrown by
    // the run leaves the coroutine here, before the response and closing lines are written.
    const json::object result = co_await std::move(run);
    out << "[arun] Final Response: " << output_of(result) << "\n";
    out << "--- End of LangGraph Example ---\n" << std::flush;
}

// A plain function, not a coroutine, because `run` blocks until the answer is there.
// single_agent_main therefore passes it to run_example_sync.
void langchain_lm_invoker_example(std::ostream& out) {
    auto agent = make<LangChainAgent>(
        "LangChainWeatherAgent",
        "You are a helpful assistant that can get the weather in a given city using the get_weather tool.",
        std::string("openai/gpt-4o"), {ex_tools::langchain_weather_tool::weather_tool()});
    const json::object result = agent->run("What is the weather in Tokyo?");
    out << output_of(result) << "\n" << std::flush;
}

// As a coroutine it does nothing until it is awaited; the exception for the synchronous program
// also appears at that point, not at the call. `program` is copied into the coroutine, while `out`
// must stay alive until the end.
boost::asio::awaitable<void> single_agent_example(SingleAgentProgram program, std::ostream& out) {
    using P = SingleAgentProgram;
    auto add_numbers = ex_tools::langchain_arithmetic_tools::add_numbers();
    switch (program) {
    case P::hello_world_langgraph: co_await langgraph_example(out); break;
    case P::hello_world_langchain: {
        auto agent = make<LangChainAgent>(
            "LangChainArithmeticAgent", "You are a helpful assistant that can add two numbers using the add_numbers tool.",
            chat_openai(), {add_numbers});
        // No thread is named here, in contrast to the LangGraph programs, which pass one through
        // on_thread.
        auto run = agent->arun(ARITHMETIC_QUERY);
        const json::object result = co_await std::move(run);
        out << output_of(result) << "\n" << std::flush;
        break;
    }
    case P::hello_world_langgraph_stream: {
        auto agent = make<LangGraphAgent>("LangGraphArithmeticStreamAgent",
                                          join_instruction({"You are a helpful assistant that can add two numbers "
                                                            "using the add_numbers tool",
                                                            "and stream the results."}),
                                          chat_openai(), {add_numbers});
        out << "--- Agent: " << agent->name << " ---\n";
        out << "Query: " << ARITHMETIC_QUERY << "\n";
        out << "\nRunning arun_stream...\n" << std::flush;
        // Awaiting this drains the whole stream, so the closing line below cannot come before the
        // last chunk. The collected text it returns is not needed here; mcp_example makes use of
        // it.
        co_await write_stream_chunks(agent->arun_stream(ARITHMETIC_QUERY, on_thread("lgraph_arith_stream_example")), out);
        out << "\n\n--- End of LangGraph Stream Example ---\n" << std::flush;
        break;
    }
    case P::hello_world_langchain_stream: {
        auto agent = make<LangChainAgent>("LangChainStreamingCalculator", STREAMING_CALCULATOR, chat_openai(), {add_numbers});
        co_await write_stream_chunks(agent->arun_stream(ARITHMETIC_QUERY), out);
        break;
    }
    // Both names run a LangChainAgent, the LangGraph one too. They differ in the model identifier
    // and in what happens to chunks that are not text.
    case P::hello_world_langchain_stream_lm_invoker:
    case P::hello_world_langgraph_stream_lm_invoker: {
        const bool dict_lines = program == P::hello_world_langchain_stream_lm_invoker;
        auto agent = make<LangChainAgent>("LangChainStreamingCalculator", STREAMING_CALCULATOR,
                                          std::string(dict_lines ? "openai/gpt-4o" : "openai/gpt-4.1"), {add_numbers});
        // With dict_line such chunks are written as lines of their own; with skip they leave no
        // trace in the output.
        co_await write_stream_chunks(agent->arun_stream(ARITHMETIC_QUERY), out,
                                     dict_lines ? OtherChunks::dict_line : OtherChunks::skip);
        break;
    }
    case P::hello_world_langchain_lm_invoker:
        // Synchronous: its `run` makes an event loop of its own, which cannot run inside this one.
        throw velk::ValueError("hello_world_langchain_lm_invoker has no asynchronous entry");
    }
}

int single_agent_main(SingleAgentProgram program, std::ostream& out) {
    using P = SingleAgentProgram;
    // Has to be sorted out first, since single_agent_example throws for this program.
    if (program == P::hello_world_langchain_lm_invoker)
        return run_example_sync(Provider::openai, WEATHER_SCRIPT, out, [&] { langchain_lm_invoker_example(out); });
    // The two streaming programs on model identifiers take their settings from `.env`, whose
    // values win over the environment's.
    if (program == P::hello_world_langchain_stream_lm_invoker || program == P::hello_world_langgraph_stream_lm_invoker)
        velk::load_dotenv(".env", true);
    // The remaining six programs ask the same arithmetic question, so one script fits them. The
    // `.env` file is loaded before this call so that a key set there is already in the environment
    // when run_example starts. The lambda captures by reference, which holds because the exit code
    // is returned only after the run.
    return run_example(Provider::openai, ARITHMETIC_SCRIPT, out, [&] { return single_agent_example(program, out); });
}

// ---------------------------------------------------------------- MCP clients

boost::asio::awaitable<void> mcp_example(AgentClass agent_class, Transport transport, bool stream, std::ostream& out) {
    const bool langgraph = agent_class == AgentClass::langgraph;
    const std::string instruction =
        join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                          "For weather, specify the day in lowercase (e.g., 'monday')."});
    // Gives, for example, "langgraph_mcp_stream_example" for a streamed LangGraph agent and
    // "langchain_mcp_example" for a single LangChain run.
    std::string name = std::string(langgraph ? "langgraph" : "langchain") + (stream ? "_mcp_stream_example" : "_mcp_example");
    // Held as the common base type, so the code below serves either class without a second branch.
    std::shared_ptr<LangGraphReactAgent> agent;
    if (langgraph) agent = make<LangGraphAgent>(name, instruction, chat_openai());
    else agent = make<LangChainAgent>(name, instruction, chat_openai());
    // The agent was built without tools, so the server has to be added before the first run. The
    // http and sse entries hold the URL of a server that must already be listening; the stdio
    // entry names a program to start.
    switch (transport) {
    case Transport::http: agent->add_mcp_server(configs::mcp_config_http()); break;
    case Transport::sse: agent->add_mcp_server(configs::mcp_config_sse()); break;
    case Transport::stdio: agent->add_mcp_server(configs::mcp_config_stdio()); break;
    }
    // The query heading belongs to LangGraph over sse or stdio. LangGraph over http goes without
    // it but keeps the "Response: " prefix in a single run.
    const bool framed = langgraph && transport != Transport::http;

    if (!stream) {
        if (framed) out << "\nQuery: " << FORECAST_QUERY << "\n" << std::flush;
        auto run = agent->arun(FORECAST_QUERY);
        const json::object result = co_await std::move(run);
        out << (langgraph ? "Response: " : "") << output_of(result) << "\n" << std::flush;
        co_return;
    }
    // Over http the streamed pieces are the entire output, for both agent classes; the collected
    // text is not written again.
    if (transport == Transport::http) {
        co_await write_stream_chunks(agent->arun_stream(FORECAST_QUERY), out);
        co_return;
    }
    // Reached for sse and stdio alone, where `framed` comes down to the agent class being
    // LangGraph.
    if (framed) {
        out << "\nQuery: " << FORECAST_QUERY << "\nStreaming response:\n" << std::flush;
        const std::string full_response =
            co_await write_stream_chunks(agent->arun_stream(FORECAST_QUERY, on_thread("langgraph_mcp_stream_example")), out);
        out << "\nFull response collected: " << full_response << "\n" << std::flush;
    } else {
        // The LangChain variant writes the collected answer once more after the pieces, without a
        // label.
        const std::string full_response = co_await write_stream_chunks(agent->arun_stream(FORECAST_QUERY), out);
        out << full_response << "\n" << std::flush;
    }
}

// One script covers the transports and both run kinds. It replaces the model's part alone: the
// get_weather_forecast call in it still needs the configured server to supply that tool.
int mcp_main(AgentClass agent_class, Transport transport, bool stream, std::ostream& out) {
    return run_example(Provider::openai, FORECAST_SCRIPT, out,
                       [&] { return mcp_example(agent_class, transport, stream, out); });
}

// ---------------------------------------------------------------- multi-agent

boost::asio::awaitable<void> multi_agent_example(MultiAgentProgram program, std::ostream& out) {
    using P = MultiAgentProgram;
    const bool langchain = program == P::hello_world_multi_agent_langchain;
    // Takes either form of model, so the agents below can be built the same way. All three get
    // this one value.
    velk_agents::agent::ModelArg model;
    if (program == P::hello_world_multi_agent_langgraph_lm_invoker) model = std::string("openai/gpt-4o");
    else model = chat_openai();
    auto weather_tool = ex_tools::exported::weather_tool_langchain();
    auto add_numbers = ex_tools::langchain_arithmetic_tools::add_numbers();

    using Options = LangGraphReactAgent::Options;
    // Hides the choice of agent class from the code below. `model` is captured by reference and
    // copied into the options, so it remains usable for the next agent. Workers pass nullopt for
    // `agents`; the coordinator passes the list of its workers.
    auto build = [&](std::string name, std::string instruction, std::vector<velk::chat::ToolPtr> tools,
                     std::optional<std::vector<std::shared_ptr<velk_agents::agent::AgentInterface>>> agents)
        -> std::shared_ptr<LangGraphReactAgent> {
        Options options;
        options.model = model;
        options.tools = std::move(tools);
        options.agents = std::move(agents);
        if (langchain) return LangChainAgent::make(std::move(name), std::move(instruction), std::move(options));
        return LangGraphAgent::make(std::move(name), std::move(instruction), std::move(options));
    };

    // The workers are built first because the coordinator takes pointers to them. It has no tools
    // of its own and reaches the weather and math tools by delegating.
    std::shared_ptr<LangGraphReactAgent> weather, math, coordinator;
    if (langchain) {
        weather = build("Weather Agent",
                        "You are a weather expert. You must use the get_weather tool to find weather information.",
                        {weather_tool}, std::nullopt);
        math = build("Math Agent", "You are a math expert. Use the 'add_numbers' tool to add two numbers.", {add_numbers},
                     std::nullopt);
        coordinator = build("Coordinator Agent",
                            "Delegate each query to suitable agent (Weather Agent or Math Agent) and combine their results.",
                            {}, std::vector<std::shared_ptr<velk_agents::agent::AgentInterface>>{weather, math});
    } else {
        weather = build("WeatherAgent",
                        "You are a weather expert. You must use the get_weather tool to find weather information.",
                        {weather_tool}, std::nullopt);
        math = build("MathAgent",
                     "You are a math expert. You must use the 'add_numbers' tool to perform addition. The tool takes "
                     "two integer arguments: 'a' and 'b'.\nFor example, to add 5 and 7, you would call add_numbers(a=5, "
                     "b=7).",
                     {add_numbers}, std::nullopt);
        coordinator = build("CoordinatorAgent",
                            "You are a coordinator agent. Your primary role is to delegate tasks to specialized agents. "
                            "Based on the user's query, decide which agent (WeatherAgent or MathAgent) is best suited. If "
                            "a query involves multiple aspects, delegate accordingly. Synthesize their responses.",
                            {}, std::vector<std::shared_ptr<velk_agents::agent::AgentInterface>>{weather, math});
        out << "--- Agents Initialized ---\n";
    }
    const char* query = "What is the weather in Tokyo and what is 5 + 7?";
    // The LangChain program writes nothing but the response line.
    if (!langchain) out << "\n--- Running query: " << query << " ---\n" << std::flush;
    auto run = coordinator->arun(query);
    const json::object result = co_await std::move(run);
    out << "Response: " << output_or_none(result) << "\n" << std::flush;
}

int multi_agent_main(MultiAgentProgram program, std::ostream& out) {
    if (program == MultiAgentProgram::hello_world_multi_agent_langgraph_lm_invoker) velk::load_dotenv(".env", true);
    // The coordinator names its delegation tools after the sub-agents, blanks made
    // underscores by the provider's name rules.
    const bool langchain = program == MultiAgentProgram::hello_world_multi_agent_langchain;
    // The names must match those given in multi_agent_example. "Weather Agent" becomes
    // "delegate_to_Weather_Agent", while "WeatherAgent" gives "delegate_to_WeatherAgent"; with
    // another spelling the scripted call would name a tool the coordinator does not have.
    const std::string script = replace_all(replace_all(MULTI_AGENT_SCRIPT_TEMPLATE, "@W@", langchain ? "Weather_Agent" : "WeatherAgent"),
                                           "@M@", langchain ? "Math_Agent" : "MathAgent");
    return run_example(Provider::openai, script, out, [&] { return multi_agent_example(program, out); });
}

// ---------------------------------------------------------------- platform tools

boost::asio::awaitable<void> langgraph_example_qira(std::ostream& out) {
    auto agent = make<LangGraphAgent>("GitHubPRDetailsAgent",
                                      "You are a helpful assistant for retrieving PR data based on PR numbers",
                                      chat_openai(), {ex_tools::pr_details_qira_tool::GitHubPRDetailsTool::create()});
    // The script's tool call repeats this repository name and both numbers as arguments.
    const std::string query = "Get me PR data for PR numbers 1000 and 1500 in the repository velk-agents";
    out << "--- Agent: " << agent->name << " ---\n";
    out << "Query: " << query << "\n";
    out << "\nRunning arun...\n" << std::flush;
    auto run = agent->arun(query);
    const json::object result = co_await std::move(run);
    out << "[arun] Final Response: " << output_of(result) << "\n";
    out << "--- End of LangGraph QIRA Example ---\n" << std::flush;
}

boost::asio::awaitable<void> langgraph_qira_example(std::ostream& out) {
    auto model = chat_openai();
    // The lookup can come back without Twitter tools, so the result is tested before it is
    // dereferenced. In that case the agent is still built, with an empty tool list.
    auto tools = velk_agents::tools::QIRA_AUTOMATED_TOOLS()["twitter"];
    auto agent = make<LangGraphAgent>("QIRAConnectorTwitterAgent",
                                      "You are a helpful assistant that use QIRA connector to connect with Twitter API.",
                                      model, tools ? *tools : std::vector<velk::chat::ToolPtr>{});
    const char* query = "Get 3 tweets about the latest Air India Incident";
    out << "--- Agent: QIRAConnectorTwitterAgent ---\n";
    out << "Query: " << query << "\n";
    out << "\nRunning arun...\n" << std::flush;
    auto run = agent->arun(query, on_thread("lgraph_arith_example_arun"));
    const json::object result = co_await std::move(run);
    out << "[arun] Final Response: " << output_of(result) << "\n";
    out << "--- End of LangGraph Example ---\n" << std::flush;
}

// The same flag selects script and coroutine, which keeps the two in step: PR_SCRIPT calls
// github_prs_details and TWITTER_SCRIPT calls tweet_search, and each agent is built with different
// tools.
int qira_main(bool twitter, std::ostream& out) {
    return run_example(Provider::openai, twitter ? TWITTER_SCRIPT : PR_SCRIPT, out,
                       [&] { return twitter ? langgraph_qira_example(out) : langgraph_example_qira(out); });
}

}  // namespace velk_examples
