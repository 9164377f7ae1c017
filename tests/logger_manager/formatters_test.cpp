/*
 * Checks the JSON line of StandardizedFormatter and the coloured text of ColoredFormatter, largely
 * by exact comparison. Tests build a record with make_record, adjust its level, attributes or
 * exception, and format it directly; json_line then gives the parsed object where values and key
 * order matter more than bytes. Two tests go through a logger and stream handlers instead, to
 * cover several formatters sharing one record and a formatter that throws. The closing test
 * compares whole lines with reference_line, which builds the same text in plain, slower steps.
 * Formatters are reused across cases, so nothing may carry over from one record to the next.
 */
#include "velk_agents/utils/logger_manager.hpp"

#include "support.hpp"
#include "velk/errors.hpp"
#include "qira_core/logger/secret_masking.hpp"
#include "velk/text.hpp"
#include "velk/utf8.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace lg = velk::logging;
namespace u = velk_agents::utils;
using namespace test_support;

TEST(StandardizedFormatterTest, InfoLineByteForByte) {
    u::StandardizedFormatter f;
    auto r = make_record("hello");
    // The colour codes sit inside the quotes of the message value, so the raw line is not valid
    // JSON until they are stripped. The RESET after "hello" also ends the outer grey, which leaves
    // the closing quote and brace uncoloured.
    EXPECT_EQ(f.format(r), GREY + R"({"level": "INFO", "timestamp": "2025-07-23T00:29:05.091234+00:00", "message": ")" +
                               GREEN + "hello" + RESET + "\"}" + RESET);
}

// Doubles near 1753230545 lie about 0.24 microseconds apart, which decides the close cases:
// .0000005 is stored as about 0.48 microseconds and gives zero, .0000015 as about 1.43 and gives
// one, and .9999996 rounds to a full million and carries into second 06. When the microseconds are
// zero the fraction is left out altogether. Before 1970 the seconds round down: -1.25 is two
// seconds before the epoch plus 0.75.
TEST(StandardizedFormatterTest, TimestampsInUtcRoundedToTheMicrosecond) {
    struct Case { double created; const char* want; };
    // Expected texts as datetime.fromtimestamp(t, timezone.utc).isoformat() gives them.
    const Case cases[] = {
        {1753230545.091234, "2025-07-23T00:29:05.091234+00:00"},
        {1753230545.0, "2025-07-23T00:29:05+00:00"},
        {1753230545.9999996, "2025-07-23T00:29:06+00:00"},
        {1753230545.0000005, "2025-07-23T00:29:05+00:00"},
        {1753230545.0000015, "2025-07-23T00:29:05.000001+00:00"},
        {1744816098.323, "2025-04-16T15:08:18.323000+00:00"},
        {0.5, "1970-01-01T00:00:00.500000+00:00"},
        {-1.25, "1969-12-31T23:59:58.750000+00:00"},
        {951825600.0, "2000-02-29T12:00:00+00:00"},
    };
    u::StandardizedFormatter f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto r = make_record();
        r.created = c.created;
        EXPECT_EQ(json_line(f.format(r)).at("timestamp").as_string(), c.want);
    }
}

TEST(StandardizedFormatterTest, MessageCutAtTheCodePointBoundary) {
    EXPECT_EQ(u::TRUNCATED_MESSAGE.size(), 15u);
    // The limit leaves room for the mark: 499985 code points plus its 15 make 500000, the longest
    // message that can be written.
    EXPECT_EQ(u::MAX_MESSAGE_LENGTH + u::TRUNCATED_MESSAGE.size(), 500000u);
    u::StandardizedFormatter f;
    auto repeat = [](std::string_view unit, std::size_t n) {
        std::string s;
        s.reserve(unit.size() * n);
        for (std::size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    struct Case { const char* unit; std::size_t count; bool cut; };
    // Each unit is tried by code points, not bytes: 499985 "é" take 999970 bytes and still pass
    // whole. One more code point triggers the cut, so a message of 499986 comes out as 500000,
    // longer than it went in.
    for (auto c : {Case{"a", 499985, false}, Case{"a", 499986, true}, Case{"é", 499985, false},
                   Case{"é", 499986, true}, Case{"😀", 600000, true}}) {
        SCOPED_TRACE(std::string(c.unit) + " x " + std::to_string(c.count));
        const std::string msg = repeat(c.unit, c.count);
        auto r = make_record(msg);
        const std::string got(json_line(f.format(r)).at("message").as_string());
        if (!c.cut) {
            EXPECT_EQ(got, msg);
        } else {
            EXPECT_EQ(velk::utf8_length(got), 500000u);
            EXPECT_EQ(got, repeat(c.unit, 499985) + "... [TRUNCATED]");
        }
    }
}

// The error key has two sources. At ERROR and above, details from a non-empty mapping extra or
// from the exception are written fourth, before the extras; the extras then follow in their own
// order. Below ERROR an exception is ignored and an error extra is just another extra.
TEST(StandardizedFormatterTest, ErrorDetailsPlacement) {
    const boost::json::value details_of_boom = {
        {"message", "boom"}, {"code", "EXCEPTION"}, {"stacktrace", "ValueError: boom\n"}};
    struct Case {
        const char* what;
        int level;
        bool with_exception;
        std::optional<boost::json::value> error_extra;
        std::vector<std::string> keys;
        std::optional<boost::json::value> error;
    };
    // The three possible key orders: no error at all, error written as details ahead of the
    // extras, and error written as an extra after "other".
    const std::vector<std::string> plain = {"level", "timestamp", "message", "other"};
    const std::vector<std::string> fourth = {"level", "timestamp", "message", "error", "other"};
    const std::vector<std::string> last = {"level", "timestamp", "message", "other", "error"};
    const boost::json::value mapping = {{"code", "E1"}, {"message", "custom"}};
    const Case cases[] = {
        {"WARNING with an exception has no error", lg::WARNING, true, std::nullopt, plain, std::nullopt},
        {"ERROR with an exception", lg::ERROR, true, std::nullopt, fourth, details_of_boom},
        {"CRITICAL with an exception", lg::CRITICAL, true, std::nullopt, fourth, details_of_boom},
        {"ERROR without exception", lg::ERROR, false, std::nullopt, plain, std::nullopt},
        {"mapping extra at INFO stays among the extras", lg::INFO, false, mapping, last, mapping},
        {"mapping extra at ERROR goes fourth", lg::ERROR, true, mapping, fourth, mapping},
        {"text extra at INFO among extras", lg::INFO, false, boost::json::value("oops"), last, boost::json::value("oops")},
        {"text extra at ERROR with exception keeps fourth place, its own value",
         lg::ERROR, true, boost::json::value("oops"), fourth, boost::json::value("oops")},
        {"empty mapping at ERROR is not details, written as extra", lg::ERROR, false, boost::json::object{}, last,
         boost::json::object{}},
    };
    u::StandardizedFormatter f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = make_record("m", c.level);
        // Where a case has both an exception and an error extra, the extra's value wins. A text
        // extra is not details, so the exception's details take fourth place first and the text
        // then replaces the value without moving the key.
        if (c.with_exception) r.exc_info = std::make_exception_ptr(velk::ValueError("boom"));
        // Added before the error extra so that the two positions can be told apart: fourth if it
        // came from the details, last if it came from the extras.
        r.attributes["other"] = 1;
        if (c.error_extra) r.attributes["error"] = *c.error_extra;
        const std::string line = f.format(r);
        auto o = json_line(line);
        EXPECT_EQ(keys_of(o), c.keys);
        if (c.error) {
            EXPECT_EQ(o.at("error"), *c.error);
        }
        // Searches the whole line, since a dropped exception must not show up under some other key
        // either.
        if (c.with_exception && !c.error) {
            EXPECT_EQ(line.find("boom"), std::string::npos);
        }
    }
}

TEST(StandardizedFormatterTest, ExtractErrorInfoDirectly) {
    auto r = make_record("m", lg::ERROR);
    EXPECT_FALSE(u::StandardizedFormatter::_extract_error_info(r));
    // An exception with a cause: the second argument becomes the one that is printed first in the
    // stack trace, as Python prints chained exceptions.
    r.exc_info = std::make_exception_ptr(velk::RuntimeError(
        "outer", std::make_exception_ptr(velk::KeyError("inner"))));
    auto d = u::StandardizedFormatter::_extract_error_info(r);
    ASSERT_TRUE(d);
    EXPECT_EQ(keys_of(*d), (std::vector<std::string>{"message", "code", "stacktrace"}));
    EXPECT_EQ(d->at("message"), "outer");
    EXPECT_EQ(d->at("stacktrace"),
              "KeyError: inner\n\nThe above exception was the direct cause of the following exception:\n\n"
              "RuntimeError: outer\n");
    // A non-empty mapping under "error" takes precedence over the exception and is returned as it
    // is, without adding code or stacktrace.
    r.attributes["error"] = {{"x", 1}};
    EXPECT_EQ(*u::StandardizedFormatter::_extract_error_info(r), (boost::json::object{{"x", 1}}));
    // Text is not a mapping, so the exception set above is used again and the code is back to
    // "EXCEPTION".
    r.attributes["error"] = "text";
    EXPECT_EQ(u::StandardizedFormatter::_extract_error_info(r)->at("code"), "EXCEPTION");
}

TEST(StandardizedFormatterTest, ExtraFieldsReplaceLevelAndTimestampInPlace) {
    u::StandardizedFormatter f;
    auto r = make_record("m", lg::WARNING);
    // Here timestamp comes before level, yet the output keeps level first: assigning to an
    // existing key changes its value in place, and only new keys such as agent are appended. The
    // level also stays the number 7 rather than becoming text.
    r.attributes = {{"timestamp", "custom-ts"}, {"agent", "a1"}, {"level", 7}, {"name_like", "x"}};
    auto o = json_line(f.format(r));
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"level", "timestamp", "message", "agent", "name_like"}));
    EXPECT_EQ(o.at("level"), 7);
    EXPECT_EQ(o.at("timestamp"), "custom-ts");
}

TEST(StandardizedFormatterTest, StandardAttributesAndStackInfoNeverAppear) {
    u::StandardizedFormatter f;
    auto r = make_record("m", lg::INFO);
    r.stack_info = "Stack (most recent call last):\n  somewhere";
    r.exc_text = "cached";
    // Names that belong to the record itself are dropped even when set as attributes, so of these
    // three only "kept" reaches the line.
    r.attributes = {{"getMessage", 1}, {"args", 2}, {"kept", 3}};
    const std::string line = f.format(r);
    EXPECT_EQ(keys_of(json_line(line)), (std::vector<std::string>{"level", "timestamp", "message", "kept"}));
    EXPECT_EQ(line.find("somewhere"), std::string::npos);
}

TEST(StandardizedFormatterTest, TextEscapingAndColouringOfEveryMessageKey) {
    u::StandardizedFormatter f;
    {
        auto r = make_record("naïve “quotes” 日本 say \"hi\" back\\slash\nnew");
        const std::string line = f.format(r);
        // Text beyond ASCII is written as it is, while quotes, backslashes and newlines are
        // escaped before the colour goes in, so the codes enclose escaped text.
        EXPECT_NE(line.find("\"message\": \"" + GREEN + "naïve “quotes” 日本 say \\\"hi\\\" back\\\\slash\\nnew" + RESET + "\"}"),
                  std::string::npos)
            << line;
    }
    {
        auto r = make_record("top", lg::ERROR);
        r.exc_info = std::make_exception_ptr(velk::ValueError("inner \"q\""));
        // Each entry probes one limit of the colouring. In error_message no quote stands directly
        // before "message"; the value 5 is not a string; and in the list "message" is followed by
        // a comma, not a colon. Only the nested text value is coloured.
        r.attributes = {{"error_message", "not coloured"},
                        {"payload", {{"message", "nested"}, {"n", {{"message", 5}}}}},
                        {"list", boost::json::array{"message", ":"}}};
        const std::string line = f.format(r);
        // The record's level picks the colour for each message key in the line, so the exception's
        // message and the nested one are red as well.
        const std::string red = "\x1b[31m";
        EXPECT_NE(line.find("\"message\": \"" + red + "top" + RESET + "\""), std::string::npos);
        EXPECT_NE(line.find("\"message\": \"" + red + "inner \\\"q\\\"" + RESET + "\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"message\": \"" + red + "nested" + RESET + "\""), std::string::npos);
        EXPECT_NE(line.find("\"error_message\": \"not coloured\""), std::string::npos);
        EXPECT_NE(line.find("\"message\": 5"), std::string::npos);
        EXPECT_NE(line.find("[\"message\", \":\"]"), std::string::npos);
        // Without the colour codes it is plain JSON with the values as given.
        auto o = json_line(line);
        EXPECT_EQ(o.at("payload").at("message"), "nested");
        EXPECT_EQ(o.at("error").at("message"), "inner \"q\"");
    }
}

TEST(FormatterColours, PerLevelInBothFormatters) {
    struct Case { int level; const char* color; };
    // Only the five standard levels have a colour of their own. Others, such as 25 between INFO
    // and WARNING, are not rounded to a neighbour but get white, "\x1b[37m". DEBUG's colour is the
    // plain reset code.
    const Case cases[] = {{10, "\x1b[0m"}, {20, "\x1b[32m"}, {30, "\x1b[33m"}, {40, "\x1b[31m"},
                          {50, "\x1b[35m"}, {25, "\x1b[37m"}, {0, "\x1b[37m"}, {60, "\x1b[37m"}};
    u::StandardizedFormatter json;
    u::ColoredFormatter text("%(message)s", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(u::level_color(c.level), c.color);
        // LOG_COLORS has no entry for the fallback, so a lookup in the map needs the same white
        // default that level_color supplies.
        auto it = u::LOG_COLORS.find(c.level);
        EXPECT_EQ(it == u::LOG_COLORS.end() ? std::string("\x1b[37m") : it->second, c.color);
        auto r = make_record("msg", c.level);
        EXPECT_NE(json.format(r).find(std::string("\"message\": \"") + c.color + "msg" + RESET + "\""),
                  std::string::npos);
        EXPECT_EQ(text.format(r), c.color + std::string("msg") + RESET);
    }
    EXPECT_EQ(u::LOG_COLORS.size(), 5u);
}

TEST(ColoredFormatterTest, TraditionalHeaderWithDefaults) {
    // Fixes the zone so that the expected 15:08:18 does not depend on the machine running the
    // test.
    ScopedTimeZone utc("UTC");
    u::ColoredFormatter f{std::string(u::DEFAULT_LOG_FORMAT), std::string(u::DEFAULT_DATE_FORMAT)};
    auto r = make_record("connected");
    r.created = 1744816098.3239;  // 15:08:18 and 323.9 ms: milliseconds are cut, not rounded
    // The header takes its milliseconds from this field and not from created, so both are set to
    // agree.
    r.msecs = 323;
    EXPECT_EQ(f.format(r), GREY + "[16/04/2025 15:08:18.323 velk_agents.utils.a2a_connector INFO]" + RESET + " " + GREEN +
                               "connected" + RESET);
    r.levelno = lg::ERROR;
    r.levelname = "ERROR";
    r.exc_info = std::make_exception_ptr(velk::ValueError("boom"));
    // The exception text follows the RESET on a new line, uncoloured and without a final newline,
    // unlike the stacktrace value in the JSON details.
    EXPECT_EQ(f.format(r), GREY + "[16/04/2025 15:08:18.323 velk_agents.utils.a2a_connector ERROR]" + RESET + " " +
                               "\x1b[31m" + "connected" + RESET + "\nValueError: boom");
}

TEST(ColoredFormatterTest, FormatsACopyAndNeverChangesTheRecord) {
    u::ColoredFormatter f("%(levelname)s %(message)s", std::nullopt);
    auto r = make_record("same");
    const std::string first = f.format(r);
    // If the first pass had stored its coloured text on the record, this one would wrap it in a
    // second pair of codes.
    const std::string second = f.format(r);
    EXPECT_EQ(first, "INFO " + GREEN + "same" + RESET);
    EXPECT_EQ(second, first) << "a second pass colours once only";
    EXPECT_EQ(r.msg, "same");
    EXPECT_TRUE(r.attributes.empty()) << "neither message nor asctime is left on the record";
    EXPECT_FALSE(r.exc_text);
}

namespace {
// The counter gives each caller a logger of its own, so handlers added in one test do not receive
// another's records. As the first call, "f1" becomes "f11".
std::string unique_name(std::string_view base) {
    static int n = 0;
    return std::string(base) + std::to_string(++n);
}
}  // namespace

// Two handlers with coloured formatters and one with JSON on one logger: each line is coloured
// once and the JSON carries the plain message.
TEST(ColoredFormatterTest, SecondHandlerDoesNotColourTwice) {
    std::ostringstream a, b, j;
    auto ha = std::make_shared<lg::StreamHandler>(a);
    auto hb = std::make_shared<lg::StreamHandler>(b);
    auto hj = std::make_shared<lg::StreamHandler>(j);
    auto colored = std::make_shared<u::ColoredFormatter>("%(levelname)s %(message)s", std::nullopt);
    ha->set_formatter(colored);
    hb->set_formatter(std::make_shared<u::ColoredFormatter>("%(levelname)s %(message)s", std::nullopt));
    hj->set_formatter(std::make_shared<u::StandardizedFormatter>());
    lg::Logger& l = lg::get_logger(unique_name("f1"));
    // Keeps the record from going on to handlers of parent loggers, so only the three added here
    // write it.
    l.set_propagate(false);
    l.add_handler(ha);
    l.add_handler(hb);
    l.add_handler(hj);
    // One call sends the same record to the three handlers. The JSON one was added last, so colour
    // left behind by either text formatter would show in its message.
    l.warning("careful");
    const std::string yellow = "\x1b[33m";
    EXPECT_EQ(a.str(), "WARNING " + yellow + "careful" + RESET + "\n");
    EXPECT_EQ(b.str(), a.str());
    auto o = json_line(j.str());
    EXPECT_EQ(o.at("message"), "careful");
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"level", "timestamp", "message"}));
    EXPECT_EQ(j.str().find(yellow + yellow), std::string::npos);
}

// A plain formatter of the facility leaves "message" and "asctime" on the record; the JSON line
// shows them as attributes set later.
TEST(StandardizedFormatterTest, AttributesSetByAnEarlierPlainFormatter) {
    lg::Formatter plain("%(asctime)s %(message)s");
    u::StandardizedFormatter json;
    auto r = make_record("m");
    r.attributes["extra1"] = 1;
    // The returned text is not needed; the call is made for the attributes it leaves on the
    // record.
    plain.format(r);
    auto o = json_line(json.format(r));
    // The leftover message overwrites the third key with the same text, while asctime is new and
    // lands after extra1, which was set earlier.
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"level", "timestamp", "message", "extra1", "asctime"}));
    EXPECT_EQ(o.at("message"), "m");
}

TEST(SecretMasking, SecretExtrasAreMaskedInBothOutputsButNotOnTheRecord) {
    u::StandardizedFormatter json;
    u::ColoredFormatter text("%(message)s token=%(token)s", std::nullopt);
    auto r = make_record("calling");
    // Masking goes by key name and reaches into nested objects: Authorization inside headers is
    // hidden while its neighbour accept is kept. input_tokens shows that merely containing "token"
    // is not enough to be masked.
    r.attributes = {{"api_key", "sk-live-123"}, {"headers", {{"Authorization", "Bearer xyz"}, {"accept", "*/*"}}},
                    {"token", "t0k"}, {"input_tokens", 12}};
    const std::string line = json.format(r);
    EXPECT_EQ(line.find("sk-live-123"), std::string::npos);
    EXPECT_EQ(line.find("Bearer xyz"), std::string::npos);
    auto o = json_line(line);
    EXPECT_EQ(o.at("api_key"), "***");
    EXPECT_EQ(o.at("headers").at("Authorization"), "***");
    EXPECT_EQ(o.at("headers").at("accept"), "*/*");
    EXPECT_EQ(o.at("input_tokens"), 12);
    // The text formatter masks as well when its pattern pulls in an extra by name, here through
    // %(token)s.
    EXPECT_EQ(strip_ansi(text.format(r)), "calling token=***");
    EXPECT_EQ(r.attributes.at("api_key"), "sk-live-123") << "the record itself is left as given";
}

TEST(FormatFailure, GoesToTheHandlersErrorPathAndTheRecordIsNotWritten) {
    std::ostringstream out;
    auto h = std::make_shared<lg::StreamHandler>(out);
    // The pattern names a field the record does not have, so formatting throws before anything is
    // written to the stream.
    h->set_formatter(std::make_shared<u::ColoredFormatter>("%(nope)s", std::nullopt));
    lg::Logger& l = lg::get_logger(unique_name("failing"));
    l.set_propagate(false);
    l.add_handler(h);
    // The handler reports the failure on standard error instead of letting it reach the caller, so
    // the capture must start before the warning and be collected right after it.
    testing::internal::CaptureStderr();
    l.warning("lost");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err, "--- Logging error ---\nValueError: Formatting field not found in record: 'nope'\nMessage: 'lost'\nArguments: ()\n");
}

TEST(Constants, FormatsAndFlag) {
    // The grey and its reset belong to the pattern itself, so the header keeps its colour whatever
    // the level. The milliseconds are padded to three digits, so 7 appears as 007.
    EXPECT_EQ(u::DEFAULT_LOG_FORMAT, "\x1b[90m[%(asctime)s.%(msecs)03d %(name)s %(levelname)s]\x1b[0m %(message)s");
    EXPECT_EQ(u::DEFAULT_DATE_FORMAT, "%d/%m/%Y %H:%M:%S");
    EXPECT_EQ(u::TRUNCATED_MESSAGE, "... [TRUNCATED]");
    EXPECT_TRUE(u::QIRA_CORE_AVAILABLE);
}

namespace {

// The line as the documented steps build it, done the slow way: the entry mapping, the text
// module's json.dumps, then the colouring pattern applied with a regular expression engine.
std::string reference_line(const lg::LogRecord& r, const std::string& timestamp) {
    boost::json::object entry;
    entry["level"] = r.levelname;
    entry["timestamp"] = timestamp;
    std::string msg = r.msg;
    if (velk::utf8_length(msg) > u::MAX_MESSAGE_LENGTH)
        msg = velk::utf8_cut(msg, u::MAX_MESSAGE_LENGTH) + std::string(u::TRUNCATED_MESSAGE);
    entry["message"] = msg;
    if (r.levelno >= lg::ERROR) {
        // The details come from the formatter's own helper, so this comparison covers their place,
        // masking and colouring; their content is checked by the tests above. An empty mapping is
        // skipped here and comes in as an extra below.
        if (auto e = u::StandardizedFormatter::_extract_error_info(r); e && !e->empty()) entry["error"] = *e;
    }
    // Runs after the error step so that extras overwrite earlier keys in place, which is what
    // keeps a text error fourth and a replaced level first.
    for (const auto& kv : r.attributes)
        if (!lg::is_standard_attribute(kv.key())) entry[kv.key()] = kv.value();
    boost::json::value v = std::move(entry);
    // Masks the finished entry as a whole, so error details and overridden keys are covered along
    // with ordinary extras.
    qira_core::logger::mask_secret_values(v);
    velk::JsonDumpsOptions o;
    o.ensure_ascii = false;
    const std::string json = velk::json_dumps(v, o);
    // The opening quote is part of the pattern, which keeps error_message out. The group takes an
    // escaped pair as one unit, so for "q\" b" it runs past the escaped quote and stops at the
    // real closing one.
    const std::regex pattern(R"re("message":\s*"((?:[^"\\]|\\.)*)")re");
    const std::string color(u::level_color(r.levelno));
    // The captured text is put back still escaped. The grey wrapper is added after the
    // replacement, around the whole line.
    return GREY + std::regex_replace(json, pattern, "\"message\": \"" + color + "$1" + RESET + "\"") + RESET;
}

}  // namespace

// Byte equality also catches differences that parsing would hide, such as number formats, spacing,
// escapes and the placing of colour codes.
TEST(StandardizedFormatterTest, SameTextAsTheStepByStepReference) {
    struct Case {
        const char* what;
        std::string msg;
        int level;
        boost::json::object extra;
        bool with_exception = false;
    };
    // Some cases reach steps that rarely meet: a level replaced by a mapping whose own message
    // gets coloured, a secret inside a list within an object, and bytes that are not valid UTF-8
    // beside a real replacement character.
    const std::vector<Case> cases = {
        {"plain", "hello", lg::INFO, {}},
        {"escapes", "q\" b\\ \n\r\t\b\f \x01\x1f\x7f end", lg::WARNING, {}},
        {"invalid utf-8", "bad \xff\xfe cut \xe2\x82 surrogate \xed\xa0\x80 real \xef\xbf\xbd", lg::INFO, {}},
        {"non-ascii", "日本語 😀 naïve", lg::DEBUG, {{"ключ", "значение"}}},
        {"numbers and kinds",
         "n",
         lg::INFO,
         {{"f", 0.1}, {"g", 1e-05}, {"h", 1e16}, {"i", -7}, {"u", std::uint64_t(18446744073709551615ull)},
          {"b", false}, {"z", nullptr}, {"arr", boost::json::array{1, "two", 3.5, boost::json::object{{"message", "m"}}}}}},
        {"nested message keys", "top", lg::CRITICAL,
         {{"data", {{"message", "inner \"x\""}, {"error_message", "no"}, {"deep", {{"message", 1}}}}}}},
        {"error mapping at ERROR", "e", lg::ERROR, {{"a", 1}, {"error", {{"message", "custom"}, {"code", "E"}}}}},
        {"exception details", "e", lg::ERROR, {{"after", true}}, true},
        {"level override with a mapping", "o", lg::INFO, {{"level", {{"message", "lvl"}}}, {"timestamp", 5}}},
        {"secrets", "s", lg::INFO,
         {{"token", "abc"}, {"cfg", {{"password", "p"}, {"list", boost::json::array{{{"api_key", "k"}}}}}}, {"key", nullptr}}},
        {"custom level", "c", 25, {{"message_id", "x"}}},
        {"longer message", std::string(3000, 'x') + "é", lg::INFO, {}},
    };
    u::StandardizedFormatter f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = make_record(c.msg, c.level);
        r.attributes = c.extra;
        if (c.with_exception)
            r.exc_info = std::make_exception_ptr(velk::RuntimeError("outer", std::make_exception_ptr(velk::ValueError("in"))));
        const std::string got = f.format(r);
        // This is the timestamp of make_record's default created value, which no case changes.
        const std::string want = reference_line(r, "2025-07-23T00:29:05.091234+00:00");
        EXPECT_EQ(got, want);
    }
}
