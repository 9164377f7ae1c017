// Example demonstrating integration of A2A and MCP servers with LangGraphAgent.
//
// This script shows how to create a LangGraphAgent that connects to:
// 1. An MCP server with weather forecast tool (must be running on port 8000)
// 2. An A2A server with stock market capabilities (must be running on port 8002)
//
// To run this example:
// 1. Start the SSE MCP server: build/examples/mcp_server_sse
// 2. Start the stock A2A server: build/examples/hello_world_stock_a2a_server
// 3. Set the OPENAI_API_KEY environment variable
// 4. Run this example: build/examples/hello_world_a2a_mcp_langgraph
//
// The weather tool of the MCP server and the stock agent found by A2A discovery both become
// tools of one local agent; each source is then tested with one query. Either half may fail
// without ending the program; only when neither server can be reached does it exit with 1.

#include "clients/client_agents.hpp"
#include "clients/common.hpp"

#include <chat/agent_types.hpp>
#include <velk/env.hpp>
#include <velk/errors.hpp>
#include <velk/text.hpp>

#include <iostream>
#include <memory>
#include <utility>

using namespace velk_agents::examples::clients;

namespace {

using velk_agents::agent::BaseLangGraphAgent;

constexpr int A2A_SERVER_PORT = 8002;
constexpr std::string_view A2A_AGENT_NAME = "StockAgent";
constexpr int MCP_SERVER_PORT = 8000;
constexpr std::string_view MCP_AGENT_NAME = "weather_tools";
constexpr std::string_view MODEL_NAME = "gpt-4.1";

constexpr std::string_view WEATHER_QUESTION = "What's the weather forecast for tomorrow in London?";

struct Connected {
    bool mcp = false;
    bool a2a = false;
};

// The error report a program ends with ("<kind>: <text>"), written where an error is
// reported but not raised.
void report_error(std::ostream& err, const std::exception_ptr& e) {
    err << velk::error_kind(e) << ": " << velk::error_text(e) << "\n";
    err.flush();
}

std::pair<std::shared_ptr<BaseLangGraphAgent>, Connected> create_agent() {
    const auto key = velk::getenv("OPENAI_API_KEY");
    if (!key || key->empty()) throw velk::ValueError("OPENAI_API_KEY environment variable not set");
    std::cout << "\nCreating LangGraphAgent...\n";
    auto agent =
        make_graph_agent(GraphAgentName::LangGraphAgent, "IntegrationAgent",
                         "You are a helpful assistant that can use various tools.\n"
                         "        For stock-related queries (price, news, etc.), use the StockAgent tool.\n"
                         "        For weather-related queries, use the get_weather_forecast tool.\n"
                         "        Choose the appropriate tool based on the user's request.",
                         ChatOpenAIModel{.model = std::string(MODEL_NAME),
                                         .temperature = 0.0,
                                         .api_key = velk::getenv("OPENAI_API_KEY").value_or("")},
                         /*empty_tools=*/true);
    return {agent, Connected{}};
}

bool connect_to_mcp_server(BaseLangGraphAgent& agent) {
    try {
        std::cout << "\nConnecting to MCP server on port " << MCP_SERVER_PORT << "...\n";
        boost::json::object server;
        server["url"] =
            "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(MCP_SERVER_PORT) + "/sse";
        server["transport"] = "sse";
        server["api_key"] = "";
        boost::json::object config;
        config[MCP_AGENT_NAME] = std::move(server);
        agent.add_mcp_server(std::move(config));
        std::cout << "✅ Successfully connected to MCP server: " << MCP_AGENT_NAME << "\n";
        return true;
    } catch (...) {
        auto e = std::current_exception();
        if (velk::is_cancellation(e)) throw;
        std::cout << "⚠️ Failed to connect to MCP server: " << velk::error_text(e) << "\n";
        std::cout << "Continuing without MCP tools...\n";
        return false;
    }
}

bool connect_to_a2a_server(BaseLangGraphAgent& agent) {
    try {
        std::cout << "\nConnecting to A2A server on port " << A2A_SERVER_PORT << "...\n";
        std::cout << "Discovering A2A agents...\n";
        auto agent_cards = discover_at(A2A_SERVER_PORT);
        std::cout << "Discovered " << agent_cards.size() << " A2A agents\n";
        if (agent_cards.empty()) {
            std::cout << "⚠️ No A2A agents discovered\n";
            return false;
        }
        std::cout << "Registering A2A agent: " << agent_cards.front().name << "\n";
        agent.register_a2a_agents(agent_cards);
        std::cout << "✅ Successfully registered A2A agent\n";
        return true;
    } catch (...) {
        auto e = std::current_exception();
        if (velk::is_cancellation(e)) throw;
        std::cout << "⚠️ Failed to connect to A2A server: " << velk::error_text(e) << "\n";
        std::cout << "Continuing without A2A tools...\n";
        return false;
    }
}

boost::asio::awaitable<void> test_mcp_weather_tool(std::shared_ptr<BaseLangGraphAgent> agent) {
    std::cout << "\n=== Testing MCP Weather Tool ===\n";
    std::cout << "\nQuery: " << WEATHER_QUESTION << "\n";
    std::exception_ptr failure;
    try {
        auto result = co_await agent->arun(std::string(WEATHER_QUESTION));
        auto it = result.find("output");
        std::cout << "✅ Response: "
                  << (it == result.end() ? std::string("No output") : velk::py_str(it->value())) << "\n";
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) std::cout << "❌ Error testing MCP weather tool: " << velk::error_text(failure) << "\n";
}

std::string output_text(const velk::chat::ToolOutput& output) {
    if (const auto* s = std::get_if<std::string>(&output)) return *s;
    if (const auto* v = std::get_if<boost::json::value>(&output)) return velk::py_str(*v);
    return "Command()";
}

// The stock tool answers a failed remote call with its failure text instead of raising: the
// connector's error results and the tool's own report of a send that raised.
bool is_failure_text(std::string_view text, std::string_view tool_name) {
    const std::string own = "A2A communication with '" + std::string(tool_name) + "' failed: ";
    return text.starts_with("An unexpected error occurred: ") ||
           text.starts_with("Error during message sending: ") || text == "No response received" ||
           text.starts_with(own);
}

// Gives true when the stock call failed.
boost::asio::awaitable<bool> test_stock_agent(std::shared_ptr<BaseLangGraphAgent> agent) {
    std::cout << "\n=== Testing Stock Agent ===\n";
    velk::chat::ToolPtr stock_tool;
    for (const auto& tool : agent->resolved_tools)
        if (tool && tool->name == A2A_AGENT_NAME) {
            stock_tool = tool;
            break;
        }
    if (!stock_tool) {
        std::cout << "⚠️ StockAgent tool not found in agent's tools\n";
        co_return false;
    }
    std::cout << "\nQuery: What is the current stock price of AAPL?\n";
    std::exception_ptr failure;
    try {
        boost::json::value tool_input = boost::json::object{{"query", "Get current stock price for AAPL"}};
        auto result = co_await stock_tool->arun(std::move(tool_input));
        const std::string text = output_text(result);
        if (is_failure_text(text, A2A_AGENT_NAME)) {
            std::cout << "❌ Error testing Stock Agent: " << text << "\n";
            std::cout.flush();
            co_return report_failure(std::cerr, text) != 0;
        }
        std::cout << "✅ Response: " << text << "\n";
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) {
        std::cout << "❌ Error testing Stock Agent: " << velk::error_text(failure) << "\n";
        std::cout.flush();
        report_error(std::cerr, failure);
    }
    co_return static_cast<bool>(failure);
}

boost::asio::awaitable<int> async_main() {
    std::exception_ptr failure;
    bool stock_failed = false;
    try {
        auto created = create_agent();
        std::shared_ptr<BaseLangGraphAgent> agent = created.first;
        Connected connected_servers = created.second;
        connected_servers.mcp = connect_to_mcp_server(*agent);
        connected_servers.a2a = connect_to_a2a_server(*agent);
        if (!connected_servers.mcp && !connected_servers.a2a) {
            std::cout << "❌ Error: Could not connect to any servers. Exiting...\n";
            co_return 1;
        }
        if (connected_servers.mcp)
            co_await test_mcp_weather_tool(agent);
        else
            std::cout << "\nSkipping MCP weather tool tests - MCP server not connected\n";
        if (connected_servers.a2a)
            stock_failed = co_await test_stock_agent(agent);
        else
            std::cout << "\nSkipping Stock Agent tests - A2A server not connected\n";
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) {
        std::cout << "\nError: " << velk::error_text(failure) << "\n";
        std::cout.flush();
        std::rethrow_exception(failure);
    }
    co_return stock_failed ? 1 : 0;
}

}  // namespace

int main() {
    return run_program(std::cerr, [] { return run_async_main(async_main); });
}
