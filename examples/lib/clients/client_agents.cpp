/*
 * Builds the local agents from plain settings, filling an options struct and handing it with the
 * name and instruction to the agent's own factory. One function covers the graph agent under its
 * three names, the other the Google ADK agent. Arguments are taken by value and moved onwards.
 */
#include "clients/client_agents.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <chat/openai.hpp>

#include <velk/errors.hpp>

namespace velk_agents::examples::clients {

std::shared_ptr<velk_agents::agent::BaseLangGraphAgent> make_graph_agent(GraphAgentName kind, std::string name,
                                                                         std::string instruction, ClientModel model,
                                                                         bool empty_tools) {
    namespace ag = velk_agents::agent;
    ag::LangGraphReactAgentOptions options;
    // ClientModel has two alternatives, so whatever is not a ChatOpenAIModel is the identifier
    // string, passed on for the agent to build its invoker from.
    if (const auto* chat = std::get_if<ChatOpenAIModel>(&model)) {
        velk::chat::ChatOpenAIOptions o;
        o.model = chat->model;
        // Temperature and api_key are copied as optionals, so an unset one stays unset instead of
        // becoming a value.
        o.temperature = chat->temperature;
        o.api_key = chat->api_key;
        options.model = ag::ChatModelPtr(std::make_shared<velk::chat::ChatOpenAI>(std::move(o)));
    } else {
        options.model = std::get<std::string>(model);
    }
    // When the flag is false the field is left untouched, which keeps "no tools argument" distinct
    // from an empty list.
    if (empty_tools) options.tools = std::vector<velk::chat::ToolPtr>{};
    // Only one case runs, so each may move the same arguments. The throw after the switch is
    // reached only by a value outside the enumerators.
    switch (kind) {
        case GraphAgentName::LangGraphReactAgent:
            return ag::LangGraphReactAgent::make(std::move(name), std::move(instruction), std::move(options));
        case GraphAgentName::LangGraphAgent:
            return ag::LangGraphAgent::make(std::move(name), std::move(instruction), std::move(options));
        case GraphAgentName::LangChainAgent:
            return ag::LangChainAgent::make(std::move(name), std::move(instruction), std::move(options));
    }
    throw velk::ValueError("unknown agent class");
}

std::shared_ptr<velk_agents::agent::GoogleADKAgent> make_google_adk_agent(std::string name, std::string instruction,
                                                                          std::string model, int max_iterations) {
    velk_agents::agent::GoogleADKAgentOptions options;
    // A new list on each call, so no two agents are handed the same one.
    options.tools = std::vector<velk_agents::agent::AdkToolArg>{};
    options.max_iterations = max_iterations;
    return velk_agents::agent::GoogleADKAgent::create(std::move(name), std::move(instruction), std::move(model),
                                                      std::move(options));
}

}  // namespace velk_agents::examples::clients
