/*
 * Exercises logger lookup, level inheritance, propagation, record fields, filters, the stderr
 * fallback and once-only logging, end to end through the public logging calls. The usual pattern
 * is to take a logger under a fresh name, turn propagation off so that its records stay away from
 * the root, attach a RecordingHandler and then compare the stored copies. Loggers are process-wide
 * and outlive a test, so handlers, filters and levels set on one stay there unless removed. The
 * fresh names from unique_name keep such leftovers apart, which makes the tests independent of
 * their order.
 */
#include "logging/hierarchy_filter.hpp"
#include "logging/logging.hpp"

#include "velk/errors.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace lg = velk::logging;

namespace {

// Keeps every record a handler receives (copies, as they looked when they arrived).
class RecordingHandler : public lg::Handler {
public:
    using Handler::Handler;
    // The copy matters when a filter further up rewrites the same record. In the hierarchy filter
    // test the leaf's handler must still hold "from leaf" after the filter on mid has turned the
    // text into "[from leaf]".
    void emit(lg::LogRecord& record) override { records.push_back(record); }
    std::vector<lg::LogRecord> records;
};

// A fresh, uniquely named logger tree per test: loggers live forever.
std::string unique_name(std::string_view base) {
    // One counter serves every base, so two tests that both ask for "hier" get different suffixes,
    // and neither sees handlers or filters that the other left attached.
    static int n = 0;
    return std::string(base) + std::to_string(++n);
}

}  // namespace

// Loggers are compared by address, because a name must lead to the same object on each lookup.
// Settings made through one reference would otherwise be lost to other callers.
TEST(LoggerHierarchy, RootAndChildrenByDottedName) {
    lg::Logger& root = lg::get_logger();
    EXPECT_EQ(root.name(), "root");
    // The empty name and "root" are both spellings of the root logger, not names of children below
    // it.
    EXPECT_EQ(&lg::get_logger(""), &root);
    EXPECT_EQ(&lg::get_logger("root"), &root);
    EXPECT_EQ(root.parent(), nullptr);

    const std::string base = unique_name("hier");
    // The deepest logger is asked for before its ancestors. The checks below then find base.b and
    // base in the parent chain, so the chain has to be right even when the ancestors are first
    // named later.
    lg::Logger& leaf = lg::get_logger(base + ".b.c");
    EXPECT_EQ(leaf.name(), base + ".b.c");
    EXPECT_EQ(&lg::get_logger(base + ".b.c"), &leaf);
    ASSERT_NE(leaf.parent(), nullptr);
    EXPECT_EQ(leaf.parent(), &lg::get_logger(base + ".b"));
    EXPECT_EQ(leaf.parent()->parent(), &lg::get_logger(base));
    EXPECT_EQ(lg::get_logger(base).parent(), &root);
    // A sibling created later hangs under the same parent.
    EXPECT_EQ(lg::get_logger(base + ".b.d").parent(), leaf.parent());
}

// A level of NOTSET means "ask the parent". The effective level is the first one set on the way up
// from the logger, so a change on an ancestor shows at once in descendants without a level of
// their own.
TEST(LoggerHierarchy, NoOwnLevelFollowsNearestAncestor) {
    const std::string base = unique_name("lvl");
    lg::Logger& top = lg::get_logger(base);
    lg::Logger& mid = lg::get_logger(base + ".mid");
    lg::Logger& leaf = lg::get_logger(base + ".mid.leaf");
    EXPECT_EQ(leaf.level(), lg::NOTSET);
    // Compared with the root's effective level instead of a fixed number, so the check holds
    // whatever level the root has at this moment.
    EXPECT_EQ(leaf.get_effective_level(), lg::get_logger().get_effective_level());

    // The level skips over mid, which has none: leaf finds ERROR (40) two steps up, so WARNING
    // (30) is disabled and ERROR itself still counts as enabled.
    top.set_level(lg::ERROR);
    EXPECT_EQ(leaf.get_effective_level(), lg::ERROR);
    EXPECT_FALSE(leaf.is_enabled_for(lg::WARNING));
    EXPECT_TRUE(leaf.is_enabled_for(lg::ERROR));

    // The nearest level wins, not the strictest. DEBUG (10) on mid hides ERROR (40) on top, and
    // the leaf's own CRITICAL later hides both without touching mid.
    mid.set_level(lg::DEBUG);
    EXPECT_EQ(leaf.get_effective_level(), lg::DEBUG);
    EXPECT_TRUE(leaf.is_enabled_for(lg::DEBUG));
    leaf.set_level(lg::CRITICAL);
    EXPECT_EQ(leaf.get_effective_level(), lg::CRITICAL);
    EXPECT_EQ(mid.get_effective_level(), lg::DEBUG);
}

// A record climbs from its logger through the parents and is offered to the handlers at each stop.
// A logger with propagate off still runs its own handlers, and the climb ends there.
TEST(LoggerHierarchy, RecordsPropagateUntilAFlagStopsThem) {
    const std::string base = unique_name("prop");
    lg::Logger& top = lg::get_logger(base);
    lg::Logger& mid = lg::get_logger(base + ".mid");
    lg::Logger& leaf = lg::get_logger(base + ".mid.leaf");
    top.set_level(lg::DEBUG);
    top.set_propagate(false);  // keep the records out of the root logger
    auto at_top = std::make_shared<RecordingHandler>();
    // The handler has its own threshold, checked apart from the logger's level. An INFO record
    // (20) can pass the logger at DEBUG (10) and still be dropped here at WARNING (30).
    auto at_mid = std::make_shared<RecordingHandler>(lg::WARNING);
    top.add_handler(at_top);
    mid.add_handler(at_mid);

    // The leaf has no handler of its own, so whatever gets stored has arrived by propagation. The
    // record keeps the name of the logger that made it, not of the one whose handler stores it.
    leaf.info("one");
    ASSERT_EQ(at_top->records.size(), 1u);
    EXPECT_EQ(at_top->records[0].name, base + ".mid.leaf");
    EXPECT_TRUE(at_mid->records.empty()) << "the handler's own level WARNING drops INFO";

    leaf.warning("two");
    EXPECT_EQ(at_top->records.size(), 2u);
    EXPECT_EQ(at_mid->records.size(), 1u);

    mid.set_propagate(false);
    // With mid's flag off, mid's handler goes from one record to two while top stays at two.
    leaf.error("three");
    EXPECT_EQ(at_top->records.size(), 2u) << "propagation stops after mid";
    EXPECT_EQ(at_mid->records.size(), 2u);

    leaf.debug("stays below the level of the mid handler");
    EXPECT_EQ(at_mid->records.size(), 2u);

    // Removal goes by the same shared pointer that was added, and the empty list shows that
    // nothing else was attached to mid.
    mid.remove_handler(at_mid);
    EXPECT_TRUE(mid.handlers().empty());
    mid.set_propagate(true);
}

// A disabled level has to stop a call before any filter or handler runs, so that switched-off
// logging stays cheap. The counting filter would reveal a record that got further.
TEST(LoggerHierarchy, DisabledLevelBuildsNoRecord) {
    const std::string name = unique_name("off");
    lg::Logger& l = lg::get_logger(name);
    l.set_propagate(false);
    l.set_level(lg::WARNING);
    auto h = std::make_shared<RecordingHandler>();
    l.add_handler(h);
    int filtered = 0;
    // The filter returns true, so it drops nothing. If a call leaves no record behind, the level
    // check alone was the cause.
    l.add_filter(lg::make_filter([&](lg::LogRecord&) { ++filtered; return true; }));
    l.info("no");
    l.debug("no");
    // Levels are plain integers compared with the threshold: 25 is below WARNING (30) and is
    // dropped, while 35 below is above it and gets through.
    l.log(25, "custom below WARNING");
    EXPECT_EQ(filtered, 0);
    EXPECT_TRUE(h->records.empty());
    l.log(35, "custom above WARNING");
    ASSERT_EQ(h->records.size(), 1u);
    // A number without a registered name gets the text "Level " plus the number.
    EXPECT_EQ(h->records[0].levelname, "Level 35");
}

TEST(Levels, NamesOfStandardCustomAndUnnamedLevels) {
    struct Case { int level; const char* name; };
    for (auto c : {Case{0, "NOTSET"}, Case{10, "DEBUG"}, Case{20, "INFO"}, Case{30, "WARNING"},
                   Case{40, "ERROR"}, Case{50, "CRITICAL"}, Case{25, "Level 25"}, Case{-3, "Level -3"}}) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(lg::get_level_name(c.level), c.name);
    }
    // The name is registered for the whole process, not for one logger. 27 is used because other
    // checks expect 25 and 35 to stay unnamed, whatever order the tests run in.
    lg::add_level_name(27, "NOTICE");
    EXPECT_EQ(lg::get_level_name(27), "NOTICE");
    EXPECT_EQ(lg::get_level_name(20), "INFO");
}

TEST(LogRecordFields, StandardAttributesAreFilled) {
    const std::string name = unique_name("fields");
    lg::Logger& l = lg::get_logger(name);
    l.set_propagate(false);
    l.set_level(lg::DEBUG);
    auto h = std::make_shared<RecordingHandler>();
    l.add_handler(h);

    // Clock readings on both sides of the call bracket the record's creation time, which cannot be
    // predicted exactly.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // This must stay directly above the logging call. The +1 names the next line, so a line put
    // between the two makes the lineno check fail.
    const int line = __LINE__ + 1;
    l.warning("hello");
    const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    ASSERT_EQ(h->records.size(), 1u);
    // Taken as a copy because more records arrive further down. Growing the vector may move its
    // elements, and a reference into it would then dangle.
    const lg::LogRecord r = h->records[0];
    EXPECT_EQ(r.name, name);
    EXPECT_EQ(r.msg, "hello");
    EXPECT_EQ(r.get_message(), "hello");
    EXPECT_EQ(r.levelname, "WARNING");
    EXPECT_EQ(r.levelno, lg::WARNING);
    EXPECT_EQ(r.filename, "logger_test.cpp");
    EXPECT_EQ(r.module, "logger_test");
    // Only the tail is searched for, since the leading part of the path depends on how the
    // compiler was given the file.
    EXPECT_NE(r.pathname.find("tests/logging/logger_test.cpp"), std::string_view::npos);
    EXPECT_EQ(r.lineno, line);
    // GoogleTest turns the body of a TEST into a member function named TestBody, and that is the
    // function the call site reports.
    EXPECT_EQ(r.funcName, "TestBody");
    EXPECT_GE(r.created, before);
    EXPECT_LE(r.created, after);
    // msecs is the fraction of the second in whole milliseconds, cut off and not rounded: a
    // created value ending in .1239 gives 123.
    EXPECT_EQ(r.msecs, static_cast<double>(static_cast<long long>((r.created - static_cast<long long>(r.created)) * 1000)));
    EXPECT_GE(r.msecs, 0);
    EXPECT_LT(r.msecs, 1000);
    EXPECT_GT(r.relativeCreated, 0);
    EXPECT_EQ(r.threadName, "MainThread");
    EXPECT_EQ(r.process, static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(r.processName, "MainProcess");
    EXPECT_NE(r.thread, 0u);
    EXPECT_FALSE(r.exc_info);
    EXPECT_FALSE(r.exc_text);
    EXPECT_FALSE(r.stack_info);
    EXPECT_TRUE(r.attributes.empty());

    // Joining at once keeps the two threads from overlapping, so the records have a fixed order
    // and can be read without a lock.
    std::thread([&] { l.info("from a thread"); }).join();
    std::thread([&] {
        lg::set_thread_name("worker-a");
        l.info("named");
    }).join();
    ASSERT_EQ(h->records.size(), 3u);
    // rfind with start position 0 can match only at the front, so this tests the prefix of the
    // default thread name and leaves the number open.
    EXPECT_EQ(h->records[1].threadName.rfind("Thread-", 0), 0u) << h->records[1].threadName;
    EXPECT_NE(h->records[1].thread, r.thread);
    EXPECT_EQ(h->records[2].threadName, "worker-a");
}

TEST(LogRecordFields, ExtrasKeepTheirOrderAndReservedNamesAreRefused) {
    const std::string name = unique_name("extra");
    lg::Logger& l = lg::get_logger(name);
    l.set_propagate(false);
    auto h = std::make_shared<RecordingHandler>();
    l.add_handler(h);

    // The keys are deliberately out of alphabetical order, to show that insertion order is kept.
    // "getMessage" is accepted although it resembles a record method, because it is not a reserved
    // field name.
    l.warning("x", {{"zeta", 1}, {"alpha", "two"}, {"mid", {{"k", true}}}, {"getMessage", 3}});
    ASSERT_EQ(h->records.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& kv : h->records[0].attributes) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "getMessage"}));

    for (const char* reserved : {"message", "asctime", "name", "msg", "args", "levelno", "exc_info", "lineno", "process"}) {
        SCOPED_TRACE(reserved);
        try {
            l.warning("x", {{reserved, 1}});
            // ADD_FAILURE notes the failure and lets the loop go on, so one accepted name does not
            // hide the results for the rest.
            ADD_FAILURE() << "no error";
        } catch (const velk::KeyError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Attempt to overwrite '") + reserved + "' in LogRecord");
        }
    }
    // Still one record: a refused call throws before any handler is reached.
    EXPECT_EQ(h->records.size(), 1u);
}

TEST(LogRecordFields, ExceptionInformation) {
    const std::string name = unique_name("exc");
    lg::Logger& l = lg::get_logger(name);
    l.set_propagate(false);
    auto h = std::make_shared<RecordingHandler>();
    l.add_handler(h);

    // No exception is being handled here, so the record is logged at ERROR with an empty exc_info
    // instead of failing.
    l.exception("outside any handler");
    try {
        throw velk::ValueError("bad value");
    } catch (...) {
        l.exception("inside");
        // exc_info = true picks up the exception being handled at this moment, at whatever level
        // the caller chooses. This is why the call has to sit inside the catch block.
        l.log(lg::WARNING, "warning with it", {.exc_info = true});
        l.error("plain error inside a handler");
    }
    auto own = std::make_exception_ptr(velk::KeyError("given"));
    // A pointer passed by the caller works outside a catch block, and the record must carry that
    // same exception object, not a new one.
    l.log(lg::ERROR, "explicit", {.exception = own});

    ASSERT_EQ(h->records.size(), 5u);
    EXPECT_EQ(h->records[0].levelno, lg::ERROR);
    EXPECT_FALSE(h->records[0].exc_info);
    ASSERT_TRUE(h->records[1].exc_info);
    EXPECT_EQ(velk::error_text(h->records[1].exc_info), "bad value");
    EXPECT_TRUE(h->records[2].exc_info);
    EXPECT_FALSE(h->records[3].exc_info) << "error() does not attach the exception by itself";
    EXPECT_EQ(h->records[4].exc_info, own);
}

TEST(Filters, LoggerFiltersSeeOnlyTheirOwnRecordsAndMayChangeThem) {
    const std::string base = unique_name("filt");
    lg::Logger& top = lg::get_logger(base);
    lg::Logger& child = lg::get_logger(base + ".child");
    top.set_propagate(false);
    auto h = std::make_shared<RecordingHandler>();
    top.add_handler(h);
    auto upper = lg::make_filter([](lg::LogRecord& r) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        for (auto& c : r.msg) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        r.set_attribute("seen", true);
        // The text is compared after the change above, so "drop" has become "DROP" and is
        // rejected.
        return r.msg != "DROP";
    });
    top.add_filter(upper);
    top.add_filter(upper);  // the same filter once only
    EXPECT_EQ(top.filters().size(), 1u);

    top.warning("abc");
    top.warning("drop");
    // This record reaches top's handler by propagation but bypasses top's filter, so it stays in
    // lower case. Hierarchy filters exist for the other behaviour.
    child.warning("child record");
    ASSERT_EQ(h->records.size(), 2u);
    EXPECT_EQ(h->records[0].msg, "ABC");
    EXPECT_TRUE(h->records[0].attributes.contains("seen"));
    EXPECT_EQ(h->records[1].msg, "child record") << "a logger's filter does not see records of its children";

    top.remove_filter(upper);
    top.warning("drop");
    EXPECT_EQ(h->records.back().msg, "drop");
}

TEST(Filters, HierarchyFiltersSeeDescendantsRecordsBeforeTheLoggersHandlers) {
    const std::string base = unique_name("hier");
    lg::Logger& top = lg::get_logger(base);
    lg::Logger& mid = lg::get_logger(base + ".mid");
    lg::Logger& leaf = lg::get_logger(base + ".mid.leaf");
    top.set_propagate(false);
    auto top_h = std::make_shared<RecordingHandler>();
    auto mid_h = std::make_shared<RecordingHandler>();
    auto leaf_h = std::make_shared<RecordingHandler>();
    top.add_handler(top_h);
    mid.add_handler(mid_h);
    leaf.add_handler(leaf_h);
    // The filter adds brackets on each run, so running twice would show as "[[from leaf]]". The
    // drop test therefore looks for the text with its brackets already on.
    auto mark = lg::make_filter([](lg::LogRecord& r) {
        r.msg = "[" + r.msg + "]";
        return r.msg != "[drop]";
    });
    lg::add_hierarchy_filter(mid, mark);
    lg::add_hierarchy_filter(mid, mark);  // once only
    EXPECT_EQ(lg::hierarchy_filters(mid).size(), 1u);

    leaf.warning("from leaf");
    mid.warning("from mid");
    top.warning("from top");
    leaf.warning("drop");
    // The leaf's own handler writes before the record reaches the filtering logger; from
    // there on every handler sees the changed record, once.
    ASSERT_EQ(leaf_h->records.size(), 2u);
    EXPECT_EQ(leaf_h->records[0].msg, "from leaf");
    ASSERT_EQ(mid_h->records.size(), 2u);
    EXPECT_EQ(mid_h->records[0].msg, "[from leaf]");
    EXPECT_EQ(mid_h->records[1].msg, "[from mid]");
    // Three records: both marked ones that passed mid, then "from top", which starts above mid and
    // so is never marked.
    ASSERT_EQ(top_h->records.size(), 3u) << "a false result stops the record for the ancestors too";
    EXPECT_EQ(top_h->records[0].msg, "[from leaf]");
    EXPECT_EQ(top_h->records[2].msg, "from top");

    lg::remove_hierarchy_filter(mid, mark);
    leaf.warning("drop");
    EXPECT_EQ(top_h->records.back().msg, "drop");
}

TEST(Handlers, NullHandlerIsATypeError) {
    lg::Logger& l = lg::get_logger(unique_name("nullh"));
    try {
        l.add_handler(nullptr);
        FAIL() << "no error";
    } catch (const velk::TypeError& e) {
        EXPECT_STREQ(e.what(), "handler must be a Handler, not None");
    }
    EXPECT_TRUE(l.handlers().empty());
    // The failed add must leave the logger usable, so one more record is sent through it.
    l.warning("still fine");
}

TEST(Filters, HandlerFilterDropsForThatHandlerOnly) {
    const std::string name = unique_name("hfilt");
    lg::Logger& l = lg::get_logger(name);
    l.set_propagate(false);
    auto picky = std::make_shared<RecordingHandler>();
    auto all = std::make_shared<RecordingHandler>();
    // The filter belongs to the handler, so its false result skips this handler only, and the next
    // one still gets the same record.
    picky->add_filter(lg::make_filter([](lg::LogRecord& r) { return r.levelno >= lg::ERROR; }));
    l.add_handler(picky);
    l.add_handler(all);
    l.warning("w");
    l.error("e");
    EXPECT_EQ(picky->records.size(), 1u);
    EXPECT_EQ(all->records.size(), 2u);
}

TEST(LastResort, RecordsWithNoHandlerAnywhereGoToStderrFromWarning) {
    const std::string name = unique_name("nohandler");
    lg::Logger& l = lg::get_logger(name);
    l.set_propagate(false);
    // The logger lets everything through from DEBUG, so the missing INFO line below can only come
    // from the fallback's own WARNING threshold.
    l.set_level(lg::DEBUG);
    // Capture has to begin before the first logging call. The output is the bare message with a
    // newline, with no level or logger name in front.
    testing::internal::CaptureStderr();
    l.info("not shown");
    l.warning("shown bare");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "shown bare\n");
}

// Four threads make 50 calls each with one key. Out of those 200 calls exactly one may return true
// and log.
TEST(LogOnce, OnlyTheFirstCallPerKeyLogs) {
    const std::string name = unique_name("once");
    lg::Logger& l = lg::get_logger(name);
    l.set_propagate(false);
    auto h = std::make_shared<RecordingHandler>();
    l.add_handler(h);
    // The key is built from the fresh logger name, so that no other test can have used it up
    // already.
    const std::string key = name + ".deprecated_call";
    std::vector<std::thread> pool;
    std::atomic<int> logged{0};
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (lg::log_once(l, lg::WARNING, key, "old_call is deprecated")) ++logged;
        });
    // Once the threads are joined, the counter is final and the handler's vector can be read
    // without a race.
    for (auto& t : pool) t.join();
    EXPECT_EQ(logged.load(), 1);
    ASSERT_EQ(h->records.size(), 1u);
    EXPECT_EQ(h->records[0].msg, "old_call is deprecated");
    EXPECT_EQ(h->records[0].levelno, lg::WARNING);
    // A key that differs only in its ending counts as new, so the earlier call does not silence
    // this one.
    EXPECT_TRUE(lg::log_once(l, lg::WARNING, key + ".other", "another notice"));
    EXPECT_EQ(h->records.size(), 2u);
}
