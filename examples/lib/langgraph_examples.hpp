#pragma once
/// @file
/// @brief The LangGraph and LangChain example programs: single agents with the arithmetic
/// and weather tools, the MCP weather agents (one run and streamed), the multi-agent
/// coordinators and the platform-tool agents. Each `main` is one program's body: offline
/// (the scripted model server) unless an OpenAI key is set, output on `out`, the exit code
/// returned; an error that ends a program goes to standard error with exit code 1.

#include <boost/asio/awaitable.hpp>

#include <ostream>
#include <string_view>

namespace velk_examples {

/// The single-agent programs, by module name.
enum class SingleAgentProgram {
    hello_world_langchain,                    ///< LangChainAgent, ChatOpenAI, `arun`, the output alone
    hello_world_langchain_lm_invoker,         ///< LangChainAgent, "openai/gpt-4o", weather, `run`
    hello_world_langgraph,                    ///< LangGraphAgent, `arun` on a named thread, framed
    hello_world_langgraph_stream,             ///< LangGraphAgent, streamed on a named thread, framed
    hello_world_langchain_stream,             ///< LangChainAgent, streamed text only
    hello_world_langchain_stream_lm_invoker,  ///< LangChainAgent, "openai/gpt-4o", text and "Dict chunk: " lines
    hello_world_langgraph_stream_lm_invoker,  ///< LangChainAgent, "openai/gpt-4.1", text only
};

/// `langgraph_example`: the framed single run of "LangGraphArithmeticAgent". Each call
/// builds its own model and agent; an error reaches the caller, the lines written so far
/// stay written.
boost::asio::awaitable<void> langgraph_example(std::ostream& out);
/// The scripted model's answers to `langgraph_example` offline (they repeat for each run).
std::string_view langgraph_example_script();

/// The body of the synchronous program: builds the weather agent on "openai/gpt-4o" and
/// calls `run`.
void langchain_lm_invoker_example(std::ostream& out);

/// The entry of every single-agent program but the synchronous one.
/// @throws velk::ValueError for `hello_world_langchain_lm_invoker`, which has none.
boost::asio::awaitable<void> single_agent_example(SingleAgentProgram program, std::ostream& out);
/// One single-agent program's body, the synchronous one included.
int single_agent_main(SingleAgentProgram program, std::ostream& out);

/// The MCP client programs: agent class, transport and run kind.
enum class AgentClass { langchain, langgraph };
enum class Transport { http, sse, stdio };

boost::asio::awaitable<void> mcp_example(AgentClass agent_class, Transport transport, bool stream, std::ostream& out);
int mcp_main(AgentClass agent_class, Transport transport, bool stream, std::ostream& out);

/// The LangGraph multi-agent programs.
enum class MultiAgentProgram {
    hello_world_multi_agent_langchain,
    hello_world_multi_agent_langgraph,
    hello_world_multi_agent_langgraph_lm_invoker,
};
boost::asio::awaitable<void> multi_agent_example(MultiAgentProgram program, std::ostream& out);
int multi_agent_main(MultiAgentProgram program, std::ostream& out);

/// The platform-tool programs: the pull-request agent, and the agent with the platform's
/// generated Twitter tools.
boost::asio::awaitable<void> langgraph_example_qira(std::ostream& out);
boost::asio::awaitable<void> langgraph_qira_example(std::ostream& out);
int qira_main(bool twitter, std::ostream& out);

}  // namespace velk_examples
