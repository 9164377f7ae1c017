#pragma once
/// @file
/// @brief Streamed pieces of an AI message and their merge.

#include "chat/messages.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::chat {

/// A piece of a tool call as a model streams it: the arguments arrive as JSON text split
/// over several chunks that share one `index`.
struct ToolCallChunk {
    std::optional<std::string> name;
    std::optional<std::string> args;
    std::optional<std::string> id;
    std::optional<int> index;
    bool operator==(const ToolCallChunk&) const = default;
};

/// @brief One streamed piece of an AI message. `a + b` merges two pieces: texts are
/// joined, tool-call pieces with the same index are joined, usage is summed, metadata
/// keeps the first value of each key, the id is the first one given.
class AIMessageChunk : public AIMessage {
public:
    explicit AIMessageChunk(boost::json::value content = "") : AIMessage(std::move(content)) {}
    std::string_view type() const noexcept override { return "AIMessageChunk"; }
    MessagePtr clone() const override { return std::make_shared<AIMessageChunk>(*this); }
    boost::json::object to_json() const override;

    std::vector<ToolCallChunk> tool_call_chunks;
    /// Tool calls whose arguments are not a JSON object once joined.
    std::vector<ToolCallChunk> invalid_tool_calls;

    /// Rebuilds `tool_calls` (and `invalid_tool_calls`) from `tool_call_chunks`.
    void parse_tool_calls();

    /// The whole message: an `AIMessage` with the parsed tool calls.
    std::shared_ptr<AIMessage> to_message() const;
};

AIMessageChunk operator+(const AIMessageChunk& a, const AIMessageChunk& b);
AIMessageChunk& operator+=(AIMessageChunk& a, const AIMessageChunk& b);

/// Sums two usage records field by field ("input_tokens", "output_tokens", "total_tokens"
/// and the detail mappings key by key); an absent side yields the other.
std::optional<boost::json::object> add_usage(const std::optional<boost::json::object>& a,
                                             const std::optional<boost::json::object>& b);

}  // namespace velk::chat
