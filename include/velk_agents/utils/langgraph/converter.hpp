#pragma once
/// @file
/// @brief Conversions between the chat messages a graph agent keeps and the prompt and
/// output formats of the language-model invokers.
///
/// Nothing here logs or catches: a malformed tool call raises from the function.

#include <chat/messages.hpp>
#include <velk_inference/schema.hpp>

#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velk_agents::utils::langgraph {

/// @brief A chat tool call as the invoker's tool call (same id, name and arguments).
velk_inference::ToolCall convert_langchain_tool_call_to_velk_tool_call(const velk::chat::ToolCall& lc_tool_call);

/// @brief The same from the mapping form {"id", "name", "args"}.
/// @throws velk::KeyError naming the first of "id", "name", "args" that is missing;
///         velk::TypeError when "id" or "name" is not text, or "args" not a mapping.
velk_inference::ToolCall convert_langchain_tool_call_to_velk_tool_call(const boost::json::object& lc_tool_call);

/// @brief An invoker's tool call as a chat tool call: exactly id, name and arguments.
velk::chat::ToolCall convert_velk_tool_call_to_langchain_tool_call(const velk_inference::ToolCall& velk_tool_call);

/// @brief An invoker's result as a new AI message.
///
/// For an `LMOutput`: the response text as content, its tool calls converted in order,
/// usage {"input_tokens", "output_tokens", "total_tokens" = input + output} when the
/// output reports token usage (else none), and `response_metadata` {"finish_reason":
/// "stop"} when there are no tool calls (an empty mapping otherwise, so the step is not
/// taken for a final answer). Plain text becomes the content with {"finish_reason":
/// "stop"}, no tool calls and no usage.
std::shared_ptr<velk::chat::AIMessage> convert_lm_output_to_langchain_message(
    const velk_inference::MultimodalOutput& response);

/// @brief Messages and the agent's instruction as an invoker prompt, in message order.
///
/// A non-empty instruction comes first as a system entry. System messages are kept in
/// their places unless their content is the instruction's very text; human messages
/// become user entries; AI messages with tool calls become assistant entries holding the
/// converted calls (their text is not carried), others assistant entries with their
/// content; tool messages become user entries holding one tool result (the message's
/// `tool_call_id` and content). Other message kinds are left out. Contents are carried
/// as they are held: text, or a list of content parts.
velk_inference::MultimodalPrompt convert_langchain_messages_to_multimodal_prompt(
    const velk::chat::Messages& messages, const std::optional<std::string>& instruction);

}  // namespace velk_agents::utils::langgraph
