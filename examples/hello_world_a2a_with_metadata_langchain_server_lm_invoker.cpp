// Example A2A server for a LangChainAgent Weather Service, with per-tool configuration.
//
// Serves a ReAct agent named "CurrencyAgent" (model identifier "openai/gpt-4o-mini") whose
// one tool converts currencies, but only for a known tenant that presents the right auth
// key, at that tenant's rate. The agent starts with a tool configuration naming the tenant
// "premium_corp" and its key, so a request that brings no configuration is converted as that
// tenant; a client may send its own configuration for the tool in the request metadata
// under "tool_configs", which ranks above the server's. The agent card takes the name of
// the LangChain weather server and offers one currency-exchange skill. A .env file, when
// found, is loaded first (variables already set keep their values).
//
// Start it with `hello_world_a2a_with_metadata_langchain_server_lm_invoker` (options
// --host and --port); it listens on the loopback host at port 8885 by default. Without an
// OpenAI key the model answers from the example servers' script, offline.

#include "servers/server_command.hpp"
#include "tools/langchain_currency_exchange_tool.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <velk/env.hpp>

#include <iostream>

namespace servers = velk_agents::examples::servers;
namespace currency = velk_agents::examples::tools::langchain_currency_exchange_tool;
using namespace velk_agents;

namespace {

// The card is named as the LangChain weather server's.
constexpr const char* SERVER_AGENT_NAME = "Weather Agent LangChain";

// The tool configuration the agent starts with. The key is the currency tool's own setting
// for the tenant, so the two always agree.
boost::json::object default_tool_configs() {
    return boost::json::object{
        {"currency_exchange",
         boost::json::object{{"tenant_id", "premium_corp"}, {"auth_key", currency::default_keys().at("premium_corp")}}}};
}

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = servers::make_agent_card(
        {.name = SERVER_AGENT_NAME,
         .description = "A weather agent that provides weather information for cities",
         .skills = {servers::make_skill("currency_exchange", "Currency Exchange",
                                        "Provides current currency exchange information for cities.",
                                        {"What's the currency exchange in Tokyo?", "Get currency exchange for London"},
                                        {"currency_exchange"})},
         .tags = {"currency_exchange"}},
        host, port);
    auto currency_agent = agent::LangGraphReactAgent::make(
        "CurrencyAgent", "You are a currency exchange agent. Use the currency_exchange tool for conversions.",
        {.model = std::string("openai/gpt-4o-mini"),
         .tools = std::vector<velk::chat::ToolPtr>{std::make_shared<currency::CurrencyExchangeTool>()},
         .tool_configs = default_tool_configs()});
    return currency_agent->to_a2a(std::move(card));
}

}  // namespace

int main(int argc, char** argv) {
    // Variables already set keep their values.
    velk::load_dotenv();
    const servers::ServerCommandSpec spec{
        .program = "hello_world_a2a_with_metadata_langchain_server_lm_invoker",
        .help = "Runs the LangChain Weather A2A server.",
        .agent_name = SERVER_AGENT_NAME,
        .logger_name = "velk_agents.examples.hello_world_a2a_with_metadata_langchain_server_lm_invoker",
        .default_port = 8885};
    return servers::run_server_command(spec, argc, argv, std::cout, std::cerr, build_application);
}
