// The four ReAct weather servers: the LangChain and LangGraph agents with a chat model object
// or a model identifier, each with the chat weather tool.

#include "servers/servers.hpp"
#include "servers/weather_card.hpp"

#include "tools/tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <chat/openai.hpp>

#include <iostream>
#include <map>

namespace velk_agents::examples::servers {

namespace {

// Has no final full stop, while the LangGraph server writes its own description with one, so the
// published card texts differ by that character.
const char* const LANGCHAIN_CARD_DESCRIPTION = "A weather agent that provides weather information for cities";

// The program name is the key. The agent name and help text count just on the first call for a
// program; a later call with other values gets the first spec back. References stay valid as
// entries are added, because std::map does not move its elements.
const ServerCommandSpec& langchain_spec(const char* program, const char* agent_name, const char* help) {
    // One spec per program, made on first use.
    static std::map<std::string, ServerCommandSpec> specs;
    // Inserts an empty spec if the key is new and otherwise leaves the stored one alone; fresh
    // tells the two cases apart. For hello_world_a2a_langgraph_server the first call then fills in
    // the logger name velk_agents.examples.hello_world_a2a_langgraph_server.
    auto [it, fresh] = specs.try_emplace(program);
    if (fresh)
        it->second = ServerCommandSpec{.program = program,
                                       .help = help,
                                       .agent_name = agent_name,
                                       .logger_name = std::string("velk_agents.examples.") + program,
                                       .default_port = 8001};
    return it->second;
}

// Each call gives a separate model object, so applications do not share one. No key is set here,
// which leaves that to the defaults of ChatOpenAIOptions.
std::shared_ptr<velk::chat::ChatOpenAI> gpt_4_1() {
    return std::make_shared<velk::chat::ChatOpenAI>(velk::chat::ChatOpenAIOptions{.model = "gpt-4.1", .temperature = 0});
}

// The package's one chat weather tool object, shared by the LangChain and LangGraph servers.
agent::LangGraphReactAgentOptions weather_agent_options(agent::ModelArg model) {
    agent::LangGraphReactAgentOptions options;
    // ModelArg accepts both forms used below: a ChatModelPtr from the LangChain server and a
    // string identifier from the model-identifier servers.
    options.model = std::move(model);
    options.tools = std::vector<velk::chat::ToolPtr>{tools::exported::weather_tool_langchain()};
    return options;
}

}  // namespace

namespace hello_world_a2a_langchain_server {

// All four programs get port 8001 from langchain_spec, so running two of them at once needs --port
// for one.
const ServerCommandSpec& spec() {
    return langchain_spec("hello_world_a2a_langchain_server", SERVER_AGENT_NAME, "Runs the LangChain Weather A2A server.");
}

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = weather_card(SERVER_AGENT_NAME, LANGCHAIN_CARD_DESCRIPTION, host, port);
    auto weather_agent = agent::LangChainAgent::make(SERVER_AGENT_NAME, WEATHER_INSTRUCTION_INDENTED,
                                                     weather_agent_options(agent::ChatModelPtr(gpt_4_1())));
    return weather_agent->to_a2a(std::move(card));
}

int run(int argc, char** argv, std::ostream& out) {
    return run_server_command(spec(), argc, argv, out, std::cerr, build_application);
}

}  // namespace hello_world_a2a_langchain_server

namespace {

// The two model-identifier servers are the same server under two program names.
agent::A2AWebApplication lm_invoker_weather_application(const std::string& host, int port) {
    // The name is written out because this function lies outside both module namespaces. It equals
    // SERVER_AGENT_NAME in each of them and has to change with it: the start line takes its name
    // from the spec, the card from here.
    auto card = weather_card("WeatherAgentLangChain", LANGCHAIN_CARD_DESCRIPTION, host, port);
    // Uses the identifier openai/gpt-4o, while the two servers with a model object use gpt-4.1
    // through gpt_4_1. A change of model therefore has to be made in both places.
    auto weather_agent = agent::LangChainAgent::make("WeatherAgentLangChain", WEATHER_INSTRUCTION_INDENTED,
                                                     weather_agent_options(std::string("openai/gpt-4o")));
    return weather_agent->to_a2a(std::move(card));
}

}  // namespace

namespace hello_world_a2a_langchain_server_lm_invoker {

const ServerCommandSpec& spec() {
    return langchain_spec("hello_world_a2a_langchain_server_lm_invoker", SERVER_AGENT_NAME,
                          "Runs the LangChain Weather A2A server.");
}

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    return lm_invoker_weather_application(host, port);
}

int run(int argc, char** argv, std::ostream& out) {
    return run_server_command(spec(), argc, argv, out, std::cerr, build_application);
}

}  // namespace hello_world_a2a_langchain_server_lm_invoker

namespace hello_world_a2a_langgraph_server_lm_invoker {

// Agent name and help equal those of the LangChain twin; the different program name gives this
// server its own entry in the spec map, and with it its own logger name.
const ServerCommandSpec& spec() {
    return langchain_spec("hello_world_a2a_langgraph_server_lm_invoker", SERVER_AGENT_NAME,
                          "Runs the LangChain Weather A2A server.");
}

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    return lm_invoker_weather_application(host, port);
}

int run(int argc, char** argv, std::ostream& out) {
    return run_server_command(spec(), argc, argv, out, std::cerr, build_application);
}

}  // namespace hello_world_a2a_langgraph_server_lm_invoker

namespace hello_world_a2a_langgraph_server {

const ServerCommandSpec& spec() {
    return langchain_spec("hello_world_a2a_langgraph_server", SERVER_AGENT_NAME, "Runs the LangGraph Weather A2A server.");
}

// Fills in the options itself instead of calling weather_agent_options, so a change to that helper
// does not reach this server.
agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = weather_card(SERVER_AGENT_NAME, "A weather agent that provides weather information for cities.", host,
                             port);
    auto model = gpt_4_1();
    // The package's shared weather tool object.
    velk::chat::ToolPtr weather_tool = tools::exported::weather_tool_langchain();
    agent::LangGraphReactAgentOptions options;
    options.model = agent::ChatModelPtr(model);
    options.tools = std::vector<velk::chat::ToolPtr>{weather_tool};
    // Differs from the LangChain server in the agent class and in taking the one-line instruction;
    // the wording is the same, without the line break and indent.
    auto weather_agent = agent::LangGraphAgent::make(SERVER_AGENT_NAME, WEATHER_INSTRUCTION_ONE_LINE, std::move(options));
    return weather_agent->to_a2a(std::move(card));
}

int run(int argc, char** argv, std::ostream& out) {
    return run_server_command(spec(), argc, argv, out, std::cerr, build_application);
}

}  // namespace hello_world_a2a_langgraph_server

}  // namespace velk_agents::examples::servers
