/*
 * Checks how a Schema turns loose JSON into a complete record, and how it reports input it
 * refuses. Most tests share one sample schema whose fields each exercise different rules, so a
 * change to it affects the expected records, error texts and exported JSON together. validate()
 * converts values and fills in defaults or throws SchemaValidationError with one entry per
 * failure, whereas is_instance() merely tests a value as it stands. The last test compares the
 * exported JSON Schema with a full literal.
 */
#include "chat/schema.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace velk::chat;

// city is the one field without a default, which makes it the one required field. The order of the
// fields list matters too: validated records and error reports follow it.
Schema weather_schema() {
    Schema s;
    s.title = "WeatherInput";
    s.description = "Input of the weather tool.";
    FieldSpec city{.name = "city", .type = FieldType::String, .description = "The city"};
    city.min_length = 2;
    // Anchored at both ends, so a single digit anywhere fails it. "P" satisfies the pattern but is
    // too short and "Par1s" is long enough but breaks the pattern, so each rule can be tested
    // alone.
    city.pattern = "^[A-Za-z ]+$";
    FieldSpec days{.name = "days", .type = FieldType::Integer, .description = "Days ahead"};
    days.default_value = 1;
    days.ge = 1;
    days.le = 7;
    FieldSpec unit{.name = "unit", .type = FieldType::String};
    unit.default_value = "celsius";
    unit.enum_values = {"celsius", "fahrenheit"};
    FieldSpec tags{.name = "tags", .type = FieldType::Array};
    tags.items = FieldType::String;
    // A factory builds the array anew for each record. Unlike a fixed default, it does not appear
    // in the exported schema.
    tags.default_factory = [] { return json::value(json::array{}); };
    FieldSpec ratio{.name = "ratio", .type = FieldType::Number};
    // gt excludes the bound itself, so 0 is refused, while ge on days lets 1 through. Null skips
    // the comparison because the field is nullable.
    ratio.gt = 0;
    ratio.nullable = true;
    ratio.default_value = nullptr;
    FieldSpec api_key{.name = "api_key", .type = FieldType::String};
    api_key.default_value = "";
    // A limit of zero still counts as set: the export has "minLength": 0 here and no minLength for
    // unit.
    api_key.min_length = 0;
    s.fields = {city, days, unit, tags, ratio, api_key};
    return s;
}

// The unknown key "extra" is dropped, the string "3" becomes the integer 3, and the four absent
// fields get their defaults.
TEST(Schema, ValidRecordGetsDefaultsInDeclarationOrder) {
    auto s = weather_schema();
    auto out = s.validate(json::parse(R"({"extra": 1, "city": "Paris", "days": "3"})"));
    EXPECT_EQ(json::value(out), json::parse(R"({"city": "Paris", "days": 3, "unit": "celsius", "tags": [],
                                                "ratio": null, "api_key": ""})"));
    // Boost.JSON compares objects without regard to member order, so the order has to be checked
    // separately through the keys.
    std::vector<std::string> keys;
    for (auto& [k, v] : out) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"city", "days", "unit", "tags", "ratio", "api_key"}));
}

TEST(Schema, DefaultFactoryMakesAFreshValueEachTime) {
    int made = 0;
    Schema s;
    s.title = "T";
    FieldSpec f{.name = "items", .type = FieldType::Array};
    // Counts its calls and puts the count into the value: two validations must give [1] and then
    // [2], where a cached default would give [1] twice.
    f.default_factory = [&made] {
        ++made;
        return json::value(json::array{made});
    };
    s.fields = {f};
    EXPECT_EQ(s.validate(json::object{}).at("items"), json::parse("[1]"));
    EXPECT_EQ(s.validate(json::object{}).at("items"), json::parse("[2]"));
}

TEST(Schema, FailuresNameTheFieldAndRuleButNotTheValue) {
    auto s = weather_schema();
    struct Case {
        const char* input;
        const char* loc;
        const char* type;
        const char* msg;
    };
    // Each input breaks exactly one rule. After the first two rows city is always present, and it
    // is valid unless it is the field under test, so that no second error joins the expected one.
    // Array items are located by zero-based index: the 5 in ["a", 5] is reported at tags.1.
    std::vector<Case> cases = {
        {R"({})", "city", "missing", "Field required"},
        {R"({"city": 12})", "city", "string_type", "Input should be a valid string"},
        {R"({"city": "P"})", "city", "string_too_short", "String should have at least 2 characters"},
        {R"({"city": "Par1s"})", "city", "string_pattern_mismatch", "String should match pattern '^[A-Za-z ]+$'"},
        {R"({"city": "Paris", "days": 0})", "days", "greater_than_equal", "Input should be greater than or equal to 1"},
        {R"({"city": "Paris", "days": 8})", "days", "less_than_equal", "Input should be less than or equal to 7"},
        {R"({"city": "Paris", "days": 1.5})", "days", "int_from_float",
         "Input should be a valid integer, got a number with a fractional part"},
        {R"({"city": "Paris", "days": "soon"})", "days", "int_parsing",
         "Input should be a valid integer, unable to parse string as an integer"},
        {R"({"city": "Paris", "unit": "kelvin"})", "unit", "enum", "Input should be 'celsius' or 'fahrenheit'"},
        {R"({"city": "Paris", "tags": "x"})", "tags", "list_type", "Input should be a valid list"},
        {R"({"city": "Paris", "tags": ["a", 5]})", "tags.1", "string_type", "Input should be a valid string"},
        {R"({"city": "Paris", "ratio": 0})", "ratio", "greater_than", "Input should be greater than 0"},
        {R"({"city": "Paris", "api_key": 1234567})", "api_key", "string_type", "Input should be a valid string"},
    };
    for (const auto& c : cases) {
        // All rows share the same assertions, so the trace tells which input failed.
        SCOPED_TRACE(c.input);
        try {
            s.validate(json::parse(c.input));
            ADD_FAILURE() << "accepted";
        } catch (const SchemaValidationError& e) {
            ASSERT_EQ(e.errors().size(), 1u);
            EXPECT_EQ(e.errors()[0].loc, c.loc);
            EXPECT_EQ(e.errors()[0].type, c.type);
            EXPECT_EQ(e.errors()[0].msg, c.msg);
            std::string text = e.what();
            // Fixes the whole text: a heading with the count and schema title, the location on its
            // own line, then the indented message and type. "error" is singular for one failure.
            EXPECT_EQ(text, std::string("1 validation error for WeatherInput\n") + c.loc + "\n  " + c.msg +
                                " [type=" + c.type + "]");
            // The value given never shows in the text.
            for (const char* secret : {"Par1s", "kelvin", "soon", "1234567"})
                EXPECT_EQ(text.find(secret), std::string::npos);
        }
    }
}

TEST(Schema, SeveralFailuresAreAllReported) {
    auto s = weather_schema();
    try {
        s.validate(json::parse(R"({"days": 99, "unit": 3})"));
        FAIL();
    } catch (const SchemaValidationError& e) {
        // Validation does not stop at the first failure: city is missing, 99 is above the limit of
        // 7, and 3 is not a permitted unit.
        ASSERT_EQ(e.errors().size(), 3u);
        // rfind with position 0 can match only at the start, so this is a prefix test. It also
        // shows the plural heading and that city, declared first, is reported first.
        EXPECT_EQ(std::string(e.what()).rfind("3 validation errors for WeatherInput\ncity\n", 0), 0u);
    }
    EXPECT_THROW(s.validate(json::value("not a mapping")), velk::ValidationError);
}

TEST(Schema, InstanceTest) {
    auto s = weather_schema();
    // Every field must be there with its final type, and null is accepted for the nullable ratio.
    EXPECT_TRUE(s.is_instance(json::parse(
        R"({"city": "Rome", "days": 2, "unit": "celsius", "tags": [], "ratio": null, "api_key": ""})")));
    EXPECT_FALSE(s.is_instance(json::parse(R"({"city": "Rome"})")));  // defaults not filled in
    // The string "2" is refused here although validate() would convert it: the instance test does
    // no conversion.
    EXPECT_FALSE(s.is_instance(json::parse(
        R"({"city": "Rome", "days": "2", "unit": "celsius", "tags": [], "ratio": null, "api_key": ""})")));
    EXPECT_FALSE(s.is_instance(json::value(3)));
}

// The nullable ratio becomes an anyOf, with its bound inside the number branch so that it does not
// apply to null. ge and le become minimum and maximum, and gt becomes exclusiveMinimum.
TEST(Schema, JsonSchemaExport) {
    auto js = weather_schema().json_schema();
    auto want = json::parse(R"({
        "title": "WeatherInput",
        "description": "Input of the weather tool.",
        "type": "object",
        "properties": {
            "city": {"description": "The city", "title": "City", "type": "string", "minLength": 2,
                     "pattern": "^[A-Za-z ]+$"},
            "days": {"description": "Days ahead", "title": "Days", "type": "integer", "minimum": 1,
                     "maximum": 7, "default": 1},
            "unit": {"title": "Unit", "type": "string", "enum": ["celsius", "fahrenheit"], "default": "celsius"},
            "tags": {"title": "Tags", "type": "array", "items": {"type": "string"}},
            "ratio": {"title": "Ratio", "anyOf": [{"type": "number", "exclusiveMinimum": 0}, {"type": "null"}],
                      "default": null},
            "api_key": {"title": "Api Key", "type": "string", "minLength": 0, "default": ""}
        },
        "required": ["city"]
    })");
    // Prints the actual export on a mismatch, since member order does not count and the difference
    // may be hard to spot.
    EXPECT_EQ(json::value(js), want) << json::serialize(js);
    EXPECT_EQ(field_title("city_name"), "City Name");
}

}  // namespace
