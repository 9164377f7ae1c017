#pragma once
/// @file
/// @brief The LangChain-side MCP client.

#include "velk_agents/mcp/client/langchain/client.hpp"
