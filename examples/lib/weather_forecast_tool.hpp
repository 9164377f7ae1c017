#pragma once
/// @file
/// @brief Weather Forecast Tool: `get_weather_forecast` for one day of the week, from a
/// fixed seven-day table.

#include <boost/json/object.hpp>

#include <array>
#include <string>
#include <string_view>

namespace velk_agents::examples::tools::weather_forecast_tool {

/// The day names `get_weather_forecast` accepts, in week order, lower case only.
inline constexpr std::array<const char*, 7> DAY_OF_WEEK = {"monday", "tuesday",  "wednesday", "thursday",
                                                           "friday", "saturday", "sunday"};

/// One day of `DAILY_WEATHER`: a condition and the low and high temperature in °C.
struct DayForecast {
    const char* day;
    const char* condition;
    int temp_low;
    int temp_high;
};

/// The seven-day table, in week order.
inline constexpr std::array<DayForecast, 7> DAILY_WEATHER = {{
    {"monday", "sunny", 28, 32},
    {"tuesday", "partly cloudy", 25, 28},
    {"wednesday", "cloudy", 22, 25},
    {"thursday", "light rain", 20, 23},
    {"friday", "windy", 19, 24},
    {"saturday", "sunny", 27, 31},
    {"sunday", "partly cloudy", 24, 27},
}};

/// The function's documentation text, as tool kits take it for the description.
extern const char* const GET_WEATHER_FORECAST_DOC;

/// "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C".
/// @par Errors
/// `velk::KeyError` (the key's repr, "'Monday'") for any text that is not exactly one of
/// `DAY_OF_WEEK`: the day is neither trimmed nor case-folded.
std::string get_weather_forecast(std::string_view day);

/// The JSON schema of the function's one argument: `day`, one of the seven day names.
boost::json::object get_weather_forecast_input_schema();

}  // namespace velk_agents::examples::tools::weather_forecast_tool
