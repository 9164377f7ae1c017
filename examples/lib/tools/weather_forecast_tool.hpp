#pragma once
/// @file
/// @brief Weather Forecast Tool.

#include <boost/json/object.hpp>

#include <array>
#include <string>
#include <string_view>

namespace velk_agents::examples::tools::weather_forecast_tool {

/// The only values a day may take, in order.
inline constexpr std::array<std::string_view, 7> DAY_OF_WEEK = {"monday", "tuesday", "wednesday", "thursday",
                                                                "friday", "saturday", "sunday"};

/// Day name to {"condition", "temp_low", "temp_high"}.
const boost::json::object& DAILY_WEATHER();

/// The description a tool kit shows for `get_weather_forecast`.
extern const std::string GET_WEATHER_FORECAST_DOC;

/// @brief "Weather forecast for <Day>: <Condition> with temperatures between <low>°C and
/// <high>°C". The day is looked up as given (no trimming, no case folding).
/// @throws velk::KeyError "'<day>'" for a day that is not one of the seven lower-case names.
std::string get_weather_forecast(std::string_view day);

/// The JSON schema of the function's one argument: `day`, one of the seven day names.
boost::json::object get_weather_forecast_input_schema();

}  // namespace velk_agents::examples::tools::weather_forecast_tool
