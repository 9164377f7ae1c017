/*
 * Presents MCP tools as chat-layer tools and runs their calls. `_process_tool` wraps each listed
 * tool in an `MCPChatTool`, whose constructor turns the server's input schema into the chat
 * layer's form and so rejects a bad one at listing time. A call goes through `_arun`, which uses
 * `call_tool` for a session of its own and then `convert_call_tool_result` for the text or the
 * error; `_run` is the same path on a private loop.
 */
#include "velk_tools/mcp/client/langchain/client.hpp"

#include "velk_tools/mcp/client/session.hpp"

#include <velk/run_sync.hpp>

#include <variant>

namespace velk_tools::mcp::client::langchain {

namespace asio = boost::asio;
namespace json = boost::json;
namespace chat = ::velk::chat;
namespace vmcp = ::velk::mcp;

namespace {

// The separator depends on the number of texts seen, not on the length of `out`: the texts "" and
// "b" give "\nb", so an empty item keeps its line.
std::string joined_texts(const vmcp::CallToolResult& result, std::size_t& count) {
    std::string out;
    count = 0;
    for (const auto& c : result.content) {
        if (const auto* t = std::get_if<vmcp::TextContent>(&c)) {
            if (count++) out += '\n';
            out += t->text;
        }
    }
    return out;
}

// The schema error is rethrown with the server and tool names, because one listing covers many
// tools.
chat::SchemaPtr args_schema_of(const MCPTool& tool, const MCPConfiguration& config) {
    try {
        return std::make_shared<const chat::Schema>(chat::Schema::from_json_schema(tool.input_schema, tool.name));
    } catch (const velk::ValueError& e) {
        throw velk::ValueError("MCP server '" + config.server_name + "' lists tool '" + tool.name +
                               "' with an invalid input schema: " + e.what());
    }
}

}  // namespace

chat::ToolOutput convert_call_tool_result(const vmcp::CallToolResult& result) {
    std::size_t count = 0;
    std::string text = joined_texts(result, count);
    if (result.isError) throw MCPToolError(text);
    return text;
}

// `config` must not be null. The base class is initialised before the members, so `*config` is
// read before the pointer is moved into `config_`.
MCPChatTool::MCPChatTool(const MCPTool& tool, MCPConfigurationPtr config)
    : chat::BaseTool(tool.name, tool.description.value_or(""), args_schema_of(tool, *config)), tool_(tool),
      config_(std::move(config)) {}

chat::ToolOutput MCPChatTool::_run(const json::value& input, const std::shared_ptr<chat::CallbackManagerForToolRun>&,
                                   const chat::RunnableConfig& config) {
    // A synchronous call runs the asynchronous one on a loop of its own.
    auto self = std::static_pointer_cast<MCPChatTool>(shared_from_this());
    json::value in = input;
    return velk::run_sync([self, in, config]() -> asio::awaitable<chat::ToolOutput> {
        // `_arun` ignores its run manager, so null can be passed in its place.
        chat::ToolOutput out = co_await self->_arun(in, nullptr, config);
        co_return out;
    });
}

asio::awaitable<chat::ToolOutput> MCPChatTool::_arun(json::value input,
                                                     std::shared_ptr<chat::AsyncCallbackManagerForToolRun>,
                                                     chat::RunnableConfig) {
    // Held by the frame: the agent may drop the tool while the call runs.
    auto self = shared_from_this();
    json::object arguments;
    // Input that is not an object is dropped, and the tool is then called with empty arguments.
    if (input.is_object()) arguments = std::move(input.get_object());
    vmcp::CallToolResult result = co_await call_tool(config_, tool_.name, std::move(arguments));
    co_return convert_call_tool_result(result);
}

chat::ToolPtr LangchainMCPClient::_process_tool(const MCPTool& tool, const MCPConfigurationPtr& config) {
    return std::make_shared<MCPChatTool>(tool, config);
}

asio::awaitable<json::object> LangchainMCPClient::_process_resource(const MCPResource& resource,
                                                                    const MCPConfigurationPtr&) {
    co_return resource.to_json();
}

}  // namespace velk_tools::mcp::client::langchain
