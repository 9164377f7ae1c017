/*
 * Checks LoggerManager against the real root logger of the process. A global environment builds
 * the first manager before any test, stores what that did to the root logger in facts, and adds a
 * handler that writes to captured(). For each test the fixture redirects std::cerr, restores the
 * standardized format and INFO level, and empties captured(); the test then logs through manager_
 * and reads the text back with lines() or stderr_. The manager's state, the loggers and the PII
 * hook outlive a test, so tests rely on these resets and mostly log under names used once.
 */
#include "velk_agents/utils/logger_manager.hpp"

#include "support.hpp"
#include "velk/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <regex>
#include <sstream>

namespace lg = velk::logging;
namespace u = velk_agents::utils;
using namespace test_support;

namespace {

// What the process looked like around the first construction of the manager.
struct FirstConstructionFacts {
    // Holds "before" but not "after" if the construction detached the handler that was already
    // there.
    std::string seen_by_earlier_handler;
    std::vector<std::shared_ptr<lg::Handler>> root_handlers_after;
    // The defaults here and below differ from what the test expects (INFO and false), so facts
    // that were never filled in make it fail.
    int root_level_after = -1;
    bool root_propagate_after = true;
};
// Written once in FirstConstruction::SetUp and only read afterwards, so later changes to the root
// logger do not alter it.
FirstConstructionFacts facts;

// Every line that reaches the root logger's handlers, through a handler given to add_handler.
std::ostringstream& captured() {
    // Never deleted: capture_handler stays on the root logger and refers to this stream, so the
    // stream has to outlive every static object that might still log.
    static auto* s = new std::ostringstream;
    return *s;
}
std::shared_ptr<lg::StreamHandler> capture_handler;

// Runs before any test: attaches a handler to the root logger, then builds the manager for the
// first time in this process.
class FirstConstruction : public testing::Environment {
public:
    void SetUp() override {
        // Static because the handler refers to the stream and may be held by others after SetUp
        // returns.
        static std::ostringstream earlier;
        auto handler = std::make_shared<lg::StreamHandler>(earlier);
        lg::Logger& root = lg::get_logger();
        root.add_handler(handler);
        // Proves that the handler was attached and working; without this line an empty stream
        // would say nothing about its removal.
        root.warning("before");
        // The default handler writes to the std::cerr object, so swapping the buffer under it is
        // enough to keep the "after" line out of the test output.
        std::streambuf* old = std::cerr.rdbuf(quiet_.rdbuf());
        u::LoggerManager manager;
        // Taken before add_handler below, so the list shows just what the constructor installed.
        facts.root_handlers_after = root.handlers();
        facts.root_level_after = root.level();
        facts.root_propagate_after = root.propagate();
        root.warning("after");
        // Put back before the buffer of quiet_ can go away, or std::cerr would write through a
        // dangling pointer.
        std::cerr.rdbuf(old);
        facts.seen_by_earlier_handler = earlier.str();

        capture_handler = std::make_shared<lg::StreamHandler>(captured());
        // Added through the manager and not on the root logger directly, so that it gets the
        // manager's formatter and follows each change of format.
        manager.add_handler(capture_handler);
    }

private:
    std::ostringstream quiet_;
};
// The initialiser runs before main, early enough for RUN_ALL_TESTS to set the environment up ahead
// of the first test. GoogleTest owns and deletes the object; the variable exists only to make the
// registration happen.
[[maybe_unused]] testing::Environment* const first_construction =
    testing::AddGlobalTestEnvironment(new FirstConstruction);

// Brings format, level, hook and captured text back to a known start. Handlers are not reset: one
// given to add_handler in a test stays attached for the tests after it.
class LoggerManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // From here the default handler's output lands in stderr_, since it writes to std::cerr
        // and only the buffer beneath has changed.
        old_cerr_ = std::cerr.rdbuf(stderr_.rdbuf());
        manager_.set_output_format("standardized");
        manager_.set_level(lg::INFO);
        u::detail::set_pii_initializer({});
        // Comes last, so that anything logged during the resets above does not count as output of
        // the test.
        captured().str("");
    }
    void TearDown() override {
        // A hook set by a test may refer to that test's locals, so it must be gone before the next
        // get_logger call.
        u::detail::set_pii_initializer({});
        manager_.set_output_format("standardized");
        manager_.set_level(lg::INFO);
        // Has to happen before stderr_ is destroyed with the fixture, because std::cerr would
        // otherwise keep using its buffer.
        std::cerr.rdbuf(old_cerr_);
    }

    std::vector<std::string> lines() const { return lines_of(captured().str()); }

    // A logger keeps its level and handlers under its name for the whole process, so reusing a
    // name would carry them into another test. One counter serves all bases: starting from 0,
    // "lvl" gives velk_agents.test.lvl1 and then "lvl_own" gives velk_agents.test.lvl_own2.
    static std::string unique_name(std::string_view base) {
        static int n = 0;
        return "velk_agents.test." + std::string(base) + std::to_string(++n);
    }

    u::LoggerManager manager_;
    std::ostringstream stderr_;  // what the default handler writes

private:
    std::streambuf* old_cerr_ = nullptr;
};

}  // namespace

// Mostly reads the snapshot in facts, because other tests may have changed the live root logger by
// the time this one runs.
TEST_F(LoggerManagerTest, FirstConstructionTakesOverTheRootLogger) {
    EXPECT_EQ(facts.seen_by_earlier_handler, "before\n") << "handlers found on the root logger are removed";
    ASSERT_EQ(facts.root_handlers_after.size(), 1u);
    auto* stream = dynamic_cast<lg::StreamHandler*>(facts.root_handlers_after[0].get());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(&stream->stream(), &std::cerr);
    EXPECT_EQ(facts.root_level_after, lg::INFO);
    EXPECT_FALSE(facts.root_propagate_after);
    // The default handler comes first among the controlled ones.
    auto handlers = manager_.handlers();
    // At least two and not exactly two: handlers added by other tests stay attached, and the order
    // of tests can be shuffled. The first two places are settled by the environment.
    ASSERT_GE(handlers.size(), 2u);
    EXPECT_EQ(handlers[0], facts.root_handlers_after[0]);
    EXPECT_EQ(handlers[1], capture_handler);
}

TEST_F(LoggerManagerTest, DefaultHandlerWritesJsonLinesToStderr) {
    manager_.get_logger(unique_name("stderr")).warning("to the error stream", {{"k", 1}});
    auto out = lines_of(stderr_.str());
    ASSERT_EQ(out.size(), 1u);
    // With position 0, rfind only accepts a match at the very start, so this means "begins with".
    // The raw line is used because json_line would strip the colour.
    EXPECT_EQ(out[0].rfind(GREY + "{\"level\": \"WARNING\"", 0), 0u) << out[0];
    auto o = json_line(out[0]);
    EXPECT_EQ(o.at("message"), "to the error stream");
    EXPECT_EQ(o.at("k"), 1);
    // The texts include the timestamp, so both handlers must have formatted the same record in the
    // same way.
    EXPECT_EQ(lines(), out) << "the added handler got the same line";
}

TEST_F(LoggerManagerTest, EveryConstructionSharesOneStateAndResetsNothing) {
    const auto handlers_before = manager_.handlers();
    u::LoggerManager a;
    a.set_output_format("traditional");
    a.set_level(lg::DEBUG);
    // Built after the changes made through a, so a constructor that reset anything would show here
    // as the standardized format, the INFO level or an extra default handler.
    u::LoggerManager b;
    EXPECT_EQ(b.output_format(), "traditional");
    EXPECT_EQ(b.formatter(), a.formatter());
    EXPECT_EQ(lg::get_logger().level(), lg::DEBUG);
    EXPECT_EQ(b.handlers(), handlers_before);
    EXPECT_EQ(lg::get_logger().handlers(), handlers_before);
}

TEST_F(LoggerManagerTest, GetLoggerByName) {
    lg::Logger& root = lg::get_logger();
    EXPECT_EQ(&manager_.get_logger(), &root);
    EXPECT_EQ(&manager_.get_logger(""), &root);
    lg::Logger& l = manager_.get_logger("velk_agents.utils.a2a_connector");
    EXPECT_EQ(l.name(), "velk_agents.utils.a2a_connector");
    // The temporary manager is gone after this statement, yet it returned the very logger that l
    // refers to.
    EXPECT_EQ(&u::LoggerManager().get_logger("velk_agents.utils.a2a_connector"), &l);
    // Without a level of its own the logger follows the root logger, which is why the INFO record
    // below gets through.
    EXPECT_EQ(l.level(), lg::NOTSET);

    l.info("hello from the connector");
    auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    auto o = json_line(out[0]);
    EXPECT_EQ(o.at("level"), "INFO");
    EXPECT_EQ(o.at("message"), "hello from the connector");
    // Compares the whole list in order, so an additional key or a changed key order fails as well.
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"level", "timestamp", "message"}));
}

TEST_F(LoggerManagerTest, SetLevelRulesLoggersWithoutTheirOwn) {
    lg::Logger& plain = manager_.get_logger(unique_name("lvl"));
    lg::Logger& own = manager_.get_logger(unique_name("lvl_own"));
    own.set_level(lg::ERROR);
    // The root logger stands at INFO and drops this one; the next is dropped by the ERROR level of
    // own, although INFO would let it pass.
    plain.debug("hidden");
    own.warning("hidden too");
    EXPECT_TRUE(lines().empty());
    // Three records follow and two come out: plain now accepts DEBUG, while own still refuses
    // WARNING.
    manager_.set_level(lg::DEBUG);
    plain.debug("shown");
    own.warning("still hidden: its own level");
    own.error("shown");
    auto out = lines();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(json_line(out[0]).at("level"), "DEBUG");
    EXPECT_EQ(json_line(out[1]).at("level"), "ERROR");
}

TEST_F(LoggerManagerTest, PiiInitialiserIsCalledOnEveryGetLogger) {
    std::vector<std::pair<std::optional<std::string>, bool>> calls;
    u::detail::set_pii_initializer([&](std::optional<std::string> name, bool enabled) {
        calls.emplace_back(std::move(name), enabled);
    });
    manager_.get_logger("velk_agents.utils.a2a_connector");
    // The same name again, to show that the hook is called once per get_logger call and not once
    // per logger.
    manager_.get_logger("velk_agents.utils.a2a_connector");
    manager_.get_logger();
    manager_.get_logger("");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], std::make_pair(std::optional<std::string>("velk_agents.utils.a2a_connector"), true));
    EXPECT_EQ(calls[1], calls[0]);
    // Asking for the root logger passes no name, and the empty string of the fourth call must
    // arrive the same way, not as an empty name.
    EXPECT_EQ(calls[2], std::make_pair(std::optional<std::string>(), true));
    EXPECT_EQ(calls[3], calls[2]);
    EXPECT_TRUE(lines().empty()) << "nothing is logged when the library is there";
}

TEST_F(LoggerManagerTest, FailingInitialiserIsLoggedNeverRaised) {
    u::detail::set_pii_initializer([](std::optional<std::string>, bool) { throw velk::RuntimeError("no patterns"); });
    const std::string name = unique_name("pii_fail");
    // A pointer, because a reference could not be bound inside the macro and used after it. It
    // stays null if get_logger throws.
    lg::Logger* got = nullptr;
    EXPECT_NO_THROW(got = &manager_.get_logger(name));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->name(), name);
    auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    auto o = json_line(out[0]);
    EXPECT_EQ(o.at("level"), "ERROR");
    EXPECT_EQ(o.at("message"), "Failed to initialize Regex PII logging handler: no patterns");
    // The exception's text appears in the message only; the "error" object belongs to records that
    // were logged with an exception.
    EXPECT_FALSE(o.contains("error"));
}

TEST_F(LoggerManagerTest, PersonalDataIsMaskedInTheLine) {
    lg::Logger& l = manager_.get_logger(unique_name("pii"));
    // The last number has 16 digits and must become [NIK] as a whole, not be taken for a phone
    // number.
    l.info("reach me at jane@example.com or +62 812 3456 7890, NIK 3174012345678901");
    auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(json_line(out[0]).at("message"), "reach me at [EMAIL] or [PHONE], NIK [NIK]");
    // Searches the raw text too, since a copy left in another field would escape the check of the
    // message.
    EXPECT_EQ(captured().str().find("jane@"), std::string::npos);
    EXPECT_EQ(stderr_.str().find("jane@"), std::string::npos);
}

TEST_F(LoggerManagerTest, PersonalDataIsMaskedInExtrasExceptionsAndChildRecords) {
    const std::string name = unique_name("pii_rec");
    manager_.get_logger(name);
    // Fetched from the logging library and not from the manager, so masking cannot depend on a
    // get_logger call for this name. The record reaches the root logger's handlers by propagation.
    lg::Logger& child = lg::get_logger(name + ".worker");  // a child never set up itself
    lg::LogOptions o;
    o.extra = {{"customer", boost::json::object{{"email", "jane@example.com"}, {"phone", "081234567890"}}}};
    o.exception = std::make_exception_ptr(velk::ValueError("no account for joe@example.org"));
    child.log(lg::ERROR, "lookup failed for 3174012345678901", std::move(o));
    auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    auto line = json_line(out[0]);
    EXPECT_EQ(line.at("message"), "lookup failed for [NIK]");
    // Masking reaches strings inside nested objects and leaves the keys as they are.
    EXPECT_EQ(line.at("customer"), (boost::json::object{{"email", "[EMAIL]"}, {"phone", "[PHONE]"}}));
    EXPECT_EQ(line.at("error").at("message"), "no account for [EMAIL]");
    // The stack trace repeats the exception's message, so masking the message field alone would
    // not be enough.
    EXPECT_EQ(line.at("error").at("stacktrace"), "ValueError: no account for [EMAIL]\n");
    for (auto clear : {"jane@", "joe@", "081234567890", "3174012345678901"}) {
        EXPECT_EQ(captured().str().find(clear), std::string::npos) << clear;
        EXPECT_EQ(stderr_.str().find(clear), std::string::npos) << clear;
    }
}

TEST_F(LoggerManagerTest, AddingANullHandlerIsATypeError) {
    const auto before = manager_.handlers().size();
    try {
        manager_.add_handler(nullptr);
        FAIL() << "no error";
    } catch (const velk::TypeError& e) {
        EXPECT_STREQ(e.what(), "handler must be a Handler, not None");
    }
    EXPECT_EQ(manager_.handlers().size(), before);
    // Each record goes to all handlers, so a null pointer that had slipped into the list would
    // come to light here.
    manager_.get_logger(unique_name("after_null")).info("still logs");
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(LoggerManagerTest, OutputFormatMustBeOneOfTwoExactWords) {
    const auto before = manager_.formatter();
    // Wrong case, an empty word, an unknown word and a trailing space: the match is exact, with no
    // trimming or folding.
    for (const char* bad : {"Traditional", "STANDARDIZED", "", "json", "traditional "}) {
        SCOPED_TRACE(bad);
        try {
            manager_.set_output_format(bad);
            ADD_FAILURE() << "accepted";
        } catch (const velk::ValueError& e) {
            EXPECT_STREQ(e.what(), "output_format must be either 'standardized' or 'traditional'");
        }
        EXPECT_EQ(manager_.output_format(), "standardized");
        // Compares pointers: a refused call must keep the same formatter object, not build an
        // equal one.
        EXPECT_EQ(manager_.formatter(), before);
    }
    manager_.get_logger(unique_name("still_json")).info("still json");
    auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(json_line(out[0]).at("message"), "still json");
}

// One sequence in which each step builds on the one before: refusal in standardized output, switch
// to traditional, new log format, new date format, refusal of a bad format, and a second switch
// that brings the defaults back.
TEST_F(LoggerManagerTest, LogAndDateFormatsOnlyInTraditionalOutput) {
    const auto before = manager_.formatter();
    try {
        manager_.set_log_format("%(message)s");
        ADD_FAILURE();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "set_log_format is only available in traditional mode. Use set_output_format('traditional') first.");
    }
    try {
        manager_.set_date_format("%H");
        ADD_FAILURE();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "set_date_format is only available in traditional mode. Use set_output_format('traditional') first.");
    }
    EXPECT_EQ(manager_.formatter(), before);

    // Covers handlers left by other tests too, as all controlled handlers share the one current
    // formatter.
    auto every_handler_has_current = [&] {
        for (const auto& h : manager_.handlers()) EXPECT_EQ(h->formatter(), manager_.formatter());
    };
    manager_.set_output_format("traditional");
    EXPECT_NE(dynamic_cast<const u::ColoredFormatter*>(manager_.formatter().get()), nullptr);
    EXPECT_EQ(manager_.formatter()->fmt(), u::DEFAULT_LOG_FORMAT);
    EXPECT_EQ(manager_.formatter()->datefmt(), std::string(u::DEFAULT_DATE_FORMAT));
    every_handler_has_current();

    manager_.set_log_format("%(levelname)s %(asctime)s %(message)s");
    EXPECT_EQ(manager_.formatter()->fmt(), "%(levelname)s %(asctime)s %(message)s");
    // Changing the log format keeps the date format, here still the default. The next step checks
    // the reverse.
    EXPECT_EQ(manager_.formatter()->datefmt(), std::string("%d/%m/%Y %H:%M:%S"));
    every_handler_has_current();

    manager_.set_date_format("%Y");
    EXPECT_EQ(manager_.formatter()->fmt(), "%(levelname)s %(asctime)s %(message)s");
    EXPECT_EQ(manager_.formatter()->datefmt(), std::string("%Y"));
    every_handler_has_current();

    {
        ScopedTimeZone utc("UTC");
        manager_.get_logger(unique_name("custom")).warning("w");
        auto out = lines();
        ASSERT_EQ(out.size(), 1u);
        // The format has no colour codes, so the formatter itself colours the message. With %Y as
        // date format, a record made in 2025 gives "WARNING 2025 " and then w in colour 33.
        EXPECT_TRUE(std::regex_match(out[0], std::regex("WARNING 20[0-9]{2} \x1b\\[33mw\x1b\\[0m"))) << out[0];
    }

    const auto kept = manager_.formatter();
    try {
        manager_.set_log_format("no fields here");
        ADD_FAILURE();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid format 'no fields here' for '%' style");
    }
    // The bad format is refused before anything is replaced, so the formatter with the custom
    // formats is still in place.
    EXPECT_EQ(manager_.formatter(), kept);

    // Choosing the format that is already active is not a no-op: it drops the custom formats and
    // installs a new formatter.
    manager_.set_output_format("traditional");
    EXPECT_EQ(manager_.formatter()->fmt(), u::DEFAULT_LOG_FORMAT);
    EXPECT_EQ(manager_.formatter()->datefmt(), std::string(u::DEFAULT_DATE_FORMAT));
    EXPECT_NE(manager_.formatter(), kept);
}

TEST_F(LoggerManagerTest, TraditionalLineThroughTheManager) {
    ScopedTimeZone utc("UTC");
    manager_.set_output_format("traditional");
    lg::Logger& l = manager_.get_logger(unique_name("trad"));
    l.info("connected");
    auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    // Matches a line such as [23/07/2025 00:29:05.091 velk_agents.test.trad7 INFO] in grey,
    // followed by the message in green. The dots of the logger name are escaped, because a bare
    // dot would match any character.
    const std::regex shape("\x1b\\[90m\\[[0-3][0-9]/[01][0-9]/20[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} " +
                           std::regex_replace(l.name(), std::regex("\\."), "\\.") +
                           " INFO\\]\x1b\\[0m \x1b\\[32mconnected\x1b\\[0m");
    EXPECT_TRUE(std::regex_match(out[0], shape)) << out[0];
}

TEST_F(LoggerManagerTest, AddedHandlerFollowsTheOutputFormat) {
    static auto* extra_out = new std::ostringstream;  // stays attached for the rest of the process
    extra_out->str("");
    auto extra = std::make_shared<lg::StreamHandler>(*extra_out);
    manager_.add_handler(extra);
    // The test never set a formatter on this handler, so it must have received the current one
    // from add_handler.
    EXPECT_EQ(extra->formatter(), manager_.formatter());
    EXPECT_EQ(manager_.handlers().back(), extra);
    lg::Logger& l = manager_.get_logger(unique_name("added"));
    l.info("as json");
    EXPECT_EQ(json_line(lines_of(extra_out->str()).at(0)).at("message"), "as json");

    manager_.set_output_format("traditional");
    l.info("as text");
    // The stream still holds the JSON line written before the switch, so the traditional line is
    // the second one.
    auto out = lines_of(extra_out->str());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[1].find("INFO]" + RESET + " " + GREEN + "as text" + RESET), std::string::npos) << out[1];
}

TEST_F(LoggerManagerTest, HandlersAttachedDirectlyAreLeftAlone) {
    std::ostringstream own_out;
    auto own = std::make_shared<lg::StreamHandler>(own_out);
    auto own_formatter = std::make_shared<lg::Formatter>("%(levelname)s|%(message)s");
    own->set_formatter(own_formatter);
    lg::Logger& l = manager_.get_logger(unique_name("direct"));
    l.add_handler(own);
    // A switch replaces formatters only on handlers given to the manager; this one was attached to
    // the logger itself and must keep its own.
    manager_.set_output_format("traditional");
    EXPECT_EQ(own->formatter(), own_formatter);
    l.warning("mine");
    EXPECT_EQ(own_out.str(), "WARNING|mine\n");
    // The logger outlives the test but own_out does not, so the handler must be detached before
    // the stream is destroyed.
    l.remove_handler(own);
}

// Loggers on several threads while another thread keeps switching the output format: every
// line is whole, either one JSON object or one traditional line.
TEST_F(LoggerManagerTest, SwitchingFormatsWhileOtherThreadsLog) {
    lg::Logger& l = manager_.get_logger(unique_name("race"));
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        // Starts with standardized at i = 0 and alternates from there until stop is set.
        for (int i = 0; !stop.load(); ++i) {
            manager_.set_output_format(i % 2 ? "traditional" : "standardized");
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) l.info("line " + std::to_string(t) + "-" + std::to_string(i), {{"t", t}});
        });
    // The loggers are joined before stop is set, so switching goes on for as long as they log.
    // With the switcher joined too, nothing writes to captured() while it is read.
    for (auto& t : loggers) t.join();
    stop = true;
    switcher.join();

    auto out = lines();
    // Three threads with 200 records each: no line may be lost, doubled or split by a switch.
    ASSERT_EQ(out.size(), 600u);
    int json = 0, text = 0;
    const std::regex traditional("\x1b\\[90m\\[[^\\]]+ INFO\\]\x1b\\[0m \x1b\\[32mline [0-2]-[0-9]+\x1b\\[0m");
    for (const auto& line : out) {
        if (line.rfind(GREY + "{", 0) == 0) {
            auto o = json_line(line);
            EXPECT_EQ(o.at("level"), "INFO");
            ++json;
        } else {
            EXPECT_TRUE(std::regex_match(line, traditional)) << line;
            ++text;
        }
    }
    // How many lines fall to each format depends on thread scheduling, so only the sum is checked.
    EXPECT_EQ(json + text, 600);
}
