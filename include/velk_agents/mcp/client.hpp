#pragma once
/// @file
/// @brief The MCP clients of the agents: tools of MCP servers for LangGraph agents.

#include "velk_agents/mcp/client/langchain.hpp"
