#pragma once
/// @file
/// @brief The MCP client of the Google ADK agent.

#include "velk_agents/mcp/client/google_adk/client.hpp"
