#pragma once
/// @file
/// @brief The demo's agent: a ReAct agent with one tool that looks up facts about agent
/// protocols.

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <chat/tools.hpp>

#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace velk_demo {

/// `protocol_facts(name)`: a short fact sheet about "A2A" or "MCP"; other names get a
/// "no facts" text.
velk::chat::ToolPtr make_protocol_facts_tool();

/// The demo agent "demo_agent" on `model` (a model identifier) with `config` (the agent
/// configuration mapping) and the facts tool.
std::shared_ptr<velk_agents::agent::LangGraphReactAgent> make_demo_agent(std::string model, boost::json::object config);

}  // namespace velk_demo
