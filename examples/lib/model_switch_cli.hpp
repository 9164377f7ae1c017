#pragma once
/// @file
/// @brief The model-switching console chat: one tool-less agent whose model the user
/// changes with "/switch" while the conversation history is kept.

#include "velk_agents/agent/langgraph_react_agent.hpp"
#include "velk_agents/agent/types.hpp"

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velk_examples::hello_world_model_switch_cli {

/// The menu: eight model identifiers of different providers, in menu order.
const std::vector<std::string>& MODEL_IDS();

/// Identifier to the configuration it needs; identifiers without one are absent. Built on
/// first use from the environment (DEEPINFRA_API_KEY and the address settings below),
/// after the `.env` load of `main`.
///
/// Address settings, each an environment variable with a default: DEEPINFRA_BASE_URL
/// ("https://api.deepinfra.com/v1/openai"), SELF_HOSTED_BASE_URL
/// ("http://127.0.0.1:8001/v1"), AZURE_OPENAI_ENDPOINT
/// ("https://example-resource.openai.azure.com") and AZURE_OPENAI_DEPLOYMENT ("gpt-4o").
const std::map<std::string, std::shared_ptr<velk_agents::agent::AgentConfig>>& MODEL_CONFIGS();

/// Makes an agent with the given model id.
std::shared_ptr<velk_agents::agent::LangChainAgent> make_agent(const std::string& model_id);

/// Prints available commands and their descriptions.
void print_help(std::ostream& out);

/// @brief Handles model switching. Returns (new_model, new_agent).
///
/// A selection outside the menu, or input that is no whole number (end of input
/// included), keeps the current model with a freshly built agent. When building the
/// agent for the new or kept model fails, "Error: <error>" is written and the current
/// model and agent stay.
std::pair<std::string, std::shared_ptr<velk_agents::agent::LangChainAgent>> handle_switch_model(
    const std::string& current_model, std::shared_ptr<velk_agents::agent::LangChainAgent> current_agent,
    std::istream& in, std::ostream& out);

/// @brief Runs the Hello World Model Switch CLI on `in` and `out`.
///
/// Returns 0 after "/exit" or the end of input at the prompt; 1 when the first agent
/// cannot be built (the error on `err`).
int main(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace velk_examples::hello_world_model_switch_cli
