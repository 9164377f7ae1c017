/*
 * Turns the settings mapping of MCP servers into checked `MCPConfiguration` records and derives
 * from them what opening a session needs. `parse_mcp_config` walks the servers and hands each
 * mapping to `from_mapping`, which settles the transport first, because that decides which other
 * keys are read, and then the time limits that all transports share. The first bad key throws, so
 * a caller gets either every server or none. `server_parameters` and `session_options` later
 * translate a finished record for the MCP kit.
 */
#include "velk_tools/mcp/client/config.hpp"

#include <http/url.hpp>

#include <velk/errors.hpp>

#include <cmath>

namespace velk_tools::mcp::client {

namespace json = boost::json;
namespace vmcp = ::velk::mcp;

const char* to_string(MCPTransport t) noexcept {
    switch (t) {
        case MCPTransport::Stdio: return "stdio";
        case MCPTransport::Sse: return "sse";
        case MCPTransport::StreamableHttp: return "streamable-http";
    }
    // Reached only by a value outside the three enumerators, which a cast could produce.
    return "stdio";
}

// The comparison is exact and case-sensitive: "http" gives StreamableHttp, while "SSE" or " sse"
// gives none.
std::optional<MCPTransport> parse_transport(std::string_view text) noexcept {
    if (text == "stdio") return MCPTransport::Stdio;
    if (text == "sse") return MCPTransport::Sse;
    if (text == "streamable-http" || text == "streamable_http" || text == "http") return MCPTransport::StreamableHttp;
    return std::nullopt;
}

namespace {

// Errors name the server and the key, never the value: "env" and "headers" carry keys.
[[noreturn]] void bad(const std::string& server, const std::string& rule) {
    throw velk::ValueError("MCP server '" + server + "': " + rule);
}

// A key set to null counts as absent, so {"cwd": null} reads the same as a mapping without "cwd".
// The pointer refers into `o` and is valid only while `o` is unchanged.
const json::value* get(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return (v && !v->is_null()) ? v : nullptr;
}

// For required keys: a missing or null value and a value of the wrong type both throw. An empty
// string passes; `from_mapping` rejects it separately for "command".
std::string text_at(const std::string& server, const json::object& o, std::string_view key) {
    const json::value* v = get(o, key);
    if (!v) bad(server, "'" + std::string(key) + "' is required");
    if (!v->is_string()) bad(server, "'" + std::string(key) + "' must be a string");
    return std::string(v->get_string());
}

// An absent key gives an empty map. The result is sorted by key, so headers read through it come
// out in name order, not in the order of the configuration.
std::map<std::string, std::string> text_map_at(const std::string& server, const json::object& o, std::string_view key) {
    std::map<std::string, std::string> out;
    const json::value* v = get(o, key);
    if (!v) return out;
    if (!v->is_object()) bad(server, "'" + std::string(key) + "' must be a mapping of strings");
    for (const auto& [k, x] : v->get_object()) {
        if (!x.is_string()) bad(server, "'" + std::string(key) + "." + std::string(k) + "' must be a string");
        out.emplace(std::string(k), std::string(x.get_string()));
    }
    return out;
}

// Gives none for an absent key, so the caller keeps its default. Rounding goes up, so a small
// positive limit never turns into zero: 0.0004 seconds is 0.4 ms and becomes 1 ms, and 1.5 becomes
// 1500 ms.
std::optional<std::chrono::milliseconds> seconds_at(const std::string& server, const json::object& o, std::string_view key) {
    const json::value* v = get(o, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) bad(server, "'" + std::string(key) + "' must be a number of seconds");
    double s = v->to_number<double>();
    // The finite check turns away NaN, which would pass both comparisons. The upper limit of 365
    // days, 31,536,000 seconds, keeps the millisecond count well inside 64 bits.
    if (!std::isfinite(s) || s <= 0 || s > 86400.0 * 365) bad(server, "'" + std::string(key) + "' must be a positive number of seconds");
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(s * 1000.0)));
}

// The parameters of either HTTP transport: both take the address, the headers and both
// time limits.
template <class Parameters>
Parameters http_parameters(const MCPConfiguration& c) {
    Parameters p;
    p.url = c.url;
    p.headers = c.headers;
    p.timeout = c.timeout;
    p.sse_read_timeout = c.sse_read_timeout;
    return p;
}

}  // namespace

MCPConfiguration MCPConfiguration::from_mapping(std::string server_name, const json::object& settings) {
    MCPConfiguration c;
    c.server_name = std::move(server_name);
    // Refers to the member because the parameter has been moved from; the error texts below need
    // the name.
    const std::string& name = c.server_name;

    const json::value* t = get(settings, "transport");
    if (t) {
        if (!t->is_string()) bad(name, "'transport' must be a string");
        auto parsed = parse_transport(t->get_string());
        if (!parsed)
            throw velk::ValueError("Unsupported transport '" + std::string(t->get_string()) + "' for MCP server '" + name +
                                   "'. Use one of: 'stdio', 'sse', 'streamable-http'");
        c.transport = *parsed;
    } else if (get(settings, "command")) {
        // A "command" without a "transport" is enough to mean stdio; a lone "url" is not, since it
        // could belong to either HTTP transport.
        c.transport = MCPTransport::Stdio;
    } else {
        bad(name, "'transport' is required (one of 'stdio', 'sse', 'streamable-http')");
    }

    if (c.transport == MCPTransport::Stdio) {
        c.command = text_at(name, settings, "command");
        if (c.command.empty()) bad(name, "'command' must not be empty");
        if (const json::value* a = get(settings, "args")) {
            if (!a->is_array()) bad(name, "'args' must be a list of strings");
            for (const auto& x : a->get_array()) {
                if (!x.is_string()) bad(name, "'args' must be a list of strings");
                c.args.emplace_back(x.get_string());
            }
        }
        c.env = text_map_at(name, settings, "env");
        if (get(settings, "cwd")) c.cwd = text_at(name, settings, "cwd");
    } else {
        c.url = text_at(name, settings, "url");
        // Parsing serves only as a check; the URL is stored as it was written. The parser's own
        // message is replaced by one that names the key.
        try {
            (void)velk::http::parse_url(c.url);
        } catch (const std::exception&) {
            bad(name, "'url' must be an http or https URL");
        }
        for (auto& [k, v] : text_map_at(name, settings, "headers")) c.headers.emplace_back(k, std::move(v));
    }
    // The defaults declared in the struct stay in force when a key is absent. Both limits are read
    // for stdio too, where `server_parameters` does not pass them on; `timeout` still reaches the
    // session through `session_options`.
    if (auto s = seconds_at(name, settings, "timeout")) c.timeout = *s;
    if (auto s = seconds_at(name, settings, "sse_read_timeout")) c.sse_read_timeout = *s;
    return c;
}

vmcp::ServerParameters MCPConfiguration::server_parameters() const {
    switch (transport) {
        case MCPTransport::Stdio: {
            vmcp::StdioServerParameters p;
            p.command = command;
            p.args = args;
            p.env = env;
            p.cwd = cwd;
            return p;
        }
        case MCPTransport::Sse: return http_parameters<vmcp::SseServerParameters>(*this);
        case MCPTransport::StreamableHttp: return http_parameters<vmcp::StreamableHttpParameters>(*this);
    }
    return vmcp::StdioServerParameters{};
}

vmcp::ClientSessionOptions MCPConfiguration::session_options() const {
    vmcp::ClientSessionOptions o;
    o.request_timeout = timeout;
    o.client_info = vmcp::Implementation{"velk-tools", "0.1.0", std::nullopt};
    return o;
}

std::string MCPConfiguration::describe() const {
    if (transport == MCPTransport::Stdio) return "stdio server '" + server_name + "' (" + command + ")";
    std::string where = url;
    // `from_mapping` has already parsed this URL once, so the fallback concerns records filled in
    // by hand; it keeps `describe` from throwing while an error text is being built.
    try {
        where = velk::http::parse_url(url).redacted();
    } catch (const std::exception&) {
    }
    return std::string(to_string(transport)) + " server '" + server_name + "' at " + where;
}

std::vector<MCPConfigurationPtr> parse_mcp_config(const json::object& mcp_config) {
    if (mcp_config.empty()) throw velk::ValueError("MCP configuration must not be empty or None");
    std::vector<MCPConfigurationPtr> out;
    out.reserve(mcp_config.size());
    for (const auto& [name, settings] : mcp_config) {
        const std::string n(name);
        if (!settings.is_object()) throw velk::ValueError("Configuration for server '" + n + "' must be a dictionary");
        // Each record is shared and const, so listed tools can hold on to it after the client is
        // gone.
        out.push_back(std::make_shared<const MCPConfiguration>(MCPConfiguration::from_mapping(n, settings.get_object())));
    }
    return out;
}

}  // namespace velk_tools::mcp::client
