// Record types read from a JSON Schema (the argument schemas MCP servers list).

#include "chat/schema.hpp"
#include "chat/tools.hpp"

#include <velk/errors.hpp>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace velk::chat;

// Puts the forms the reader must handle into one schema: an enum, bounds with a default, null
// allowed through anyOf and through a type list, a property that is just true, and a nested
// object. Only "day" is required.
const char* kSchema = R"({
  "type": "object",
  "title": "forecast",
  "properties": {
    "day": {"type": "string", "enum": ["monday", "tuesday"], "description": "The day"},
    "days": {"type": "integer", "minimum": 1, "maximum": 7, "default": 1},
    "ratio": {"anyOf": [{"type": "number"}, {"type": "null"}]},
    "tags": {"type": ["array", "null"], "items": {"type": "string"}, "maxItems": 3},
    "free": true,
    "nested": {"type": "object", "properties": {"a": {"type": "string"}}}
  },
  "required": ["day"],
  "additionalProperties": false,
  "$schema": "http://json-schema.org/draft-07/schema#"
})";

// Each top-level property becomes one field, in the order written. The "a" inside "nested" does
// not become a field of its own.
TEST(JsonSchema, FieldsComeFromTopLevelProperties) {
    Schema s = Schema::from_json_schema(json::parse(kSchema).as_object());
    EXPECT_EQ(s.title, "forecast");
    ASSERT_EQ(s.field_names(), (std::vector<std::string>{"day", "days", "ratio", "tags", "free", "nested"}));
    EXPECT_EQ(s.required_names(), (std::vector<std::string>{"day"}));
    // The pointers from field() are used unchecked. The ASSERT on the field names above covers
    // that, since a missing name ends the test there.
    const FieldSpec* day = s.field("day");
    EXPECT_EQ(day->type, FieldType::String);
    EXPECT_EQ(day->description, "The day");
    EXPECT_EQ(day->enum_values.size(), 2u);
    const FieldSpec* days = s.field("days");
    EXPECT_EQ(days->type, FieldType::Integer);
    EXPECT_EQ(days->ge, 1.0);
    EXPECT_EQ(days->le, 7.0);
    EXPECT_EQ(*days->default_value, json::value(1));
    EXPECT_EQ(s.field("ratio")->type, FieldType::Number);
    // Both ways of allowing null end alike: the null leaves the type and sets nullable, so "ratio"
    // is a Number and "tags" an Array.
    EXPECT_TRUE(s.field("ratio")->nullable);
    EXPECT_EQ(s.field("tags")->type, FieldType::Array);
    EXPECT_EQ(s.field("tags")->items, FieldType::String);
    EXPECT_TRUE(s.field("tags")->nullable);
    EXPECT_EQ(s.field("tags")->max_length, 3u);
    // In JSON Schema, true as a property's schema admits every value, so the field gets no
    // narrower type.
    EXPECT_EQ(s.field("free")->type, FieldType::Any);
    EXPECT_EQ(s.field("nested")->type, FieldType::Object);
}

TEST(JsonSchema, TheSchemaGoesToModelsUnchanged) {
    json::object raw = json::parse(kSchema).as_object();
    auto schema = std::make_shared<const Schema>(Schema::from_json_schema(raw));
    // The whole object comes back, including keys that no field holds, such as
    // "additionalProperties". This has to be compared before the title is erased from raw below.
    EXPECT_EQ(schema->json_schema(), raw);
    BaseTool tool("forecast", "Forecasts.", schema);
    json::object params = tool.to_openai_tool().at("function").at("parameters").as_object();
    // The declaration keeps everything but the schema's own title.
    raw.erase("title");
    EXPECT_EQ(params, raw);
}

TEST(JsonSchema, ValidationChecksRequiredKeysAndPassesTheMappingOn) {
    Schema s = Schema::from_json_schema(json::parse(kSchema).as_object());
    // "friday" is not in the enum and "extra" is ruled out by "additionalProperties", yet both
    // pass. The default of "days" is not added either, so the result equals the input.
    json::object given = json::parse(R"({"day": "friday", "extra": 1})").as_object();
    // Values are the server's to check; nothing is filled in or dropped.
    EXPECT_EQ(s.validate(given), given);
    try {
        // "days" alone leaves out the one required key. The error text starts with the count and
        // the schema's title, then names the field.
        s.validate(json::parse(R"({"days": 2})"));
        ADD_FAILURE() << "no error";
    } catch (const SchemaValidationError& e) {
        EXPECT_EQ(std::string(e.what()), "1 validation error for forecast\nday\n  Field required [type=missing]");
    }
    EXPECT_THROW(s.validate(json::value("monday")), SchemaValidationError);
}

// A missing "type" is refused with the same text as a wrong one, and "required" is checked down to
// its elements, so [1] fails like "a" does.
TEST(JsonSchema, RefusesWhatIsNotAnObjectSchema) {
    struct Case {
        const char* schema;
        const char* text;
    };
    const Case cases[] = {
        {R"({"type": "string"})", "the schema's \"type\" must be \"object\""},
        {R"({"properties": {}})", "the schema's \"type\" must be \"object\""},
        {R"({"type": "object", "properties": [1]})", "the schema's \"properties\" must be a mapping"},
        {R"({"type": "object", "properties": {"a": 3}})", "the schema of property 'a' must be a mapping"},
        {R"({"type": "object", "required": "a"})", "the schema's \"required\" must be a list of property names"},
        {R"({"type": "object", "required": [1]})", "the schema's \"required\" must be a list of property names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema);
        try {
            Schema::from_json_schema(json::parse(c.schema).as_object());
            // ADD_FAILURE notes the failure and carries on, so one schema taken by mistake does
            // not hide the remaining cases.
            ADD_FAILURE() << "no error";
        } catch (const velk::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

// Without properties or required keys there is nothing to check, so the mapping comes back as
// given.
TEST(JsonSchema, AnEmptyObjectSchemaAcceptsAnyMapping) {
    Schema s = Schema::from_json_schema(json::parse(R"({"type": "object"})").as_object(), "t");
    EXPECT_TRUE(s.fields.empty());
    EXPECT_EQ(s.validate(json::parse(R"({"k": [1]})")), json::parse(R"({"k": [1]})"));
}

}  // namespace
