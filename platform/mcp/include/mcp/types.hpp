#pragma once
/// @file
/// @brief MCP records and their camelCase JSON forms: initialize, tools, content items,
/// tool results, resources, templates and prompts.
///
/// Optional fields are `std::optional` and are left out of the JSON when absent. Reading
/// a record from JSON checks the fields it needs and throws `velk::ValidationError`
/// naming the record and field; unknown fields are ignored.

#include <boost/json/conversion.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::mcp {

/// Revisions we speak, newest first. Streamable HTTP needs 2025-03-26 or later; HTTP+SSE
/// peers may answer 2024-11-05.
inline constexpr const char* LATEST_PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* SUPPORTED_PROTOCOL_VERSIONS[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
/// True for a revision in SUPPORTED_PROTOCOL_VERSIONS.
bool is_supported_protocol_version(std::string_view version);

/// {name, version, title?}
struct Implementation {
    std::string name;
    std::string version;
    std::optional<std::string> title;
};

struct InitializeParams {
    std::string protocolVersion = LATEST_PROTOCOL_VERSION;
    boost::json::object capabilities;
    Implementation clientInfo{"velk-mcp", "0.1.0", std::nullopt};
};

struct InitializeResult {
    std::string protocolVersion;
    boost::json::object capabilities;
    Implementation serverInfo;
    std::optional<std::string> instructions;
};

/// Hints a client may show for content or resources.
struct Annotations {
    std::optional<std::vector<std::string>> audience;  ///< "user", "assistant"
    std::optional<double> priority;
    std::optional<std::string> lastModified;
};

/// Hints about a tool's behaviour.
struct ToolAnnotations {
    std::optional<std::string> title;
    std::optional<bool> readOnlyHint;
    std::optional<bool> destructiveHint;
    std::optional<bool> idempotentHint;
    std::optional<bool> openWorldHint;
};

struct Tool {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    /// A JSON schema of type "object".
    boost::json::object inputSchema{{"type", "object"}};
    std::optional<boost::json::object> outputSchema;
    std::optional<ToolAnnotations> annotations;
};

// ---- content items ----

struct TextContent {
    std::string text;
    std::optional<Annotations> annotations;
};

struct ImageContent {
    std::string data;  ///< base64, as the server sent it
    std::string mimeType;
    std::optional<Annotations> annotations;
};

struct AudioContent {
    std::string data;  ///< base64
    std::string mimeType;
    std::optional<Annotations> annotations;
};

struct TextResourceContents {
    std::string uri;
    std::optional<std::string> mimeType;
    std::string text;
};

struct BlobResourceContents {
    std::string uri;
    std::optional<std::string> mimeType;
    std::string blob;  ///< base64
};

/// What `resources/read` answers and what an embedded resource carries.
using ResourceContents = std::variant<TextResourceContents, BlobResourceContents>;

struct EmbeddedResource {
    ResourceContents resource;
    std::optional<Annotations> annotations;
};

struct ResourceLink {
    std::string uri;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> size;
    std::optional<Annotations> annotations;
};

/// A content item of a type this kit does not know, kept as it came.
struct UnknownContent {
    boost::json::object raw;
};

/// One content item of a tool result (or prompt message), by its "type".
using ContentBlock =
    std::variant<TextContent, ImageContent, AudioContent, EmbeddedResource, ResourceLink, UnknownContent>;

struct ListToolsResult {
    std::vector<Tool> tools;
    std::optional<std::string> nextCursor;
};

struct CallToolResult {
    std::vector<ContentBlock> content;
    bool isError = false;
    std::optional<boost::json::object> structuredContent;
};

struct Resource {
    std::string uri;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> size;
    std::optional<Annotations> annotations;
};

struct ListResourcesResult {
    std::vector<Resource> resources;
    std::optional<std::string> nextCursor;
};

struct ReadResourceResult {
    std::vector<ResourceContents> contents;
};

struct ResourceTemplate {
    std::string uriTemplate;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> mimeType;
    std::optional<Annotations> annotations;
};

struct ListResourceTemplatesResult {
    std::vector<ResourceTemplate> resourceTemplates;
    std::optional<std::string> nextCursor;
};

struct PromptArgument {
    std::string name;
    std::optional<std::string> description;
    std::optional<bool> required;
};

struct Prompt {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::vector<PromptArgument>> arguments;
};

struct ListPromptsResult {
    std::vector<Prompt> prompts;
    std::optional<std::string> nextCursor;
};

/// A result with one text item.
CallToolResult text_result(std::string text, bool is_error = false);

// JSON conversions (found by Boost.JSON through argument-dependent lookup).
#define VELK_MCP_JSON(T)                                                                 \
    void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const T& v);   \
    T tag_invoke(boost::json::value_to_tag<T>, const boost::json::value& in);

VELK_MCP_JSON(Implementation)
VELK_MCP_JSON(InitializeParams)
VELK_MCP_JSON(InitializeResult)
VELK_MCP_JSON(Annotations)
VELK_MCP_JSON(ToolAnnotations)
VELK_MCP_JSON(Tool)
VELK_MCP_JSON(TextContent)
VELK_MCP_JSON(ImageContent)
VELK_MCP_JSON(AudioContent)
VELK_MCP_JSON(TextResourceContents)
VELK_MCP_JSON(BlobResourceContents)
VELK_MCP_JSON(EmbeddedResource)
VELK_MCP_JSON(ResourceLink)
VELK_MCP_JSON(UnknownContent)
VELK_MCP_JSON(ListToolsResult)
VELK_MCP_JSON(CallToolResult)
VELK_MCP_JSON(Resource)
VELK_MCP_JSON(ListResourcesResult)
VELK_MCP_JSON(ReadResourceResult)
VELK_MCP_JSON(ResourceTemplate)
VELK_MCP_JSON(ListResourceTemplatesResult)
VELK_MCP_JSON(PromptArgument)
VELK_MCP_JSON(Prompt)
VELK_MCP_JSON(ListPromptsResult)

#undef VELK_MCP_JSON

/// Content items and resource contents are variants; these pick the alternative from
/// the JSON ("type" for content, "text" / "blob" for resource contents).
boost::json::value content_to_json(const ContentBlock& c);
ContentBlock content_from_json(const boost::json::value& v);
boost::json::value resource_contents_to_json(const ResourceContents& c);
ResourceContents resource_contents_from_json(const boost::json::value& v);

/// Appends the compact JSON text of `result` to `out`: the text of
/// `boost::json::serialize(boost::json::value_from(result))`, written without building the
/// value first (servers answer every tool call with one).
void append_json(std::string& out, const CallToolResult& result);

}  // namespace velk::mcp
