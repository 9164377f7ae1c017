#pragma once
/// @file
/// @brief The MCP clients of the agents: tools of MCP servers for ADK agents and for LangGraph agents.

#include "velk_agents/mcp/client/google_adk.hpp"
#include "velk_agents/mcp/client/langchain.hpp"
