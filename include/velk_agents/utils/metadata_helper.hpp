#pragma once
/// @file
/// @brief Response metadata of client result chunks, and the step-time total of one call.

#include "velk_agents/detail/str_enum.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk_agents::utils {

/// @brief What kind of step a chunk reports. A member is its text ("agent_step", ...).
class Kind : public ::velk_agents::detail::StrEnum<Kind> {
public:
    static constexpr std::string_view class_name = "Kind";
    /// A chunk about tool activity.
    static const Kind AGENT_STEP;
    /// The final chunk of a call.
    static const Kind FINAL_RESPONSE;
    /// Any other chunk.
    static const Kind AGENT_DEFAULT;
    static std::span<const Kind> members() noexcept;

private:
    friend class ::velk_agents::detail::StrEnum<Kind>;
    constexpr explicit Kind(std::string_view v) noexcept : StrEnum(v) {}
};
inline constexpr Kind Kind::AGENT_STEP{"agent_step"};
inline constexpr Kind Kind::FINAL_RESPONSE{"final_response"};
inline constexpr Kind Kind::AGENT_DEFAULT{"agent_default"};

/// @brief The status of a step. A member is its text ("running", ...).
class Status : public ::velk_agents::detail::StrEnum<Status> {
public:
    static constexpr std::string_view class_name = "Status";
    /// A step in progress; becomes FINISHED on a final chunk.
    static const Status RUNNING;
    /// A finished step; only finished agent steps add to the call's time.
    static const Status FINISHED;
    /// A step that ended without finishing.
    static const Status STOPPED;
    static std::span<const Status> members() noexcept;

private:
    friend class ::velk_agents::detail::StrEnum<Status>;
    constexpr explicit Status(std::string_view v) noexcept : StrEnum(v) {}
};
inline constexpr Status Status::RUNNING{"running"};
inline constexpr Status Status::FINISHED{"finished"};
inline constexpr Status Status::STOPPED{"stopped"};

inline constexpr std::string_view METADATA_STATUS_KEY = "status";
inline constexpr std::string_view TIME_KEY = "time";
inline constexpr std::string_view FINAL_RESPONSE_MESSAGE = "Agent execution finished";

struct CreateMetadataOptions {
    std::string content;
    /// A `Kind` value; checked unless the chunk is final.
    std::string kind = Kind::AGENT_DEFAULT.str();
    /// Any status text; "running" becomes "finished" on a final chunk.
    std::string status = Status::RUNNING.str();
    /// Tool names; a non-empty list makes a non-final chunk an agent step.
    std::optional<std::vector<std::string>> tool_calls;
    bool is_final = false;
    /// Seconds; none gives 0.0.
    std::optional<double> time;
    /// Entries that follow and override the base entries; ignored unless a non-empty mapping.
    boost::json::value existing_metadata;
};

/// @brief Builds {"kind", "message": {"en"}, "status", "time"}, followed and overridden by
/// the entries of `existing_metadata`.
/// @par Errors
/// The `velk::ValueError` of `detect_agent_step_content` for a non-final chunk with an
/// invalid kind.
boost::json::object create_metadata(const CreateMetadataOptions& options = {});

/// @brief `Kind::AGENT_STEP` when tool names are given, else `default_kind` as passed.
/// @throws velk::ValueError "Invalid default_kind '<kind>'. Must be one of: [...]" (logged
///         as a warning first) when `default_kind` is no `Kind` value, even with tool names.
std::string detect_agent_step_content(
    std::string_view content, std::string_view default_kind,
    const std::optional<std::vector<std::string>>& tool_calls = std::nullopt);

/// @brief The running total of the finished agent steps of one streamed call, written into
/// the final chunk's "time".
/// @par Thread safety
/// One tracker belongs to one call; it is not synchronised.
class MetadataTimeTracker {
public:
    MetadataTimeTracker() = default;

    /// Adds the "time" of finished agent-step metadata (a missing time adds 0.0).
    /// @throws velk::TypeError when that "time" is not a number.
    void _accumulate_agent_step_time(const boost::json::object& metadata);

    double _get_total_time() const noexcept { return total_agent_step_time_; }

    /// Passes the chunk's metadata through the total; a final chunk of kind "final_response"
    /// gets the total as its "time", in place. Never fails: a bad chunk is logged at warning
    /// level and returned unchanged. Returns `response` itself.
    boost::json::value& update_response_metadata(boost::json::value& response);
    boost::json::object& update_response_metadata(boost::json::object& response);

private:
    double total_agent_step_time_ = 0.0;
};

}  // namespace velk_agents::utils
