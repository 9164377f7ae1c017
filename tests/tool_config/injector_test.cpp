// The tool configuration injector: the operations it grafts onto a tool, the nested ->
// flattened -> default resolution, and what it logs (field names, never values).

#include "velk_agents/tools/tool_config_injector.hpp"

#include "log_capture.hpp"

#include "velk/errors.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace velk_agents::tools;
using velk::chat::BaseTool;
using velk::chat::FieldSpec;
using velk::chat::FieldType;
using velk::chat::RunnableConfig;
using velk::chat::Schema;
using velk::chat::SchemaPtr;
using velk::chat::SchemaValidationError;

// The captures in the logging test are opened on this name, so it has to match the logger the
// injector writes to.
constexpr const char* kLogger = "velk_agents.tools.tool_config_injector";

// An exchange-rate tool's settings: a required key, an optional base currency.
SchemaPtr exchange_schema() {
    auto s = std::make_shared<Schema>("ExchangeConfig", "",
                                      std::vector<FieldSpec>{FieldSpec{.name = "api_key"},
                                                             FieldSpec{.name = "base", .default_value = json::value("USD")}});
    // Index 0 is api_key, so the field order above matters. Keys such as "flatflat" have exactly
    // eight characters and pass, while "short" with five and "s3cr3t" with six are refused.
    s->fields[0].min_length = 8;
    return s;
}

SchemaPtr optional_schema() {
    // Both fields have defaults, so a mapping with just one of them is already valid.
    return std::make_shared<Schema>(
        "Opts", "",
        std::vector<FieldSpec>{FieldSpec{.name = "limit", .type = FieldType::Integer, .default_value = json::value(10)},
                               FieldSpec{.name = "lang", .default_value = json::value("en")}});
}

std::shared_ptr<BaseTool> injected(SchemaPtr schema = exchange_schema()) {
    // The name "exchange" is also the key under which the nested metadata in these tests holds
    // this tool's settings.
    auto tool = std::make_shared<BaseTool>("exchange", "Rates.");
    inject_config_methods_into_tool(*tool, std::move(schema));
    return tool;
}

RunnableConfig with_metadata(std::string_view metadata_json) {
    RunnableConfig c;
    // The text must hold a JSON object; as_object throws for anything else.
    c.metadata = json::parse(metadata_json).as_object();
    return c;
}

// Returns by value, so the object outlives the temporary that was parsed.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

TEST(ToolConfigInjector, Constants) {
    EXPECT_EQ(CONFIG_SCHEMA_ATTR, "_config_schema");
    EXPECT_EQ(CONFIG_ATTR, "_config");
    EXPECT_EQ(TOOL_CONFIG_SCHEMA_ATTR, "tool_config_schema");
    EXPECT_EQ(TOOL_CONFIGS_KEY, "tool_configs");
}

TEST(ToolConfigInjector, FreshInjectionHasNoDefault) {
    auto schema = exchange_schema();
    auto tool = injected(schema);
    // Compares the pointers: the tool holds the very schema it was given, not a copy.
    EXPECT_EQ(tool->config_schema, schema);
    EXPECT_FALSE(has_tool_config(*tool));
    EXPECT_FALSE(get_default_config(*tool));
    EXPECT_FALSE(get_tool_config(*tool));
    RunnableConfig empty;
    // With neither metadata nor a default, the result is empty and no error is raised.
    EXPECT_FALSE(get_tool_config(*tool, empty));
}

TEST(ToolConfigInjector, SetToolConfig) {
    auto tool = injected();
    set_tool_config(*tool, json::parse(R"({"api_key": "k-12345678"})"));
    ASSERT_TRUE(has_tool_config(*tool));
    // The stored default is the validated form, so the base that was not given is filled in as
    // "USD".
    EXPECT_EQ(*get_default_config(*tool), obj(R"({"api_key": "k-12345678", "base": "USD"})"));

    // A mapping the schema refuses passes its error through and keeps the old default.
    EXPECT_THROW(set_tool_config(*tool, json::parse(R"({"base": "EUR"})")), SchemaValidationError);
    EXPECT_EQ(*get_default_config(*tool), obj(R"({"api_key": "k-12345678", "base": "USD"})"));

    struct Case {
        json::value value;
        const char* text;
    };
    // The messages take the schema's title and the Python type names: a string is reported as str,
    // 5 as int and an array as list.
    const Case wrong[] = {
        {json::value("k-12345678"), "Config must be an instance of ExchangeConfig or dict, got str"},
        {json::value(5), "Config must be an instance of ExchangeConfig or dict, got int"},
        {json::array{1}, "Config must be an instance of ExchangeConfig or dict, got list"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.text);
        try {
            set_tool_config(*tool, c.value);
            ADD_FAILURE() << "accepted";
        } catch (const velk::ValueError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // A refused value must leave the earlier default in place.
        EXPECT_TRUE(has_tool_config(*tool));
    }

    // Null is the one value that is not a mapping and is still accepted; it clears the default.
    set_tool_config(*tool, json::value(nullptr));
    EXPECT_FALSE(has_tool_config(*tool));
    EXPECT_FALSE(get_default_config(*tool));
}

TEST(ToolConfigInjector, SecondInjectionResetsDefault) {
    auto tool = injected();
    set_tool_config(*tool, json::parse(R"({"api_key": "k-12345678"})"));
    // The old default was checked against the old schema, so replacing the schema has to drop it.
    inject_config_methods_into_tool(*tool, optional_schema());
    EXPECT_FALSE(has_tool_config(*tool));
    EXPECT_EQ(tool->config_schema->title, "Opts");
}

TEST(ToolConfigInjector, OperationsNeedAnInjectedTool) {
    BaseTool plain("plain", "Not injected.");
    try {
        get_tool_config(plain);
        ADD_FAILURE() << "accepted a tool without a schema";
    } catch (const velk::AttributeError& e) {
        // The text names the missing operation as if it were an attribute of the tool's class.
        EXPECT_STREQ(e.what(), "'BaseTool' object has no attribute 'get_tool_config'");
    }
    // Null clears the default on an injected tool, but without a schema even that call is refused.
    EXPECT_THROW(set_tool_config(plain, json::value(nullptr)), velk::AttributeError);
    EXPECT_THROW(has_tool_config(plain), velk::AttributeError);
    EXPECT_THROW(get_default_config(plain), velk::AttributeError);
}

TEST(ToolConfigInjector, OperationsBelongToTheirTool) {
    auto a = injected();
    auto b = injected();
    set_tool_config(*a, json::parse(R"({"api_key": "aaaaaaaa"})"));
    EXPECT_TRUE(has_tool_config(*a));
    EXPECT_FALSE(has_tool_config(*b));
    // The operations read the tool's fields at every call.
    a->config.reset();
    EXPECT_FALSE(has_tool_config(*a));
}

TEST(ToolConfigInjector, Resolution) {
    struct Case {
        const char* name;
        const char* metadata;
        std::optional<const char*> want;  // none: the default
    };
    // The nested entry is tried first, then the flat keys, then the default, and a level that
    // fails validation passes on to the next. Levels are not merged: flat {"base": "GBP"} lacks
    // the key, so the result is the whole default with base "USD", not the default key with "GBP".
    const Case cases[] = {
        {"no metadata", "{}", std::nullopt},
        {"nested wins over flat keys",
         R"({"api_key": "flatflat", "tool_configs": {"exchange": {"api_key": "nestnest", "base": "EUR"}}})",
         R"({"api_key": "nestnest", "base": "EUR"})"},
        {"invalid nested falls to flat keys",
         R"({"api_key": "flatflat", "tool_configs": {"exchange": {"api_key": "short"}}})",
         R"({"api_key": "flatflat", "base": "USD"})"},
        {"invalid nested, no flat keys: default", R"({"tool_configs": {"exchange": {"base": "EUR"}}})", std::nullopt},
        {"nested text ignored", R"({"tool_configs": {"exchange": "nestnest"}})", std::nullopt},
        {"other tools' entries ignored", R"({"tool_configs": {"weather": {"api_key": "nestnest"}}})", std::nullopt},
        {"section not a mapping ignored", R"({"tool_configs": [1], "api_key": "flatflat"})",
         R"({"api_key": "flatflat", "base": "USD"})"},
        {"flat keys, extra keys ignored", R"({"api_key": "flatflat", "user": "u1", "base": "GBP"})",
         R"({"api_key": "flatflat", "base": "GBP"})"},
        {"flat keys lacking a required field", R"({"base": "GBP"})", std::nullopt},
        {"flat keys failing validation", R"({"api_key": "short"})", std::nullopt},
        {"no field among the keys", R"({"user": "u1"})", std::nullopt},
    };
    auto tool = injected();
    // No case uses this key, so a result containing it can only have come from the default.
    set_tool_config(*tool, json::parse(R"({"api_key": "defaultk"})"));
    const json::object def = *get_default_config(*tool);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = get_tool_config(*tool, with_metadata(c.metadata));
        // A default is set, so even a case where nothing applies must return a configuration. The
        // assertion also guards the dereference below.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want ? obj(*c.want) : def) << json::serialize(*got);
    }
    // A per-call configuration never touches the default.
    EXPECT_EQ(*get_default_config(*tool), def);
}

TEST(ToolConfigInjector, OnlyOptionalFields) {
    auto tool = injected(optional_schema());
    // One matching field is enough: "lang" is taken, "limit" is filled in with 10, and "user" is
    // dropped because the schema does not know it.
    auto got = get_tool_config(*tool, with_metadata(R"({"lang": "de", "user": "u1"})"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, obj(R"({"limit": 10, "lang": "de"})"));
    // Without any default and nothing applicable, nothing.
    EXPECT_FALSE(get_tool_config(*tool, with_metadata(R"({"user": "u1"})")));
}

TEST(ToolConfigInjector, FollowsTheToolsCurrentName) {
    auto tool = injected();
    // Renamed after injection. The lookup must use the name at call time, so the entry under
    // "exchange" no longer applies.
    tool->name = "exchange_rates";
    auto cfg = with_metadata(R"({"tool_configs": {"exchange": {"api_key": "oldname1"}, "exchange_rates": {"api_key": "newname1"}}})");
    EXPECT_EQ(get_tool_config(*tool, cfg)->at("api_key"), "newname1");
}

TEST(ToolConfigInjector, LogLinesNameFieldsNeverValues) {
    auto tool = injected();
    {
        velk_test::ScopedCapture cap(kLogger);
        // Too short for the key's rule: nested and flat validation both fail.
        auto cfg = with_metadata(R"({"api_key": "s3cr3t", "tool_configs": {"exchange": {"api_key": "s3cr3t"}}})");
        EXPECT_FALSE(get_tool_config(*tool, cfg));
        auto dbg = cap.debug();
        // One line per failed level, in the order they are tried. The size is asserted first
        // because both lines are indexed below.
        ASSERT_EQ(dbg.size(), 2u);
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the validation detail after it open.
        EXPECT_EQ(dbg[0].rfind("Failed to validate nested config for tool 'exchange': ", 0), 0u) << dbg[0];
        EXPECT_EQ(dbg[1].rfind("Failed to validate flattened config for tool 'exchange': ", 0), 0u) << dbg[1];
        // Goes through the handler's whole list of lines, not just the debug ones, so a value
        // leaked at another level would be found too.
        for (const auto& line : cap.handler().lines()) EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos) << line.message;
        EXPECT_NE(dbg[0].find("api_key"), std::string::npos) << dbg[0];
    }
    {
        velk_test::ScopedCapture cap(kLogger);
        // "base" is a known field but the required key is missing. That counts as an incomplete
        // configuration and is logged as a warning, not as a debug line.
        get_tool_config(*tool, with_metadata(R"({"base": "EUR"})"));
        EXPECT_EQ(cap.warnings(),
                  std::vector<std::string>{"Missing required fields for flattened config in tool 'exchange': {'api_key'}"});
    }
    {
        velk_test::ScopedCapture cap(kLogger);
        get_tool_config(*tool, with_metadata(R"({"user": "u1", "token": "zzz"})"));
        // When no key matches a field, the line lists the metadata keys and the schema's fields in
        // their own order, so a misspelt key can be spotted.
        EXPECT_EQ(cap.debug(), std::vector<std::string>{
                                   "No valid config fields found in flattened metadata for tool 'exchange'. "
                                   "Available metadata keys: ['user', 'token'], Expected config fields: ['api_key', 'base']"});
    }
    {
        velk_test::ScopedCapture cap(kLogger);
        RunnableConfig only_tags;
        only_tags.tags = {"t"};
        get_tool_config(*tool, only_tags);  // empty metadata logs nothing
        // Text under the tool's name is skipped without a line of its own. "tool_configs" is then
        // the one metadata key, and it matches no field.
        get_tool_config(*tool, with_metadata(R"({"tool_configs": {"exchange": "text"}})"));
        EXPECT_EQ(cap.debug().size(), 1u);  // only the "no valid config fields" line of the second call
    }
    // The default set from a refused mapping never shows the value either.
    try {
        // Six characters fail the length rule, so the error comes from the very value that its
        // text must not repeat.
        set_tool_config(*tool, json::object{{"api_key", "s3cr3t"}});
        ADD_FAILURE();
    } catch (const SchemaValidationError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
}

}  // namespace
