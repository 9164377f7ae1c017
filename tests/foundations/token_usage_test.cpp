/*
 * Covers how token usage records are added and where they are found. add_usage_metadata is the
 * base: it joins two optional JSON records, and the command test shows several message records
 * summed to the same result. The extractors look in different places, such as an AI message, a
 * tool output, a graph command or an agent's final state, and the tests set null, meaning no
 * usage, apart from a record of zeros.
 */
#include "velk_agents/utils/token_usage_helper.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace velk_agents::utils;
namespace json = boost::json;
using velk::chat::AIMessage;
using velk::chat::HumanMessage;

// Expects the text to hold a JSON object, as usage records do.
json::object rec(std::string_view text) { return json::parse(text).as_object(); }

TEST(TokenUsage, Keys) {
    // Other tests here spell these names out as literals in their records, so a changed constant
    // shows up in both places.
    EXPECT_EQ(USAGE_METADATA_KEY, "usage_metadata");
    EXPECT_EQ(TOTAL_USAGE_KEY, "total_usage");
    EXPECT_EQ(STEP_USAGE_KEY, "step_usage");
}

TEST(AddUsageMetadata, MissingSides) {
    // With one side absent the other comes back untouched: {"output_tokens": 2} is not padded with
    // zero counters, unlike the sum of two present records.
    EXPECT_FALSE(add_usage_metadata(std::nullopt, std::nullopt));
    auto partial = rec(R"({"output_tokens": 2})");
    EXPECT_EQ(add_usage_metadata(std::nullopt, partial), partial);
    EXPECT_EQ(add_usage_metadata(partial, std::nullopt), partial);
}

TEST(AddUsageMetadata, Sums) {
    struct Case {
        const char* a;
        const char* b;
        const char* want;
    };
    // Once both sides are present, the three counters are written even if both records are empty,
    // and a missing or null counter counts as 0. The total is summed on its own, not derived: in
    // the third case it stays 0 although the input is 3. Details merge key by key, so b is 2 + 10
    // = 12 while a and c carry over, and empty detail maps leave no key behind. The 4000000000
    // case needs more than 32 bits.
    const Case cases[] = {
        {R"({"input_tokens": 3})", R"({"output_tokens": 2, "total_tokens": 5})",
         R"({"input_tokens": 3, "output_tokens": 2, "total_tokens": 5})"},
        {"{}", "{}", R"({"input_tokens": 0, "output_tokens": 0, "total_tokens": 0})"},
        {R"({"input_tokens": 1, "input_token_details": {"cache_read": 4}})", R"({"input_tokens": 2})",
         R"({"input_tokens": 3, "output_tokens": 0, "total_tokens": 0, "input_token_details": {"cache_read": 4}})"},
        {R"({"input_token_details": {"a": 1, "b": 2}, "output_token_details": {"r": 1}})",
         R"({"input_token_details": {"b": 10, "c": 5}})",
         R"({"input_tokens": 0, "output_tokens": 0, "total_tokens": 0,
             "input_token_details": {"a": 1, "b": 12, "c": 5}, "output_token_details": {"r": 1}})"},
        {R"({"input_token_details": {}, "output_token_details": {}})", R"({"input_token_details": {}})",
         R"({"input_tokens": 0, "output_tokens": 0, "total_tokens": 0})"},
        {R"({"input_tokens": null, "total_tokens": 4000000000})", R"({"input_tokens": 7, "total_tokens": 1})",
         R"({"input_tokens": 7, "output_tokens": 0, "total_tokens": 4000000001})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " + " + c.b);
        auto a = rec(c.a), b = rec(c.b);
        // Copies taken before the call let the test show that neither input was changed.
        const auto a0 = a, b0 = b;
        auto sum = add_usage_metadata(a, b);
        ASSERT_TRUE(sum);
        // Object equality in Boost.JSON ignores key order, so the wanted text may list its keys
        // freely.
        EXPECT_EQ(*sum, rec(c.want));
        EXPECT_EQ(a, a0);
        EXPECT_EQ(b, b0);
    }
}

TEST(AddUsageMetadata, SumsSaturateInsteadOfWrapping) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Each pair goes past the 64-bit range: max - 1 + 5 must stop at max, min + 1 - 5 at min, and
    // the detail count max + 1 at max too. Signed overflow is undefined in C++, so a plain
    // addition could not be relied on here.
    json::object a{{"input_tokens", max - 1}, {"output_tokens", min + 1}, {"total_tokens", max},
                   {"input_token_details", json::object{{"cache_read", max}}}};
    json::object b{{"input_tokens", 5}, {"output_tokens", -5}, {"total_tokens", max},
                   {"input_token_details", json::object{{"cache_read", 1}}}};
    auto sum = add_usage_metadata(a, b);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->at("input_tokens").as_int64(), max);
    EXPECT_EQ(sum->at("output_tokens").as_int64(), min);
    EXPECT_EQ(sum->at("total_tokens").as_int64(), max);
    EXPECT_EQ(sum->at("input_token_details").at("cache_read").as_int64(), max);
    // Saturated sums stay saturated when more comes in.
    auto again = add_usage_metadata(sum, b);
    EXPECT_EQ(again->at("total_tokens").as_int64(), max);
}

TEST(AddUsageMetadata, DetailsOnOneSideAreANewMapping) {
    auto a = rec(R"({"output_token_details": {"reasoning": 9}})");
    // The empty record is present, not null, so this takes the summing path and the details still
    // have to come through from one side.
    auto sum = add_usage_metadata(a, rec("{}"));
    EXPECT_EQ(sum->at("output_token_details"), (json::object{{"reasoning", 9}}));
    // The shared key is added, 1 + 2 = 3, and y, found on one side, is carried over.
    EXPECT_EQ(_merge_token_details(rec(R"({"x": 1})"), rec(R"({"x": 2, "y": 3})")), rec(R"({"x": 3, "y": 3})"));
}

TEST(ExtractUsage, FromAIMessage) {
    AIMessage none;
    // No usage and an empty usage object both give an empty update. A record of zeros is not
    // empty, so it is kept and wrapped under total_usage.
    EXPECT_TRUE(extract_and_update_token_usage_from_ai_message(none).empty());
    AIMessage empty;
    empty.usage_metadata = json::object{};
    EXPECT_TRUE(extract_and_update_token_usage_from_ai_message(empty).empty());
    AIMessage zeros;
    zeros.usage_metadata = rec(R"({"input_tokens": 0, "output_tokens": 0, "total_tokens": 0})");
    EXPECT_EQ(extract_and_update_token_usage_from_ai_message(zeros),
              (json::object{{"total_usage", *zeros.usage_metadata}}));
}

TEST(ExtractUsage, FromToolOutput) {
    // A null entry is treated like a missing one, and output that is not an object has no usage to
    // offer.
    EXPECT_FALSE(extract_token_usage_from_tool_output(json::parse(R"({"usage_metadata": null})")));
    EXPECT_FALSE(extract_token_usage_from_tool_output(json::parse(R"({"result": "x"})")));
    EXPECT_FALSE(extract_token_usage_from_tool_output(json::value("plain text")));
    EXPECT_EQ(extract_token_usage_from_tool_output(json::parse(R"({"usage_metadata": {"input_tokens": 4}})")),
              rec(R"({"input_tokens": 4})"));

    AIMessage msg;
    msg.usage_metadata = rec(R"({"total_tokens": 3})");
    // Passing the message as its base class checks that an AIMessage is still recognised by its
    // runtime type; the HumanMessage below yields nothing.
    EXPECT_EQ(extract_token_usage_from_tool_output(static_cast<const velk::chat::BaseMessage&>(msg)),
              msg.usage_metadata);
    EXPECT_FALSE(extract_token_usage_from_tool_output(HumanMessage("hi")));

    velk::graph::Command cmd;
    // For a command, the record is read from the top level of its update.
    cmd.update.set("usage_metadata", json::value(rec(R"({"input_tokens": 1})")));
    EXPECT_EQ(extract_token_usage_from_tool_output(cmd), rec(R"({"input_tokens": 1})"));
}

// Puts the record in the tool message's response_metadata, where the command extractor looks for
// it. With a null argument the key is left out altogether, not set to null.
velk::graph::MessagePtr with_usage(std::optional<std::string_view> usage) {
    auto m = std::make_shared<velk::chat::ToolMessage>("out", "call-1");
    if (usage) m->response_metadata["usage_metadata"] = json::parse(*usage);
    return m;
}

TEST(ExtractUsage, FromCommand) {
    velk::graph::Command empty;
    EXPECT_FALSE(extract_token_usage_from_command(empty));

    velk::graph::Command three;
    // The middle message has no record and is passed over without ending the sum: input 1 + 2 = 3,
    // output 0 + 3 = 3, total 1 + 5 = 6.
    three.update.set("messages", velk::graph::Messages{
                                     with_usage(R"({"input_tokens": 1, "total_tokens": 1})"),
                                     with_usage(std::nullopt),
                                     with_usage(R"({"input_tokens": 2, "output_tokens": 3, "total_tokens": 5})")});
    EXPECT_EQ(extract_token_usage_from_command(three),
              rec(R"({"input_tokens": 3, "output_tokens": 3, "total_tokens": 6})"));

    velk::graph::Command one;
    one.update.set("messages", velk::graph::Messages{with_usage(std::nullopt), with_usage(R"({"input_tokens": 9})")});
    // With nothing to add it to, the record keeps its single key and gains no zero counters.
    EXPECT_EQ(extract_token_usage_from_command(one), rec(R"({"input_tokens": 9})"));  // its own record

    velk::graph::Command none;
    // Messages without any record give null, so a caller can tell this from a usage of zero.
    none.update.set("messages", velk::graph::Messages{with_usage(std::nullopt)});
    EXPECT_FALSE(extract_token_usage_from_command(none));

    // The update's own entry wins over the messages.
    auto own = three;
    // The messages still add up to a total of 6, but the answer is 100, not 106: the two sources
    // are not combined.
    own.update.set("usage_metadata", json::value(rec(R"({"total_tokens": 100})")));
    EXPECT_EQ(extract_token_usage_from_command(own), rec(R"({"total_tokens": 100})"));
}

TEST(ExtractUsage, FromAgentResponse) {
    // The record sits at full_final_state.total_usage. Each null case breaks that path at some
    // step: not an object, no state, a state that is not an object, no entry, and a null entry.
    EXPECT_FALSE(extract_token_usage_from_agent_response(json::value("text")));
    EXPECT_FALSE(extract_token_usage_from_agent_response(json::parse(R"({"output": "x"})")));
    EXPECT_FALSE(extract_token_usage_from_agent_response(json::parse(R"({"full_final_state": "x"})")));
    EXPECT_FALSE(extract_token_usage_from_agent_response(json::parse(R"({"full_final_state": {}})")));
    EXPECT_FALSE(extract_token_usage_from_agent_response(json::parse(R"({"full_final_state": {"total_usage": null}})")));
    EXPECT_EQ(extract_token_usage_from_agent_response(
                  json::parse(R"({"full_final_state": {"total_usage": {"total_tokens": 8}}})")),
              rec(R"({"total_tokens": 8})"));
}

}  // namespace
