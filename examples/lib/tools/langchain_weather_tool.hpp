#pragma once
/// @file
/// @brief Defines a weather tool that can be used to get the weather for a specified city
/// (the chat tool).

#include <chat/schema.hpp>
#include <chat/tools.hpp>

namespace velk_agents::examples::tools::langchain_weather_tool {

/// Schema for weather tool input: one required text field "city".
velk::chat::Schema WeatherToolInputSchema();

/// @brief The tool "weather_tool": the city trimmed and title-cased (not cut at a comma),
/// looked up in a five-city table; "Weather data not available for <city>" otherwise.
velk::chat::ToolPtr weather_tool();

}  // namespace velk_agents::examples::tools::langchain_weather_tool
