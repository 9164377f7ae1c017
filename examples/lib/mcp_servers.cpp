/*
 * Builds the weather-forecast MCP server and runs it behind an HTTP listener. The command turns
 * its options into settings, passes a copy to the caller's factory, and mounts the resulting
 * server on an HTTP server configured from those same settings. Option, address and start errors
 * each end the run early with an exit code.
 */
#include "mcp_servers.hpp"

#include "servers/server_command.hpp"
#include "tools/weather_forecast_tool.hpp"

#include <http/server.hpp>

#include <CLI/CLI.hpp>

#include <iostream>

namespace velk_agents::examples::mcp_servers {

namespace json = boost::json;
namespace vmcp = velk::mcp;
namespace forecast = velk_agents::examples::tools::weather_forecast_tool;

vmcp::FastMCP make_weather_forecast_server(std::string tool_name, vmcp::FastMCPSettings settings) {
    vmcp::FastMCP mcp("Weather_Forecast", std::move(settings));
    vmcp::Tool tool;
    tool.name = std::move(tool_name);
    tool.description = forecast::GET_WEATHER_FORECAST_DOC;
    tool.inputSchema = forecast::get_weather_forecast_input_schema();
    // The day goes to the function as given; a day outside the table fails the call.
    mcp.add_tool(std::move(tool), vmcp::TextToolFunction([](const json::object& args) {
                     const json::value* day = args.if_contains("day");
                     // A missing day and a day of another JSON type, such as 3, raise the same
                     // KeyError, so the lookup below only sees strings.
                     if (!day || !day->is_string()) throw velk::KeyError("'day'");
                     return forecast::get_weather_forecast(day->get_string());
                 }));
    return mcp;
}

int serve_http_command(int argc, char** argv, std::ostream& out, const char* program, const char* transport,
                       const MakeServer& make_server) {
    std::string host = "127.0.0.1";
    int port = 8000;
    CLI::App app{std::string("The example weather-forecast MCP server over ") + transport + ".", program};
    app.add_option("--host", host, "Address to listen on")->capture_default_str();
    app.add_option("--port", port, "Port to listen on (0: a free port)")->capture_default_str()->check(CLI::Range(0, 65535));
    try {
        // CLI11 throws help as an exception derived from ParseError, so its handler has to come
        // first; otherwise --help would return 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, std::cerr);
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, std::cerr);
        return 2;  // a usage error, as every example program reports it
    }
    vmcp::FastMCPSettings settings;
    try {
        settings.host = velk_agents::examples::servers::bind_address(host);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // The range check on --port keeps the value within 0 to 65535, so this narrowing loses
    // nothing.
    settings.port = static_cast<unsigned short>(port);
    vmcp::FastMCP mcp = make_server(settings);

    velk::http::ServerOptions options;
    options.host = settings.host;
    options.port = settings.port;
    options.body_limit = settings.max_message_bytes;
    velk::http::Server server(options);
    // Compares text, not pointers; any transport other than "sse" gets the streamable HTTP mount.
    const bool sse = std::string_view(transport) == "sse";
    if (sse) mcp.mount_sse(server);
    else mcp.mount_streamable_http(server);
    server.catch_signals();
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // With port 0 the real port is known only after start, and std::endl flushes the line before
    // run blocks.
    out << "Weather_Forecast serving " << transport << " at " << server.base_url() << (sse ? "/sse" : "/mcp/") << std::endl;
    server.run();
    return 0;
}

}  // namespace velk_agents::examples::mcp_servers
