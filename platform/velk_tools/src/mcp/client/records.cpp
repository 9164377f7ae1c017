/*
 * Copies tools and resources from the MCP kit's types into the plain records used by the client,
 * and writes a resource out as JSON. Optional fields stay optional in the records, so an absent
 * one can still be told from an empty one.
 */
#include "velk_tools/mcp/client/resource.hpp"
#include "velk_tools/mcp/client/tool.hpp"

#include <boost/json/value_from.hpp>

namespace velk_tools::mcp::client {

namespace json = boost::json;

MCPTool MCPTool::from_mcp(const ::velk::mcp::Tool& tool) {
    MCPTool t;
    t.name = tool.name;
    t.description = tool.description;
    t.title = tool.title;
    t.input_schema = tool.inputSchema;
    t.output_schema = tool.outputSchema;
    // The annotations must convert to a JSON object; `as_object` throws for any other kind.
    if (tool.annotations) t.annotations = json::value_from(*tool.annotations).as_object();
    return t;
}

MCPResource MCPResource::from_mcp(const ::velk::mcp::Resource& resource) {
    MCPResource r;
    r.uri = resource.uri;
    r.name = resource.name;
    r.description = resource.description;
    r.mime_type = resource.mimeType;
    if (resource.annotations) r.annotations = json::value_from(*resource.annotations).as_object();
    return r;
}

// All five keys are written for every resource, so a reader can look them up without checking for
// presence.
json::object MCPResource::to_json() const {
    json::object o;
    o["uri"] = uri;
    o["name"] = name;
    o["description"] = description ? json::value(*description) : json::value(nullptr);
    o["mime_type"] = mime_type ? json::value(*mime_type) : json::value(nullptr);
    o["annotations"] = annotations ? json::value(*annotations) : json::value(nullptr);
    return o;
}

}  // namespace velk_tools::mcp::client
