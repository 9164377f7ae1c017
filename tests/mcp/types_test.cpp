/*
 * Checks the conversion between JSON and the MCP record types in both directions. JSON text is
 * parsed, turned into a record by value_to or content_from_json, and then inspected field by field
 * or turned back and compared with the input. Absent optional fields have to stay absent on the
 * way back, and invalid records have to raise a ValidationError. The last test compares
 * append_json, which writes text directly, with the route through value_from and serialize, so a
 * change to the fields of a result has to be made in both.
 */
#include <mcp/types.hpp>

#include <velk/errors.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace velk::mcp;

// Equality after the round trip shows that no field is dropped and that no absent one is added,
// for instance as null. Object equality in boost::json ignores key order, so the order of the
// output is not pinned here.
TEST(McpTypes, ContentItemsRoundTripByType) {
    const char* items[] = {
        R"({"type":"text","text":"hi"})",
        R"({"type":"text","text":"hi","annotations":{"audience":["user"],"priority":0.5}})",
        R"({"type":"image","data":"AAEC","mimeType":"image/png"})",
        R"({"type":"audio","data":"UklG","mimeType":"audio/wav"})",
        R"({"type":"resource","resource":{"uri":"file:///a","mimeType":"text/plain","text":"x"}})",
        R"({"type":"resource","resource":{"uri":"file:///b","blob":"AQI="}})",
        R"({"type":"resource_link","uri":"file:///c","name":"c","description":"d","mimeType":"text/markdown","size":12})",
        R"({"type":"video","url":"x","extra":[1,2]})",
    };
    for (const char* text : items) {
        SCOPED_TRACE(text);
        json::value in = json::parse(text);
        ContentBlock c = content_from_json(in);
        EXPECT_EQ(content_to_json(c), in);
    }
    // The round trip alone would also pass if every item were kept as unknown JSON, so these
    // checks pin the alternative that is chosen. They pick items by index (2 image, 5 blob
    // resource, 7 video), which ties them to the order of the list.
    auto image = content_from_json(json::parse(items[2]));
    ASSERT_TRUE(std::holds_alternative<ImageContent>(image));
    EXPECT_EQ(std::get<ImageContent>(image).data, "AAEC");
    auto blob = content_from_json(json::parse(items[5]));
    ASSERT_TRUE(std::holds_alternative<EmbeddedResource>(blob));
    // Two variants are nested here: the content block holds an EmbeddedResource, whose own
    // resource is either text or blob contents, and the blob key in the input selects the latter.
    ASSERT_TRUE(std::holds_alternative<BlobResourceContents>(std::get<EmbeddedResource>(blob).resource));
    // A type that is not known is kept whole and not rejected, which is how the url and extra
    // fields of the video item survive the round trip above.
    EXPECT_TRUE(std::holds_alternative<UnknownContent>(content_from_json(json::parse(items[7]))));
}

TEST(McpTypes, CallToolResultDefaultsAndFields) {
    auto r = json::value_to<CallToolResult>(json::parse(R"({"content":[]})"));
    EXPECT_FALSE(r.isError);
    EXPECT_TRUE(r.content.empty());
    // This tests for presence: with no such key in the input the field is empty, which differs
    // from holding an empty object.
    EXPECT_FALSE(r.structuredContent);

    auto full = json::value_to<CallToolResult>(
        json::parse(R"({"content":[{"type":"text","text":"bad"}],"isError":true,"structuredContent":{"a":1}})"));
    EXPECT_TRUE(full.isError);
    ASSERT_EQ(full.content.size(), 1u);
    EXPECT_EQ(std::get<TextContent>(full.content[0]).text, "bad");
    EXPECT_EQ(full.structuredContent->at("a"), 1);

    // isError is written even when it is false, while the absent structuredContent is left out.
    EXPECT_EQ(json::value_from(text_result("ok")), json::parse(R"({"content":[{"type":"text","text":"ok"}],"isError":false})"));
}

TEST(McpTypes, ToolKeepsSchemaAndAnnotationsAndLeavesOutAbsentFields) {
    json::value in = json::parse(R"({"name":"t","description":"d","inputSchema":{"type":"object","properties":{"x":{"type":"string"}},"required":["x"]},
        "annotations":{"title":"T","readOnlyHint":true,"openWorldHint":false}})");
    Tool t = json::value_to<Tool>(in);
    EXPECT_EQ(t.name, "t");
    EXPECT_EQ(t.description, "d");
    // The schema stays plain JSON inside the tool, so keywords such as required can be read from
    // it and come back unchanged.
    EXPECT_EQ(t.inputSchema.at("required"), json::parse(R"(["x"])"));
    ASSERT_TRUE(t.annotations);
    EXPECT_EQ(t.annotations->readOnlyHint, true);
    // Absent and false are different states for a hint. destructiveHint is missing from the input
    // and has to be missing from the output, whereas openWorldHint is false and has to be written
    // as false; the comparison with the input below covers both.
    EXPECT_FALSE(t.annotations->destructiveHint);
    EXPECT_EQ(json::value_from(t), in);

    // A tool built in code and given only a name still writes an inputSchema, because the default
    // is an object schema and not an empty value.
    Tool bare;
    bare.name = "b";
    EXPECT_EQ(json::value_from(bare), json::parse(R"({"name":"b","inputSchema":{"type":"object"}})"));
    // A null optional field reads as absent.
    EXPECT_FALSE(json::value_to<Tool>(json::parse(R"({"name":"n","description":null,"inputSchema":{}})")).description);
}

// One sample per result type, with the optional fields present in some and missing in others:
// nextCursor is read from the tools list and has to be empty for the resources list.
TEST(McpTypes, ResultsOfListsAndReads) {
    auto tools = json::value_to<ListToolsResult>(json::parse(R"({"tools":[{"name":"a","inputSchema":{}}],"nextCursor":"p2"})"));
    ASSERT_EQ(tools.tools.size(), 1u);
    EXPECT_EQ(tools.nextCursor, "p2");

    auto res = json::value_to<ListResourcesResult>(json::parse(
        R"({"resources":[{"uri":"file:///x","name":"x","mimeType":"text/plain","annotations":{"audience":["assistant"],"lastModified":"2025-01-01T00:00:00Z"}}]})"));
    ASSERT_EQ(res.resources.size(), 1u);
    EXPECT_EQ(res.resources[0].mimeType, "text/plain");
    EXPECT_EQ(res.resources[0].annotations->lastModified, "2025-01-01T00:00:00Z");
    EXPECT_FALSE(res.nextCursor);

    auto read = json::value_to<ReadResourceResult>(json::parse(
        R"({"contents":[{"uri":"u1","text":"t"},{"uri":"u2","mimeType":"image/png","blob":"AA=="}]})"));
    ASSERT_EQ(read.contents.size(), 2u);
    // std::get throws on the wrong alternative, so these two lines also check that the text key
    // led to text contents and the blob key to blob contents within one list.
    EXPECT_EQ(std::get<TextResourceContents>(read.contents[0]).text, "t");
    EXPECT_EQ(std::get<BlobResourceContents>(read.contents[1]).mimeType, "image/png");

    auto templates = json::value_to<ListResourceTemplatesResult>(
        json::parse(R"({"resourceTemplates":[{"uriTemplate":"file:///{p}","name":"f"}]})"));
    EXPECT_EQ(templates.resourceTemplates.at(0).uriTemplate, "file:///{p}");

    auto prompts = json::value_to<ListPromptsResult>(
        json::parse(R"({"prompts":[{"name":"p","arguments":[{"name":"a","required":true}]}]})"));
    EXPECT_EQ(prompts.prompts.at(0).arguments->at(0).required, true);

    auto init = json::value_to<InitializeResult>(json::parse(
        R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"},"instructions":"be nice"})"));
    EXPECT_EQ(init.serverInfo.name, "s");
    EXPECT_EQ(init.instructions, "be nice");
}

// The messages are compared in full: they give the record, the field and the broken rule. The
// second case carries a recognisable name next to a bad schema, so a message that quoted the input
// would no longer match.
TEST(McpTypes, InvalidRecordsNameTheFieldNotTheValue) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"inputSchema":{}})", "Tool.name is required"},
        {R"({"name":"secret-value","inputSchema":"x"})", "Tool.inputSchema must be an object"},
        {R"({"name":7,"inputSchema":{}})", "Tool.name must be a string"},
        {R"([1])", "Tool must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // Called inside a try block and not through EXPECT_THROW, because the text of the
            // exception has to be compared. Reaching the next line means that the record was
            // accepted.
            json::value_to<Tool>(json::parse(c.text));
            ADD_FAILURE() << "accepted";
        } catch (const velk::ValidationError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Contents with neither text nor blob match no alternative. The two checks below are an image
    // without its mimeType and an item without a type; only a type that is present but unknown
    // becomes UnknownContent.
    EXPECT_THROW(json::value_to<ReadResourceResult>(json::parse(R"({"contents":[{"uri":"u"}]})")), velk::ValidationError);
    EXPECT_THROW(content_from_json(json::parse(R"({"type":"image","data":"x"})")), velk::ValidationError);
    EXPECT_THROW(content_from_json(json::parse(R"({"text":"no type"})")), velk::ValidationError);
}

// The direct encoder of tool results writes the bytes boost::json::serialize writes for
// the result's value: every kind of content, optional fields present and absent, and
// strings that need escaping.
TEST(McpTypes, ToolResultTextMatchesTheSerializedValue) {
    Annotations notes;
    notes.audience = std::vector<std::string>{"user", "assistant"};
    notes.priority = 0.25;
    notes.lastModified = "2025-01-02T03:04:05Z";
    std::string awkward = "quote \" backslash \\ slash / tab \t newline \n nul ";
    // The null character is appended on its own, since a std::string built from a literal ends at
    // the first one. In the next line the space after \x07 is needed as well, because a hex escape
    // swallows every hex digit that follows it.
    awkward += '\0';
    awkward += " bell \x07 del \x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 end";

    std::vector<std::pair<const char*, CallToolResult>> cases;
    cases.emplace_back("empty", CallToolResult{});
    cases.emplace_back("one text", text_result("hello"));
    cases.emplace_back("error text", text_result("Unknown tool: x", true));
    cases.emplace_back("escaped text", text_result(awkward));
    cases.emplace_back("empty text", text_result(""));
    {
        CallToolResult r;
        // The three items cover annotations that are full, absent and partial. The partial one
        // holds only a priority of 1.0, a whole number stored as a double, whose text has to be
        // the one serialize gives a double.
        r.content.emplace_back(TextContent{"annotated", notes});
        r.content.emplace_back(ImageContent{"AAEC", "image/png", std::nullopt});
        r.content.emplace_back(AudioContent{"UklG", "audio/wav", Annotations{std::nullopt, 1.0, std::nullopt}});
        cases.emplace_back("text, image and audio", std::move(r));
    }
    {
        CallToolResult r;
        r.content.emplace_back(EmbeddedResource{TextResourceContents{"file:///a", "text/plain", awkward}, std::nullopt});
        r.content.emplace_back(EmbeddedResource{BlobResourceContents{"file:///b", std::nullopt, "AQI="}, notes});
        cases.emplace_back("embedded resources", std::move(r));
    }
    {
        CallToolResult r;
        r.content.emplace_back(ResourceLink{"file:///c", "c", "C", "d", "text/markdown", 12, std::nullopt});
        // A negative size has to be written with its sign; the links around it cover a positive
        // size and none.
        r.content.emplace_back(ResourceLink{"file:///d", "d", std::nullopt, std::nullopt, std::nullopt, -3, notes});
        r.content.emplace_back(ResourceLink{"file:///e", "e", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        cases.emplace_back("resource links", std::move(r));
    }
    {
        CallToolResult r;
        r.content.emplace_back(UnknownContent{json::parse(R"({"type":"video","url":"x","n":[1,2.5,-1e300,null,true]})").as_object()});
        // The value of u is the largest unsigned 64-bit number and does not fit a signed one, so
        // the encoder has to handle unsigned integers apart from signed ones and doubles.
        r.structuredContent = json::parse(R"({"a":{"b":[1,"two",{"c":false}]},"e":1.5e-7,"u":18446744073709551615})").as_object();
        r.isError = true;
        cases.emplace_back("unknown content and structured content", std::move(r));
    }
    {
        CallToolResult r = text_result("x");
        // An object that is present but empty: the encoder has to decide by presence and not by
        // emptiness, as value_from does.
        r.structuredContent = json::object{};
        cases.emplace_back("empty structured content", std::move(r));
    }
    for (const auto& [name, result] : cases) {
        SCOPED_TRACE(name);
        // Starting from a non-empty string shows that append_json adds to its target and does not
        // overwrite it. The 6 in the substr below is the length of this prefix.
        std::string text = "prefix";
        append_json(text, result);
        EXPECT_EQ(text, "prefix" + json::serialize(json::value_from(result)));
        // And the text reads back as the same result.
        EXPECT_EQ(json::parse(text.substr(6)), json::value_from(result));
    }
}
