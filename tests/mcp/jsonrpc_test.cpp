/*
 * Checks the JSON-RPC codec in both directions: text decoded into a variant of message types, and
 * messages encoded into text. Decoding tests look at the variant's alternative and its fields, or
 * at the code and id carried by the thrown DecodeError. Encoding tests take the value tree from
 * to_json, serialized by Boost.JSON, as the reference and compare strings with it, so key order
 * and escapes count as well as content. The appending functions are held to the same reference,
 * with text already in the buffer that has to survive.
 */
#include <mcp/jsonrpc.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
namespace rpc = velk::mcp::jsonrpc;

// The keys decide the kind: method with an id is a request, method without one a notification,
// result a response, error an error response. ASSERT_TRUE guards each std::get here, because
// std::get throws on the wrong alternative and would hide which check failed.
TEST(JsonRpcDecode, ReadsEachKindOfMessage) {
    auto req = rpc::decode(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":"c"}})");
    ASSERT_TRUE(std::holds_alternative<rpc::Request>(req));
    auto& r = std::get<rpc::Request>(req);
    // Id holds either an integer or a string, so the explicit std::int64_t picks the alternative
    // as well as the value.
    EXPECT_EQ(r.id, rpc::Id{std::int64_t{7}});
    EXPECT_EQ(r.method, "tools/list");
    ASSERT_TRUE(r.params);
    EXPECT_EQ(r.params->at("cursor"), "c");

    auto note = rpc::decode(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(std::holds_alternative<rpc::Notification>(note));
    EXPECT_FALSE(std::get<rpc::Notification>(note).params);

    auto res = rpc::decode(R"({"jsonrpc":"2.0","id":"a1","result":{"x":1}})");
    ASSERT_TRUE(std::holds_alternative<rpc::Response>(res));
    EXPECT_EQ(std::get<rpc::Response>(res).id, rpc::Id{std::string("a1")});
    EXPECT_EQ(std::get<rpc::Response>(res).result.at("x"), 1);

    auto err = rpc::decode(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":[1]}})");
    ASSERT_TRUE(std::holds_alternative<rpc::ErrorResponse>(err));
    auto& e = std::get<rpc::ErrorResponse>(err);
    // A null id in an error reads as an empty optional: the sender could not tell which request it
    // was refusing.
    EXPECT_FALSE(e.id);
    EXPECT_EQ(e.error.code, -32700);
    EXPECT_EQ(e.error.message, "Parse error");
    ASSERT_TRUE(e.error.data);
    EXPECT_EQ(*e.error.data, json::parse("[1]"));
}

// A JavaScript peer that cuts a string inside an emoji sends an unpaired surrogate escape
// ("\ud83d"): valid JSON, read with U+FFFD in its place, in results and requests alike.
TEST(JsonRpcDecode, LoneSurrogateEscapesReadAsReplacement) {
    // These three bytes are U+FFFD in UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    auto res = rpc::decode(std::string_view(
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"half \ud83d"}],"structuredContent":{"t":"\udc00x"}}})"));
    auto& r = std::get<rpc::Response>(res);
    EXPECT_EQ(r.result.at("content").at(0).at("text"), json::value("half " + replacement));
    EXPECT_EQ(r.result.at("structuredContent").at("t"), json::value(replacement + "x"));
    auto req = rpc::decode(std::string_view(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"\ud83d"}}})"));
    EXPECT_EQ(std::get<rpc::Request>(req).params->at("arguments").at("text"), json::value(replacement));
}

// A refusal must carry the id whenever the frame parsed as an object with a usable one, so that
// the peer can match the error to its request. Otherwise the id is empty.
TEST(JsonRpcDecode, RefusesFramesThatAreNotMessages) {
    struct Case {
        const char* text;
        std::int64_t code;
        std::optional<rpc::Id> id;
    };
    // The id column follows what could be read. The batch array holds an id of 1 inside its
    // element, but the frame itself has none. Ids 1.5 and {} are neither integer nor string, so
    // they are not echoed. The frames with 1e400 fail in the parser, before any id is taken, so 7
    // and 8 are not reported.
    const Case cases[] = {
        {"not json", rpc::PARSE_ERROR, std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"method":"x")", rpc::PARSE_ERROR, std::nullopt},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", rpc::INVALID_REQUEST, std::nullopt},
        {R"("ping")", rpc::INVALID_REQUEST, std::nullopt},
        {R"({"id":1,"method":"ping"})", rpc::INVALID_REQUEST, rpc::Id{std::int64_t{1}}},
        {R"({"jsonrpc":"1.0","id":"q","method":"ping"})", rpc::INVALID_REQUEST, rpc::Id{std::string("q")}},
        {R"({"jsonrpc":"2.0","id":2,"method":5})", rpc::INVALID_REQUEST, rpc::Id{std::int64_t{2}}},
        {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":"x"})", rpc::INVALID_REQUEST, rpc::Id{std::int64_t{3}}},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", rpc::INVALID_REQUEST, std::nullopt},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", rpc::INVALID_REQUEST, std::nullopt},
        {R"({"jsonrpc":"2.0","id":4})", rpc::INVALID_REQUEST, rpc::Id{std::int64_t{4}}},
        {R"({"jsonrpc":"2.0","id":5,"result":1,"error":{"code":1,"message":"m"}})", rpc::INVALID_REQUEST, rpc::Id{std::int64_t{5}}},
        {R"({"jsonrpc":"2.0","result":{}})", rpc::INVALID_REQUEST, std::nullopt},
        {R"({"jsonrpc":"2.0","id":6,"error":{"message":"m"}})", rpc::INVALID_REQUEST, rpc::Id{std::int64_t{6}}},
        {R"({"jsonrpc":"2.0","id":6,"error":{"code":1}})", rpc::INVALID_REQUEST, rpc::Id{std::int64_t{6}}},
        // A number beyond a double would read as infinity, which no JSON writer can put back.
        {R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"structuredContent":{"n":1e400}}})", rpc::PARSE_ERROR, std::nullopt},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"t","arguments":{"n":-1e400}}})", rpc::PARSE_ERROR, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            rpc::decode(std::string_view(c.text));
            // Reached only when decode returns normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "decoded";
        } catch (const rpc::DecodeError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.id(), c.id);
            // The answer built from the exception must keep its code and id, since this is the
            // form that goes back to the peer.
            auto answer = e.to_response();
            EXPECT_EQ(answer.error.code, c.code);
            EXPECT_EQ(answer.id, c.id);
        }
    }
}

TEST(JsonRpcEncode, RoundTripsAndPutsVersionFirst) {
    // Covers integer, string and absent ids, and params and error data both present and absent,
    // since each optional part may or may not appear in the text.
    std::vector<rpc::Message> messages = {
        rpc::Request{rpc::Id{std::int64_t{1}}, "tools/call", json::value(json::object{{"name", "x"}})},
        rpc::Request{rpc::Id{std::string("s")}, "ping", std::nullopt},
        rpc::Notification{"notifications/initialized", std::nullopt},
        rpc::Response{rpc::Id{std::int64_t{9}}, json::object{}},
        rpc::ErrorResponse{std::nullopt, rpc::ErrorObject{-32601, "Method not found", std::nullopt}},
        rpc::ErrorResponse{rpc::Id{std::int64_t{3}}, rpc::ErrorObject{-1, "m", json::value("d")}},
    };
    for (const auto& m : messages) {
        std::string text = rpc::encode(m);
        SCOPED_TRACE(text);
        // With a start position of 0, rfind can match only at the very beginning, so the result is
        // 0 for a text with this prefix and npos otherwise.
        EXPECT_EQ(text.rfind(R"({"jsonrpc":"2.0")", 0), 0u);
        // A raw line break inside a frame would split it in two for a peer that reads one message
        // per line.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // Comparing trees ignores key order, which is why the prefix and the full text are checked
        // separately.
        EXPECT_EQ(rpc::to_json(rpc::decode(text)), rpc::to_json(m));
    }
    // A missing id is written as null rather than left out, while missing data leaves no key at
    // all.
    EXPECT_EQ(rpc::encode(rpc::ErrorResponse{std::nullopt, rpc::ErrorObject{-32700, "Parse error", std::nullopt}}),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

// The text is written straight from the message; it must be byte for byte the value
// tree's text, escapes included.
TEST(JsonRpcEncode, WritesExactlyTheTextOfTheValueTree) {
    // One string mixes characters that need an escape (quote, backslash, newline, a control byte)
    // with two-byte and four-byte UTF-8 sequences. It is then used as method, id, key, value and
    // error message, so each place that writes a string has to escape it.
    const std::string odd = "q\"uote \\ back\nline \x01 \xc3\xa9 \xf0\x9f\x98\x80";
    // INT64_MIN is the longest signed integer to write, 20 characters with its sign, and it has no
    // positive counterpart in the same type, so a writer that negates first would go wrong on it.
    std::vector<rpc::Message> messages = {
        rpc::Request{rpc::Id{std::int64_t{-7}}, odd, json::value(json::array{1, 2.5, odd, nullptr})},
        rpc::Request{rpc::Id{odd}, "tools/call", json::value(json::object{{odd, json::object{{"k", true}}}})},
        rpc::Notification{odd, json::value(json::object{})},
        rpc::Response{rpc::Id{odd}, json::value(odd)},
        rpc::Response{rpc::Id{std::int64_t{INT64_MAX}}, nullptr},
        rpc::ErrorResponse{rpc::Id{std::int64_t{INT64_MIN}}, rpc::ErrorObject{INT64_MIN, odd, json::value(json::array{odd})}},
    };
    for (const auto& m : messages) {
        std::string text = rpc::encode(m);
        SCOPED_TRACE(text);
        EXPECT_EQ(text, json::serialize(rpc::to_json(m)));
    }
}

// A peer must echo an id unchanged, so the number 1 and the string "1" belong to different
// requests.
TEST(JsonRpcIds, MatchOnlyTheSameIdOfTheSameType) {
    rpc::Message num = rpc::Response{rpc::Id{std::int64_t{1}}, json::object{}};
    rpc::Message str = rpc::Response{rpc::Id{std::string("1")}, json::object{}};
    // The error object is left at its defaults because only the message kind and the id matter to
    // answers().
    rpc::Message err = rpc::ErrorResponse{rpc::Id{std::int64_t{1}}, {}};
    rpc::Message anon = rpc::ErrorResponse{std::nullopt, {}};
    rpc::Message req = rpc::Request{rpc::Id{std::int64_t{1}}, "ping", std::nullopt};
    EXPECT_TRUE(rpc::answers(num, rpc::Id{std::int64_t{1}}));
    EXPECT_FALSE(rpc::answers(num, rpc::Id{std::string("1")}));
    EXPECT_FALSE(rpc::answers(str, rpc::Id{std::int64_t{1}}));
    EXPECT_TRUE(rpc::answers(err, rpc::Id{std::int64_t{1}}));
    // An error without an id matches no request, and a request is not an answer even when its id
    // is equal.
    EXPECT_FALSE(rpc::answers(anon, rpc::Id{std::int64_t{1}}));
    EXPECT_FALSE(rpc::answers(req, rpc::Id{std::int64_t{1}}));
    // id_text gives the id as JSON text: strings come quoted and escaped, integers bare, so "1"
    // and 1 stay distinct there too.
    EXPECT_EQ(rpc::id_text(rpc::Id{std::string("a\"b")}), R"("a\"b")");
    EXPECT_EQ(rpc::id_text(rpc::Id{std::int64_t{-4}}), "-4");
}

// Senders keep one buffer and append each frame to it: the text appended is encode()'s,
// whatever the buffer held and however small or large its free room was.
TEST(JsonRpcEncode, AppendsTheSameTextToABufferItKeeps) {
    const std::string odd = "q\"uote \\ back\nline \t\x01\x1f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 </script>";
    json::object nested;
    // Puts the scalar kinds, an object and an array inside each other, next to a string full of
    // escapes.
    nested["deep"] = json::array{json::object{{"a", json::array{1, -2, 3.25, true, false, nullptr}}}, odd};
    json::array many;
    // Five thousand elements make a text far longer than the largest free room tried below, so the
    // buffer has to grow while writing.
    for (int i = 0; i < 5000; ++i) many.push_back(json::object{{"i", i}, {"s", odd}});
    std::vector<rpc::Message> messages = {
        rpc::Request{rpc::Id{std::int64_t{1}}, "tools/call",
                     json::value(json::object{{"name", "echo"}, {"arguments", json::object{{"text", odd}}}})},
        rpc::Request{rpc::Id{std::string("id \"7\"")}, "ping", std::nullopt},
        rpc::Notification{"notifications/progress", json::value(nested)},
        rpc::Response{rpc::Id{std::int64_t{0}}, json::value(std::string(300 * 1024, 'x') + odd)},
        rpc::Response{rpc::Id{std::int64_t{-1}}, json::value(many)},
        rpc::ErrorResponse{std::nullopt, rpc::ErrorObject{-32700, odd, json::value(nested)}},
        rpc::ErrorResponse{rpc::Id{std::int64_t{12}}, rpc::ErrorObject{-32601, "Method not found", std::nullopt}},
    };
    // Lives outside both loops, so a short message often follows a long one in the same storage.
    // Bytes left over from the longer text would show up in the comparison.
    std::string kept;
    for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{4096}}) {
        for (const auto& m : messages) {
            std::string expected = json::serialize(rpc::to_json(m));
            // Shortened because one expected text is over 300 KB.
            SCOPED_TRACE(expected.substr(0, 80));
            EXPECT_EQ(rpc::encode(m), expected);

            // A buffer with text before and `room` bytes free behind it.
            std::string buf = "prefix\n";
            // reserve sets a minimum, so the buffer may have more than `room` bytes free, but not
            // fewer.
            buf.reserve(buf.size() + room);
            rpc::encode_to(buf, m);
            EXPECT_EQ(buf, "prefix\n" + expected);

            // One buffer cleared and reused, as the stdio client does.
            kept.clear();
            rpc::encode_to(kept, m);
            kept += '\n';
            EXPECT_EQ(kept, expected + "\n");
        }
    }
}

TEST(JsonRpcEncode, AppendedValuesAndStringsAreSerializesText) {
    std::string control;
    // Builds the 32 control characters one by one. The first is NUL, which would end a string made
    // from a plain C literal.
    for (int c = 0; c < 0x20; ++c) control += static_cast<char>(c);
    // The long strings force growth in two ways: 70000 quotes each become two characters, giving
    // 140002 with the enclosing quotes, while the run of 1048576 letters needs no escape.
    const std::vector<std::string> strings = {
        "", "plain", "q\"uote", "back\\slash", "/slash", control, "\x7f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
        std::string(70000, '"'), std::string(1 << 20, 'a'),
    };
    for (const auto& s : strings) {
        std::string out = "[";
        rpc::append_json_string(out, s);
        EXPECT_EQ(out, "[" + json::serialize(json::string(s))) << s.substr(0, 40);
    }
    // UINT64_MAX does not fit a signed integer and is held as unsigned, so signed, unsigned and
    // floating-point numbers are each written here, along with empty and nested containers.
    const std::vector<json::value> values = {
        nullptr, true, false, 0, -1, INT64_MIN, UINT64_MAX, 0.1, -1e300, 2.5e-10,
        json::array{}, json::object{}, json::parse(R"({"a":{"b":[1,{"c":[[],{}]}]},"d":"\u0000\n"})"),
        json::value(json::array(20000, json::value(json::object{{"k", "v\"v"}}))),
    };
    for (const auto& v : values) {
        std::string out = "x";
        rpc::append_json(out, v);
        EXPECT_EQ(out, "x" + json::serialize(v));
    }
}
