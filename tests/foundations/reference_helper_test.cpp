/*
 * Exercises the reference helpers on the path a reference takes: validation drops unusable items
 * and repeated contents, serialization prepares a list for metadata, a reducer joins two lists,
 * and extraction pulls chunks out of an agent result. A References list holds either a Chunk or a
 * plain JSON value, so the tests mix both to show what is filtered and what is kept. Where log
 * lines matter, a ScopedCapture is created before the helper runs.
 */
#include "velk_agents/utils/reference_helper.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_agents::utils;
using velk_core::schema::Bytes;
using velk_core::schema::ChunkContent;
namespace json = boost::json;

// Has to match the logger name the helper writes to, or the captures below would lack the expected
// lines.
constexpr const char* kLogger = "velk_agents.utils.reference_helper";

// The id is left to its default, so two calls with the same content still give chunks with
// different ids.
Chunk chunk(ChunkContent content, json::value metadata = json::object{}) {
    return Chunk{.content = std::move(content), .metadata = std::move(metadata)};
}

std::vector<std::string> contents(const std::vector<Chunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.content.data());
    return out;
}

TEST(Chunk, FieldsAndDump) {
    Chunk a = chunk("text", json::object{{"source", "s"}});
    Chunk b = chunk("text");
    EXPECT_NE(a.id, b.id);  // each chunk gets its own identifier
    EXPECT_EQ(a.id.size(), 36u);
    auto dump = a.model_dump();
    // A missing score is dumped as null instead of being left out.
    EXPECT_EQ(dump, (json::object{{"id", a.id}, {"content", "text"}, {"metadata", json::object{{"source", "s"}}},
                                  {"score", nullptr}}));
    // 0xff can't occur in valid UTF-8, so the dump puts U+FFFD in its place, encoded as EF BF BD,
    // and keeps the 'h'.
    Chunk bytes = chunk(Bytes{'h', 0xff});
    EXPECT_EQ(bytes.content.type_name(), "bytes");
    EXPECT_EQ(bytes.model_dump().at("content"), "h\xEF\xBF\xBD");
    // Text and bytes never compare equal here, even with the same characters; de-duplication below
    // depends on that.
    EXPECT_FALSE(ChunkContent("ab") == ChunkContent(Bytes{'a', 'b'}));

    // An id given in the JSON must survive the round trip, not be replaced by a fresh one.
    auto back = json::value_to<Chunk>(json::value_from(Chunk{.id = "x", .content = "c", .score = 0.5}));
    EXPECT_EQ(back.id, "x");
    EXPECT_EQ(back.score, 0.5);
    EXPECT_TRUE(back.content.is_text());
}

TEST(ValidateReferences, NullAndEmpty) {
    velk_test::ScopedCapture capture(kLogger);
    // A null optional and an empty list end the same way, with one debug line per call, hence two
    // entries.
    EXPECT_TRUE(validate_references(std::nullopt).empty());
    EXPECT_TRUE(validate_references(References{}).empty());
    EXPECT_EQ(capture.debug(), (std::vector<std::string>{"No references to deduplicate",
                                                         "No references to deduplicate"}));
}

TEST(ValidateReferences, OnlyInvalidItems) {
    velk_test::ScopedCapture capture(kLogger);
    // The first object has a chunk's keys but is still plain JSON, so it is skipped: the held type
    // decides, not the shape. The last three are real Chunks whose content is neither text nor
    // bytes, or whose metadata is not an object. The log names types the Python way.
    References refs{json::value(json::object{{"content", "looks like a chunk"}, {"metadata", json::object{}}}),
                    json::value("text"), json::value(3),
                    chunk(nullptr), chunk("ok content", nullptr), chunk(json::value(5), json::array{})};
    EXPECT_TRUE(validate_references(refs).empty());
    EXPECT_EQ(capture.debug(), (std::vector<std::string>{
                                   "Skipping non-Chunk reference: dict",
                                   "Skipping non-Chunk reference: str",
                                   "Skipping non-Chunk reference: int",
                                   "Skipping reference with invalid content/metadata: NoneType, dict",
                                   "Skipping reference with invalid content/metadata: str, NoneType",
                                   "Skipping reference with invalid content/metadata: int, list",
                               }));
}

TEST(ValidateReferences, FirstOfEqualContentsInOrder) {
    Chunk a1 = chunk("A", json::object{{"n", 1}});
    Chunk b = chunk("B");
    Chunk a2 = chunk("A", json::object{{"n", 2}});
    Chunk text = chunk("same");
    Chunk bytes = chunk(Bytes{'s', 'a', 'm', 'e'});
    // Seven items go in; the number, a2 and the second bytes chunk drop out, which leaves four.
    // Text "same" and bytes "same" both stay because their types differ.
    References refs{a1, json::value(1), b, a2, text, bytes, chunk(Bytes{'s', 'a', 'm', 'e'})};
    auto out = validate_references(refs);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], a1);
    EXPECT_EQ(out[1], b);
    EXPECT_EQ(out[2], text);
    EXPECT_EQ(out[3], bytes);
    EXPECT_EQ(contents(validate_references(std::vector<Chunk>{a1, a2, b})), (std::vector<std::string>{"A", "B"}));
}

TEST(SerializeReferences, ChunksAndOthers) {
    Chunk c = chunk("passage", json::object{{"url", "u"}});
    // A Chunk becomes its model_dump object, while other items become strings: the object is
    // written as a Python dict with single quotes, and a JSON string gets no quotes added.
    auto out = serialize_references_for_metadata(References{c, json::value(json::object{{"a", 1}}), json::value("t")});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], c.model_dump());
    EXPECT_EQ(out[0].at("content"), "passage");
    EXPECT_EQ(out[0].at("metadata"), (json::object{{"url", "u"}}));
    EXPECT_EQ(out[1], "{'a': 1}");
    EXPECT_EQ(out[2], "t");
    // No filtering and no de-duplication.
    EXPECT_EQ(serialize_references_for_metadata(std::vector<Chunk>{c, c}).size(), 2u);
}

TEST(AddReferencesChunks, Reducer) {
    Chunk c1 = chunk("one"), c2 = chunk("two");
    // std::get throws if a non-Chunk item is left, so this conversion also checks the reducer's
    // filtering.
    auto as_chunks = [](const References& r) {
        std::vector<Chunk> out;
        for (const auto& item : r) out.push_back(std::get<Chunk>(item));
        return out;
    };
    // A null side counts as an empty list, and left items come before right ones. Unlike
    // validation, the reducer keeps repeats, so c1 joined with c1 gives two.
    EXPECT_EQ(as_chunks(add_references_chunks(std::nullopt, References{c1})), std::vector<Chunk>{c1});
    EXPECT_EQ(as_chunks(add_references_chunks(References{c1, json::value("x")}, std::nullopt)), std::vector<Chunk>{c1});
    EXPECT_EQ(as_chunks(add_references_chunks(References{c1}, References{c1})), (std::vector<Chunk>{c1, c1}));
    EXPECT_EQ(as_chunks(add_references_chunks(References{c2, json::value(1)}, References{json::value(2), c1})),
              (std::vector<Chunk>{c2, c1}));
    EXPECT_TRUE(add_references_chunks(std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(add_references_chunks(References{json::value("x")}, References{}).empty());
}

TEST(ExtractReferences, FromAgentResults) {
    velk_test::ScopedCapture capture(kLogger);
    // The cases fail at successive depths: not an object, no state, state not an object, an empty
    // list, not a list, and a list with no usable chunk. The result is null for each, not an empty
    // list.
    const char* nulls[] = {
        R"("text")",
        R"({"output": "x"})",
        R"({"full_final_state": "x"})",
        R"({"full_final_state": {"references": []}})",
        R"({"full_final_state": {"references": "x"}})",
        R"({"full_final_state": {"references": [1, "a", {"content": null, "metadata": {}}]}})",
    };
    for (const char* text : nulls) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(extract_references_from_agent_response(json::parse(text)));
    }
    // Here JSON objects are turned into chunks, whereas validate_references skips them. Ids 1 and
    // 2 share content "A", so 1 stays, "junk" is dropped, and A and B remain.
    auto refs = extract_references_from_agent_response(json::parse(R"({"full_final_state": {"references": [
        {"id": "1", "content": "A", "metadata": {"s": 1}}, {"id": "2", "content": "A", "metadata": {}},
        {"id": "3", "content": "B", "metadata": {}}, "junk"]}})"));
    ASSERT_TRUE(refs);
    EXPECT_EQ(contents(*refs), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ((*refs)[0].id, "1");

    // The numeric id makes the extraction fail; the error ends up as a warning and a null result,
    // not as an exception to the caller.
    EXPECT_FALSE(extract_references_from_agent_response(json::parse(
        R"({"full_final_state": {"references": [{"id": 5, "content": "A", "metadata": {}}]}})")));
    ASSERT_FALSE(capture.warnings().empty());
    EXPECT_TRUE(capture.warnings().back().starts_with("ExtractRefFromAgentResponse: Error validating references: "));
}

}  // namespace
