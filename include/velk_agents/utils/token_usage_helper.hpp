#pragma once
/// @file
/// @brief Token usage: the keys it travels under, the summing reducer and the extractors
/// for reply messages, tool outputs, graph commands and agent results.
///
/// A usage record is a mapping {"input_tokens", "output_tokens", "total_tokens"} with the
/// optional details mappings "input_token_details" and "output_token_details". A missing
/// count is 0; a count that is null or not an integer also counts as 0. Sums saturate.

#include "chat/messages.hpp"
#include "graph/command.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace velk_agents::utils {

inline constexpr std::string_view USAGE_METADATA_KEY = "usage_metadata";
inline constexpr std::string_view TOTAL_USAGE_KEY = "total_usage";
inline constexpr std::string_view STEP_USAGE_KEY = "step_usage";

/// A usage record, or none.
using UsageRecord = std::optional<boost::json::object>;

/// @brief The graph-state reducer of "total_usage": a missing side gives the other side
/// as it is; otherwise a new record with the three counts summed (always present) and the
/// details mappings merged where either side has non-empty ones.
UsageRecord add_usage_metadata(const UsageRecord& cur_accumulated_token_usage,
                               const UsageRecord& new_token_usage);

/// A new mapping over the union of the keys, each the sum of both sides (0 when missing).
boost::json::object _merge_token_details(const boost::json::object& current,
                                         const boost::json::object& new_);

/// {"total_usage": the message's usage record} when it has one with at least one entry,
/// else an empty update.
boost::json::object extract_and_update_token_usage_from_ai_message(const velk::chat::AIMessage& ai_message);

/// A tool output given as JSON: the "usage_metadata" entry of a mapping (none when it is
/// null or not a mapping); none for anything else.
UsageRecord extract_token_usage_from_tool_output(const boost::json::value& tool_output);
/// A tool output given as a graph command: `extract_token_usage_from_command`.
UsageRecord extract_token_usage_from_tool_output(const velk::graph::Command& tool_output);
/// A tool output given as a message: an AI message's `usage_metadata`; none for others.
UsageRecord extract_token_usage_from_tool_output(const velk::chat::BaseMessage& tool_output);

/// The update's own "usage_metadata" when it has that key; else the sum of the
/// "usage_metadata" entries of its messages' response metadata; none when neither.
UsageRecord extract_token_usage_from_command(const velk::graph::Command& command);

/// "full_final_state" → "total_usage" of an agent result; none when the shape differs.
UsageRecord extract_token_usage_from_agent_response(const boost::json::value& agent_response);

}  // namespace velk_agents::utils
