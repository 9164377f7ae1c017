#pragma once
/// @file
/// @brief The answer to a `tools/call` read from its text straight into a `CallToolResult`,
/// without a JSON value in between.

#include "mcp/types.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::mcp {

/// A result response with an integer id whose result is a tool result.
struct ToolAnswer {
    std::int64_t id = 0;
    CallToolResult result;
};

/// Decodes `frame` when it is a JSON-RPC result response with an integer id and its
/// result is a tool result of text items; answers what `jsonrpc::decode` followed by
/// `value_to<CallToolResult>` would give for it. Answers none for every other frame
/// (other messages, other kinds of content, annotations, structured content, any value
/// those would refuse, text that is not JSON): decode those the ordinary way.
std::optional<ToolAnswer> decode_tool_answer(std::string_view frame);

}  // namespace velk::mcp
