/*
 * Checks velk's Python-style rendering of JSON values and its JSON string helpers against three
 * sources: recorded fixture files, literals written in the tests, and Boost.JSON's own serializer.
 * The fixture tests load an array of cases, rebuild each input value and compare each renderer's
 * output with the text stored for it. The other tests feed random bit patterns, hand-picked values
 * or generated strings through the same functions. No state is shared between tests, so they can
 * run in any order.
 */
#include "velk/text.hpp"
#include "velk/json_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

namespace json = boost::json;

namespace {

// Python's outputs recorded by scripts/gen_text_fixtures.py.
json::array load_fixture(const std::string& name) {
    // VELK_SOURCE_DIR has to expand to a string literal, since it is joined to the next literal at
    // compile time.
    std::string path = VELK_SOURCE_DIR "/tests/runtime/fixtures/text/";
    path += name;
    std::ifstream in(path, std::ios::binary);
    // The exception makes GoogleTest fail the calling test, with the path in the message.
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    // Malformed JSON, or a top level that is not an array, throws here, so a caller only has to
    // check for an empty array.
    return json::parse(ss.str()).as_array();
}

// Throws when the value is not a string, so a fixture entry of the wrong kind stops the test
// instead of being compared.
std::string str(const json::value& v) { return std::string(v.as_string()); }

// float.hex() form ("-0x1.8p+1", "inf", "nan") to a double, exactly.
double from_python_hex(std::string_view s) {
    // The sign comes off first because it stands before the "0x", and goes back on at the return.
    // Negating a zero sets its sign bit, so "-0x0.0p+0" gives -0.0.
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    double d = 0;
    if (s == "inf") d = std::numeric_limits<double>::infinity();
    else if (s == "nan") d = std::numeric_limits<double>::quiet_NaN();
    else {
        if (s.substr(0, 2) != "0x") throw std::runtime_error("bad hex float");
        // std::from_chars takes hex digits without a prefix: left in place, "0x1.8p+1" would parse
        // as 0 and stop at the "x". Here "1.8p+1" gives 1.5 * 2 = 3.
        s.remove_prefix(2);
        auto res = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::hex);
        if (res.ec != std::errc() || res.ptr != s.data() + s.size()) throw std::runtime_error("bad hex float");
    }
    return negative ? -d : d;
}

}  // namespace

TEST(TextFixtures, ValuesMatchPython) {
    auto cases = load_fixture("values.json");
    // With an empty fixture the loop would check nothing and the test would pass.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto& o = c.as_object();
        SCOPED_TRACE(str(o.at("name")));
        // The input is JSON text inside a string, so it is parsed a second time here; `1` arrives
        // as an integer and `1.0` as a double.
        json::value v = json::parse(str(o.at("input")));
        EXPECT_EQ(velk::py_repr(v), str(o.at("repr")));
        EXPECT_EQ(velk::py_str(v), str(o.at("str")));

        EXPECT_EQ(velk::json_dumps(v), str(o.at("dumps")));
        // Each options object below changes one field from its default, so a mismatch points at
        // that option; the last one combines three.
        velk::JsonDumpsOptions no_ascii;
        no_ascii.ensure_ascii = false;
        EXPECT_EQ(velk::json_dumps(v, no_ascii), str(o.at("dumps_no_ascii")));
        velk::JsonDumpsOptions sorted;
        sorted.sort_keys = true;
        EXPECT_EQ(velk::json_dumps(v, sorted), str(o.at("dumps_sort_keys")));
        velk::JsonDumpsOptions indent2;
        indent2.indent = 2;
        EXPECT_EQ(velk::json_dumps(v, indent2), str(o.at("dumps_indent2")));
        // In Python an indent of 0 still breaks lines, only without leading spaces, so it differs
        // from leaving the indent unset.
        velk::JsonDumpsOptions indent0;
        indent0.indent = 0;
        EXPECT_EQ(velk::json_dumps(v, indent0), str(o.at("dumps_indent0")));
        velk::JsonDumpsOptions all;
        all.indent = 4;
        all.sort_keys = true;
        all.ensure_ascii = false;
        EXPECT_EQ(velk::json_dumps(v, all), str(o.at("dumps_indent4_sorted_no_ascii")));

        EXPECT_EQ(velk::pformat(v), str(o.at("pformat")));
        // The second argument is the width and the third says whether keys are sorted; 80 is
        // written out only to reach the third.
        EXPECT_EQ(velk::pformat(v, 80, false), str(o.at("pformat_unsorted")));
        EXPECT_EQ(velk::pformat(v, 40), str(o.at("pformat_w40")));
        EXPECT_EQ(velk::pformat(v, 20), str(o.at("pformat_w20")));
    }
}

TEST(TextFixtures, FloatsMatchPython) {
    auto cases = load_fixture("floats.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto& o = c.as_object();
        SCOPED_TRACE(str(o.at("hex")));
        // The hex form holds the double's exact bits, so the input does not depend on how a
        // decimal text is rounded.
        double d = from_python_hex(str(o.at("hex")));
        EXPECT_EQ(velk::float_repr(d), str(o.at("repr")));
        // The same double inside a JSON value must print as it does on its own. The dumps text has
        // its own fixture key because JSON output spells infinities and NaN differently from repr.
        json::value v = d;
        EXPECT_EQ(velk::py_repr(v), str(o.at("repr")));
        EXPECT_EQ(velk::py_str(v), str(o.at("str")));
        EXPECT_EQ(velk::json_dumps(v), str(o.at("dumps")));
        EXPECT_EQ(velk::pformat(v), str(o.at("repr")));
    }
}

TEST(FloatRepr, ReadsBackToTheSameDouble) {
    // The standard fixes this engine's output for a given seed, so a failing value comes back on
    // each run.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        // Random bits spread over all exponents and both signs, subnormals included, which a
        // random range of values would hardly reach.
        std::memcpy(&d, &bits, sizeof d);
        // Infinities and NaN are the patterns whose exponent bits are all ones, 1 in 2048, so
        // about 10 of the 20000 are skipped.
        if (!std::isfinite(d)) continue;
        std::string text = velk::float_repr(d);
        SCOPED_TRACE(text);
        double back = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(res.ec, std::errc());
        ASSERT_EQ(res.ptr, text.data() + text.size());
        std::uint64_t back_bits;
        std::memcpy(&back_bits, &back, sizeof back);
        // Bits are compared, not values, because 0.0 == -0.0 would hide a lost sign.
        EXPECT_EQ(back_bits, bits);
        // Python's form always shows it is a float: a point or an exponent.
        EXPECT_NE(text.find_first_of(".e"), std::string::npos);
    }
}

TEST(PyRepr, KindsStayApart) {
    struct Case {
        const char* name;
        json::value value;
        const char* repr;
    };
    // The number 2, the float 2.0 and the string "2" must give three different texts.
    // 18446744073709551615 is 2^64 - 1, which fits only the unsigned kind.
    const Case cases[] = {
        {"int", json::value(std::int64_t{2}), "2"},
        {"float", json::value(2.0), "2.0"},
        {"uint64", json::value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {"bool", json::value(true), "True"},
        {"null", json::value(nullptr), "None"},
        {"string", json::value("2"), "'2'"},
        {"insertion order", json::parse(R"({"b": 1, "a": [true, null, 2.5]})"), "{'b': 1, 'a': [True, None, 2.5]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velk::py_repr(c.value), c.repr);
    }
    EXPECT_EQ(velk::py_str(json::value("it's")), "it's");
}

TEST(PyTypeName, EachJsonKindHasItsPythonName) {
    struct Case {
        json::value value;
        const char* name;
    };
    // Boost.JSON keeps signed and unsigned integers as separate kinds; both must answer to
    // Python's single `int`.
    const Case cases[] = {
        {json::value(nullptr), "NoneType"},
        {json::value(false), "bool"},
        {json::value(std::int64_t{-3}), "int"},
        {json::value(std::uint64_t{18446744073709551615ull}), "int"},
        {json::value(0.5), "float"},
        {json::value("x"), "str"},
        {json::value(json::array{}), "list"},
        {json::value(json::object{}), "dict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.value));
        EXPECT_EQ(velk::py_type_name(c.value), c.name);
    }
}

TEST(PyReprStr, InvalidUtf8BecomesReplacementCharacter) {
    struct Case {
        std::string in;
        std::string repr;
        std::string dumps;
    };
    // A stray byte and a cut-off lead byte give one replacement each. The bytes ed a0 80 encode a
    // surrogate, which UTF-8 forbids, and count as three bad bytes. The first literal is split
    // because "\xffb" would read the b as a hex digit.
    const Case cases[] = {
        {"a\xff" "b", "'a\xef\xbf\xbd" "b'", "\"a\\ufffdb\""},
        {"\xc3", "'\xef\xbf\xbd'", "\"\\ufffd\""},
        {"\xed\xa0\x80", "'\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'", "\"\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repr);
        EXPECT_EQ(velk::py_repr_str(c.in), c.repr);
        EXPECT_EQ(velk::json_dumps(json::value(c.in)), c.dumps);
        // Without ensure_ascii the output must still be valid UTF-8.
        velk::JsonDumpsOptions raw;
        raw.ensure_ascii = false;
        // Swaps repr's single quotes for double ones, which works because no case holds a quote,
        // backslash or control character.
        std::string expected = "\"" + c.repr.substr(1, c.repr.size() - 2) + "\"";
        EXPECT_EQ(velk::json_dumps(json::value(c.in), raw), expected);
    }
}

TEST(JsonDumps, NonFiniteFloatsAndNesting) {
    json::array a;
    a.emplace_back(std::numeric_limits<double>::infinity());
    a.emplace_back(-std::numeric_limits<double>::infinity());
    a.emplace_back(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(velk::json_dumps(a), "[Infinity, -Infinity, NaN]");
    EXPECT_EQ(velk::py_repr(a), "[inf, -inf, nan]");

    velk::JsonDumpsOptions opt;
    opt.indent = 2;
    // Empty containers stay closed on one line even with an indent.
    EXPECT_EQ(velk::json_dumps(json::parse(R"({"a": [1, {}], "b": []})"), opt),
              "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(Pformat, BreaksOnlyWhatDoesNotFit) {
    json::value small = json::parse(R"({"b": 1, "a": 2})");
    EXPECT_EQ(velk::pformat(small), "{'a': 2, 'b': 1}");
    EXPECT_EQ(velk::pformat(small, 80, false), "{'b': 1, 'a': 2}");
    // On one line the text takes 16 columns, so width 10 breaks it, and the next key lines up one
    // column after the brace. In the nested case below, the items line up at column 9, just after
    // the inner bracket.
    EXPECT_EQ(velk::pformat(small, 10), "{'a': 2,\n 'b': 1}");
    EXPECT_EQ(velk::pformat(json::parse(R"({"key": [1, 2, 3]})"), 12), "{'key': [1,\n         2,\n         3]}");
    EXPECT_EQ(velk::pformat(json::value("aaa bbb ccc"), 8), "('aaa '\n 'bbb '\n 'ccc')");
    // Inside a container the pieces are not parenthesised.
    EXPECT_EQ(velk::pformat(json::parse(R"(["aaa bbb ccc"])"), 8), "['aaa '\n 'bbb '\n 'ccc']");
}

TEST(JsonText, PlainStringsAreExactlyThoseThatSerializeUnchanged) {
    std::vector<std::string> cases = {"", "c12 ", "plain text of some length, past a word", "caf\xc3\xa9", "/", "\x7f"};
    // Eight letters put the control character at index 8. Building it with a count of 1 keeps the
    // NUL of c = 0, which a C string would lose.
    for (int c = 0; c < 0x20; ++c) cases.push_back("abcdefgh" + std::string(1, static_cast<char>(c)));
    for (std::string s : {"\"", "\\", "0123456789abcde\"", "01234567\\x"}) cases.emplace_back(s);
    for (const auto& s : cases) {
        // The expected answer comes from Boost's serializer: a string is plain when the result is
        // the same text between quotes.
        bool unchanged = json::serialize(json::string(s)) == "\"" + s + "\"";
        EXPECT_EQ(velk::json_string_is_plain(s), unchanged) << s;
    }
}

// Every length around the scan's block sizes, with one telling byte at every position:
// the first escape must be found wherever it falls, in a whole block or in the last one
// that overlaps the block before, and bytes at the edges of the escaped range must not be
// taken for one (0x20, 0x7f, and bytes from 0x80 up, which a signed compare would).
TEST(JsonText, EscapesAreFoundAtEveryPositionOfEveryLength) {
    // The first five bytes need an escape and the last four do not.
    const std::string bytes = std::string("\"\\\n\x01\x1f \x7f\x80\xff", 9);
    // Makes 1225 pairs of length and position, times 9 bytes: 11025 strings. The checks are
    // ASSERTs, so the first mismatch ends the test.
    for (std::size_t n = 1; n <= 49; ++n)
        for (std::size_t at = 0; at < n; ++at)
            for (char c : bytes) {
                std::string s(n, 'a');
                s[at] = c;
                // The leading "<" shows that the function appends and keeps what the string
                // already holds.
                std::string out = "<";
                velk::append_json_string(out, s);
                ASSERT_EQ(out, "<" + json::serialize(json::string(s))) << "length " << n << " at " << at << " byte "
                                                                          << int(static_cast<unsigned char>(c));
                bool unchanged = json::serialize(json::string(s)) == "\"" + s + "\"";
                ASSERT_EQ(velk::json_string_is_plain(s), unchanged) << "length " << n << " at " << at;
            }
}

TEST(JsonText, PiecesAppendInOrderAndTheStringGrowsGeometrically) {
    std::string big(300, 'b');
    std::string out = "x";
    velk::append_pieces(out);
    velk::append_pieces(out, "");
    EXPECT_EQ(out, "x");
    velk::append_pieces(out, "a", "", "bc");
    EXPECT_EQ(out, "xabc");
    velk::append_pieces(out, "{", big, "}");
    EXPECT_EQ(out, "xabc{" + big + "}");
    // A piece is what a string view of it holds: a buffer to its terminating NUL, a view
    // of part of a text, an empty view without data.
    char buffer[16] = "id";
    const std::string text = "0123456789abcdefghij";
    out = "";
    // The pieces give 2 + 14 + 0 + 20 = 36 characters; the rest of the 16-byte buffer is not
    // copied.
    velk::append_pieces(out, buffer, std::string_view(text).substr(3, 14), std::string_view(), text);
    EXPECT_EQ(out, "id3456789abcdefg0123456789abcdefghij");
    // Many small appends: the string is reallocated a few dozen times, not once per append.
    out.clear();
    // Asks for the old capacity to be released, so that growth is counted from a small buffer.
    out.shrink_to_fit();
    int reallocations = 0;
    for (int i = 0; i < 20000; ++i) {
        auto before = out.capacity();
        velk::append_pieces(out, "{\"k\":", std::to_string(i), "}");
        // A changed capacity counts as one reallocation. The final text has 208890 characters:
        // doubling from 15 takes 14 steps and growing by half about 24, both under the limit of
        // 40.
        reallocations += out.capacity() != before;
    }
    EXPECT_LT(reallocations, 40);
    EXPECT_EQ(out.substr(0, 13), "{\"k\":0}{\"k\":1");
}
