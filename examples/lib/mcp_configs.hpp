#pragma once
/// @file
/// @brief The client configurations of the example MCP servers: one server named
/// "weather_tools" per transport, for an agent's `add_mcp_server`.

#include <boost/json/object.hpp>

#include <optional>

namespace velk_agents::examples::mcp_configs::configs {

/// The port of the HTTP example servers: `port` when given, else $MCP_EXAMPLE_PORT when
/// set (how tests move the servers off the fixed port), else 8000.
unsigned short example_mcp_port(std::optional<unsigned short> port = std::nullopt);

/// {"weather_tools": {"url": "http://127.0.0.1:<port>/sse", "transport": "sse"}}
boost::json::object mcp_config_sse(std::optional<unsigned short> port = std::nullopt);
/// {"weather_tools": {"command": <absolute path of the mcp_server_stdio program, fixed
/// at build time>, "args": [], "transport": "stdio"}}
boost::json::object mcp_config_stdio();
/// {"weather_tools": {"url": "http://127.0.0.1:<port>/mcp/", "transport": "streamable-http"}}
boost::json::object mcp_config_http(std::optional<unsigned short> port = std::nullopt);

}  // namespace velk_agents::examples::mcp_configs::configs
