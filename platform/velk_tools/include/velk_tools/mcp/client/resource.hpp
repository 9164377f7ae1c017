#pragma once
/// @file
/// @brief `MCPResource`: a resource as an MCP server lists it.

#include <mcp/types.hpp>

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace velk_tools::mcp::client {

/// @brief One listed resource.
struct MCPResource {
    std::string uri;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    /// The resource's annotations as a mapping ({"audience", "priority", ...}) when the
    /// server sent any.
    std::optional<boost::json::object> annotations;

    static MCPResource from_mcp(const ::velk::mcp::Resource& resource);
    /// {"uri", "name", "description", "mime_type", "annotations"}; absent fields are null.
    boost::json::object to_json() const;
};

}  // namespace velk_tools::mcp::client
