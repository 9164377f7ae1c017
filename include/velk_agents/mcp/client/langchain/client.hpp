#pragma once
/// @file
/// @brief `LangchainMCPClient` of the tools library, under the agents' MCP names: the tools
/// of MCP servers as chat tools, one MCP session per tool call.

#include <velk_tools/mcp/client/langchain/client.hpp>

namespace velk_agents::mcp::client::langchain {

using ::velk_tools::mcp::client::langchain::LangchainMCPClient;

}  // namespace velk_agents::mcp::client::langchain

namespace velk_agents::mcp::client {

using ::velk_tools::mcp::client::langchain::LangchainMCPClient;

}  // namespace velk_agents::mcp::client
