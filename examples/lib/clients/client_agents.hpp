#pragma once
/// @file
/// @brief The local agents the example clients build to discover and call remote agents.

#include "velk_agents/agent/base_langgraph_agent.hpp"
#include "velk_agents/agent/google_adk_agent.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velk_agents::examples::clients {

/// @brief A chat model over the OpenAI API, as the clients describe it. The clients that
/// only discover and send never call it.
struct ChatOpenAIModel {
    std::string model;
    /// Streamed answers: the chat model streams whenever its caller streams, so the flag
    /// only records what the client asked for.
    bool streaming = false;
    std::optional<double> temperature;
    /// None: the chat model reads OPENAI_API_KEY itself.
    std::optional<std::string> api_key;
};

/// A chat model, or a model identifier ("openai/gpt-4.1") the agent builds its invoker
/// from.
using ClientModel = std::variant<ChatOpenAIModel, std::string>;

/// @brief Which of the ReAct agent's three names the client uses.
enum class GraphAgentName { LangGraphReactAgent, LangGraphAgent, LangChainAgent };

/// The ReAct agent under one of its names. `empty_tools` passes a new empty tool list
/// (the clients that give "tools=[]"), otherwise no tools argument.
/// @throws what the agent's constructor throws (an invoker that cannot be built).
std::shared_ptr<velk_agents::agent::BaseLangGraphAgent> make_graph_agent(GraphAgentName kind, std::string name,
                                                                         std::string instruction, ClientModel model,
                                                                         bool empty_tools);

/// The Google ADK agent with a Google model name, a new empty tool list and the given
/// iteration bound.
std::shared_ptr<velk_agents::agent::GoogleADKAgent> make_google_adk_agent(std::string name, std::string instruction,
                                                                          std::string model, int max_iterations);

}  // namespace velk_agents::examples::clients
