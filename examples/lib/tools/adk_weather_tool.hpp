#pragma once
/// @file
/// @brief Defines a weather tool that can be used to get the weather for a specified city
/// (the plain function for ADK agents).

#include <adk/tools.hpp>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace velk_agents::examples::tools::adk_weather_tool {

/// City name to {"temperature", "conditions", "humidity"}: Jakarta, Singapore, Tokyo, London,
/// New York, Sydney.
const boost::json::object& WEATHER_DATA();

/// The description a tool kit shows for `get_weather`.
extern const std::string GET_WEATHER_DOC;

/// @brief The weather of a city: the text before the first comma, trimmed and title-cased,
/// looked up exactly. {"location", "weather"} when found; with "message" "Weather data not
/// available for <location>" when not. Never throws: any failure (a location that is not
/// text) gives {"location", "error": "Error getting weather for <location>: <why>",
/// "weather": the error record}, logged at ERROR.
boost::json::object get_weather(const boost::json::value& location);

/// `get_weather` as an ADK function named "get_weather" ("location" declared).
velk::adk::FunctionPtr get_weather_function();

/// The same function under its second name.
inline boost::json::object weather_tool(const boost::json::value& location) { return get_weather(location); }

}  // namespace velk_agents::examples::tools::adk_weather_tool
