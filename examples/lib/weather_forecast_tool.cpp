/*
 * Builds a one-sentence forecast by searching the fixed week table for the day, and describes the
 * accepted argument as a JSON schema. The schema and the search use separate constants,
 * `DAY_OF_WEEK` and `DAILY_WEATHER`, so their day names must stay equal.
 */
#include "weather_forecast_tool.hpp"

#include <velk/errors.hpp>
#include <velk/text.hpp>

#include <boost/json/array.hpp>

namespace velk_agents::examples::tools::weather_forecast_tool {

namespace json = boost::json;

const char* const GET_WEATHER_FORECAST_DOC =
    "Get the weather forecast for a specific day of the week.\n"
    "\n"
    "    Args:\n"
    "        day: The day of the week (monday, tuesday, wednesday, etc.)\n"
    "\n"
    "    Returns:\n"
    "        str: A weather forecast message including conditions and temperature.\n"
    "    ";

namespace {

// The first character upper case, the rest lower case (the texts here are ASCII).
std::string capitalise(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: `std::toupper` and `std::tolower` are undefined for
    // negative values other than EOF.
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

}  // namespace

std::string get_weather_forecast(std::string_view day) {
    // Days are compared by content and case: "friday" gives "Weather forecast for Friday: Windy
    // with temperatures between 19°C and 24°C".
    for (const auto& d : DAILY_WEATHER) {
        if (day != d.day) continue;
        return "Weather forecast for " + capitalise(day) + ": " + capitalise(d.condition) + " with temperatures between " +
               std::to_string(d.temp_low) + "°C and " + std::to_string(d.temp_high) + "°C";
    }
    // Reached only when no row matched, which includes empty text and "Friday".
    throw velk::KeyError(velk::py_repr_str(day));
}

json::object get_weather_forecast_input_schema() {
    json::array days;
    for (const char* d : DAY_OF_WEEK) days.emplace_back(d);
    json::object day{{"enum", std::move(days)}, {"title", "Day"}, {"type", "string"}};
    return json::object{{"type", "object"},
                        {"properties", json::object{{"day", std::move(day)}}},
                        {"required", json::array{"day"}},
                        {"title", "get_weather_forecastArguments"}};
}

}  // namespace velk_agents::examples::tools::weather_forecast_tool
