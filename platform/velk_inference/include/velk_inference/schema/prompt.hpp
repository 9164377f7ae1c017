#pragma once
/// @file
/// @brief Prompts and outputs of language-model invokers.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk_inference::schema {

/// @brief The role of one prompt entry.
enum class PromptRole { SYSTEM, USER, ASSISTANT };

/// "system", "user", "assistant".
std::string_view to_string(PromptRole role) noexcept;

/// @brief A tool call the model asked for, or one replayed to it.
struct ToolCall {
    std::string id;
    std::string name;
    boost::json::object args;

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

/// @brief The result of a tool call, handed back to the model under the call's id.
struct ToolResult {
    std::string id;
    /// The tool's output: text, or any JSON value (sent as its text form).
    boost::json::value output;

    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

/// @brief One content item of a prompt entry: text, a tool call, a tool result, or a
/// list of content parts ([{"type": "text", "text"}, {"type": "image_url", "image_url":
/// {"url"}}]) or any other JSON value (sent as its text form).
using PromptContent = std::variant<std::string, ToolCall, ToolResult, boost::json::value>;

/// @brief One entry: a role and its contents.
using PromptEntry = std::pair<PromptRole, std::vector<PromptContent>>;

/// @brief A prompt: entries in conversation order.
using MultimodalPrompt = std::vector<PromptEntry>;

/// @brief Tokens a call used.
struct TokenUsage {
    long long input_tokens = 0;
    long long output_tokens = 0;

    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

/// @brief What an invoker answers.
struct LMOutput {
    /// The answer text (may be empty when the model only called tools).
    std::string response;
    std::vector<ToolCall> tool_calls;
    /// Absent when the provider reported no usage.
    std::optional<TokenUsage> token_usage;
    /// The provider's reason for stopping, as it sent it ("stop", "tool_calls",
    /// "end_turn", "STOP", ...); empty when it sent none.
    std::string finish_reason;

    friend bool operator==(const LMOutput&, const LMOutput&) = default;
};

/// @brief An invoker's result as callers may receive it: an `LMOutput`, or plain text.
using MultimodalOutput = std::variant<LMOutput, std::string>;

/// @brief A tool as a model sees it.
struct ToolDefinition {
    std::string name;
    std::string description;
    /// JSON Schema of the arguments (an object schema).
    boost::json::object parameters;

    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

/// The text form of a tool output as it goes to a model: a string as it is, anything else
/// as its JSON text.
std::string output_text(const boost::json::value& output);

}  // namespace velk_inference::schema

namespace velk_inference {
using schema::LMOutput;
using schema::MultimodalOutput;
using schema::MultimodalPrompt;
using schema::PromptContent;
using schema::PromptEntry;
using schema::PromptRole;
using schema::TokenUsage;
using schema::ToolCall;
using schema::ToolDefinition;
using schema::ToolResult;
}  // namespace velk_inference
