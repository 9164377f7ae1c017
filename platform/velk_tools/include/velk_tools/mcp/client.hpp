#pragma once
/// @file
/// @brief The MCP clients of the tools library.

#include "velk_tools/mcp/client/client.hpp"
#include "velk_tools/mcp/client/config.hpp"
#include "velk_tools/mcp/client/langchain/client.hpp"
#include "velk_tools/mcp/client/resource.hpp"
#include "velk_tools/mcp/client/session.hpp"
#include "velk_tools/mcp/client/tool.hpp"
