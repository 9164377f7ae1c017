// Reading JSON from outside: unpaired surrogate escapes, numbers beyond a double, and the
// error texts that may leave the process; masking and cutting of error bodies.

#include "velk/errors.hpp"
#include "velk/json_read.hpp"
#include "velk/json_text.hpp"
#include "velk/secret_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace json = boost::json;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(ReadJson, UnpairedSurrogateEscapesReadAsReplacement) {
    struct Case {
        const char* text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"("a\ud83d")", "a" + kReplacement},                                // high at the end
        {R"("\ud83dz")", kReplacement + "z"},                                 // high then a letter
        {R"("\udc00")", kReplacement},                                        // low alone
        {R"("\ud83d\u0041")", kReplacement + "A"},                            // high then no low
        {R"("\ud83d\ud83d\ude00")", kReplacement + "\xF0\x9F\x98\x80"},       // lone high, then a pair
        {R"("\uD83D\uDE00 ok")", "\xF0\x9F\x98\x80 ok"},                      // a pair, upper case
        {R"("\\ud83d")", "\\ud83d"},                                          // an escaped backslash
        {R"("\\\ud83d")", "\\" + kReplacement},                               // backslash then a lone high
        {"\"\\ud83d\"", kReplacement},                                        // short text (the parser's slow path)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        boost::system::error_code ec;
        json::value v = velk::read_json(c.text, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(v.is_string());
        EXPECT_EQ(std::string(v.get_string()), c.want);
    }
    // Inside keys and nested values too, with the storage and options the caller gives.
    json::monotonic_resource resource;
    json::parse_options options;
    options.max_depth = 4;
    boost::system::error_code ec;
    json::value v = velk::read_json(R"({"k\udbff":[{"t":"x\ud800"}]})", ec, &resource, options);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(v.at("k" + kReplacement).at(0).at("t"), json::value("x" + kReplacement));
    (void)velk::read_json(R"([[[[["\ud800"]]]]])", ec, {}, options);
    EXPECT_EQ(ec, json::error::too_deep);
}

TEST(ReadJson, NumbersBeyondADoubleAreRefused) {
    const std::vector<std::string> refused = {
        "1e400", "-1e400", R"({"n":[1,2,{"m":1E999}]})", "1" + std::string(400, '0'), R"({"t":"\ud83d","n":1e400})",
        "NaN", "Infinity", "-Infinity", R"({"a":1} x)", R"({"a":)",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        boost::system::error_code ec;
        (void)velk::read_json(text, ec);
        EXPECT_TRUE(ec);
        try {
            (void)velk::read_json(text);
            ADD_FAILURE() << "read";
        } catch (const velk::ValueError& e) {
            std::string what = e.what();
            EXPECT_EQ(what.rfind("Invalid JSON: ", 0), 0u) << what;
            EXPECT_EQ(what.find("boost"), std::string::npos) << what;
        }
    }
    boost::system::error_code ec;
    (void)velk::read_json(R"({"n":1e400})", ec);
    EXPECT_EQ(ec, velk::JsonReadError::non_finite_number);
    EXPECT_EQ(ec.message(), "a number is out of range");
    // The largest finite numbers still read.
    json::value v = velk::read_json("[1.7976931348623157e308, -1e308, 1e-400, 18446744073709551615]", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(v.at(0).as_double(), std::numeric_limits<double>::max());
    EXPECT_EQ(v.at(2).as_double(), 0.0);
    EXPECT_EQ(v.at(3).as_uint64(), 18446744073709551615u);
}

// Found by fuzzing: Boost 1.81 reads some decimals one unit in the last place off, so that
// a number a model sent came out changed in our events and did not read back to itself.
// Each reads as the correctly rounded double, and what we write of it reads back the same.
TEST(ReadJson, DecimalsReadCorrectlyRounded) {
    for (const char* text : {"4.5e46", "0.1", "123456.789e-3", "2.2250738585072014e-308", "1.7976931348623157e308",
                             "-7.0064923216240854e-46", "9007199254740993.0", "3.0000000000000004"}) {
        SCOPED_TRACE(text);
        boost::system::error_code ec;
        json::value v = velk::read_json(text, ec);
        ASSERT_FALSE(ec);
        ASSERT_TRUE(v.is_double());
        EXPECT_EQ(v.get_double(), std::strtod(text, nullptr));
        std::string written;
        velk::append_json(written, v);
        EXPECT_EQ(velk::read_json(written, ec).get_double(), v.get_double()) << written;
    }
}

TEST(ReadJson, IntegerOfAnyNumberNeverThrows) {
    struct Case {
        json::value v;
        std::int64_t want;
    };
    const std::vector<Case> cases = {
        {json::value(12), 12},          {json::value(std::uint64_t(1) << 63), -1}, {json::value(2.9), 2},
        {json::value(1e20), -1},        {json::value(-1e20), -1},                  {json::value("7"), -1},
        {json::value(std::nan("")), -1}, {json::value(std::numeric_limits<double>::infinity()), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.v));
        EXPECT_EQ(velk::json_int_or(c.v, -1), c.want);
    }
}

// JSON has no text for a non-finite number: what we write puts null in its place, so that
// whatever holds one stays readable.
TEST(JsonText, NonFiniteNumbersAreWrittenAsNull) {
    json::object o{{"inf", std::numeric_limits<double>::infinity()},
                   {"ninf", -std::numeric_limits<double>::infinity()},
                   {"nan", std::nan("")},
                   {"x", json::array{1.5, std::numeric_limits<double>::infinity()}}};
    std::string out;
    velk::append_json(out, json::value(o));
    EXPECT_EQ(out, R"({"inf":null,"ninf":null,"nan":null,"x":[1.5E0,null]})");
    boost::system::error_code ec;
    (void)velk::read_json(out, ec);
    EXPECT_FALSE(ec);
}

TEST(ScrubErrorBody, TheKeyIsMaskedBeforeTheCut) {
    const std::string key = "sk-" + std::string(297, 'a');
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"short with the key", "bad key " + key + " given"},
        {"key across the cut", std::string(4000, '.') + key},
        {"key just at the cut", std::string(4095, '.') + key},
        {"huge body, key at the end", std::string(8u << 20, '.') + key},
        {"a piece of the key", "provided: " + key.substr(0, 10) + "..." + key.substr(key.size() - 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = velk::scrub_error_body(c.body, key);
        EXPECT_LE(out.size(), velk::ERROR_BODY_LIMIT + 16);
        EXPECT_EQ(out.find("aaaaaa"), std::string::npos) << out.substr(out.size() > 60 ? out.size() - 60 : 0);
    }
    EXPECT_EQ(velk::scrub_error_body("bad key " + key + " given", key), "bad key *** given");
    EXPECT_EQ(velk::scrub_error_body("no secret here", ""), "no secret here");
    std::string cut = velk::scrub_error_body(std::string(5000, 'x'), "");
    EXPECT_EQ(cut, std::string(velk::ERROR_BODY_LIMIT, 'x') + " ... [cut]");
    // A cut inside a character keeps the text valid UTF-8.
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += "\xC3\xA9";
    std::string cut_wide = velk::scrub_error_body(wide, "");
    EXPECT_EQ(cut_wide, wide.substr(0, velk::ERROR_BODY_LIMIT) + " ... [cut]");
    std::string odd = "x" + wide;
    EXPECT_EQ(velk::scrub_error_body(odd, ""), odd.substr(0, velk::ERROR_BODY_LIMIT - 1) + " ... [cut]");
}

TEST(ErrorText, ASystemErrorGivesNoSourceLocation) {
    json::value v = 1e20;
    try {
        (void)v.to_number<std::int64_t>();
        FAIL();
    } catch (...) {
        std::string text = velk::error_text(std::current_exception());
        EXPECT_EQ(text, "not exact");
    }
    try {
        (void)json::parse("{");
        FAIL();
    } catch (...) {
        std::string text = velk::error_text(std::current_exception());
        EXPECT_EQ(text.find(".hpp"), std::string::npos) << text;
        EXPECT_EQ(text.find("boost.json"), std::string::npos) << text;
    }
}

}  // namespace
