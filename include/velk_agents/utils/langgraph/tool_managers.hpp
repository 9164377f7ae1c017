#pragma once
/// @file
/// @brief Tool managers for organizing LangGraph agent capabilities: the managers that turn
/// A2A communication and agent delegation into tools of graph-based agents.

#include "velk_agents/utils/langgraph/tool_managers/a2a_tool_manager.hpp"
#include "velk_agents/utils/langgraph/tool_managers/base_tool_manager.hpp"
#include "velk_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
