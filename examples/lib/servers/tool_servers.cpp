// Servers whose agents' tools give more than text: references (time and mock search),
// file artifacts (tables and images), and stock data with published argument schemas.

#include "servers/servers.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include "tools/image_artifact_tool.hpp"
#include "tools/stock_tools.hpp"
#include "tools/table_generator_tool.hpp"
#include "tools/tools.hpp"

#include <chat/openai.hpp>
#include <velk/env.hpp>

#include <iostream>

namespace velk_agents::examples::servers {

namespace {

// Fixes the error stream to std::cerr for the three run entries below, while the normal output
// stream stays the caller's choice. A std::function is built from each module's build_application
// on the way in.
int serve(const ServerCommandSpec& spec, const BuildApplication& build, int argc, char** argv, std::ostream& out) {
    return run_server_command(spec, argc, argv, out, std::cerr, build);
}

// Makes a new model object on each call, at temperature 0 to keep the sampling as steady as the
// model allows. Without an argument the key in the options stays at its own default; the reference
// server calls it that way, while the stock server passes what it read from the environment.
std::shared_ptr<velk::chat::ChatOpenAI> gpt_4_1(std::optional<std::string> api_key = std::nullopt) {
    velk::chat::ChatOpenAIOptions options{.model = "gpt-4.1", .temperature = 0};
    // The test is for a present optional, not for a non-empty string: a key that is present but
    // empty would still be assigned.
    if (api_key) options.api_key = std::move(api_key);
    return std::make_shared<velk::chat::ChatOpenAI>(std::move(options));
}

}  // namespace

namespace hello_world_a2a_langchain_reference_server {

const ServerCommandSpec& spec() {
    // model_provider is not set and so stays openai, which has to match the model made in
    // build_application: run_server_command chooses the scripted model server by this field,
    // before the agent exists.
    static const ServerCommandSpec s{.program = "hello_world_a2a_langchain_reference_server",
                                     .help = "Runs the LangChain Weather A2A server.",
                                     .agent_name = SERVER_AGENT_NAME,
                                     .logger_name = "velk_agents.examples.hello_world_a2a_langchain_reference_server",
                                     .default_port = 8001};
    return s;
}

// The logger parameter is unnamed because nothing is logged here, but it must stay for the
// function to fit BuildApplication. An exception thrown from here is caught in run_server_command,
// which logs it and returns 1.
agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    // The tags exist on two levels: each skill has its own list, and the card's list repeats both.
    // A new skill needs its tag added in both places. tools_capability is left empty, so
    // make_agent_card does not touch that capability.
    auto card = make_agent_card(
        CardSpec{.name = SERVER_AGENT_NAME,
                 .description = "A server that provides time and mock google search information",
                 .skills = {make_skill("time", "Time Lookup", "Provides current time information.",
                                       {"What's the time?", "Get time"}, {"time"}),
                            make_skill("google_serper", "Mock Google Search", "Provides mock google search information.",
                                       {"What is VedAR?", "Get VedAR"}, {"google serper"})},
                 .tags = {"time", "google serper"}},
        host, port);
    auto model = gpt_4_1();
    auto time = std::make_shared<tools::exported::time_tool>();
    auto search = std::make_shared<tools::exported::google_serper_tool>();
    agent::LangGraphReactAgentOptions options;
    // The explicit ChatModelPtr selects the model-object form of this field; the artifact server
    // below gives it a string identifier instead.
    options.model = agent::ChatModelPtr(model);
    // The instruction below refers to these tools as time_tool and google_serper_tool, so a change
    // to this list needs a matching change to that text and to the skills on the card.
    options.tools = std::vector<velk::chat::ToolPtr>{time, search};
    auto langchain_agent = agent::LangChainAgent::make(
        SERVER_AGENT_NAME,
        "You are a reference tool agent that provides time and mock google search information.\n"
        "        Always use the time_tool for looking up time data. Always use the google_serper_tool to search the web.\n"
        "        Format your responses clearly and professionally.",
        std::move(options));
    return langchain_agent->to_a2a(std::move(card));
}

int run(int argc, char** argv, std::ostream& out) { return serve(spec(), build_application, argc, argv, out); }

}  // namespace hello_world_a2a_langchain_reference_server

namespace hello_world_a2a_langgraph_artifact_server {

const ServerCommandSpec& spec() {
    // Port 8999 lets this server run beside the others in these files on default ports, since
    // those take 8001 or 8002.
    static const ServerCommandSpec s{.program = "hello_world_a2a_langgraph_artifact_server",
                                     .help = "Runs the LangGraph Weather A2A server.",
                                     .agent_name = SERVER_AGENT_NAME,
                                     .logger_name = "velk_agents.examples.hello_world_a2a_langgraph_artifact_server",
                                     .default_port = 8999};
    return s;
}

// The card and the agent are put together separately and meet in to_a2a. Nothing checks that the
// skills announced on the card agree with the tools the agent holds, so the two lists have to be
// kept in step by hand.
agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = make_agent_card(
        CardSpec{.name = SERVER_AGENT_NAME,
                 .description = "An agent that can generate data tables and images as downloadable artifacts.",
                 .skills = {make_skill("table_generation", "Table Generation",
                                       "Generates data tables and provides them as downloadable CSV files.",
                                       {"Generate a data table with 5 rows and 3 columns", "Create a table with customer data"},
                                       {"table", "data", "csv"}),
                            make_skill("image_generation", "Image Generation",
                                       "Creates simple images and provides them as downloadable PNG files.",
                                       {"Create an image", "Generate a simple graphic"}, {"image", "graphics", "png"})},
                 .tags = {"artifacts", "files", "generation"}},
        host, port);
    // Both tools are made anew for each application, so two applications built in one process, as
    // in tests, do not share these tool objects.
    auto table_tool = std::make_shared<tools::table_generator_tool::TableGeneratorTool>();
    auto image_tool = std::make_shared<tools::image_artifact_tool::ImageArtifactTool>();
    agent::LangGraphReactAgentOptions options;
    // A provider and model identifier rather than a model object, so no temperature or key is set
    // here, unlike in the servers that use gpt_4_1. The std::string wrapper makes the choice of
    // the string form explicit.
    options.model = std::string("openai/gpt-4.1");
    options.tools = std::vector<velk::chat::ToolPtr>{table_tool, image_tool};
    auto langgraph_agent = agent::LangGraphAgent::make(
        SERVER_AGENT_NAME,
        "You are a helpful assistant that can generate data tables and images. When users ask for data tables, use the "
        "table_generator tool to create both a preview and a downloadable CSV file. When users ask for images, use the "
        "image_generator tool to create visual content. Always provide clear descriptions of what you're "
        "generating.Format your responses clearly and professionally.",
        std::move(options));
    return langgraph_agent->to_a2a(std::move(card));
}

int run(int argc, char** argv, std::ostream& out) { return serve(spec(), build_application, argc, argv, out); }

}  // namespace hello_world_a2a_langgraph_artifact_server

namespace hello_world_stock_a2a_server {

const ServerCommandSpec& spec() {
    // Loopback by default: all interfaces only when asked for with --host.
    static const ServerCommandSpec s{.program = "hello_world_stock_a2a_server",
                                     .help = "Runs the StockAgent A2A server.",
                                     .agent_name = SERVER_AGENT_NAME,
                                     .logger_name = "velk_agents.examples.hello_world_stock_a2a_server",
                                     .default_port = 8002};
    return s;
}

// Runs after run_server_command has dealt with the offline model, so the environment is read at
// that point and not at program start. In this file it is the one builder that publishes argument
// schemas and the tools capability.
agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto price_skill = make_skill("get_stock_price", "Get Stock Price",
                                  "Retrieves the current stock price and performance data for a given symbol.",
                                  {"What's the price of AAPL?", "Stock price for MSFT"}, {"finance", "stocks", "price"});
    // The input object is made just to ask it for its schema. The schema is set on the finished
    // skill because make_skill has no parameter for it, and it has to be set before the skill is
    // moved into the card.
    price_skill.input_schema = boost::json::value(tools::stock_tools::StockPriceInput().json_schema());
    auto news_skill = make_skill("get_stock_news", "Get Stock News",
                                 "Fetches recent news articles for a specified stock symbol.",
                                 {"Latest news for GOOGL", "Stock news for TSLA over last 3 days"},
                                 {"finance", "stocks", "news"});
    news_skill.input_schema = boost::json::value(tools::stock_tools::StockNewsInput().json_schema());
    // tools_capability is optional: true here makes make_agent_card write the tools capability,
    // whereas leaving it out, as the other two cards in this file do, keeps the card type's own
    // default.
    auto card = make_agent_card(CardSpec{.name = SERVER_AGENT_NAME,
                                         .description = "Provides stock market information including prices and news.",
                                         .skills = {std::move(price_skill), std::move(news_skill)},
                                         .tags = {"finance", "stocks"},
                                         .tools_capability = true},
                                host, port);
    // The key is handed over explicitly; unset, the model's own rule for a missing key applies.
    auto model = gpt_4_1(velk::getenv("OPENAI_API_KEY"));
    agent::LangGraphReactAgentOptions options;
    options.model = agent::ChatModelPtr(model);
    options.tools = std::vector<velk::chat::ToolPtr>{tools::stock_tools::get_stock_price(),
                                                     tools::stock_tools::get_stock_news()};
    // An extra setting that travels to the agent as a JSON object, beside the typed options.
    options.kwargs = boost::json::object{{"verbose", true}};
    auto stock_agent = agent::LangGraphAgent::make(
        SERVER_AGENT_NAME, "You are a Stock Agent. You can get stock prices and news. Use your tools to answer user queries.",
        std::move(options));
    return stock_agent->to_a2a(std::move(card));
}

int run(int argc, char** argv, std::ostream& out) { return serve(spec(), build_application, argc, argv, out); }

}  // namespace hello_world_stock_a2a_server

}  // namespace velk_agents::examples::servers
