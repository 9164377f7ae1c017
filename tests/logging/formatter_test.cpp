/*
 * Tests the logging layer itself: how Formatter expands %-style fields, which formats it refuses
 * and when, how exceptions become text, and how StreamHandler writes, reports failures and copes
 * with several threads. Formatter tests pass a hand-made record to format() with local time fixed
 * to UTC. As format() also stores results in the record, a record used twice carries them into the
 * second call. Tests that log through a logger use a fresh name with propagation off, so only the
 * handlers they attach see the records.
 */
#include "logging/logging.hpp"

#include "velk/errors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

namespace lg = velk::logging;

namespace {

// Local time is UTC for these tests, so that asctime texts are fixed.
class FormatterTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library read the changed TZ; local time conversion need not notice it
        // otherwise.
        tzset();
    }
    void TearDown() override {
        if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    static lg::LogRecord record(std::string msg = "hello", int level = lg::INFO) {
        lg::LogRecord r;
        r.name = "app.module";
        r.msg = std::move(msg);
        r.levelno = level;
        r.levelname = lg::get_level_name(level);
        r.pathname = "/src/app/module.cpp";
        r.filename = "module.cpp";
        r.module = "module";
        r.lineno = 42;
        r.funcName = "run";
        r.created = 1744816098.323;  // 2025-04-16 15:08:18.323 UTC
        // Kept as a separate field, so it must be changed together with the fraction of created.
        r.msecs = 323;
        r.relativeCreated = 12.5;
        r.thread = 77;
        r.threadName = "MainThread";
        r.process = 1234;
        r.processName = "MainProcess";
        return r;
    }

private:
    std::optional<std::string> saved_tz_;
};

}  // namespace

TEST_F(FormatterTest, FieldsWithConversionsFlagsAndWidths) {
    struct Case { const char* fmt; const char* want; };
    // INFO is level 20, hence 00020 with %05d, 14 in hexadecimal and 24 in octal. A precision cuts
    // text, so .2s turns INFO into IN, and fields that are not set print as None.
    const Case cases[] = {
        {"%(message)s", "hello"},
        {"%(name)s|%(levelname)s|%(levelno)d", "app.module|INFO|20"},
        {"[%(levelname)-8s]", "[INFO    ]"},
        {"[%(levelname)8s]", "[    INFO]"},
        {"%(levelname).2s", "IN"},
        {"%(msecs)03d", "323"},
        {"%(levelno)05d", "00020"},
        {"%(lineno)d %(funcName)s %(filename)s %(module)s %(pathname)s", "42 run module.cpp module /src/app/module.cpp"},
        {"%(process)d %(processName)s %(thread)d %(threadName)s", "1234 MainProcess 77 MainThread"},
        {"%(created)f", "1744816098.323000"},
        {"%(created)s", "1744816098.323"},
        {"%(relativeCreated).1f", "12.5"},
        {"%(msg)r", "'hello'"},
        {"%(exc_text)s %(stack_info)s", "None None"},
        {"100%% %(message)s", "100% hello"},
        {"%(levelno)x %(levelno)o %(levelno)X", "14 24 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        lg::Formatter f(c.fmt);
        // A new record for each row, because format() adds attributes to the one it gets.
        auto r = record();
        EXPECT_EQ(f.format(r), c.want);
    }
}

TEST_F(FormatterTest, CodePointWidthAndExtras) {
    lg::Formatter f("%(message)-6s|%(user)s|%(count)03d|%(info)s|%(flag)s|%(ratio)s");
    // Three code points but five bytes in UTF-8: width 6 must add three spaces, where counting
    // bytes would add one.
    auto r = record("héé");
    r.attributes = {{"user", "ann"}, {"count", 7}, {"info", {{"a", 1}}}, {"flag", true}, {"ratio", 0.5}};
    // Values that are not strings print in Python style, so true becomes True and the object gets
    // single quotes.
    EXPECT_EQ(f.format(r), "héé   |ann|007|{'a': 1}|True|0.5");
}

TEST_F(FormatterTest, FormatWithoutAnyFieldIsRefused) {
    // None of these holds a complete field: one lacks the conversion letter, one has an empty
    // name, and %% is only an escaped percent sign.
    for (const char* bad : {"plain text", "", "%s", "%(message)", "%()s", "100%%"}) {
        SCOPED_TRACE(bad);
        try {
            lg::Formatter f(bad);
            ADD_FAILURE() << "accepted";
        } catch (const velk::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid format '") + bad + "' for '%' style");
        }
    }
    // The constructor checks the shape of a field, not whether a record will have it.
    EXPECT_NO_THROW(lg::Formatter("x %(a)s"));
    EXPECT_EQ(lg::Formatter().fmt(), "%(message)s");
    EXPECT_FALSE(lg::Formatter().datefmt());
}

TEST_F(FormatterTest, FormattingErrorsSurfaceAtFormatTime) {
    auto r = record();
    {
        lg::Formatter f("%(nope)s");
        try {
            f.format(r);
            ADD_FAILURE();
        } catch (const velk::ValueError& e) {
            EXPECT_STREQ(e.what(), "Formatting field not found in record: 'nope'");
        }
    }
    {
        lg::Formatter f("%(levelname)d");
        try {
            f.format(r);
            ADD_FAILURE();
        } catch (const velk::TypeError& e) {
            EXPECT_STREQ(e.what(), "%d format: a real number is required, not str");
        }
    }
    {
        // The valid field satisfies the constructor, so the lone percent sign at the end is found
        // only by format().
        lg::Formatter f("%(message)s %");
        EXPECT_THROW(f.format(r), velk::ValueError);
    }
}

TEST_F(FormatterTest, SetsMessageAndAsctimeAttributesAndUsesDateFormats) {
    lg::Formatter plain("%(message)s");
    auto r = record();
    plain.format(r);
    ASSERT_TRUE(r.find_attribute("message"));
    EXPECT_EQ(r.find_attribute("message")->as_string(), "hello");
    EXPECT_FALSE(r.find_attribute("asctime")) << "asctime only when the format uses it";

    lg::Formatter dflt("%(asctime)s %(message)s");
    EXPECT_TRUE(dflt.uses_time());
    // Without a date format the time ends in a comma and the milliseconds. A custom one adds none,
    // which is why the next format appends msecs itself.
    EXPECT_EQ(dflt.format(r), "2025-04-16 15:08:18,323 hello");
    lg::Formatter custom("%(asctime)s.%(msecs)03d", std::string("%d/%m/%Y %H:%M:%S"));
    EXPECT_EQ(custom.format(r), "16/04/2025 15:08:18.323");
    EXPECT_EQ(r.find_attribute("asctime")->as_string(), "16/04/2025 15:08:18");
    std::vector<std::string> keys;
    for (const auto& kv : r.attributes) keys.emplace_back(kv.key());
    // Formatting the record three times has replaced the two attributes, not added more.
    EXPECT_EQ(keys, (std::vector<std::string>{"message", "asctime"}));
    lg::Formatter empty_date("%(asctime)s", std::string());
    // An empty date format counts as none given.
    EXPECT_EQ(empty_date.format(r), "2025-04-16 15:08:18,323");
}

TEST_F(FormatterTest, LocalTimeIsUsedForAsctime) {
    setenv("TZ", "Asia/Jakarta", 1);  // UTC+7, no daylight saving
    tzset();
    lg::Formatter f("%(asctime)s", std::string("%H:%M %Z"));
    auto r = record();
    // 15:08 UTC plus seven hours.
    EXPECT_EQ(f.format(r), "22:08 WIB");
}

TEST_F(FormatterTest, ExceptionTextGoesOnFurtherLinesAndIsCached) {
    lg::Formatter f("%(levelname)s %(message)s");
    auto r = record("failed", lg::ERROR);
    r.exc_info = std::make_exception_ptr(velk::RuntimeError(
        "outer", std::make_exception_ptr(velk::ValueError("inner"))));
    // The cause is printed before the exception it led to, and the final newline that
    // format_exception_text leaves is dropped.
    EXPECT_EQ(f.format(r),
              "ERROR failed\n"
              "ValueError: inner\n"
              "\n"
              "The above exception was the direct cause of the following exception:\n"
              "\n"
              "RuntimeError: outer");
    ASSERT_TRUE(r.exc_text);
    // Differs from what exc_info would give, so finding it in the output proves that the second
    // call reuses the cached text. The stack text follows the exception.
    r.exc_text = "cached text";
    r.stack_info = "Stack (most recent call last):\n  here";
    EXPECT_EQ(f.format(r), "ERROR failed\ncached text\nStack (most recent call last):\n  here");
}

TEST(ExceptionText, KindsCausesAndEmptyTexts) {
    EXPECT_EQ(lg::format_exception_text(nullptr), "");
    EXPECT_EQ(lg::format_exception_text(std::make_exception_ptr(velk::KeyError("k"))), "KeyError: k\n");
    // An empty message leaves the kind alone, without a colon.
    EXPECT_EQ(lg::format_exception_text(std::make_exception_ptr(velk::RuntimeError(""))), "RuntimeError\n");
    EXPECT_EQ(lg::format_exception_text(std::make_exception_ptr(std::runtime_error("std"))),
              velk::error_kind(std::make_exception_ptr(std::runtime_error("std"))) + ": std\n");
    std::exception_ptr nested;
    try {
        try {
            throw velk::ValueError("first");
        } catch (...) {
            // Nesting this way is reported as "During handling", unlike an explicit cause, which
            // is called the direct cause.
            std::throw_with_nested(std::runtime_error("second"));
        }
    } catch (...) {
        nested = std::current_exception();
    }
    const std::string text = lg::format_exception_text(nested);
    EXPECT_EQ(text.rfind("ValueError: first\n\nDuring handling of the above exception, another exception occurred:\n\n", 0), 0u)
        << text;
    // Only the message is checked, because std::throw_with_nested throws a type the standard
    // leaves unspecified.
    EXPECT_NE(text.find(": second\n"), std::string::npos);
}

namespace {

class ThrowingFormatter : public lg::Formatter {
public:
    std::string format(lg::LogRecord&) const override { throw velk::ValueError("cannot format this"); }
};

// The tests leave handlers attached whose streams are locals, so a logger name must never come up
// twice: logging to it again would write to a destroyed stream.
std::string unique_name(std::string_view base) {
    static int n = 0;
    return std::string(base) + std::to_string(++n);
}

}  // namespace

TEST(StreamHandlerTest, WritesLinesWithTerminatorToItsStream) {
    std::ostringstream out;
    auto h = std::make_shared<lg::StreamHandler>(out);
    h->set_formatter(std::make_shared<lg::Formatter>("%(levelname)s:%(message)s"));
    lg::Logger& l = lg::get_logger(unique_name("stream"));
    l.set_propagate(false);
    l.add_handler(h);
    l.warning("one");
    l.error("two");
    EXPECT_EQ(out.str(), "WARNING:one\nERROR:two\n");

    std::ostringstream other;
    // set_stream returns the stream used until now, and later lines go to the new one.
    EXPECT_EQ(&h->set_stream(other), &out);
    h->set_terminator("\r\n");
    l.warning("three");
    EXPECT_EQ(other.str(), "WARNING:three\r\n");
    EXPECT_EQ(&lg::StreamHandler().stream(), &std::cerr);
}

TEST(StreamHandlerTest, WithoutFormatterWritesTheMessage) {
    std::ostringstream out;
    auto h = std::make_shared<lg::StreamHandler>(out);
    auto r = lg::LogRecord{};
    r.msg = "bare";
    r.levelno = lg::ERROR;
    h->handle(r);
    EXPECT_EQ(out.str(), "bare\n");
}

TEST(StreamHandlerTest, FormatFailureIsReportedOnStderrAndTheRecordDropped) {
    std::ostringstream broken_out, good_out;
    auto broken = std::make_shared<lg::StreamHandler>(broken_out);
    broken->set_formatter(std::make_shared<ThrowingFormatter>());
    auto good = std::make_shared<lg::StreamHandler>(good_out);
    lg::Logger& l = lg::get_logger(unique_name("broken"));
    l.set_propagate(false);
    // The broken handler is attached first, so the good one gets the record only if the logger
    // carries on after the failure.
    l.add_handler(broken);
    l.add_handler(good);

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(l.warning("it's here"));
    const std::string err = testing::internal::GetCapturedStderr();
    // The message contains an apostrophe and is therefore shown in double quotes, as Python's repr
    // does.
    EXPECT_EQ(err, "--- Logging error ---\nValueError: cannot format this\nMessage: \"it's here\"\nArguments: ()\n");
    EXPECT_EQ(broken_out.str(), "");
    EXPECT_EQ(good_out.str(), "it's here\n") << "the other handler still gets the record";
}

TEST(StreamHandlerTest, ConcurrentLinesNeverInterleave) {
    std::ostringstream out;
    auto h = std::make_shared<lg::StreamHandler>(out);
    h->set_formatter(std::make_shared<lg::Formatter>("<%(threadName)s|%(message)s>"));
    lg::Logger& l = lg::get_logger(unique_name("threads"));
    l.set_propagate(false);
    l.add_handler(h);
    // Thread numbers must stay below ten, since the check further down reads the number from a
    // single character.
    constexpr int threads = 4, lines = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            lg::set_thread_name("T" + std::to_string(t));
            for (int i = 0; i < lines; ++i) {
                // Each thread writes its own letter in lengths from 50 to 56, so a piece of
                // another thread's line would show as a foreign letter.
                l.warning(std::string(50 + i % 7, static_cast<char>('a' + t)));
                // Replacing the formatter while others log is safe as well.
                if (i % 100 == 0) h->set_formatter(std::make_shared<lg::Formatter>("<%(threadName)s|%(message)s>"));
            }
        });
    for (auto& t : pool) t.join();

    std::istringstream in(out.str());
    std::string line;
    std::vector<int> per_thread(threads);
    while (std::getline(in, line)) {
        ASSERT_GE(line.size(), 5u);
        ASSERT_EQ(line.front(), '<');
        ASSERT_EQ(line.back(), '>');
        const int t = line[2] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        // In <T2|ccc> the digit is at index 2 and the body starts at 4; taking off five characters
        // leaves out <T2| and the closing bracket.
        const std::string body = line.substr(4, line.size() - 5);
        ASSERT_EQ(body, std::string(body.size(), static_cast<char>('a' + t))) << line;
        ++per_thread[t];
    }
    // Whole lines are not enough: each thread must also find all 300 of its records.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(per_thread[t], lines);
}
