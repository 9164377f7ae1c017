#pragma once
/// @file
/// @brief The MCP package: its clients live in `velk_agents/mcp/client.hpp`.
