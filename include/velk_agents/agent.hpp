#pragma once
/// @file
/// @brief The agent package: `AgentInterface`, `BaseAgent`, `BaseLangGraphAgent`,
/// `LangGraphReactAgent`, `GoogleADKAgent`, `LangGraphAgent` and `LangChainAgent`. Using any
/// of them through this header brings in both agent runtimes (the state graph and the
/// agent-development kit).

#include "velk_agents/agent/base_agent.hpp"
#include "velk_agents/agent/base_langgraph_agent.hpp"
#include "velk_agents/agent/google_adk_agent.hpp"
#include "velk_agents/agent/interface.hpp"
#include "velk_agents/agent/langgraph_react_agent.hpp"
