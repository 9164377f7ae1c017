/*
 * Exercises velk's small runtime helpers: the clock stamp, ids and encodings, UTF-8 text, JSON
 * truthiness, error kinds and .env loading. The tests hand each other no values, but some touch
 * state of the whole process: one forks, and the DotEnv ones change environment variables, which
 * their fixture clears again. Expected values are mostly fixed literals; the clock and id tests
 * check form, bounds and uniqueness instead.
 */
#include "velk/clock.hpp"
#include "velk/encoding.hpp"
#include "velk/env.hpp"
#include "velk/errors.hpp"
#include "velk/truthy.hpp"
#include "velk/utf8.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

// The UTC time of now as ISO 8601 with microseconds and the "+00:00" offset: its fields
// must be the clock's, read before and after (the second may turn between), also across
// the turn of a second.
TEST(Clock, UtcNowIsoIsTheClocksTimeInItsFixedForm) {
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}\+00:00)");
    auto seconds_text = [](std::chrono::system_clock::time_point t) {
        std::time_t tt = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        gmtime_r(&tt, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        return std::string(buf);
    };
    // On until the second has turned at least once: no stamp may keep the last second's text.
    const std::string first = seconds_text(std::chrono::system_clock::now());
    bool turned = false;
    // Runs at least 50 passes, then polls once a millisecond until the second has turned, so the
    // test may last about a second.
    for (int i = 0; i < 50 || !turned; ++i) {
        if (i >= 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto before = std::chrono::system_clock::now();
        std::string got = velk::utc_now_iso();
        auto after = std::chrono::system_clock::now();
        // The clock is read ahead of the stamp, so the pass that sets this flag already checks a
        // stamp taken after the turn.
        if (seconds_text(before) != first) turned = true;
        ASSERT_TRUE(std::regex_match(got, form)) << got;
        std::string head = got.substr(0, 19);
        EXPECT_TRUE(head == seconds_text(before) || head == seconds_text(after)) << got;
        // Microseconds can be bounded only within one second: with readings at .999990 and .000010
        // the lower bound would exceed the upper.
        if (seconds_text(before) == seconds_text(after)) {
            long micros = std::stol(got.substr(20, 6));
            auto in_second = [](std::chrono::system_clock::time_point t) {
                // Cutting to whole seconds and subtracting leaves the fraction: 12.345678 s gives
                // 345678.
                auto s = std::chrono::time_point_cast<std::chrono::seconds>(t);
                return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(t - s).count());
            };
            EXPECT_GE(micros, in_second(before));
            EXPECT_LE(micros, in_second(after));
        }
    }
}

TEST(Encoding, Uuid4IsVersion4AndUnique) {
    std::set<std::string> seen;
    // The fixed 4 is the version digit, and [89ab] is the digit whose top two bits are 10, the
    // variant.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 200; ++i) {
        auto id = velk::uuid4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The 36-character form without its four hyphens.
    EXPECT_EQ(velk::uuid4_hex().size(), 32u);
}

TEST(Encoding, ForkedChildDoesNotRepeatTheParentsIds) {
    // Ids come from a per-thread block of random bytes; a child must draw fresh ones.
    (void)velk::uuid4();  // the block is filled and partly used
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child inherits a copy of the partly used block, so without a fresh draw both processes
    // would take the same next id.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto id = velk::uuid4();
        (void)!write(fds[1], id.data(), id.size());
        // Leaves at once, so the child neither returns into the test runner nor flushes output
        // buffers copied from the parent.
        _exit(0);
    }
    // With the parent's write end closed, the read below sees end of file if the child dies early,
    // instead of blocking forever.
    close(fds[1]);
    auto mine = velk::uuid4();
    std::string child(36, '\0');
    ASSERT_EQ(read(fds[0], child.data(), child.size()), 36);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NE(child, mine);
}

TEST(Encoding, Sha256KnownVectors) {
    EXPECT_EQ(velk::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(velk::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Encoding, Base64RoundTripAndErrors) {
    struct Case { std::string plain, encoded; };
    // Lengths 1, 2 and 3 give two, one and no padding signs. The last case needs its explicit
    // length because a NUL would end the literal; bytes 00 ff split into the six-bit values 0, 15
    // and 60, hence "AP8=".
    for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="}}) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(velk::base64_encode(c.plain), c.encoded);
        // The result is optional, so the empty input must yield an empty string and not a missing
        // value.
        EXPECT_EQ(velk::base64_decode(c.encoded, true), c.plain);
    }
    // Lenient decoding drops characters outside the alphabet, strict refuses them.
    EXPECT_EQ(velk::base64_decode("Zm9v\nYg==", false), "foob");
    EXPECT_FALSE(velk::base64_decode("Zm9v\nYg==", true).has_value());
    // A fifth character carries only six bits, too few for a byte, so even lenient decoding fails.
    EXPECT_FALSE(velk::base64_decode("Zm9vY", false).has_value());
    EXPECT_FALSE(velk::base64_decode("Zg=", true).has_value());
    EXPECT_FALSE(velk::base64_decode("Z=g=", true).has_value());
}

TEST(Utf8, LengthCutAndSanitize) {
    const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    // Code points are counted, not bytes: 1+2+3+4+1 bytes make five.
    EXPECT_EQ(velk::utf8_length(s), 5u);
    EXPECT_EQ(velk::utf8_cut(s, 3), "a\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(velk::utf8_cut(s, 50), s);
    EXPECT_EQ(velk::utf8_slice(s, 3, 5), "\xf0\x9f\x98\x80z");
    EXPECT_TRUE(velk::utf8_valid(s));
    const std::string bad = "x\xff\xc3";
    EXPECT_FALSE(velk::utf8_valid(bad));
    // ff can't occur in UTF-8 and c3 lacks its continuation byte; each counts as one, and each
    // becomes its own U+FFFD below.
    EXPECT_EQ(velk::utf8_length(bad), 3u);
    EXPECT_EQ(velk::utf8_sanitize(bad), "x\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(velk::utf8_sanitize("ok\xef\xbf\xbd"), "ok\xef\xbf\xbd");
}

TEST(Utf8, PythonStripWhiteSpace) {
    EXPECT_EQ(velk::py_strip(" \t\n\x0b\x0c\r\x1c text \xc2\xa0\xe3\x80\x80"), "text");
    // The literal is split because "\x8ba" would be read as a single hex escape.
    EXPECT_EQ(velk::py_strip("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // U+200B is not white space
    EXPECT_EQ(velk::py_lstrip("  a  "), "a  ");
    EXPECT_EQ(velk::py_rstrip("  a  "), "  a");
    EXPECT_EQ(velk::py_strip("   "), "");
    // Only ASCII letters change; the two bytes of É stay as they are.
    EXPECT_EQ(velk::ascii_lower("ABC-\xc3\x89"), "abc-\xc3\x89");
}

TEST(Truthy, PythonRules) {
    namespace json = boost::json;
    EXPECT_FALSE(velk::is_truthy(json::value(nullptr)));
    EXPECT_FALSE(velk::is_truthy(json::value(false)));
    EXPECT_FALSE(velk::is_truthy(json::value(0)));
    EXPECT_FALSE(velk::is_truthy(json::value(0.0)));
    EXPECT_FALSE(velk::is_truthy(json::value("")));
    EXPECT_FALSE(velk::is_truthy(json::value(json::array{})));
    EXPECT_FALSE(velk::is_truthy(json::value(json::object{})));
    EXPECT_TRUE(velk::is_truthy(json::value("x")));
    // An array is judged by having elements, not by what they hold.
    EXPECT_TRUE(velk::is_truthy(json::value(json::array{nullptr})));
    EXPECT_TRUE(velk::is_truthy(json::value(-1)));
}

TEST(Errors, KindsCausesAndCancellation) {
    try {
        try {
            throw velk::ValueError("inner");
        } catch (...) {
            // current_exception works here because the handler is still active; it carries the
            // inner error along as the cause.
            throw velk::RuntimeError("outer", std::current_exception());
        }
    } catch (const velk::Error& e) {
        EXPECT_STREQ(e.kind(), "RuntimeError");
        EXPECT_EQ(velk::error_text(e.cause()), "inner");
        EXPECT_EQ(velk::error_kind(e.cause()), "ValueError");
    }
    EXPECT_TRUE(velk::is_cancellation(std::make_exception_ptr(velk::Cancelled{})));
    // Asio reports an aborted operation with this code, so it counts as cancellation just like
    // Cancelled.
    EXPECT_TRUE(velk::is_cancellation(std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted))));
    EXPECT_FALSE(velk::is_cancellation(std::make_exception_ptr(velk::ValueError("x"))));
    EXPECT_STREQ(velk::NotImplementedError("n").kind(), "NotImplementedError");
}

class DotEnv : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so no variable leaks into a later test.
    void TearDown() override {
        for (auto k : {"VELK_T_A", "VELK_T_B", "VELK_T_C", "VELK_T_D", "VELK_T_E", "VELK_T_F", "VELK_T_PRE"})
            velk::unsetenv(k);
    }
};

TEST_F(DotEnv, ParsesTheUsualForms) {
    velk::setenv("VELK_T_PRE", "pre");
    // In the fourth entry, ${VELK_T_PRE} comes from the environment and ${VELK_T_A} from the pair
    // read earlier in this same text.
    auto pairs = velk::parse_dotenv(
        "# comment\n"
        "VELK_T_A=plain value # trailing comment\n"
        "export VELK_T_B='single ${VELK_T_PRE}'\n"
        "VELK_T_C=\"double\\n${VELK_T_PRE}-${VELK_T_A}\"\n"
        "\n"
        "VELK_T_D=${VELK_T_MISSING:-fallback}\n"
        "not a pair\n"
        "VELK_T_E=\"multi\nline\"\n");
    // The order of the pairs counts too. Single quotes keep ${...} literal, double quotes expand
    // it and turn backslash-n into a line break, and the line without "=" yields nothing.
    std::vector<std::pair<std::string, std::string>> expected{
        {"VELK_T_A", "plain value"},
        {"VELK_T_B", "single ${VELK_T_PRE}"},
        {"VELK_T_C", "double\npre-plain value"},
        {"VELK_T_D", "fallback"},
        {"VELK_T_E", "multi\nline"},
    };
    EXPECT_EQ(pairs, expected);
}

TEST_F(DotEnv, ExistingVariablesWinUnlessOverride) {
    auto path = std::filesystem::temp_directory_path() / ("velk_env_" + velk::uuid4_hex());
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is loaded.
        std::ofstream(path) << "VELK_T_A=from_file\nVELK_T_F=new\n";
    }
    velk::setenv("VELK_T_A", "from_env");
    EXPECT_TRUE(velk::load_dotenv(path));
    EXPECT_EQ(velk::getenv("VELK_T_A"), "from_env");
    EXPECT_EQ(velk::getenv("VELK_T_F"), "new");
    EXPECT_TRUE(velk::load_dotenv(path, true));
    EXPECT_EQ(velk::getenv("VELK_T_A"), "from_file");
    std::filesystem::remove(path);
    // A file that isn't there is reported by false, not by an exception.
    EXPECT_FALSE(velk::load_dotenv(path));
}
