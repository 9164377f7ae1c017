#pragma once
/// @file
/// @brief What the three example weather-forecast MCP servers share: the server
/// ("Weather_Forecast", one tool `get_weather_forecast`) and the command of the two served
/// over HTTP.

#include <mcp/server.hpp>

#include <functional>
#include <ostream>
#include <string>

namespace velk_agents::examples::mcp_servers {

/// The server named "Weather_Forecast" with the forecast tool under `tool_name`
/// (the SSE server names it "get weather forecast").
velk::mcp::FastMCP make_weather_forecast_server(std::string tool_name = "get_weather_forecast",
                                                velk::mcp::FastMCPSettings settings = {});

/// Makes the server for the settings the command got (the address and port to serve).
using MakeServer = std::function<velk::mcp::FastMCP(velk::mcp::FastMCPSettings settings)>;

/// @brief The command of an HTTP example server: options --port N (0: a free port) and
/// --host ADDRESS (default 127.0.0.1, port 8000), the server that `make_server` makes
/// mounted for `transport` ("streamable-http" at "/mcp/", also "/mcp"; "sse" at "/sse").
/// Prints "Weather_Forecast serving <transport> at <url>" on `out` once listening, then
/// serves until SIGINT or SIGTERM. A request with a non-loopback Origin is refused (403).
/// @return the exit code: 0 after a stop or --help, 1 when the address cannot be bound,
/// 2 for bad options.
int serve_http_command(int argc, char** argv, std::ostream& out, const char* program, const char* transport,
                       const MakeServer& make_server);

}  // namespace velk_agents::examples::mcp_servers
