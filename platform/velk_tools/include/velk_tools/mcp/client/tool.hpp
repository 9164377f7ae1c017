#pragma once
/// @file
/// @brief `MCPTool`: a tool as an MCP server lists it.

#include <mcp/types.hpp>

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace velk_tools::mcp::client {

/// @brief One listed tool: its name, description and the JSON schema of its arguments.
struct MCPTool {
    std::string name;
    /// May be absent or empty.
    std::optional<std::string> description;
    std::optional<std::string> title;
    /// The server's `inputSchema`, unchanged.
    boost::json::object input_schema;
    std::optional<boost::json::object> output_schema;
    /// The server's hints ({"title", "readOnlyHint", ...}) as it sent them, when any.
    std::optional<boost::json::object> annotations;

    static MCPTool from_mcp(const ::velk::mcp::Tool& tool);
};

}  // namespace velk_tools::mcp::client
