// Tool answers read straight from their text: the same result as the ordinary decode and
// conversion for every frame it takes, and no answer for the frames it leaves to them.

#include <mcp/jsonrpc.hpp>
#include <mcp/tool_answer.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace velk::mcp;

namespace {

// The ordinary way: the message, then the result's conversion; none when either fails or
// the frame is not a result with an integer id.
std::optional<ToolAnswer> ordinary(std::string_view frame) {
    // A throw from the decode or the conversion becomes nullopt here, so a refused frame looks the
    // same as it does from decode_tool_answer, which reports refusal through an empty optional.
    try {
        auto message = jsonrpc::decode(frame);
        auto* r = std::get_if<jsonrpc::Response>(&message);
        // get_if gives null when the message holds another alternative than Response, such as a
        // request. The id is a variant as well: a string id also ends here, because ToolAnswer
        // carries only an integer.
        if (!r || !std::holds_alternative<std::int64_t>(r->id)) return std::nullopt;
        return ToolAnswer{std::get<std::int64_t>(r->id), json::value_to<CallToolResult>(r->result)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The raw string keeps its backslashes, so the result is JSON source and not decoded text: it may
// only be used between JSON quotes. Each of the 300 passes adds four escapes, 1200 in all.
std::string long_text() {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + R"( \"quoted\" \u20ac\n)";
    return text;
}

}  // namespace

// Each frame goes through both decoders and the two outcomes are compared, so no expected values
// are written down. Where a frame is ambiguous, as with two ids, the rule is only that both settle
// on the same one.
TEST(ToolAnswer, TakesToolResultsAsTheOrdinaryDecodeReadsThem) {
    // The elements are std::string because the last one is joined at run time. Its position
    // matters: the check after the loop reaches it by index, so a new case belongs behind it or
    // the index has to move.
    const std::string cases[] = {
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi"}],"isError":false}})",
        // The keys in another order, as other peers write them.
        R"({"result":{"isError":true,"content":[{"text":"bad","type":"text"}]},"jsonrpc":"2.0","id":7})",
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})",
        R"({"jsonrpc":"2.0","id":3,"result":{}})",
        R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"a \u20ac \ud83d\ude00 \n \" \\ \/ \t"},{"type":"text","text":""}]}})",
        // Keys the conversion ignores, with values of every kind.
        R"({"jsonrpc":"2.0","_x":{"a":[1,{"b":null}],"c":"d"},"id":5,"result":{"_meta":{"k":[true,{"t":"text"}]},"content":[{"_meta":{"y":[]},"type":"text","n":1.5,"text":"x","s":"t"}],"more":"z"},"tail":null})",
        R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"x"}],"isError":null}})",
        R"({"jsonrpc":"2.0","id":9223372036854775807,"result":{"content":[]}})",
        R"({"jsonrpc":"2.0","id":-12,"result":{"content":[]}})",
        R"({"jsonrpc":"2.0","id":1,"id":2,"result":{"content":[]}})",
        R"(  {"jsonrpc" : "2.0", "id" : 8 , "result" : { "content" : [ { "type" : "text" , "text" : "spaced" } ] } }  )",
        R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":")" + long_text() + R"("}]}})",
    };
    // The frame is cut to 160 characters for the trace, since the last one runs to thousands. The
    // ordinary result has to exist first: two empty optionals would agree with each other and
    // prove nothing.
    for (const auto& frame : cases) {
        SCOPED_TRACE(frame.substr(0, 160));
        auto fast = decode_tool_answer(frame);
        auto expected = ordinary(frame);
        ASSERT_TRUE(expected.has_value());
        ASSERT_TRUE(fast.has_value());
        EXPECT_EQ(fast->id, expected->id);
        // Comparing the results as JSON values covers the content and isError in one step. The id
        // lies outside the result, hence its own check.
        EXPECT_EQ(json::value_from(fast->result), json::value_from(expected->result));
    }
    // The long text keeps every escape once decoded.
    auto fast = decode_tool_answer(cases[11]);
    ASSERT_TRUE(fast.has_value());
    // The expected text comes from boost::json parsing the same source as a lone string, a
    // reference that depends on neither decoder.
    EXPECT_EQ(std::get<TextContent>(fast->result.content.at(0)).text,
              json::parse("\"" + long_text() + "\"").as_string().c_str());
}

// An empty answer does not mean that the frame is bad. Image content, annotations, structured
// content and error responses are refused next to malformed JSON. Some borders are narrow: a null
// isError is taken by the test above but the string "yes" is refused here, and a repeated id is
// taken but a repeated result or content is not.
TEST(ToolAnswer, LeavesEveryOtherFrameToTheOrdinaryDecode) {
    const char* cases[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
        R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})",
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
        R"({"jsonrpc":"2.0","id":"a","result":{"content":[]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"image","data":"AAEC","mimeType":"image/png"}]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"x","annotations":{"priority":1}}]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"structuredContent":{"a":1}}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"video","url":"x"}]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text"}]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"x"}]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":null}]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":7}]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":["text"]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":null}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":{}}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":"yes"}})",
        R"({"jsonrpc":"2.0","id":1,"result":null})",
        R"({"jsonrpc":"2.0","id":1,"result":[]})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[]},"result":{"content":[]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"content":[]}})",
        R"({"jsonrpc":"1.0","id":1,"result":{"content":[]}})",
        R"({"id":1,"result":{"content":[]}})",
        R"({"jsonrpc":"2.0","result":{"content":[]}})",
        R"({"jsonrpc":"2.0","id":null,"result":{"content":[]}})",
        R"({"jsonrpc":"2.0","id":1.5,"result":{"content":[]}})",
        R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{"content":[]}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[]})",
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}} x)",
        R"([{"jsonrpc":"2.0","id":1,"result":{"content":[]}}])",
        R"("text")",
        "",
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"\xff\"}]}}",
    };
    // Only the lack of an answer is checked; what the ordinary way makes of these frames is not
    // compared. The last case is a plain literal, not a raw one, so that \xff becomes a real byte,
    // which is never valid in UTF-8.
    for (const char* frame : cases) {
        SCOPED_TRACE(frame);
        EXPECT_FALSE(decode_tool_answer(frame).has_value());
    }
}
