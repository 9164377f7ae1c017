/*
 * Builds the JSON mappings that tell an MCP client how to reach the weather server. The HTTP and
 * SSE forms get their address from base_url, which takes the port from example_mcp_port; the stdio
 * form names a program instead.
 */
#include "mcp_configs.hpp"

#include <velk/env.hpp>

#include <boost/json/array.hpp>

#include <string>

#ifndef VELK_MCP_SERVER_STDIO_PATH
#error "VELK_MCP_SERVER_STDIO_PATH names the mcp_server_stdio program"
#endif

namespace velk_agents::examples::mcp_configs::configs {

namespace json = boost::json;

// A port passed in wins and is returned unchecked, then comes the environment variable, then 8000.
unsigned short example_mcp_port(std::optional<unsigned short> port) {
    if (port) return *port;
    if (auto v = velk::getenv("MCP_EXAMPLE_PORT")) {
        try {
            std::size_t used = 0;
            int p = std::stoi(*v, &used);
            // stoi stops at the first non-digit, so `used` exposes trailing text: "80x" yields 80
            // with 2 of 3 characters used and is rejected. "0" and "70000" fail the range test and
            // end in the default too.
            if (used == v->size() && p > 0 && p < 65536) return static_cast<unsigned short>(p);
        } catch (const std::exception&) {
        }
    }
    return 8000;
}

namespace {

std::string base_url(std::optional<unsigned short> port) {
    return "http://127.0.0.1:" + std::to_string(example_mcp_port(port));
}

}  // namespace

json::object mcp_config_sse(std::optional<unsigned short> port) {
    json::object server{{"url", base_url(port) + "/sse"}, {"transport", "sse"}};
    return json::object{{"weather_tools", std::move(server)}};
}

json::object mcp_config_stdio() {
    // The program itself, by the absolute path the build gave it: a child started from
    // an argument vector, found wherever the client runs.
    json::object server{{"command", VELK_MCP_SERVER_STDIO_PATH}, {"args", json::array{}}, {"transport", "stdio"}};
    return json::object{{"weather_tools", std::move(server)}};
}

json::object mcp_config_http(std::optional<unsigned short> port) {
    json::object server{{"url", base_url(port) + "/mcp/"}, {"transport", "streamable-http"}};
    return json::object{{"weather_tools", std::move(server)}};
}

}  // namespace velk_agents::examples::mcp_configs::configs
