// Server configurations read from an agent's MCP mapping.

#include <velk_tools/mcp/client/config.hpp>

#include <velk/errors.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace velk_tools::mcp::client;

// The servers are checked by index, which relies on parse_mcp_config keeping the order of the keys
// in the JSON text.
TEST(MCPConfiguration, ReadsEachTransport) {
    json::object cfg = json::parse(R"({
        "weather": {"url": "http://127.0.0.1:8000/mcp/", "transport": "streamable-http", "sse_read_timeout": 7},
        "news": {"url": "http://127.0.0.1:8001/sse", "transport": "sse", "headers": {"X-Key": "k"}, "timeout": 2.5},
        "local": {"command": "python", "args": ["server.py", "--quiet"], "transport": "stdio", "env": {"A": "1"}, "cwd": "/tmp"},
        "bare": {"command": "srv"},
        "alias": {"url": "https://example.org/mcp", "transport": "streamable_http"}
    })").as_object();
    auto servers = parse_mcp_config(cfg);
    ASSERT_EQ(servers.size(), 5u);
    EXPECT_EQ(servers[0]->server_name, "weather");
    EXPECT_EQ(servers[0]->transport, MCPTransport::StreamableHttp);
    EXPECT_EQ(servers[0]->url, "http://127.0.0.1:8000/mcp/");
    EXPECT_EQ(servers[1]->transport, MCPTransport::Sse);
    ASSERT_EQ(servers[1]->headers.size(), 1u);
    EXPECT_EQ(servers[1]->headers[0], (std::pair<std::string, std::string>{"X-Key", "k"}));
    // Configured times are in seconds and may be fractional: 2.5 becomes 2500 ms, and the same
    // value is expected as the session's request timeout.
    EXPECT_EQ(servers[1]->timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(servers[1]->session_options().request_timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(servers[2]->transport, MCPTransport::Stdio);
    EXPECT_EQ(servers[2]->command, "python");
    EXPECT_EQ(servers[2]->args, (std::vector<std::string>{"server.py", "--quiet"}));
    EXPECT_EQ(servers[2]->env.at("A"), "1");
    EXPECT_EQ(servers[2]->cwd, "/tmp");
    // With a command and no transport, the entry is taken as stdio. A url without a transport gets
    // no such default and is refused in the next test.
    EXPECT_EQ(servers[3]->transport, MCPTransport::Stdio);
    // The underscore spelling gives the same transport as the hyphenated one.
    EXPECT_EQ(servers[4]->transport, MCPTransport::StreamableHttp);

    // server_parameters returns a variant whose alternative follows the transport. std::get throws
    // if another one is held, so these lines also check the choice.
    auto stdio = std::get<velk::mcp::StdioServerParameters>(servers[2]->server_parameters());
    EXPECT_EQ(stdio.command, "python");
    EXPECT_EQ(stdio.args.size(), 2u);
    EXPECT_EQ(stdio.cwd, "/tmp");
    auto sse = std::get<velk::mcp::SseServerParameters>(servers[1]->server_parameters());
    EXPECT_EQ(sse.url, "http://127.0.0.1:8001/sse");
    EXPECT_EQ(sse.timeout, std::chrono::milliseconds(2500));
    auto streamable = std::get<velk::mcp::StreamableHttpParameters>(servers[0]->server_parameters());
    EXPECT_EQ(streamable.url, "http://127.0.0.1:8000/mcp/");
    // The silence limit of the event streams holds on streamable HTTP too.
    EXPECT_EQ(streamable.sse_read_timeout, std::chrono::milliseconds(7000));
    // The weather entry sets no timeout, so this is the default of 30 seconds; its
    // sse_read_timeout of 7 is kept apart from it.
    EXPECT_EQ(streamable.timeout, std::chrono::milliseconds(30000));
}

// Each faulty mapping must raise ValueError with exactly the text listed. Messages about a setting
// name the server and the key but leave out values such as the ftp address or the header text,
// which could hold credentials; an unsupported transport name is the one value quoted back.
TEST(MCPConfiguration, RefusesBadSettingsNamingTheKeyNotTheValue) {
    struct Case {
        const char* config;
        const char* message;
    };
    // A missing command and an empty one get different messages, and so do an absent transport and
    // one that is not a string.
    const Case cases[] = {
        {R"({})", "MCP configuration must not be empty or None"},
        {R"({"s": "http://x"})", "Configuration for server 's' must be a dictionary"},
        {R"({"s": {"url": "http://x/mcp", "transport": "websocket"}})",
         "Unsupported transport 'websocket' for MCP server 's'. Use one of: 'stdio', 'sse', 'streamable-http'"},
        {R"({"s": {"url": "http://x/mcp"}})", "MCP server 's': 'transport' is required (one of 'stdio', 'sse', 'streamable-http')"},
        {R"({"s": {"transport": "sse"}})", "MCP server 's': 'url' is required"},
        {R"({"s": {"transport": "stdio", "args": []}})", "MCP server 's': 'command' is required"},
        {R"({"s": {"transport": "stdio", "command": ""}})", "MCP server 's': 'command' must not be empty"},
        {R"({"s": {"transport": "stdio", "command": "x", "args": "a b"}})", "MCP server 's': 'args' must be a list of strings"},
        {R"({"s": {"transport": "stdio", "command": "x", "env": {"TOKEN": 42}}})", "MCP server 's': 'env.TOKEN' must be a string"},
        {R"({"s": {"transport": "sse", "url": "ftp://secret-host/x"}})", "MCP server 's': 'url' must be an http or https URL"},
        {R"({"s": {"transport": "sse", "url": "http://h/sse", "headers": ["Authorization: Bearer sk-1"]}})",
         "MCP server 's': 'headers' must be a mapping of strings"},
        {R"({"s": {"transport": "sse", "url": "http://h/sse", "timeout": -1}})",
         "MCP server 's': 'timeout' must be a positive number of seconds"},
        {R"({"s": {"transport": 7, "command": "x"}})", "MCP server 's': 'transport' must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        try {
            parse_mcp_config(json::parse(c.config).as_object());
            // ADD_FAILURE lets the loop go on, so one accepted mapping does not hide the cases
            // after it.
            ADD_FAILURE() << "no error";
        } catch (const velk::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(MCPConfiguration, DescribesAServerWithoutTheQueryOfItsUrl) {
    // The transport "http" is a further accepted spelling, described as streamable-http. The URL
    // is cut at the "?", so token=abc does not show up in the description.
    auto c = MCPConfiguration::from_mapping("w", json::parse(R"({"url": "http://127.0.0.1:9/mcp?token=abc", "transport": "http"})").as_object());
    EXPECT_EQ(c.describe(), "streamable-http server 'w' at http://127.0.0.1:9/mcp");
    // For stdio the description gives the command alone, since arguments can carry keys, as this
    // one does.
    auto s = MCPConfiguration::from_mapping("p", json::parse(R"({"command": "python", "args": ["--key=abc"]})").as_object());
    EXPECT_EQ(s.describe(), "stdio server 'p' (python)");
}
