/*
 * Checks example tools for arithmetic, title case, weather and stocks, and the names their package
 * exports. Some are called as plain functions, others through a chat tool's invoke, whose variant
 * result is unpacked by two helpers that throw on the wrong kind. The cases separate failures that
 * come back as text or data from those that throw. Where log lines matter, a capture on the tool's
 * logger is created before the first call and read afterwards.
 */
#include "support.hpp"

#include "tools/adk_arithmetic_tools.hpp"
#include "tools/adk_weather_tool.hpp"
#include "tools/langchain_arithmetic_tools.hpp"
#include "tools/langchain_weather_tool.hpp"
#include "tools/random.hpp"
#include "tools/stock_tools.hpp"
#include "tools/text_forms.hpp"
#include "tools/tools.hpp"
#include "tools/weather_forecast_tool.hpp"

#include <velk/errors.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>

namespace {

namespace json = boost::json;
namespace tools = velk_agents::examples::tools;
using example_tools_test::Capture;
using velk::logging::ERROR;
using velk::logging::INFO;
using velk::logging::WARNING;

// Throws instead of asserting, because gtest's fatal assertions need a function that returns void.
// The exception still fails the calling test.
std::string text_of(const velk::chat::ToolOutput& out) {
    const auto* s = std::get_if<std::string>(&out);
    if (!s) throw std::runtime_error("output is not text");
    return *s;
}

// The output must hold a JSON value and that value must be an object. The result is a copy, so it
// outlives the temporary that invoke returns.
json::object object_of(const velk::chat::ToolOutput& out) {
    const auto* v = std::get_if<json::value>(&out);
    if (!v || !v->is_object()) throw std::runtime_error("output is not a mapping");
    return v->get_object();
}

TEST(ArithmeticTools, AddNumbersAnswersTextAndNeverThrows) {
    struct Case {
        json::value a, b;
        std::string want;
    };
    const std::vector<Case> cases = {
        {5, 3, "8"},
        {-2, 5, "3"},
        {0, 0, "0"},
        {-7, 2, "-5"},
        {INT64_MAX, 1, "Error: Could not add numbers. Reason: integer overflow"},
        {INT64_MIN, -1, "Error: Could not add numbers. Reason: integer overflow"},
        {"5", 3, "Error: Could not add numbers. Reason: both arguments must be integers"},
        {2.5, 1, "Error: Could not add numbers. Reason: both arguments must be integers"},
        {nullptr, 1, "Error: Could not add numbers. Reason: both arguments must be integers"},
        // A model may write an integer as 23.0, as sum_numbers takes it.
        {23.0, 47, "70"},
        // Beyond the 64-bit range: the reason says so.
        {json::value(std::uint64_t{9223372036854775808ull}), 1, "Error: Could not add numbers. Reason: integer out of range"},
        {1e19, 1, "Error: Could not add numbers. Reason: integer out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.a) + " + " + json::serialize(c.b));
        // Sums and failures share one comparison because a failure is an ordinary return value
        // here. An exception would fail the test.
        EXPECT_EQ(tools::adk_arithmetic_tools::add_numbers(c.a, c.b), c.want);
    }
}

TEST(TextForms, TitleCaseCoversEveryCasedLetter) {
    struct Case {
        const char* in;
        const char* want;
    };
    // A letter after anything that is not a letter starts a word, and the rest of the word is
    // lowered. That is why the apostrophe gives "They'Re", the hyphen gives "Ñandu-Ñu", and
    // "ÉCOLE" becomes "École".
    const Case cases[] = {
        {"new york", "New York"},
        {"über stadt", "Über Stadt"},
        {"ÉCOLE ÉTÉ", "École Été"},
        {"ñandu-ñu", "Ñandu-Ñu"},
        {"they're o'neil", "They'Re O'Neil"},
        {"москва сити", "Москва Сити"},
        {"ǆungla", "ǅungla"},  // the title-case form of a digraph, not its upper case
        {"東京 tokyo", "東京 Tokyo"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tools::title_case(c.in), c.want);
    }
}

TEST(ArithmeticTools, SumNumbersWritesTheLineThenAddsOrThrows) {
    std::ostringstream out;
    EXPECT_EQ(tools::adk_arithmetic_tools::sum_numbers(5, 3, out), 8);
    EXPECT_EQ(tools::adk_arithmetic_tools::sum_numbers(-1, -1, out), -2);
    EXPECT_EQ(out.str(), "Tool executed: sum_numbers(5, 3)\nTool executed: sum_numbers(-1, -1)\n");
    // Empties the stream so that the next comparison sees just the line of the call that throws.
    out.str("");
    EXPECT_THROW(tools::adk_arithmetic_tools::sum_numbers(INT64_MAX, 1, out), velk::ValueError);
    EXPECT_EQ(out.str(), "Tool executed: sum_numbers(9223372036854775807, 1)\n") << "the line comes first";
    // The sentence has 69 characters and two newlines follow, so 71 also pins the blank line after
    // the summary.
    EXPECT_EQ(tools::adk_arithmetic_tools::ADD_NUMBERS_DOC.substr(0, 71),
              "Adds two integer numbers together and returns the result as a string.\n\n");
    EXPECT_NE(tools::adk_arithmetic_tools::SUM_NUMBERS_DOC.find("\n    Args:\n        a: The first number.\n"),
              std::string::npos);
}

TEST(ArithmeticTools, ChatToolValidatesItsIntegers) {
    auto tool = tools::langchain_arithmetic_tools::add_numbers();
    EXPECT_EQ(tool->name, "add_numbers");
    EXPECT_EQ(tool->description,
              "Adds two numbers and returns the result as a string.\n\n    This is a self-contained LangChain tool.\n"
              "    For example:\n    add_numbers(a=5, b=3)\n    ");
    EXPECT_EQ(text_of(tool->invoke(json::parse(R"({"a": 5, "b": 3})"))), "8");
    // An overflow passes the schema, as both values are valid integers, and is answered as text.
    EXPECT_EQ(text_of(tool->invoke(json::object{{"a", INT64_MAX}, {"b", 5}})),
              "Error: Could not add numbers. Reason: integer overflow");
    // A missing field, a word and an array are stopped by the schema and throw, unlike the
    // overflow above.
    for (const char* bad : {R"({"a": 5})", R"({"a": "x", "b": 1})", R"({"a": [1], "b": 1})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(tool->invoke(json::parse(bad)), velk::chat::SchemaValidationError);
    }
    auto schema = tool->args_schema->json_schema();
    EXPECT_EQ(schema.at("required"), (json::array{"a", "b"}));
}

TEST(WeatherTools, AdkWeatherLooksUpTheNormalisedCity) {
    Capture logs("velk_agents.examples.tools.adk_weather_tool");
    auto tokyo = tools::adk_weather_tool::get_weather("Tokyo");
    EXPECT_EQ(json::value(tokyo), json::parse(R"({"location": "Tokyo", "weather": {"temperature": "25°C",
        "conditions": "Clear skies", "humidity": "65%"}})"));
    // Fatal on purpose: the next line indexes element 0, which must exist.
    ASSERT_EQ(logs.at(INFO).size(), 1u);
    EXPECT_EQ(logs.at(INFO)[0], "Found weather for Tokyo: {'temperature': '25°C', 'conditions': 'Clear skies', 'humidity': '65%'}");

    // Case, outer blanks and the part from the comma on do not count: "  new york, USA" finds "New
    // York".
    for (const char* ny : {"  new york, USA", "NEW YORK"}) {
        SCOPED_TRACE(ny);
        auto r = tools::adk_weather_tool::get_weather(ny);
        EXPECT_EQ(r.at("location"), "New York");
        EXPECT_EQ(r.at("weather").at("conditions"), "Sunny");
    }
    auto paris = tools::adk_weather_tool::get_weather("paris");
    EXPECT_EQ(json::value(paris), json::parse(R"({"location": "Paris", "weather": {"temperature": "Unknown",
        "conditions": "No data available", "humidity": "Unknown"}, "message": "Weather data not available for paris"})"));
    // An empty city is treated as an unknown one, so the message ends in the blank after "for".
    auto empty = tools::adk_weather_tool::get_weather("");
    EXPECT_EQ(empty.at("location"), "");
    EXPECT_EQ(empty.at("message"), "Weather data not available for ");
    // Compares the whole list, which also shows that the Tokyo and New York lookups gave no
    // warning.
    EXPECT_EQ(logs.at(WARNING), (std::vector<std::string>{"Weather data not available for paris", "Weather data not available for "}));

    // A value that is not a string does not throw: the result keeps it as the location and carries
    // an error field.
    auto bad = tools::adk_weather_tool::get_weather(42);
    EXPECT_EQ(bad.at("location"), 42);
    EXPECT_EQ(bad.at("weather"), json::parse(R"({"temperature": "Error", "conditions": "Error retrieving data", "humidity": "Error"})"));
    // The first 30 characters end with the blank after "42:". The reason that follows is left
    // open.
    EXPECT_EQ(bad.at("error").as_string().subview().substr(0, 30), "Error getting weather for 42: ");
    ASSERT_EQ(logs.at(ERROR).size(), 1u);
    EXPECT_EQ(logs.at(ERROR)[0], std::string(bad.at("error").as_string()));
    EXPECT_EQ(tools::adk_weather_tool::WEATHER_DATA().size(), 6u);
}

TEST(WeatherTools, ChatWeatherToolKeepsTheWholeArgument) {
    auto tool = tools::langchain_weather_tool::weather_tool();
    EXPECT_EQ(tool->name, "weather_tool");
    struct Case {
        const char* city;
        const char* want;
    };
    // Blanks and case are ignored as in the other weather tool, but text after a comma stays part
    // of the name, so "Tokyo, Japan" finds nothing.
    const Case cases[] = {
        {" jakarta ", "32°C, Partly cloudy with high humidity"},
        {"sydney", "Weather data not available for sydney"},
        {"Tokyo, Japan", "Weather data not available for Tokyo, Japan"},
        {"lONDON", "18°C, Light rain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.city);
        EXPECT_EQ(text_of(tool->invoke(json::object{{"city", c.city}})), c.want);
    }
    EXPECT_THROW(tool->invoke(json::object{}), velk::chat::SchemaValidationError);
}

TEST(WeatherTools, ForecastByTheExactDayName) {
    using tools::weather_forecast_tool::get_weather_forecast;
    EXPECT_EQ(get_weather_forecast("monday"), "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C");
    EXPECT_EQ(get_weather_forecast("sunday"),
              "Weather forecast for Sunday: Partly cloudy with temperatures between 24°C and 27°C");
    // The lookup does no trimming or case folding, so "Monday" and " monday" fail although
    // "monday" is found.
    for (const char* bad : {"Monday", " monday", "", "someday"}) {
        SCOPED_TRACE(bad);
        try {
            get_weather_forecast(bad);
            FAIL() << "no error";
        } catch (const velk::KeyError& e) {
            // The error text is the key in single quotes, so an empty day gives two quotes with
            // nothing between them.
            EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "'");
        }
    }
    EXPECT_EQ(tools::weather_forecast_tool::DAILY_WEATHER().size(), 7u);
}

TEST(StockTools, PriceIsRoundedAndConsistent) {
    Capture logs("velk_agents.examples.tools.stock_tools");
    auto tool = tools::stock_tools::get_stock_price();
    // Repeated so that the ranges and the rounding are checked on many results and not on one
    // lucky value.
    for (int i = 0; i < 50; ++i) {
        auto r = object_of(tool->invoke(json::object{{"symbol", "aapl"}}));
        // Boost.JSON objects keep insertion order, so comparing a vector pins the order of the
        // fields as well as their names.
        std::vector<std::string> keys;
        for (auto& kv : r) keys.emplace_back(kv.key());
        ASSERT_EQ(keys, (std::vector<std::string>{"symbol", "price", "change", "change_percent", "currency"}));
        EXPECT_EQ(r.at("symbol"), "AAPL");
        EXPECT_EQ(r.at("currency"), "USD");
        const double price = r.at("price").as_double(), change = r.at("change").as_double();
        EXPECT_GE(price, 100.0);
        EXPECT_LE(price, 1000.0);
        EXPECT_GE(change, -10.0);
        EXPECT_LE(change, 10.0);
        // Rounding to cents again must change nothing, which holds just when the price is already
        // rounded.
        EXPECT_EQ(price, std::round(price * 100) / 100);
        // Recomputed from the rounded fields: a change of 5 at a price of 200 must give 2.5. A
        // percentage taken from unrounded values could differ in the last digit.
        EXPECT_EQ(r.at("change_percent").as_double(), tools::round2(change / price * 100));
    }
    EXPECT_EQ(logs.at(INFO).front(), "Getting stock price for aapl");
    EXPECT_THROW(tool->invoke(json::object{}), velk::chat::SchemaValidationError);
    // Half-way cases of the binary value: 2.675 is stored below it.
    EXPECT_EQ(tools::round2(2.675), 2.67);
    // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit: 0.12
    // and 0.38.
    EXPECT_EQ(tools::round2(0.125), 0.12);
    EXPECT_EQ(tools::round2(0.375), 0.38);
}

TEST(StockTools, NewsDrawsDistinctHeadlines) {
    Capture logs("velk_agents.examples.tools.stock_tools");
    auto tool = tools::stock_tools::get_stock_news();
    struct Case {
        json::object args;
        std::size_t count;
        std::int64_t days;
    };
    // Without days the tool uses 7. The count follows days up to seven headlines, so 30 still
    // gives 7, while the days field repeats the 30. Zero gives an empty list and no error.
    const std::vector<Case> cases = {
        {{{"symbol", "msft"}}, 7, 7},
        {{{"symbol", "msft"}, {"days", 3}}, 3, 3},
        {{{"symbol", "msft"}, {"days", 0}}, 0, 0},
        {{{"symbol", "msft"}, {"days", 30}}, 7, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.args));
        auto r = object_of(tool->invoke(c.args));
        EXPECT_EQ(r.at("symbol"), "MSFT");
        EXPECT_EQ(r.at("days"), c.days);
        const auto& news = r.at("news").as_array();
        ASSERT_EQ(news.size(), c.count);
        // A set drops duplicates, so its size equals the count just when no headline was drawn
        // twice.
        std::set<std::string> distinct;
        for (auto& h : news) distinct.insert(std::string(h.as_string()));
        EXPECT_EQ(distinct.size(), c.count);
        // Seven headlines use up the pool, so a given one must be present. With fewer it would
        // depend on the draw.
        if (c.count == 7) { EXPECT_TRUE(distinct.contains("Regulatory changes impact MSFT's sector")); }
    }
    EXPECT_EQ(logs.at(INFO).front(), "Getting stock news for msft for the last 7 days");
    EXPECT_THROW(tool->invoke(json::object{{"symbol", "x"}, {"days", -1}}), velk::ValueError);
    // Past the 64-bit range the schema lets it through; the body says what is wrong.
    try {
        // One more than INT64_MAX, which Boost.JSON parses as an unsigned 64-bit number.
        tool->invoke(json::parse(R"({"symbol": "x", "days": 9223372036854775808})"));
        // Not FAIL, which would return from the test and skip the checks below.
        ADD_FAILURE() << "no error";
    } catch (const velk::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("days must be an integer"), std::string::npos) << e.what();
    }
    // An empty symbol is accepted; the headline then ends in the blank before the missing name.
    auto empty = object_of(tool->invoke(json::object{{"symbol", ""}}));
    std::set<std::string> texts;
    for (auto& h : empty.at("news").as_array()) texts.insert(std::string(h.as_string()));
    EXPECT_TRUE(texts.contains("Analysts raise price target for "));
    // The order is the order drawn: over many calls the first headline varies.
    std::set<std::string> firsts;
    // If seven headlines are equally likely to come first, forty calls agree with a chance of 1 in
    // 7 to the 39th, so a false failure is not a practical concern.
    for (int i = 0; i < 40; ++i) firsts.insert(std::string(object_of(tool->invoke(json::object{{"symbol", "a"}})).at("news").as_array()[0].as_string()));
    EXPECT_GT(firsts.size(), 1u);
    // days has a default, so the schema must not require it.
    EXPECT_EQ(tools::stock_tools::StockNewsInput().json_schema().at("required"), json::array{"symbol"});
}

TEST(ExampleToolsPackage, ExportsFourNames) {
    namespace ex = tools::exported;
    EXPECT_EQ(ex::ALL, (std::array<std::string_view, 4>{"weather_tool_langchain", "weather_tool_adk", "time_tool",
                                                         "google_serper_tool"}));
    // Compares shared pointers, not contents: two calls must hand out the same object.
    EXPECT_EQ(ex::weather_tool_langchain(), ex::weather_tool_langchain()) << "one ready-made tool";
    EXPECT_EQ(ex::weather_tool_langchain()->name, "weather_tool");
    // Equal addresses mean that the exported name is the function itself and not a wrapper around
    // it.
    EXPECT_EQ(&ex::weather_tool_adk, &tools::adk_weather_tool::get_weather);
    auto t = std::make_shared<ex::time_tool>();
    auto s = std::make_shared<ex::google_serper_tool>();
    EXPECT_EQ(t->name, "time_tool");
    // The tool's own name differs from its exported name, which ends in "_tool".
    EXPECT_EQ(s->name, "google_serper");
}

}  // namespace
