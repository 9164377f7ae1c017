#pragma once
/// @file
/// @brief `LangchainMCPClient`: the tools of MCP servers as chat-layer tools.

#include "velk_tools/mcp/client/client.hpp"

#include <chat/tools.hpp>

#include <mcp/types.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace velk_tools::mcp::client::langchain {

/// @brief An MCP tool's call result as a tool output: the text of its one text item, the
/// texts of several joined by "\n", "" when it has none (images, audio and binary
/// resources are not text and stay out).
/// @par Errors
/// `MCPToolError` for an error result (`isError`), whose text is the result's texts.
::velk::chat::ToolOutput convert_call_tool_result(const ::velk::mcp::CallToolResult& result);

/// @brief An MCP server answered a tool call with an error result. `what()` is the text of
/// the result (its text items joined by "\n").
class MCPToolError : public velk::Error {
public:
    using velk::Error::Error;
    const char* kind() const noexcept override { return "ToolException"; }
};

/// @brief One MCP tool as a chat tool.
///
/// Its name and description are the server's (description "" when absent); its argument
/// schema is the server's `inputSchema` (handed to models unchanged; a call is checked
/// only for the required arguments, the server checks the rest). Every call opens its own
/// session to the server, initialises it, calls the tool and closes the session again,
/// also when the call fails; a stdio server's child is reaped before the call returns.
///
/// @par Errors
/// `MCPToolError` for an error result; the session's errors (`McpTransportError` when the
/// server dies or cannot be reached, `velk::TimeoutError` when it does not answer within
/// the configuration's "timeout", `McpError` for a JSON-RPC error) unchanged.
/// @par Cancellation
/// Terminal cancellation closes the call's session (the child is reaped) and reaches the
/// caller as `operation_aborted`.
class MCPChatTool : public ::velk::chat::BaseTool {
public:
    MCPChatTool(const MCPTool& tool, MCPConfigurationPtr config);

    std::string class_name() const override { return "StructuredTool"; }
    /// The tool as its server listed it.
    const MCPTool& mcp_tool() const noexcept { return tool_; }
    /// The configuration of the server that listed it.
    const MCPConfigurationPtr& server_config() const noexcept { return config_; }

    ::velk::chat::ToolOutput _run(const boost::json::value& input,
                                  const std::shared_ptr<::velk::chat::CallbackManagerForToolRun>& run_manager,
                                  const ::velk::chat::RunnableConfig& config) override;
    boost::asio::awaitable<::velk::chat::ToolOutput> _arun(
        boost::json::value input, std::shared_ptr<::velk::chat::AsyncCallbackManagerForToolRun> run_manager,
        ::velk::chat::RunnableConfig config) override;

private:
    MCPTool tool_;
    MCPConfigurationPtr config_;
};

/// @brief The tools of every configured MCP server as chat tools (`MCPChatTool`), and its
/// resources as their listed records (`MCPResource::to_json`).
///
/// @par Errors
/// Construction: `velk::ValueError` for a configuration that cannot be read, among them an
/// unknown transport. `get_tools`: the listing's errors (see `MCPClientBase`), and
/// `velk::ValueError` naming the server and the tool when a tool's `inputSchema` is not a
/// JSON schema of type "object".
class LangchainMCPClient : public MCPClient<::velk::chat::ToolPtr, boost::json::object> {
public:
    using MCPClient::MCPClient;

protected:
    ::velk::chat::ToolPtr _process_tool(const MCPTool& tool, const MCPConfigurationPtr& config) override;
    boost::asio::awaitable<boost::json::object> _process_resource(const MCPResource& resource,
                                                                  const MCPConfigurationPtr& config) override;
};

}  // namespace velk_tools::mcp::client::langchain
