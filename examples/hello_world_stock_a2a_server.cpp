// Stock Market A2A Server Example.
//
// Serves a LangGraphAgent named "StockAgent" with the two example stock tools (price and
// news) over the A2A protocol. Its agent card announces tools beside streaming, and each
// of its two skills carries the JSON Schema of the matching tool's arguments. The OpenAI
// chat model ("gpt-4.1", temperature 0) is handed its key explicitly from OPENAI_API_KEY.
//
// Start it with `hello_world_stock_a2a_server --port 8002`. It listens on the loopback host
// by default; pass `--host 0.0.0.0` to serve all network interfaces. Without an OpenAI key
// the model answers from the example servers' script, offline.

#include "servers/server_command.hpp"
#include "tools/stock_tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <chat/openai.hpp>
#include <velk/env.hpp>

#include <iostream>

namespace servers = velk_agents::examples::servers;
namespace stock_tools = velk_agents::examples::tools::stock_tools;
using namespace velk_agents;

namespace {

constexpr const char* SERVER_AGENT_NAME = "StockAgent";

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto price_skill = servers::make_skill("get_stock_price", "Get Stock Price",
                                           "Retrieves the current stock price and performance data for a given symbol.",
                                           {"What's the price of AAPL?", "Stock price for MSFT"},
                                           {"finance", "stocks", "price"});
    price_skill.input_schema = boost::json::value(stock_tools::StockPriceInput().json_schema());
    auto news_skill = servers::make_skill("get_stock_news", "Get Stock News",
                                          "Fetches recent news articles for a specified stock symbol.",
                                          {"Latest news for GOOGL", "Stock news for TSLA over last 3 days"},
                                          {"finance", "stocks", "news"});
    news_skill.input_schema = boost::json::value(stock_tools::StockNewsInput().json_schema());
    auto card = servers::make_agent_card({.name = SERVER_AGENT_NAME,
                                          .description = "Provides stock market information including prices and news.",
                                          .skills = {std::move(price_skill), std::move(news_skill)},
                                          .tags = {"finance", "stocks"},
                                          .tools_capability = true},
                                         host, port);
    // The key is handed over explicitly; unset, the model's own rule for a missing key applies.
    auto model = std::make_shared<velk::chat::ChatOpenAI>(
        velk::chat::ChatOpenAIOptions{.model = "gpt-4.1", .api_key = velk::getenv("OPENAI_API_KEY"), .temperature = 0});
    auto stock_agent = agent::LangGraphAgent::make(
        SERVER_AGENT_NAME, "You are a Stock Agent. You can get stock prices and news. Use your tools to answer user queries.",
        {.model = agent::ChatModelPtr(model),
         .tools = std::vector<velk::chat::ToolPtr>{stock_tools::get_stock_price(), stock_tools::get_stock_news()},
         .kwargs = boost::json::object{{"verbose", true}}});
    return stock_agent->to_a2a(std::move(card));
}

}  // namespace

int main(int argc, char** argv) {
    const servers::ServerCommandSpec spec{.program = "hello_world_stock_a2a_server",
                                          .help = "Runs the StockAgent A2A server.",
                                          .agent_name = SERVER_AGENT_NAME,
                                          .logger_name = "velk_agents.examples.hello_world_stock_a2a_server",
                                          .default_port = 8002};
    return servers::run_server_command(spec, argc, argv, std::cout, std::cerr, build_application);
}
