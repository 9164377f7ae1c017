// Example MCP server over HTTP with server-sent events (SSE).
//
// The MCP server "Weather_Forecast" publishes one tool, the weather forecast, under the
// name "get weather forecast" (with blanks): given one of the seven lower-case weekday
// names ("monday" to "sunday") as `day`, it answers that day's forecast as text; another
// day fails the call. The server has no logic of its own: it names the server, registers
// the tool and chooses its transport.
//
// Start it by hand before an SSE MCP client runs: `mcp_server_sse` serves its event stream
// at http://127.0.0.1:8000/sse (options --host and --port; --port 0 picks a free port) and
// prints the address once it listens. It serves until SIGINT or SIGTERM, and refuses a
// request from a non-loopback origin. It shares the port with the streamable-HTTP server:
// only one of the two can serve at a time.

#include "mcp_servers.hpp"

#include <iostream>

namespace mcp_servers = velk_agents::examples::mcp_servers;

int main(int argc, char** argv) {
    return mcp_servers::serve_http_command(argc, argv, std::cout, "mcp_server_sse", "sse",
                                           [](velk::mcp::FastMCPSettings settings) {
                                               return mcp_servers::make_weather_forecast_server("get weather forecast",
                                                                                                std::move(settings));
                                           });
}
