#pragma once
/// @file
/// @brief `GoogleADKMCPClient`: the tools and resources of MCP servers for ADK agents.

#include <adk/tools.hpp>
#include <adk/types.hpp>
#include <mcp/types.hpp>
#include <velk_tools/mcp/client/client.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velk_agents::mcp::client::google_adk {

/// The non-text items of a tool result that become artifacts: images and embedded resources.
using NonTextContent = std::variant<velk::mcp::ImageContent, velk::mcp::EmbeddedResource>;

/// @brief A listed resource: its description and a reader that fetches its content as a
/// part.
struct AdkMcpResource {
    /// {"uri", "name", "description", "mime_type", "metadata": {"uri", "annotations"}}.
    boost::json::object mapping;
    /// Reads the content over a new session: a text part, or a bytes part with the MIME
    /// type the resource was listed with.
    std::function<boost::asio::awaitable<velk::adk::Part>()> read_content;
};

/// @brief Each MCP tool becomes an ADK `FunctionTool` named after the tool (as the server
/// names it), described by its description or "MCP tool: <name>", declaring the tool's
/// `inputSchema` as its parameters so that a model can call it with arguments. Every call
/// opens its own session (connect, initialise, call, close) and converts the result after
/// the session is closed.
///
/// @par Errors
/// Listing: the errors of the servers and sessions. A call: `velk::RuntimeError` "MCP tool
/// execution failed: <texts>" for an error result; transport and protocol errors
/// unchanged. A resource read: `velk::TimeoutError` after `RESOURCE_FETCH_TIMEOUT` seconds,
/// `velk::IndexError` "list index out of range" for an empty result, `velk::ValueError`
/// "Unsupported content type for URI <uri>" or for blob data that is not base64.
class GoogleADKMCPClient : public velk_tools::mcp::client::MCPClient<velk::adk::ToolPtr, AdkMcpResource> {
public:
    using MCPClient::MCPClient;

    /// Seconds a resource read may take.
    static constexpr int RESOURCE_FETCH_TIMEOUT = 10;

    /// {"status": "success", "result": ..., "artifacts"?: [...]}.
    /// @throws velk::RuntimeError for an error result.
    static boost::json::object _convert_call_tool_result(const velk::mcp::CallToolResult& call_tool_result);
    /// (text items, every other item), each in order.
    static std::pair<std::vector<velk::mcp::TextContent>, std::vector<velk::mcp::ContentBlock>> _separate_contents(
        const std::vector<velk::mcp::ContentBlock>& contents);
    /// The artifact mapping of an image or embedded resource; none for any other item.
    static std::optional<boost::json::object> _format_artifact(const velk::mcp::ContentBlock& content);
    /// The texts joined with one blank.
    static std::string _format_error_message(const std::vector<velk::mcp::TextContent>& text_contents);

    velk::adk::ToolPtr _process_tool(const velk_tools::mcp::client::MCPTool& tool,
                                     const velk_tools::mcp::client::MCPConfigurationPtr& config) override;
    boost::asio::awaitable<AdkMcpResource> _process_resource(
        const velk_tools::mcp::client::MCPResource& resource,
        const velk_tools::mcp::client::MCPConfigurationPtr& config) override;
};

}  // namespace velk_agents::mcp::client::google_adk
