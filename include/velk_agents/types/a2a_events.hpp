#pragma once
/// @file
/// @brief The events an agent streams to an A2A executor: their kinds, the event record and
/// the tool records inside it.

#include "velk_agents/utils/reference_helper.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velk_agents::types {

/// @brief The kind of a stream event. Members are not their text: read the text explicitly
/// with `to_string`, convert text with `parse`.
enum class A2AStreamEventType {
    STATUS_UPDATE,   ///< "status_update": a progress or status message
    CONTENT_CHUNK,   ///< "content_chunk": a piece of the streamed answer text
    FINAL_RESPONSE,  ///< "final_response": the final answer
    TOOL_CALL,       ///< "tool_call": `tool_info` holds a `ToolCallInfo`
    TOOL_RESULT,     ///< "tool_result": `tool_info` holds a `ToolResultInfo`
    ERROR,           ///< "error": a failure
};

/// Every member, in declaration order.
inline constexpr std::array<A2AStreamEventType, 6> A2A_STREAM_EVENT_TYPES{
    A2AStreamEventType::STATUS_UPDATE, A2AStreamEventType::CONTENT_CHUNK,
    A2AStreamEventType::FINAL_RESPONSE, A2AStreamEventType::TOOL_CALL,
    A2AStreamEventType::TOOL_RESULT, A2AStreamEventType::ERROR,
};

/// The member's value ("tool_call").
std::string_view to_string(A2AStreamEventType t) noexcept;
/// The member's name ("TOOL_CALL").
std::string_view member_name(A2AStreamEventType t) noexcept;
/// The member as text renders: "A2AStreamEventType.TOOL_CALL".
std::string qualified_name(A2AStreamEventType t);
std::ostream& operator<<(std::ostream& os, A2AStreamEventType t);

/// The member whose value is `text` (exact letter case), or none.
std::optional<A2AStreamEventType> find_a2a_stream_event_type(std::string_view text) noexcept;

/// Converts a value text to its enumeration member.
template <class E>
E parse(std::string_view text);
/// @throws velk::ValueError "'<text>' is not a valid A2AStreamEventType"
template <>
A2AStreamEventType parse<A2AStreamEventType>(std::string_view text);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, A2AStreamEventType t);
/// @throws velk::ValueError for text that is no member's value, velk::TypeError for non-text.
A2AStreamEventType tag_invoke(boost::json::value_to_tag<A2AStreamEventType>,
                              const boost::json::value& jv);

/// @brief The `tool_info` of a TOOL_CALL event.
struct ToolCallInfo {
    /// One {"name", "args"} mapping per requested call.
    std::optional<boost::json::array> tool_calls;
    /// "running" or "finished".
    std::optional<std::string> status;

    bool operator==(const ToolCallInfo&) const = default;
};

/// @brief The `tool_info` of a TOOL_RESULT event.
struct ToolResultInfo {
    std::optional<std::string> name;
    std::optional<boost::json::object> args;
    std::optional<std::string> output;
    /// Seconds; may be absent or null.
    std::optional<double> execution_time;

    bool operator==(const ToolResultInfo&) const = default;
};

/// @brief One stream event. Any key may be missing; a missing key reads as null and a
/// missing `is_final` as false (`final()`).
struct A2AEvent {
    std::optional<A2AStreamEventType> event_type;
    std::optional<std::string> content;
    std::optional<boost::json::object> metadata;
    /// The mapping form of a `ToolCallInfo` or a `ToolResultInfo`.
    std::optional<boost::json::object> tool_info;
    std::optional<bool> is_final;
    /// Artifact payloads.
    std::optional<boost::json::array> artifacts;
    std::optional<utils::References> references;
    std::optional<boost::json::object> step_usage;
    std::optional<boost::json::object> total_usage;

    /// `is_final`, false when missing.
    bool final() const noexcept { return is_final.value_or(false); }

    bool operator==(const A2AEvent&) const = default;
};

// JSON forms leave absent keys out; a key holding null reads as absent.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ToolCallInfo& v);
ToolCallInfo tag_invoke(boost::json::value_to_tag<ToolCallInfo>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ToolResultInfo& v);
ToolResultInfo tag_invoke(boost::json::value_to_tag<ToolResultInfo>, const boost::json::value& jv);
/// References go out as chunk dumps (other items as they are); read back, a mapping with
/// "content" and "metadata" becomes a chunk again.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const A2AEvent& v);
/// @throws velk::TypeError when the value is not a mapping or a key holds the wrong type.
A2AEvent tag_invoke(boost::json::value_to_tag<A2AEvent>, const boost::json::value& jv);

}  // namespace velk_agents::types
