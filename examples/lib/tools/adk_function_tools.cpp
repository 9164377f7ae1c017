// The plain example functions as ADK functions: named, described by their documentation
// text, with their parameters declared so that a model can call them.

#include "tools/adk_arithmetic_tools.hpp"
#include "tools/adk_weather_tool.hpp"
#include "tools/json_integers.hpp"

#include <velk/errors.hpp>

#include <boost/json/array.hpp>

#include <cmath>
#include <iostream>

namespace velk_agents::examples::tools {

namespace json = boost::json;

namespace {

// Builds the JSON schema object for a function's parameters and marks each listed field as
// required. {{"a", "integer"}} gives {"type": "object", "properties": {"a": {"type": "integer"}},
// "required": ["a"]}, so an optional parameter cannot be declared through this helper.
json::object params_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
    json::object properties;
    json::array required;
    for (const auto& [name, type] : fields) {
        properties[name] = json::object{{"type", type}};
        required.push_back(json::value(name));
    }
    return json::object{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The returned reference points into `args` and is valid only as long as that object lives. Only
// an absent key throws; a key that is present with a null value is handed back for the caller to
// judge.
const json::value& argument(const json::object& args, const char* function, const char* name) {
    const auto* v = args.if_contains(name);
    if (!v)
        throw velk::TypeError(std::string(function) + "() missing 1 required positional argument: '" + name + "'");
    return *v;
}

// A model may send an integer as 23.0; a number with a fraction is refused.
std::int64_t integer_of(const json::value& v, const char* name) {
    std::int64_t out = 0;
    // 23 and 23.0 return 23, 23.5 or a text ends in the TypeError below, and a whole number of
    // 2^63 or more raises ValueError.
    switch (read_int64(v, out)) {
    case IntegerRead::ok: return out;
    case IntegerRead::out_of_range: throw velk::ValueError(std::string("argument '") + name + "' is out of range");
    case IntegerRead::not_an_integer: break;
    }
    throw velk::TypeError(std::string("argument '") + name + "' must be an integer");
}

}  // namespace

namespace adk_arithmetic_tools {

velk::adk::FunctionPtr add_numbers_function() {
    // Both values go on as raw JSON, because `add_numbers` answers a wrong kind with an error
    // text; only an absent key throws from here.
    return velk::adk::Function::make_sync("add_numbers", ADD_NUMBERS_DOC, params_of({{"a", "integer"}, {"b", "integer"}}),
                                          [](const json::object& args) -> json::value {
                                              return json::value(add_numbers(argument(args, "add_numbers", "a"),
                                                                             argument(args, "add_numbers", "b")));
                                          });
}

velk::adk::FunctionPtr sum_numbers_function(std::ostream* out) {
    // The stream is chosen once, when the function is made, and the lambda keeps just the pointer.
    // A stream passed in must therefore outlive the returned function.
    std::ostream* sink = out ? out : &std::cout;
    return velk::adk::Function::make_sync(
        "sum_numbers", SUM_NUMBERS_DOC, params_of({{"a", "integer"}, {"b", "integer"}}),
        [sink](const json::object& args) -> json::value {
            // Both arguments are converted before `sum_numbers` runs, so a bad one throws before
            // any line is written.
            const std::int64_t a = integer_of(argument(args, "sum_numbers", "a"), "a");
            const std::int64_t b = integer_of(argument(args, "sum_numbers", "b"), "b");
            return json::value(sum_numbers(a, b, *sink));
        });
}

}  // namespace adk_arithmetic_tools

namespace adk_weather_tool {

velk::adk::FunctionPtr get_weather_function() {
    // The location is passed on without a type check; only an absent key throws here.
    return velk::adk::Function::make_sync("get_weather", GET_WEATHER_DOC, params_of({{"location", "string"}}),
                                          [](const json::object& args) -> json::value {
                                              return json::value(get_weather(argument(args, "get_weather", "location")));
                                          });
}

}  // namespace adk_weather_tool

}  // namespace velk_agents::examples::tools
