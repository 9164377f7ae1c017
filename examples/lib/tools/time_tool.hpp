#pragma once
/// @file
/// @brief `TimeTool`: the current local time in a format the caller picks, offered to the
/// agent as a reference after each call.

#include <chat/tools.hpp>

#include <string>
#include <string_view>

namespace velk_agents::examples::tools::time_tool {

/// The default format: "05/15/24 17:30:00".
inline constexpr std::string_view FORMAT_STRING = "%m/%d/%y %H:%M:%S";

/// Input schema for the TimeTool: "datetime_format", text, default `FORMAT_STRING`.
velk::chat::Schema TimeToolInput();

/// @brief The local time formatted by `strftime` rules, without a time zone: "%Z" and "%z"
/// give empty text.
/// @throws velk::ValueError "embedded null character" for a format holding NUL, and
///         "format result too long" when the text would pass 64 KiB.
std::string format_local_time(std::string_view datetime_format);

/// Tool to get the current time.
class TimeTool : public velk::chat::BaseTool {
public:
    TimeTool();
    std::string class_name() const override { return "TimeTool"; }

    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) override;

    bool has_format_agent_reference() const noexcept override { return true; }
    /// One chunk: the output as content, {"tool_name": <this tool's name>} as metadata.
    boost::json::value _format_agent_reference(const velk::chat::ToolOutput& tool_output) override;
};

}  // namespace velk_agents::examples::tools::time_tool
