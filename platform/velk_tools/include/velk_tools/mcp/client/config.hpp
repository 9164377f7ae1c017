#pragma once
/// @file
/// @brief `MCPConfiguration`: how to reach one MCP server, read from the configuration
/// mapping an agent is given ({"url", "transport": "sse" | "streamable-http"} or
/// {"command", "args", "transport": "stdio"}).

#include <mcp/client.hpp>

#include <boost/json/object.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_tools::mcp::client {

/// The three ways to reach a server.
enum class MCPTransport { Stdio, Sse, StreamableHttp };

/// "stdio", "sse", "streamable-http".
const char* to_string(MCPTransport t) noexcept;

/// The transport named by a configuration: "stdio", "sse", "streamable-http" (also spelt
/// "streamable_http" or "http"). None for any other text.
std::optional<MCPTransport> parse_transport(std::string_view text) noexcept;

/// @brief One server's connection settings.
///
/// Keys read from a server's mapping (others are ignored):
/// - "transport": see `parse_transport`; may be left out when "command" is given (stdio).
/// - stdio: "command" (text, required), "args" (list of texts), "env" (mapping of texts,
///   added to the child's minimal environment), "cwd" (text).
/// - sse / streamable-http: "url" (an http or https URL, required), "headers" (mapping of
///   texts, sent on every request).
/// - any transport: "timeout" (seconds, a positive number): how long a request may wait
///   for its answer and, on HTTP, how long connecting may take (default 30);
///   "sse_read_timeout" (seconds): how long an SSE stream may stay silent (default 300).
struct MCPConfiguration {
    /// The key the server was configured under.
    std::string server_name;
    MCPTransport transport = MCPTransport::Stdio;
    std::string url;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> cwd;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds sse_read_timeout{300000};

    /// Reads one server's mapping.
    /// @par Errors
    /// `velk::ValueError` naming the server and the key at fault (never a value: headers
    /// and env often carry keys): an unknown transport ("Unsupported transport 'ws' for
    /// MCP server 'x'. Use one of: 'stdio', 'sse', 'streamable-http'"), a missing "url" or
    /// "command", a key of the wrong type.
    static MCPConfiguration from_mapping(std::string server_name, const boost::json::object& settings);

    /// The transport parameters of the MCP kit for these settings.
    ::velk::mcp::ServerParameters server_parameters() const;
    /// Session options: the request time-out and our client name.
    ::velk::mcp::ClientSessionOptions session_options() const;
    /// "stdio server 'weather' (python)", "streamable-http server 'weather' at <url>"
    /// (the URL without its query), for error texts.
    std::string describe() const;
};

using MCPConfigurationPtr = std::shared_ptr<const MCPConfiguration>;

/// Every server of a configuration mapping (server name -> settings), in its order.
/// @par Errors
/// `velk::ValueError` for an empty mapping, a server whose settings are not a mapping,
/// and the errors of `MCPConfiguration::from_mapping`.
std::vector<MCPConfigurationPtr> parse_mcp_config(const boost::json::object& mcp_config);

}  // namespace velk_tools::mcp::client
