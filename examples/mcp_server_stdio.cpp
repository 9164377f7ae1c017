// Example MCP server over stdio.
//
// The MCP server "Weather_Forecast" publishes one tool, `get_weather_forecast`: given one
// of the seven lower-case weekday names ("monday" to "sunday") as `day`, it answers that
// day's forecast as text; another day fails the call.
//
// It is never started by hand: the stdio MCP client configuration names this program, and
// the client runs it as a child process and speaks MCP over its standard input and output.
// It serves one session until its input ends; nothing but MCP messages goes to standard
// output (errors go to standard error).

#include "mcp_servers.hpp"

#include <exception>
#include <iostream>

int main() {
    velk::mcp::FastMCP mcp = velk_agents::examples::mcp_servers::make_weather_forecast_server();
    try {
        mcp.run("stdio");
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
