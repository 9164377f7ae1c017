/*
 * Answers weather questions from fixed tables in three forms: a function returning a JSON object,
 * a chat tool returning text, and a weekday forecast returning a sentence. The two city lookups
 * strip and title-case the name before an exact key match, and report an unknown city inside their
 * result. The forecast matches the day as given and throws for an unknown one. Each form has its
 * own table, so a change to one doesn't reach the others; Sydney, for instance, is known only to
 * the first.
 */
#include "tools/adk_weather_tool.hpp"
#include "tools/docstring.hpp"
#include "tools/langchain_weather_tool.hpp"
#include "tools/text_forms.hpp"
#include "tools/weather_forecast_tool.hpp"

#include "velk_agents/utils/logger_manager.hpp"

#include <velk/errors.hpp>
#include <velk/text.hpp>
#include <velk/utf8.hpp>

#include <boost/json/string.hpp>

namespace velk_agents::examples::tools {

namespace json = boost::json;

namespace adk_weather_tool {

namespace {

velk::logging::Logger& logger() {
    // The logger is fetched at the first call and the reference kept. The manager is a temporary,
    // so the logger must be owned by something that outlives it.
    static auto& l = velk_agents::utils::LoggerManager().get_logger("velk_agents.examples.tools.adk_weather_tool");
    return l;
}

// Hits, misses and errors all go through this one shape, so a reader of "weather" finds the same
// three text keys in each case.
json::object record(std::string_view t, std::string_view c, std::string_view h) {
    return json::object{{"temperature", t}, {"conditions", c}, {"humidity", h}};
}

}  // namespace

const json::object& WEATHER_DATA() {
    // Built once, at the first call, and never deleted. References to it therefore stay valid even
    // while other static objects are destroyed at exit.
    static const auto* data = new json::object{
        {"Jakarta", record("32°C", "Partly cloudy with high humidity", "78%")},
        {"Singapore", record("30°C", "Scattered thunderstorms", "85%")},
        {"Tokyo", record("25°C", "Clear skies", "65%")},
        {"London", record("18°C", "Light rain", "82%")},
        {"New York", record("22°C", "Sunny", "60%")},
        {"Sydney", record("24°C", "Clear", "70%")},
    };
    return *data;
}

const std::string GET_WEATHER_DOC = docstring({
    "Gets detailed weather information for a specified location.",
    "",
    "Args:",
    "    location: The name of the city to get weather for.",
    "",
    "Returns:",
    "    A dictionary containing:",
    "        - location: The requested location name",
    "        - weather: A dictionary with temperature, conditions, and humidity",
});

// Failures inside the lookup come back as an object with an "error" key instead of an exception;
// cancellation is the exception to this. A city that isn't in the table is no error: it yields a
// "message" and a placeholder record.
json::object get_weather(const json::value& location) {
    try {
        // This throw is caught by the handler below, so a number such as 42 ends as an error
        // object, not as an exception to the caller.
        if (!location.is_string())
            throw velk::AttributeError("location must be text, not " + std::string(velk::py_repr(location)));
        std::string_view text = location.get_string();
        // Only the part before the first comma counts: "new york, USA" is cut to "new york" and
        // becomes "New York". Without a comma, `find` gives npos and `substr` takes the whole
        // text.
        const std::string city = title_case(velk::py_strip(text.substr(0, text.find(','))));
        if (const auto* found = WEATHER_DATA().if_contains(city)) {
            logger().info("Found weather for " + city + ": " + velk::py_str(*found));
            return json::object{{"location", city}, {"weather", *found}};
        }
        // The message quotes the text as it was given while "location" holds the normalised city:
        // "paris, france" gives "Paris" there and "paris, france" here.
        const std::string message = "Weather data not available for " + std::string(text);
        logger().warning(message);
        return json::object{{"location", city}, {"weather", record("Unknown", "No data available", "Unknown")},
                            {"message", message}};
    } catch (...) {
        auto e = std::current_exception();
        // Cancellation has to pass on before anything is built from the error; turned into a
        // result, it would let a cancelled run carry on.
        if (velk::is_cancellation(e)) throw;
        const std::string error = "Error getting weather for " + velk::py_str(location) + ": " + velk::error_text(e);
        logger().error(error);
        // The location is returned as received, whatever its JSON type, because the failure may
        // have come before a city name existed.
        return json::object{{"location", location}, {"error", error},
                            {"weather", record("Error", "Error retrieving data", "Error")}};
    }
}

}  // namespace adk_weather_tool

namespace langchain_weather_tool {

namespace {
velk::logging::Logger& logger() {
    static auto& l = velk_agents::utils::LoggerManager().get_logger("velk_agents.examples.tools.langchain_weather_tool");
    return l;
}
}  // namespace

velk::chat::Schema WeatherToolInputSchema() {
    // The field has no default, unlike the time tool's format, and the function below reads "city"
    // with `at`, which throws when the key is absent.
    return velk::chat::Schema("WeatherToolInputSchema", "Schema for weather tool input.",
                              {velk::chat::FieldSpec{.name = "city", .type = velk::chat::FieldType::String}});
}

velk::chat::ToolPtr weather_tool() {
    velk::chat::StructuredTool::Options o;
    o.name = "weather_tool";
    o.description = docstring({
        "Gets the weather for a specified city.",
        "",
        "Args:",
        "    city: The name of the city to get weather for.",
        "",
        "Returns:",
        "    A string describing the weather conditions.",
    });
    o.args_schema = WeatherToolInputSchema();
    o.func = [](const json::object& args, const velk::chat::RunnableConfig&) -> velk::chat::ToolOutput {
        const std::string city_arg(args.at("city").as_string());
        // The table belongs to the call, made afresh each time.
        const json::object weather_data{
            {"Jakarta", "32°C, Partly cloudy with high humidity"},
            {"Singapore", "30°C, Scattered thunderstorms"},
            {"Tokyo", "25°C, Clear skies"},
            {"London", "18°C, Light rain"},
            {"New York", "22°C, Sunny"},
        };
        // There is no cut at a comma here, unlike in `get_weather`: "New York, USA" becomes "New
        // York, Usa" and misses, while " new york " is found.
        const std::string city = title_case(velk::py_strip(city_arg));
        if (const auto* found = weather_data.if_contains(city)) {
            std::string text(found->as_string());
            logger().info("Found weather for " + city + ": " + text);
            return text;
        }
        std::string message = "Weather data not available for " + city_arg;
        logger().warning(message);
        return message;
    };
    return velk::chat::StructuredTool::from_function(std::move(o));
}

}  // namespace langchain_weather_tool

namespace weather_forecast_tool {

const json::object& DAILY_WEATHER() {
    static const auto* data = [] {
        // The temperatures are passed as signed integers, which Boost.JSON stores as int64.
        // `get_weather_forecast` reads them with `as_int64`, so a fractional or unsigned value
        // here would not match that access.
        auto day = [](std::string_view c, int low, int high) {
            return json::object{{"condition", c}, {"temp_low", low}, {"temp_high", high}};
        };
        return new json::object{
            {"monday", day("sunny", 28, 32)},         {"tuesday", day("partly cloudy", 25, 28)},
            {"wednesday", day("cloudy", 22, 25)},     {"thursday", day("light rain", 20, 23)},
            {"friday", day("windy", 19, 24)},         {"saturday", day("sunny", 27, 31)},
            {"sunday", day("partly cloudy", 24, 27)},
        };
    }();
    return *data;
}

const std::string GET_WEATHER_FORECAST_DOC = docstring({
    "Get the weather forecast for a specific day of the week.",
    "",
    "Args:",
    "    day: The day of the week (monday, tuesday, wednesday, etc.)",
    "",
    "Returns:",
    "    str: A weather forecast message including conditions and temperature.",
});

std::string get_weather_forecast(std::string_view day) {
    const auto* found = DAILY_WEATHER().if_contains(day);
    // The lookup is exact, so "Monday" is not found and the error carries its quoted form,
    // 'Monday'.
    if (!found) throw velk::KeyError(velk::py_repr_str(day));
    const auto& w = found->as_object();
    // For "tuesday" this gives "Weather forecast for Tuesday: Partly cloudy with temperatures
    // between 25°C and 28°C"; only the first letter of the condition is raised.
    return "Weather forecast for " + capitalize(day) + ": " + capitalize(w.at("condition").as_string()) +
           " with temperatures between " + std::to_string(w.at("temp_low").as_int64()) + "°C and " +
           std::to_string(w.at("temp_high").as_int64()) + "°C";
}

json::object get_weather_forecast_input_schema() {
    json::array days;
    // The accepted values come from `DAY_OF_WEEK`, not from the keys of `DAILY_WEATHER`. The two
    // must name the same days, or the schema would allow a day that the lookup refuses.
    for (std::string_view d : DAY_OF_WEEK) days.emplace_back(d);
    json::object day{{"enum", std::move(days)}, {"title", "Day"}, {"type", "string"}};
    return json::object{{"type", "object"},
                        {"properties", json::object{{"day", std::move(day)}}},
                        {"required", json::array{"day"}},
                        {"title", "get_weather_forecastArguments"}};
}

}  // namespace weather_forecast_tool

}  // namespace velk_agents::examples::tools
