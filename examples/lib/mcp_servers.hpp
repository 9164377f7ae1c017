#pragma once
/// @file
/// @brief The example weather-forecast MCP servers ("Weather_Forecast", one tool
/// `get_weather_forecast`), one per transport, and the bodies of their programs.

#include <mcp/server.hpp>

#include <ostream>
#include <string>

namespace velk_agents::examples::mcp_servers {

/// The server named "Weather_Forecast" with the forecast tool under `tool_name`
/// (the SSE server names it "get weather forecast").
velk::mcp::FastMCP make_weather_forecast_server(std::string tool_name = "get_weather_forecast",
                                                velk::mcp::FastMCPSettings settings = {});

/// `mcp_server_http`: streamable HTTP at "/mcp/" (also "/mcp") on 127.0.0.1:8000.
/// `mcp_server_sse`: HTTP+SSE at "/sse" on 127.0.0.1:8000.
/// Options: --port N (0: a free port), --host ADDRESS. Prints
/// "Weather_Forecast serving <transport> at <url>" on `out` once listening, then serves
/// until SIGINT or SIGTERM. A request with a non-loopback Origin is refused (403).
/// Returns the exit code (1 when the address cannot be bound, 2 for bad options).
int mcp_server_http_main(int argc, char** argv, std::ostream& out);
int mcp_server_sse_main(int argc, char** argv, std::ostream& out);

/// `mcp_server_stdio`: one session on standard input and output until the input ends;
/// nothing but MCP messages goes to standard output.
int mcp_server_stdio_main(int argc, char** argv);

}  // namespace velk_agents::examples::mcp_servers
