/*
 * Checks two example tools that need no platform: a clock that formats the local time, and a
 * search tool with a fixed response. Each is driven twice over, first through invoke for its
 * output and then through _format_agent_reference, which turns an output into reference chunks.
 * The search tests feed the first result into the second step and then try malformed outputs,
 * where some items are dropped with a warning, some silently, and some inputs raise an error.
 */
#include "support.hpp"

#include "tools/serper_tool.hpp"
#include "tools/time_tool.hpp"

#include <velk/errors.hpp>
#include <velk/text.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>

namespace {

namespace json = boost::json;
namespace tools = velk_agents::examples::tools;
using example_tools_test::Capture;
using tools::serper_tool::MockGoogleSerperTool;
using tools::time_tool::TimeTool;

// Throws if the tool returned anything but text, so a changed output type ends the test.
std::string text_of(const velk::chat::ToolOutput& out) { return std::get<std::string>(out); }

// Lists keys in stored order, which lets tests pin the member order that Boost.JSON object
// equality ignores.
std::vector<std::string> keys_of(const json::value& v) {
    std::vector<std::string> out;
    for (auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

// Matches shapes and not values, so the result does not depend on when the test runs. regex_match
// needs the whole string to fit, so an empty pattern demands empty output. Zone directives expand
// to nothing, but "%%" is read as a pair first: "%%Z" gives the literal "%Z", not a stray percent
// sign.
TEST(TimeTool, FormatsTheLocalTimeWithoutAZone) {
    TimeTool tool;
    EXPECT_TRUE(tool.save_output_history);
    EXPECT_TRUE(std::regex_match(text_of(tool.invoke(json::object{})),
                                 std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)")));
    struct Case {
        const char* format;
        const char* pattern;
    };
    const Case cases[] = {
        {"%Z", ""},
        {"%z", ""},
        {"", ""},
        {"no directives here", "no directives here"},
        {"%Y-%m-%d%z", R"(\d{4}-\d\d-\d\d)"},
        {"100%% at %Z%H", R"(100% at \d\d)"},
        {"%%Z", "%Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_TRUE(std::regex_match(text_of(tool.invoke(json::object{{"datetime_format", c.format}})),
                                     std::regex(c.pattern)));
    }
    // The explicit length keeps the NUL inside the string, which is refused as a value; the number
    // 5 below fails earlier, at the schema.
    EXPECT_THROW(tool.invoke(json::object{{"datetime_format", std::string("a\0b", 3)}}), velk::ValueError);
    EXPECT_THROW(tool.invoke(json::object{{"datetime_format", 5}}), velk::chat::SchemaValidationError);
    // Growth is capped: a format whose result passes 64 KiB is refused, not grown without end.
    std::string huge;
    // The format is only 40,000 bytes, under the cap, but "%c" expands to about 24 characters in
    // the C locale, or some 480,000 in total. The limit therefore has to be applied to the result.
    for (int i = 0; i < 20000; ++i) huge += "%c";
    EXPECT_THROW(tools::time_tool::format_local_time(huge), velk::ValueError);
    EXPECT_EQ(tools::time_tool::format_local_time(std::string(5000, 'x')).size(), 5000u);
}

// The output is copied verbatim and never parsed, so even an empty string yields one chunk.
TEST(TimeTool, OneReferenceChunkPerOutput) {
    TimeTool tool;
    for (const char* output : {"05/15/24 17:30:00", "", "not from the tool"}) {
        SCOPED_TRACE(output);
        auto refs = tool._format_agent_reference(std::string(output));
        ASSERT_EQ(refs.as_array().size(), 1u);
        EXPECT_EQ(refs.as_array()[0].at("content"), output);
        EXPECT_EQ(refs.as_array()[0].at("metadata"), (json::object{{"tool_name", "time_tool"}}));
    }
    // The chunk takes the tool's current name, so renaming an instance shows up in its references.
    tool.name = "clock";
    EXPECT_EQ(tool._format_agent_reference(std::string("x")).as_array()[0].at("metadata").at("tool_name"), "clock");
    EXPECT_EQ(tool.args_schema->field("datetime_format")->default_value, json::value("%m/%d/%y %H:%M:%S"));
}

// The query is ignored but still required: an empty one is accepted, a missing one fails
// validation.
TEST(SerperTool, SameResponseForAnyQuery) {
    MockGoogleSerperTool tool;
    const std::string a = text_of(tool.invoke(json::object{{"query", "VedAR"}}));
    EXPECT_EQ(text_of(tool.invoke(json::object{{"query", ""}})), a);
    auto v = json::parse(a);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"organic", "news"}));
    EXPECT_EQ(v.at("organic").as_array().size(), 2u);
    EXPECT_EQ(v.at("news").as_array().size(), 1u);
    for (auto& r : v.at("organic").as_array()) EXPECT_EQ(keys_of(r), (std::vector<std::string>{"title", "link", "snippet"}));
    EXPECT_EQ(a.find("\\/"), std::string::npos) << "slashes are not escaped";
    // The space after the colon is part of the expected text; Boost.JSON's own serialize writes
    // none.
    EXPECT_NE(a.find("\"organic\": [{\"title\": "), std::string::npos);
    EXPECT_THROW(tool.invoke(json::object{}), velk::chat::SchemaValidationError);
}

// Accepts the output as text or as parsed JSON, with identical chunks. Numbering runs on across
// sections: organic takes 0 and 1, news takes 2.
TEST(SerperTool, ReferencesNumberedAcrossSections) {
    MockGoogleSerperTool tool;
    const std::string out = text_of(tool.invoke(json::object{{"query", "q"}}));
    for (const velk::chat::ToolOutput& given : {velk::chat::ToolOutput(out), velk::chat::ToolOutput(json::parse(out))}) {
        auto chunks = tool._format_agent_reference(given).as_array();
        ASSERT_EQ(chunks.size(), 3u);
        const char* sections[] = {"organic", "organic", "news"};
        // Must outlive the item pointers below, which point into it.
        auto parsed = json::parse(out);
        const json::value* items[] = {&parsed.at("organic").as_array()[0], &parsed.at("organic").as_array()[1],
                                      &parsed.at("news").as_array()[0]};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& md = chunks[i].at("metadata");
            EXPECT_EQ(keys_of(md), (std::vector<std::string>{"source", "section_type", "source_type", "title", "link", "file_id"}));
            EXPECT_EQ(md.at("file_id"), json::value(std::to_string(i)));
            EXPECT_EQ(md.at("section_type"), sections[i]);
            EXPECT_EQ(md.at("source_type"), "website");
            EXPECT_EQ(md.at("source"), items[i]->at("title"));
            EXPECT_EQ(chunks[i].at("content"), items[i]->at("snippet"));
        }
    }
}

// Follows one running number through mixed input. "extra" yields 0 and 1, its non-object entries
// and the non-array section being passed over without a warning. Two organic items are then
// rejected, both reported as item 2 because a skip does not advance the number, and the last two
// take 2 and 3. A title stands in for an absent snippet, but not for an empty one.
TEST(SerperTool, SkipsWhatCannotBeAReference) {
    Capture logs("velk_agents.examples.tools.serper_tool");
    MockGoogleSerperTool tool;
    auto output = json::parse(R"({
        "extra": [{"title": "t1", "link": "l1", "snippet": "s1"}, "text", 5, {"title": "t2", "link": "l2", "snippet": "s2"}],
        "skipped_section": {"a": 1},
        "organic": [{"title": "no link", "snippet": "s"},
                    {"title": "empty snippet", "link": "l", "snippet": ""},
                    {"title": "title only", "link": "l3"},
                    {"link": "l4", "snippet": "untitled"}]
    })");
    auto chunks = tool._format_agent_reference(json::value(output)).as_array();
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[1].at("metadata").at("file_id"), "1");
    EXPECT_EQ(chunks[2].at("content"), "title only");
    EXPECT_EQ(chunks[2].at("metadata").at("file_id"), "2");
    EXPECT_EQ(chunks[3].at("metadata").at("source"), "Untitled Source");
    EXPECT_EQ(chunks[3].at("metadata").at("title"), "Untitled");
    EXPECT_EQ(chunks[3].at("metadata").at("file_id"), "3");
    EXPECT_EQ(logs.at(velk::logging::WARNING),
              (std::vector<std::string>{"Skipping item 2 from organic result: Missing link",
                                        "Skipping item 2 from organic result: Missing content"}));

    // Ten results: the eleventh number is written "10".
    json::array many;
    for (int i = 0; i < 11; ++i) many.push_back(json::object{{"link", "l"}, {"snippet", "s"}});
    auto eleven = tool._format_agent_reference(json::value(json::object{{"organic", many}})).as_array();
    EXPECT_EQ(eleven.back().at("metadata").at("file_id"), "10");

    for (const char* bad : {"not json", ""}) {
        SCOPED_TRACE(bad);
        // The capture accumulates over the whole test, so each input is measured against the count
        // before it.
        const auto before = logs.at(velk::logging::ERROR).size();
        EXPECT_TRUE(tool._format_agent_reference(std::string(bad)).as_array().empty());
        ASSERT_EQ(logs.at(velk::logging::ERROR).size(), before + 1);
        EXPECT_EQ(logs.at(velk::logging::ERROR).back(),
                  "Error: Unable to parse tool_output as JSON when formatting agent references.");
    }
    // Text that parses but holds no sections is not an error: "{}" and "0" give no chunks and log
    // nothing. A non-empty array is different and throws.
    const auto errors = logs.at(velk::logging::ERROR).size();
    EXPECT_TRUE(tool._format_agent_reference(std::string("{}")).as_array().empty());
    EXPECT_TRUE(tool._format_agent_reference(std::string("0")).as_array().empty());
    EXPECT_EQ(logs.at(velk::logging::ERROR).size(), errors);
    EXPECT_THROW(tool._format_agent_reference(std::string("[1, 2]")), velk::AttributeError);
    EXPECT_FALSE(MockGoogleSerperTool(false).save_output_history);
}

}  // namespace
