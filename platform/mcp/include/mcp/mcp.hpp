#pragma once
/// @file
/// @brief Umbrella header of the MCP kit.

#include "mcp/client.hpp"
#include "mcp/client_session.hpp"
#include "mcp/errors.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"
#include "mcp/transport.hpp"
#include "mcp/types.hpp"
