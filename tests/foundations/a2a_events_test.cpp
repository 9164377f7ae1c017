/*
 * Pins how the A2A stream types travel between C++ and JSON. Event types are checked for their
 * wire text, their member names and strict parsing; the structs are written with json::value_from
 * and read back with json::value_to. Absent optional fields are left out when writing, and reading
 * treats a missing optional key like null. Failures are told apart by exception: a wrong JSON type
 * raises velk::TypeError, an unknown event text velk::ValueError, and a chat message without its
 * content velk::KeyError.
 */
#include "velk_agents/types.hpp"

#include "velk/errors.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>
#include <unordered_map>

namespace {

using namespace velk_agents::types;
namespace json = boost::json;
using velk_core::schema::Chunk;

TEST(A2AStreamEventType, MembersAreNotTheirText) {
    // A member converts to nothing implicitly: comparing it with text does not compile.
    static_assert(!std::is_convertible_v<A2AStreamEventType, std::string_view>);
    static_assert(!std::is_convertible_v<const char*, A2AStreamEventType>);
    EXPECT_EQ(to_string(A2AStreamEventType::TOOL_CALL), "tool_call");
    EXPECT_EQ(parse<A2AStreamEventType>("tool_call"), A2AStreamEventType::TOOL_CALL);

    std::ostringstream os;
    // Streaming prints the qualified member name, unlike to_string, which gives the wire text.
    os << A2AStreamEventType::TOOL_CALL;
    EXPECT_EQ(os.str(), "A2AStreamEventType.TOOL_CALL");

    std::vector<std::string> listed;
    // The array's order is pinned as well, and the second loop must give the wire texts in that
    // same order.
    for (auto t : A2A_STREAM_EVENT_TYPES) listed.emplace_back(member_name(t));
    EXPECT_EQ(listed, (std::vector<std::string>{"STATUS_UPDATE", "CONTENT_CHUNK", "FINAL_RESPONSE",
                                                "TOOL_CALL", "TOOL_RESULT", "ERROR"}));
    std::vector<std::string> values;
    for (auto t : A2A_STREAM_EVENT_TYPES) {
        values.emplace_back(to_string(t));
        EXPECT_EQ(parse<A2AStreamEventType>(to_string(t)), t);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"status_update", "content_chunk", "final_response",
                                                "tool_call", "tool_result", "error"}));

    // Compiles only if std::hash works for the enum.
    std::unordered_map<A2AStreamEventType, int> usable_as_key{{A2AStreamEventType::ERROR, 1}};
    EXPECT_EQ(usable_as_key.at(A2AStreamEventType::ERROR), 1);
}

TEST(A2AStreamEventType, ParseRefusesOtherTexts) {
    // Near misses: the member name, mixed case, nothing, a hyphen, a trailing space. Nothing is
    // trimmed or case-folded before matching.
    for (std::string text : {"TOOL_CALL", "Tool_Call", "", "tool-call", "tool_call "}) {
        SCOPED_TRACE(text);
        try {
            parse<A2AStreamEventType>(text);
            FAIL() << "accepted";
        } catch (const velk::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid A2AStreamEventType");
        }
    }
    // A value that is not text is a TypeError, not the ValueError given for unknown text.
    EXPECT_THROW(json::value_to<A2AStreamEventType>(json::value(3)), velk::TypeError);
}

TEST(A2AEvent, MissingKeysReadAsNull) {
    auto full = json::value_to<A2AEvent>(json::parse(R"({
        "event_type": "content_chunk", "content": "hi", "metadata": {},
        "tool_info": null, "artifacts": null, "references": null,
        "step_usage": null, "total_usage": null, "is_final": null})"));
    auto sparse = json::value_to<A2AEvent>(json::parse(
        R"({"event_type": "content_chunk", "content": "hi", "metadata": {}})"));
    EXPECT_EQ(full, sparse);
    // An is_final that is null or missing counts as not final.
    EXPECT_FALSE(sparse.final());
    EXPECT_FALSE(sparse.tool_info.has_value());
    EXPECT_FALSE(sparse.references.has_value());
    EXPECT_EQ(sparse.event_type, A2AStreamEventType::CONTENT_CHUNK);
    EXPECT_FALSE(A2AEvent{}.final());
    EXPECT_TRUE(A2AEvent{.is_final = true}.final());
}

TEST(A2AEvent, WritesOnlyPresentKeys) {
    A2AEvent e{.event_type = A2AStreamEventType::FINAL_RESPONSE,
               .content = "done",
               .metadata = json::object{{"kind", "final_response"}},
               .is_final = true};
    // Unset optionals leave no key at all instead of a null, so the output has four keys.
    auto jv = json::value_from(e);
    EXPECT_EQ(jv, json::parse(R"({"event_type": "final_response", "content": "done",
                                  "metadata": {"kind": "final_response"}, "is_final": true})"));
    EXPECT_EQ(json::value_to<A2AEvent>(jv), e);
}

// Sets each of the nine keys listed in the null test above, among them values that are easy to
// lose: a false is_final, an empty artifacts array and empty metadata must come back as they were
// set, not as absent.
TEST(A2AEvent, RoundTripWithToolInfoAndReferences) {
    ToolResultInfo info{.name = "search", .args = json::object{{"q", "x"}}, .output = "found",
                        .execution_time = std::nullopt};
    Chunk chunk{.id = "c1", .content = "passage", .metadata = json::object{{"source", "web"}}};
    A2AEvent e{.event_type = A2AStreamEventType::TOOL_RESULT,
               .content = "found",
               .metadata = json::object{},
               .tool_info = json::value_from(info).as_object(),
               .is_final = false,
               .artifacts = json::array{},
               .references = velk_agents::utils::References{chunk, json::value("plain")},
               .step_usage = json::object{{"input_tokens", 1}},
               .total_usage = json::object{{"input_tokens", 2}}};
    auto jv = json::value_from(e);
    auto back = json::value_to<A2AEvent>(jv);
    EXPECT_EQ(back, e);
    ASSERT_TRUE(back.references);
    // The object is recognised as a Chunk on reading; the plain text beside it has no such shape
    // and stays a JSON value.
    EXPECT_TRUE(std::holds_alternative<Chunk>((*back.references)[0]));
    EXPECT_EQ(jv.at("references").at(0).at("content"), "passage");
}

TEST(A2AEvent, WrongTypesAreRefused) {
    EXPECT_THROW(json::value_to<A2AEvent>(json::value("x")), velk::TypeError);
    EXPECT_THROW(json::value_to<A2AEvent>(json::parse(R"({"content": 5})")), velk::TypeError);
    EXPECT_THROW(json::value_to<A2AEvent>(json::parse(R"({"is_final": "yes"})")), velk::TypeError);
    // The JSON type is right here, a string, so the refusal comes from parsing the text.
    EXPECT_THROW(json::value_to<A2AEvent>(json::parse(R"({"event_type": "bogus"})")), velk::ValueError);
}

TEST(ToolInfo, Conversions) {
    ToolCallInfo call{.tool_calls = json::array{json::object{{"name", "calc"}, {"args", json::object{{"a", 1}}}}},
                      .status = "running"};
    auto jv = json::value_from(call);
    EXPECT_EQ(jv, json::parse(R"({"tool_calls": [{"name": "calc", "args": {"a": 1}}], "status": "running"})"));
    EXPECT_EQ(json::value_to<ToolCallInfo>(jv), call);

    // A result whose execution_time is null is complete.
    auto result = json::value_to<ToolResultInfo>(
        json::parse(R"({"name": "calc", "args": {}, "output": "2", "execution_time": null})"));
    EXPECT_EQ(result.name, "calc");
    EXPECT_EQ(result.output, "2");
    EXPECT_FALSE(result.execution_time);
    // The integer 3 is accepted and widened to 3.0, and the missing args and output are no error.
    auto timed = json::value_to<ToolResultInfo>(json::parse(R"({"name": "t", "execution_time": 3})"));
    EXPECT_EQ(timed.execution_time, 3.0);
    // Args and output are left out too when unset.
    EXPECT_EQ(json::value_from(ToolResultInfo{.name = "t"}), json::parse(R"({"name": "t"})"));
    EXPECT_THROW(json::value_to<ToolResultInfo>(json::parse(R"({"execution_time": "slow"})")),
                 velk::TypeError);
}

TEST(ChatMessage, Conversions) {
    ChatMessage m{.role = "user", .content = "hello"};
    auto jv = json::value_from(m);
    EXPECT_EQ(jv, json::parse(R"({"role": "user", "content": "hello"})"));
    EXPECT_EQ(json::value_to<ChatMessage>(jv), m);
    // Unlike A2AEvent, where missing optional keys read as null, a chat message needs its content.
    EXPECT_THROW(json::value_to<ChatMessage>(json::parse(R"({"role": "user"})")), velk::KeyError);
    EXPECT_THROW(json::value_to<ChatMessage>(json::parse(R"({"role": 1, "content": ""})")), velk::TypeError);
}

}  // namespace
