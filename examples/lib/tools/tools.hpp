#pragma once
/// @file
/// @brief Tools for the examples: the four tools the example programs take most, under
/// short names. The other tool modules are reached by their own headers.

#include "tools/adk_weather_tool.hpp"
#include "tools/langchain_weather_tool.hpp"
#include "tools/serper_tool.hpp"
#include "tools/time_tool.hpp"

#include <array>
#include <memory>
#include <string_view>

namespace velk_agents::examples::tools::exported {

/// The exported names, in order.
inline constexpr std::array<std::string_view, 4> ALL = {"weather_tool_langchain", "weather_tool_adk", "time_tool",
                                                        "google_serper_tool"};

/// The chat weather tool, one shared instance ready to use.
inline velk::chat::ToolPtr weather_tool_langchain() {
    static const velk::chat::ToolPtr tool = langchain_weather_tool::weather_tool();
    return tool;
}

/// The very function `get_weather` (a tool kit shows it as "get_weather").
inline constexpr auto& weather_tool_adk = adk_weather_tool::get_weather;

/// Tool classes: callers build them, `std::make_shared<time_tool>()`.
using time_tool = tools::time_tool::TimeTool;
using google_serper_tool = tools::serper_tool::MockGoogleSerperTool;

}  // namespace velk_agents::examples::tools::exported
