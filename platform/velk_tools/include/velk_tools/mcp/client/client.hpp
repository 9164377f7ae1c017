#pragma once
/// @file
/// @brief `MCPClient`: the tools (and resources) of every configured MCP server, each
/// turned into what a subclass makes of it.

#include "velk_tools/mcp/client/config.hpp"
#include "velk_tools/mcp/client/resource.hpp"
#include "velk_tools/mcp/client/tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <utility>
#include <vector>

namespace velk_tools::mcp::client {

/// A listed tool with the configuration of the server that listed it.
struct ListedTool {
    MCPTool tool;
    MCPConfigurationPtr config;
};

/// A listed resource with the configuration of the server that listed it.
struct ListedResource {
    MCPResource resource;
    MCPConfigurationPtr config;
};

/// @brief What every MCP client shares: the parsed server configurations and the
/// listings, one session per server per listing.
///
/// @par Errors
/// Construction: `velk::ValueError` for a configuration that cannot be read (see
/// `parse_mcp_config`); nothing is contacted then. Listings: the errors of the server's
/// session (`McpTransportError`, `McpError`, `velk::TimeoutError`), and `velk::ValueError`
/// for a listing that is not valid MCP.
/// @par Lifetimes
/// The client must outlive a listing it runs. What a listing gives back holds the server
/// configuration by shared pointer and outlives the client.
/// @par Thread safety
/// Listings of one client may run concurrently on one event loop; each has its own
/// sessions.
class MCPClientBase {
public:
    explicit MCPClientBase(boost::json::object mcp_config);
    virtual ~MCPClientBase();
    MCPClientBase(const MCPClientBase&) = delete;
    MCPClientBase& operator=(const MCPClientBase&) = delete;

    /// The configuration mapping given at construction.
    const boost::json::object& mcp_config() const noexcept { return mcp_config_; }
    /// One configuration per server, in the mapping's order.
    const std::vector<MCPConfigurationPtr>& configurations() const noexcept { return configurations_; }

    /// Every tool of every server: servers in configuration order, tools in the order the
    /// server lists them (all pages).
    boost::asio::awaitable<std::vector<ListedTool>> list_tools() const;
    /// The tools of one server.
    static boost::asio::awaitable<std::vector<ListedTool>> list_server_tools(MCPConfigurationPtr config);
    /// Every resource of every server that offers resources (servers that do not declare
    /// the capability are skipped).
    boost::asio::awaitable<std::vector<ListedResource>> list_resources() const;

private:
    boost::json::object mcp_config_;
    std::vector<MCPConfigurationPtr> configurations_;
};

/// @brief An MCP client whose tools are `ToolT` and resources `ResourceT`.
///
/// `get_tools` lists every server and passes each tool to `_process_tool` with its
/// server's configuration; `get_resources` does the same through `_process_resource`.
template <class ToolT, class ResourceT = boost::json::object>
class MCPClient : public MCPClientBase {
public:
    using MCPClientBase::MCPClientBase;
    using tool_type = ToolT;
    using resource_type = ResourceT;

    /// What `_process_tool` made of each tool, in listing order.
    boost::asio::awaitable<std::vector<ToolT>> get_tools() {
        std::vector<ListedTool> listed = co_await list_tools();
        std::vector<ToolT> out;
        out.reserve(listed.size());
        for (auto& l : listed) out.push_back(_process_tool(l.tool, l.config));
        co_return out;
    }

    /// What `_process_resource` made of each resource, in listing order.
    boost::asio::awaitable<std::vector<ResourceT>> get_resources() {
        std::vector<ListedResource> listed = co_await list_resources();
        std::vector<ResourceT> out;
        out.reserve(listed.size());
        for (auto& l : listed) {
            ResourceT r = co_await _process_resource(l.resource, l.config);
            out.push_back(std::move(r));
        }
        co_return out;
    }

protected:
    /// Makes the client's tool from a listed tool; `config` is its server's.
    virtual ToolT _process_tool(const MCPTool& tool, const MCPConfigurationPtr& config) = 0;
    /// Makes the client's resource from a listed resource; `config` is its server's.
    virtual boost::asio::awaitable<ResourceT> _process_resource(const MCPResource& resource,
                                                                const MCPConfigurationPtr& config) = 0;
};

}  // namespace velk_tools::mcp::client
