/*
 * Lists the tools and resources of the configured MCP servers, one server after another, with a
 * session of its own for each. The constructor parses the mapping once; a listing then runs a body
 * through `with_session` that fills a local list by reference, and converts the records after the
 * session has closed. Each record is paired with its server's configuration, so a later call can
 * reach the same server. An error from one server ends the whole listing, and what was gathered
 * before it is dropped.
 */
#include "velk_tools/mcp/client/client.hpp"

#include "velk_tools/mcp/client/session.hpp"

namespace velk_tools::mcp::client {

namespace asio = boost::asio;
namespace json = boost::json;
namespace vmcp = ::velk::mcp;

MCPClientBase::MCPClientBase(json::object mcp_config)
    : mcp_config_(std::move(mcp_config)), configurations_(parse_mcp_config(mcp_config_)) {}

MCPClientBase::~MCPClientBase() = default;

asio::awaitable<std::vector<ListedTool>> MCPClientBase::list_server_tools(MCPConfigurationPtr config) {
    std::vector<vmcp::Tool> tools;
    SessionBody body = [&](vmcp::ClientSession& s) -> asio::awaitable<void> {
        co_await s.initialize();
        tools = co_await s.list_all_tools();
    };
    // `config` is copied into the call, not moved, because it is attached to each listed tool
    // below.
    co_await with_session(config, std::move(body));
    std::vector<ListedTool> out;
    out.reserve(tools.size());
    for (const auto& t : tools) out.push_back(ListedTool{MCPTool::from_mcp(t), config});
    co_return out;
}

asio::awaitable<std::vector<ListedTool>> MCPClientBase::list_tools() const {
    // Copied before the first suspension: the caller may drop the client while the
    // listing runs only if it keeps what it needs; the configurations stay alive here.
    std::vector<MCPConfigurationPtr> configs = configurations_;
    std::vector<ListedTool> out;
    for (const auto& c : configs) {
        std::vector<ListedTool> part = co_await list_server_tools(c);
        for (auto& t : part) out.push_back(std::move(t));
    }
    co_return out;
}

asio::awaitable<std::vector<ListedResource>> MCPClientBase::list_resources() const {
    std::vector<MCPConfigurationPtr> configs = configurations_;
    std::vector<ListedResource> out;
    for (const auto& c : configs) {
        std::vector<vmcp::Resource> resources;
        SessionBody body = [&](vmcp::ClientSession& s) -> asio::awaitable<void> {
            vmcp::InitializeResult init = co_await s.initialize();
            // A server that does not announce the "resources" capability is not asked for any; it
            // adds nothing and the listing goes on with the next server.
            if (!init.capabilities.contains("resources")) co_return;
            resources = co_await s.list_all_resources();
        };
        co_await with_session(c, std::move(body));
        for (const auto& r : resources) out.push_back(ListedResource{MCPResource::from_mcp(r), c});
    }
    co_return out;
}

}  // namespace velk_tools::mcp::client
