// Example MCP server over streamable HTTP.
//
// The MCP server "Weather_Forecast" publishes one tool, `get_weather_forecast`: given one
// of the seven lower-case weekday names ("monday" to "sunday") as `day`, it answers that
// day's forecast as text; another day fails the call. The server has no logic of its own:
// it names the server, registers the tool and chooses its transport.
//
// Start it by hand before a streamable-HTTP MCP client runs: `mcp_server_http` serves at
// http://127.0.0.1:8000/mcp/ (options --host and --port; --port 0 picks a free port) and
// prints the address once it listens. It serves until SIGINT or SIGTERM, and refuses a
// request from a non-loopback origin.

#include "mcp_servers.hpp"

#include <iostream>

namespace mcp_servers = velk_agents::examples::mcp_servers;

int main(int argc, char** argv) {
    return mcp_servers::serve_http_command(argc, argv, std::cout, "mcp_server_http", "streamable-http",
                                           [](velk::mcp::FastMCPSettings settings) {
                                               return mcp_servers::make_weather_forecast_server("get_weather_forecast",
                                                                                                std::move(settings));
                                           });
}
