/*
 * Exercises the contract between a producer coroutine, which hands out values through a Writer,
 * and the consumer that reads them with next, collect or wait_ready and take_ready, or passes them
 * to a Sink with for_each. The coroutines run under velk::run_sync, which blocks the test body
 * until the outer one ends, so results captured by reference can be checked afterwards. Logs
 * written by the producer show how far it got and whether its locals were destroyed. Several
 * producers wait on an hour-long timer, which ends in time only if cancellation really reaches it.
 */
#include "velk/async_stream.hpp"
#include "velk/errors.hpp"
#include "velk/run_sync.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;
using velk::AsyncStream;

namespace {

// The log is borrowed through a raw pointer and written again when the producer's frame goes away,
// which may be after the stream itself is dropped. Declare it outside the run_sync call that uses
// the stream.
AsyncStream<int> counting(int n, std::vector<std::string>* log) {
    return AsyncStream<int>([n, log](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
        log->push_back("start");
        // A local object's destructor runs on a normal return, on an exception and when the
        // coroutine is cancelled, so "cleanup" appears on each of these ways out, while "end"
        // needs the loop to finish.
        struct Cleanup {
            std::vector<std::string>* log;
            ~Cleanup() { log->push_back("cleanup"); }
        } cleanup{log};
        for (int i = 0; i < n; ++i) co_await out.yield(i);
        log->push_back("end");
    });
}

}  // namespace

TEST(AsyncStream, YieldsInOrderThenEnds) {
    std::vector<std::string> log;
    auto values = velk::run_sync([&]() -> asio::awaitable<std::vector<int>> {
        auto s = counting(3, &log);
        co_return co_await s.collect();
    });
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2}));
    // "cleanup" comes after "end" because the local is destroyed only once the body has run to its
    // last statement.
    EXPECT_EQ(log, (std::vector<std::string>{"start", "end", "cleanup"}));
}

TEST(AsyncStream, IsLazyUntilFirstNext) {
    std::vector<std::string> log;
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto s = counting(3, &log);
        // Building the stream must not run any of the producer's body, or "start" would already be
        // logged.
        EXPECT_TRUE(log.empty());
        auto first = co_await s.next();
        EXPECT_EQ(first, 0);
        // Checked while the stream is still alive: the producer is held in its first yield, so
        // neither "end" nor "cleanup" can be there yet.
        EXPECT_EQ(log, (std::vector<std::string>{"start"}));
    });
}

TEST(AsyncStream, ProducerErrorReachesConsumerAfterItsValues) {
    auto result = velk::run_sync([]() -> asio::awaitable<std::vector<int>> {
        AsyncStream<int> s([](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
            co_await out.yield(1);
            // Thrown after a yield that succeeded, so the consumer must get the 1 first and the
            // error only on its second read.
            throw velk::ValueError("broken");
        });
        std::vector<int> seen;
        try {
            while (auto v = co_await s.next()) seen.push_back(*v);
            // Reached only if the loop ends on an empty value, which would mean the producer's
            // error was lost and read as a normal end.
            ADD_FAILURE() << "no error";
        } catch (const velk::ValueError& e) {
            EXPECT_STREQ(e.what(), "broken");
        }
        // The error is reported once; afterwards the stream is simply finished.
        auto after = co_await s.next();
        EXPECT_FALSE(after.has_value());
        co_return seen;
    });
    EXPECT_EQ(result, (std::vector<int>{1}));
}

TEST(AsyncStream, DroppingTheStreamRunsProducerCleanup) {
    std::vector<std::string> log;
    velk::run_sync([&]() -> asio::awaitable<void> {
        {
            // The inner scope destroys the stream after one of its 100 values, with the producer
            // still waiting in a yield.
            auto s = counting(100, &log);
            auto v = co_await s.next();
            EXPECT_EQ(v, 0);
        }
        // Let the loop run the cancelled producer to its end.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
    });
    // No "end" in the log: the producer left its loop early, yet its local was still destroyed.
    EXPECT_EQ(log, (std::vector<std::string>{"start", "cleanup"}));
}

TEST(AsyncStream, CloseCancelsProducerWaitingOnTimer) {
    std::vector<std::string> log;
    velk::run_sync([&]() -> asio::awaitable<void> {
        AsyncStream<int> s([&](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
            co_await out.yield(1);
            // An hour cannot pass in a test run, so only a cancellation can get the producer out
            // of this wait.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            try {
                co_await t.async_wait(asio::use_awaitable);
            } catch (const boost::system::system_error& e) {
                log.push_back(e.code() == asio::error::operation_aborted ? "aborted" : "other");
                // Passing the abort on ends the producer with an error, but after aclose the
                // consumer must still see a plain end, which the next call below checks.
                throw;
            }
        });
        co_await s.next();
        // The producer now sleeps in its timer; aclose must wake and finish it.
        co_await s.aclose();
        EXPECT_FALSE((co_await s.next()).has_value());
    });
    EXPECT_EQ(log, (std::vector<std::string>{"aborted"}));
}

TEST(AsyncStream, EmptyAndFixedStreams) {
    velk::run_sync([]() -> asio::awaitable<void> {
        // A default-constructed stream has no producer, so reading it must give the end at once
        // instead of waiting.
        AsyncStream<std::string> empty;
        EXPECT_FALSE((co_await empty.next()).has_value());
        auto fixed = AsyncStream<std::string>::from_values({"a", "b"});
        auto all = co_await fixed.collect();
        EXPECT_EQ(all, (std::vector<std::string>{"a", "b"}));
    });
}

TEST(AsyncStream, NonDefaultConstructibleValues) {
    // Having no default constructor, this type fails to compile if the stream ever needs a blank
    // value to fill in later.
    struct NoDefault {
        explicit NoDefault(int v) : v(v) {}
        int v;
    };
    auto sum = velk::run_sync([]() -> asio::awaitable<int> {
        AsyncStream<NoDefault> s([](AsyncStream<NoDefault>::Writer out) -> asio::awaitable<void> {
            co_await out.yield(NoDefault(2));
            co_await out.yield(NoDefault(3));
        });
        int total = 0;
        while (auto v = co_await s.next()) total += v->v;
        co_return total;
    });
    EXPECT_EQ(sum, 5);
}

// The loop flag must be false before, true inside and false again after, since code that asks
// loop_running decides by it whether blocking is allowed.
TEST(RunSync, SetsLoopFlagAndPropagatesErrors) {
    EXPECT_FALSE(velk::loop_running());
    bool inside = velk::run_sync([]() -> asio::awaitable<bool> { co_return velk::loop_running(); });
    EXPECT_TRUE(inside);
    EXPECT_FALSE(velk::loop_running());
    EXPECT_THROW(velk::run_sync([]() -> asio::awaitable<void> {
                     throw velk::RuntimeError("x");
                     // Never reached, but this keyword is what makes the lambda a coroutine;
                     // without it the throw would happen in a plain function call, before any
                     // awaitable existed.
                     co_return;
                 }),
                 velk::RuntimeError);
    // From inside a loop, the worker-thread form runs the twin on another thread.
    auto caller = std::this_thread::get_id();
    // The inner call is not awaited: it blocks the outer coroutine until the other thread has its
    // result, and the differing thread ids prove that a second thread ran it.
    auto worker = velk::run_sync([]() -> asio::awaitable<std::thread::id> {
        co_return velk::run_sync_in_thread(
            []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
    });
    EXPECT_NE(worker, caller);
}

TEST(AsyncStream, CancelledConsumerGetsOperationAborted) {
    velk::run_sync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncStream<int> s([](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
            co_await out.yield(1);
        });
        // Declared outside the spawned reader, because the reader's slot refers to this signal for
        // as long as it runs.
        asio::cancellation_signal cancel;
        std::string outcome = "pending";
        // The read is spawned as a coroutine of its own so that it can be cancelled while this one
        // goes on to check the outcome.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            try {
                auto v = co_await s.next();
                outcome = v ? "value" : "end";
            } catch (const boost::system::system_error& e) {
                outcome = e.code() == asio::error::operation_aborted ? "aborted" : "other";
            }
        }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        // Gives the reader time to start and get stuck in next; a signal sent before that would
        // not test a waiting consumer.
        asio::steady_timer t(ex, std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
        cancel.emit(asio::cancellation_type::terminal);
        // The timer has already expired, so this wait only gives the loop a turn; as_tuple returns
        // an error code as a value instead of throwing it. The fresh 2 ms wait after it leaves
        // time for the abort to arrive.
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(outcome, "aborted");
        // Only the consumer was cancelled, so the producer may still be in its hour-long wait;
        // closing the stream ends it.
        s.close();
    });
}

// A stream whose producer hears of its consumer's cancellation: the producer's answer
// reaches next() (a last value, or its error); a producer that does not answer in time
// leaves next() with operation_aborted.
TEST(AsyncStream, ACancellationThatReachesTheProducerGivesItsAnswer) {
    // The last two cases share the outcome "aborted" but reach it differently: in one the producer
    // rethrows its own abort, in the other next gives up waiting. The heard flag and the time
    // taken tell them apart.
    struct Case {
        const char* name;
        bool answers;  // the producer yields a report when cancelled
        bool listens;  // the producer's wait can be cancelled at all
        const char* outcome;
    };
    const Case cases[] = {
        {"a report", true, true, "value 7"},
        {"its error", false, true, "aborted"},
        {"no answer in time", false, false, "aborted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velk::run_sync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Held by shared pointer because the producer writes it and may still be sleeping when
            // the reader has already given up.
            auto heard = std::make_shared<bool>(false);
            AsyncStream<int> s(
                [answers = c.answers, listens = c.listens, heard](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                    if (!listens) {
                        // A wait that ignores the cancellation it is given.
                        t.expires_after(std::chrono::seconds(3));
                        co_await asio::this_coro::throw_if_cancelled(false);
                        // The empty slot cuts the timer off from the coroutine's cancellation, so
                        // the signal cannot shorten it. Its 3 seconds must outlast
                        // kCancelAnswerWait, or the producer would finish before next gives up.
                        co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                           asio::as_tuple(asio::use_awaitable)));
                        co_return;
                    }
                    try {
                        co_await t.async_wait(asio::use_awaitable);
                    } catch (const boost::system::system_error&) {
                        *heard = true;
                        // Without an answer to give, the abort itself goes back to the consumer,
                        // which reads it as "aborted".
                        if (!answers) throw;
                    }
                    // After a cancellation Asio makes the next co_await throw operation_aborted by
                    // default. Turning that off lets the yield below run, so the 7 can still be
                    // delivered.
                    co_await asio::this_coro::throw_if_cancelled(false);
                    co_await out.yield(7);
                },
                velk::ConsumerCancellation::reaches_producer);
            // A fresh signal for each case, as the reader of the case before was bound to its own.
            asio::cancellation_signal cancel;
            std::string outcome = "pending";
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                try {
                    auto v = co_await s.next();
                    outcome = v ? "value " + std::to_string(*v) : "end";
                } catch (const boost::system::system_error& e) {
                    outcome = e.code() == asio::error::operation_aborted ? "aborted" : "other";
                }
            }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
            asio::steady_timer t(ex, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
            const auto start = std::chrono::steady_clock::now();
            cancel.emit(asio::cancellation_type::terminal);
            // Polls in 5 ms steps instead of sleeping a fixed time, because the silent producer
            // takes as long as kCancelAnswerWait while the other two answer almost at once.
            while (outcome == "pending") {
                t.expires_after(std::chrono::milliseconds(5));
                co_await t.async_wait(asio::use_awaitable);
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(outcome, c.outcome);
            EXPECT_EQ(*heard, c.listens);
            // A producer that listens must answer well within the limit; a deaf one must be given
            // the full wait before next reports the abort.
            if (c.listens) { EXPECT_LT(took, std::chrono::seconds(1)); }
            else { EXPECT_GE(took, AsyncStream<int>::kCancelAnswerWait); }
            s.close();
        });
    }
}

TEST(AsyncStream, ClosingRightAfterAValueStopsTheProducerAtItsNextYield) {
    // The hand-over runs the two sides back to back; a consumer that closes the stream as
    // soon as it has a value must still stop the producer before it hands out another,
    // with its cleanup run and nothing lost or repeated.
    for (int take : {1, 2, 5}) {
        SCOPED_TRACE(take);
        std::vector<std::string> log;
        std::vector<int> got;
        velk::run_sync([&]() -> asio::awaitable<void> {
            AsyncStream<int> s([&log](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
                struct Cleanup {
                    std::vector<std::string>* log;
                    ~Cleanup() { log->push_back("cleanup"); }
                } cleanup{&log};
                for (int i = 0; i < 10; ++i) {
                    co_await out.yield(i);
                    log.push_back("after " + std::to_string(i));
                }
            });
            // Reading the optional without a check relies on the producer having more values, 10,
            // than the largest take, 5.
            for (int i = 0; i < take; ++i) got.push_back(*co_await s.next());
            co_await s.aclose();
            EXPECT_FALSE((co_await s.next()).has_value());
        });
        // For take 5 this is 0 to 4, so a lost or repeated value at the hand-over shows as a
        // mismatch.
        std::vector<int> expected(take);
        for (int i = 0; i < take; ++i) expected[i] = i;
        EXPECT_EQ(got, expected);
        ASSERT_FALSE(log.empty());
        // Being the last entry also proves that no loop step ran once the locals were destroyed.
        EXPECT_EQ(log.back(), "cleanup");
        // At most the step after the last value taken ran before the stop.
        EXPECT_LE(log.size(), static_cast<std::size_t>(take) + 1);
    }
}

namespace {

// Counts how a value reaches the consumer: moved, copied or neither.
struct Tracked {
    std::string text;
    // The counters belong to the test and are shared by each object made from this one, so they
    // add up over the value's whole way to the consumer.
    int* copies;
    int* moves;
    Tracked(std::string t, int* c, int* m) : text(std::move(t)), copies(c), moves(m) {}
    Tracked(const Tracked& o) : text(o.text), copies(o.copies), moves(o.moves) { ++*copies; }
    Tracked(Tracked&& o) noexcept : text(std::move(o.text)), copies(o.copies), moves(o.moves) { ++*moves; }
    // With assignment deleted, a value can only travel by construction, and both of those
    // constructors count; no transfer goes unnoticed.
    Tracked& operator=(const Tracked&) = delete;
    Tracked& operator=(Tracked&&) = delete;
};

}  // namespace

TEST(AsyncStream, AValueIsMovedOnceOutOfTheProducerAndAConstOneIsCopied) {
    // Both counters are declared before the stream runs, since the values it carries point at
    // them.
    int copies = 0, moves = 0;
    std::string kept_after_yield;
    velk::run_sync([&]() -> asio::awaitable<void> {
        AsyncStream<Tracked> s([&](AsyncStream<Tracked>::Writer out) -> asio::awaitable<void> {
            Tracked moved("moved", &copies, &moves);
            co_await out.yield(std::move(moved));
            const Tracked shown("shown", &copies, &moves);
            // A const value cannot be moved from, so the stream has to copy it, and the producer
            // can still read its text afterwards.
            co_await out.yield(shown);
            kept_after_yield = shown.text;  // a const value is left as it was
        });
        // wait_ready + take_ready: the value goes from the producer into the result.
        co_await s.wait_ready();
        auto first = s.take_ready();
        EXPECT_EQ(first->text, "moved");
        // One move covers the whole way from the producer's local to the optional in the consumer;
        // a buffer in between would make it two.
        EXPECT_EQ(moves, 1);
        EXPECT_EQ(copies, 0);
        co_await s.wait_ready();
        auto second = s.take_ready();
        EXPECT_EQ(second->text, "shown");
        EXPECT_EQ(copies, 1);
        // This wait lets the producer go on past its second yield, which sets kept_after_yield,
        // and reach its end; the take then gives an empty value.
        co_await s.wait_ready();
        EXPECT_FALSE(s.take_ready().has_value());
    });
    EXPECT_EQ(kept_after_yield, "shown");
}

TEST(AsyncStream, TakeReadyHandsValuesErrorsAndTheEndAsNextDoes) {
    velk::run_sync([]() -> asio::awaitable<void> {
        AsyncStream<int> s([](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
            co_await out.yield(1);
            co_await out.yield(2);
            throw velk::ValueError("broken");
        });
        // Nothing is ready before the first wait (the stream has not started): taking
        // then would read as the end, so it is refused.
        EXPECT_THROW(s.take_ready(), std::logic_error);
        std::vector<int> seen;
        bool failed = false;
        try {
            // Each take needs its own wait before it. Rounds one and two give 1 and 2; the third
            // raises the error, so the break on an empty value is not what ends this loop.
            while (true) {
                co_await s.wait_ready();
                auto v = s.take_ready();
                if (!v) break;
                seen.push_back(*v);
            }
        } catch (const velk::ValueError&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(seen, (std::vector<int>{1, 2}));
        // The error is handed once; then the stream has ended.
        co_await s.wait_ready();
        EXPECT_FALSE(s.take_ready().has_value());
        EXPECT_FALSE((co_await s.next()).has_value());
    });
}

namespace {

// A sink that records what it takes: even values at once, odd ones through an operation
// that waits a turn of the loop; `stop_at` stops the stream, `fail_at` throws.
struct RecordingSink : AsyncStream<int>::Sink {
    std::vector<int> seen;
    // The default -1 matches no value, as the producers here count up from 0.
    int stop_at = -1, fail_at = -1;
    // An empty result means the value was taken in place. Otherwise the caller must await the
    // operation, whose true asks for a stop.
    std::optional<asio::awaitable<bool>> take(int& v) override {
        // Comes before anything is recorded, so the failing value itself never shows up in seen.
        if (v == fail_at) throw velk::ValueError("sink failed");
        if (v % 2 == 0) {
            seen.push_back(v);
            // An empty result cannot ask for a stop, so an even stopping value has to go through
            // an operation although it is already recorded.
            if (v == stop_at) return op(true);
            return std::nullopt;
        }
        return later(v);
    }
    asio::awaitable<bool> op(bool stop) { co_return stop; }
    // Takes the value by copy, since it is used after a wait, when a reference into the producer
    // might no longer hold.
    asio::awaitable<bool> later(int v) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        // Recorded only after the wait, so the order in seen would break if the next value were
        // handed over before this operation finished.
        seen.push_back(v);
        co_return v == stop_at;
    }
};

// Yields 0..n-1, logging each yield that returned and its cleanup.
AsyncStream<int> logged(int n, std::vector<std::string>* log) {
    // A line is logged only once its yield has returned, so a yield that fails leaves no "after"
    // line and the log shows exactly which values were accepted.
    return AsyncStream<int>([n, log](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
        struct Cleanup {
            std::vector<std::string>* log;
            ~Cleanup() { log->push_back("cleanup"); }
        } cleanup{log};
        for (int i = 0; i < n; ++i) {
            co_await out.yield(i);
            log->push_back("after " + std::to_string(i));
        }
    });
}

}  // namespace

// The stops at 2 and 3 cover both ways out of the sink: an even value is recorded at once and an
// odd one after a wait.
TEST(AsyncStreamForEach, HandsEveryValueInOrderAndTellsWhetherTheSinkStopped) {
    struct Case {
        int stop_at;
        std::vector<int> seen;
        bool stopped;
        std::vector<std::string> tail;  // the last log lines
    } cases[] = {
        {-1, {0, 1, 2, 3, 4}, false, {"after 4", "cleanup"}},
        // The stopping value's yield returns; the producer's next one fails.
        {2, {0, 1, 2}, true, {"after 2", "cleanup"}},
        {3, {0, 1, 2, 3}, true, {"after 3", "cleanup"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.stop_at);
        std::vector<std::string> log;
        RecordingSink sink;
        sink.stop_at = c.stop_at;
        bool stopped = velk::run_sync([&]() -> asio::awaitable<bool> {
            auto s = logged(5, &log);
            bool r = co_await s.for_each(sink);
            // The producer has finished (its cleanup ran) before for_each returns.
            EXPECT_EQ(log.back(), "cleanup");
            // A stopped stream must read as ended, even though the producer had values left: with
            // the stop at 2, the values 3 and 4 are gone.
            EXPECT_FALSE((co_await s.next()).has_value());
            co_return r;
        });
        EXPECT_EQ(sink.seen, c.seen);
        EXPECT_EQ(stopped, c.stopped);
        // The comparison below steps back two entries from the end, which needs at least two to be
        // there.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), c.tail);
    }
}

TEST(AsyncStreamForEach, RaisesTheProducersErrorAndTheSinksWhichTheProducerDoesNotSee) {
    velk::run_sync([]() -> asio::awaitable<void> {
        AsyncStream<int> failing([](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
            co_await out.yield(0);
            throw velk::ValueError("producer failed");
        });
        RecordingSink sink;
        bool raised = false;
        try {
            co_await failing.for_each(sink);
        } catch (const velk::ValueError& e) {
            raised = std::string(e.what()) == "producer failed";
        }
        EXPECT_TRUE(raised);
        EXPECT_EQ(sink.seen, std::vector<int>{0});
        // Raised once: the stream then reads as ended.
        EXPECT_FALSE((co_await failing.next()).has_value());

        // The sink's error reaches the caller; the producer only sees its yield fail.
        std::string producer_saw;
        AsyncStream<int> s([&producer_saw](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
            try {
                // The loop has no end condition, so only a failing yield can finish this producer.
                for (int i = 0;; ++i) co_await out.yield(i);
            } catch (const velk::ValueError&) {
                // Recorded only if the sink's exception leaked into the producer, which would let
                // a producer mistake it for an error of its own.
                producer_saw = "sink error";
            } catch (const boost::system::system_error& e) {
                producer_saw = e.code() == asio::error::operation_aborted ? "aborted" : "other";
            }
        });
        RecordingSink failing_sink;
        // 0 is taken in place, 1 after a wait, and 2 throws, so the sink keeps 0 and 1. The
        // producer swallows its abort, yet for_each must still raise the sink's error.
        failing_sink.fail_at = 2;
        raised = false;
        try {
            co_await s.for_each(failing_sink);
        } catch (const velk::ValueError& e) {
            raised = std::string(e.what()) == "sink failed";
        }
        EXPECT_TRUE(raised);
        EXPECT_EQ(producer_saw, "aborted");
        EXPECT_EQ(failing_sink.seen, (std::vector<int>{0, 1}));
    });
}

TEST(AsyncStreamForEach, OnAStreamAlreadyReadTakesTheRestOneByOne) {
    std::vector<std::string> log;
    RecordingSink sink;
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto s = logged(4, &log);
        // This read starts the producer and uses up the 0, so the sink must begin at 1 without
        // seeing the first value again.
        EXPECT_EQ(*co_await s.next(), 0);
        EXPECT_FALSE(co_await s.for_each(sink));
    });
    EXPECT_EQ(sink.seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(log.back(), "cleanup");
}

namespace {

// Puts 0..n-1, counting the puts that gave an operation; records how the producer ended.
AsyncStream<int> putting(int n, int* ops, std::string* ended) {
    return AsyncStream<int>([n, ops, ended](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
        try {
            for (int i = 0; i < n; ++i) {
                // The put gets a variable of its own, so nothing done to the value can disturb the
                // loop counter.
                int v = i;
                if (auto op = out.put(v)) {
                    // Counted before the await, so an operation that then fails is included; a put
                    // that itself throws is not.
                    ++*ops;
                    // An awaitable can be moved but not copied and is awaited once, hence the move
                    // out of the optional.
                    co_await std::move(*op);
                }
            }
            *ended = "done";
        } catch (const boost::system::system_error& e) {
            *ended = e.code() == asio::error::operation_aborted ? "aborted" : "other";
        }
    });
}

// Tells at which puts the stream takes a turn of the loop even if the sink needs none: at 0,
// first, first + run, first + 2 * run and so on. The i > first test matters, as first - run would
// also leave a remainder of 0.
bool gives_way(int i) {
    constexpr int first = AsyncStream<int>::kFirstPushRun, run = AsyncStream<int>::kPushRun;
    return i == 0 || i == first || (i > first && (i - first) % run == 0);
}

}  // namespace

// Counting operations shows when a put completes without suspending. In the full run of 200 values
// the 100 odd ones need the sink's operation, and of the even ones only those where gives_way
// holds add to that.
TEST(AsyncStreamPut, ASinkTakesAValueInPlaceUnlessItOrTheLoopNeedsAnOperation) {
    struct Case {
        int n, stop_at, fail_at;
        bool stopped, raised;
        int seen;  // values the sink took: 0..seen-1
        const char* ended;
    } cases[] = {
        {200, -1, -1, false, false, 200, "done"},
        // A stop through the sink's operation: the next put fails.
        {200, 40, -1, true, false, 41, "aborted"},
        // The sink throws in take: put throws at once, for_each raises the sink's error.
        {200, -1, 45, false, true, 45, "aborted"},
    };
    for (const auto& c : cases) {
        // Packs the case into one number for failure messages: 200, 40 and -1 give 200399.
        SCOPED_TRACE(c.n * 1000 + c.stop_at * 10 + c.fail_at);
        int ops = 0;
        std::string ended;
        RecordingSink sink;
        sink.stop_at = c.stop_at;
        sink.fail_at = c.fail_at;
        bool stopped = false, raised = false;
        velk::run_sync([&]() -> asio::awaitable<void> {
            auto s = putting(c.n, &ops, &ended);
            try {
                stopped = co_await s.for_each(sink);
            } catch (const velk::ValueError& e) {
                raised = std::string(e.what()) == "sink failed";
            }
        });
        std::vector<int> expected;
        int expected_ops = 0;
        // A value that meets several of the conditions counts once, because a put gives at most
        // one operation. With the stop at 40, the 20 odd values and 40 itself count, plus the even
        // ones at a turn of the loop.
        for (int i = 0; i < c.seen; ++i) {
            expected.push_back(i);
            // The odd values' operation is the sink's, as is the stopping one's; the others'
            // is a turn of the loop.
            if (i % 2 == 1 || gives_way(i) || i == c.stop_at) ++expected_ops;
        }
        if (c.stopped) ++expected_ops;  // the put after the stop: its operation fails
        EXPECT_EQ(sink.seen, expected);
        EXPECT_EQ(ops, expected_ops);
        EXPECT_EQ(stopped, c.stopped);
        EXPECT_EQ(raised, c.raised);
        EXPECT_EQ(ended, c.ended);
    }
}

// With no sink attached there is nobody to take a value in place, so all five puts must give an
// operation to wait for the reader.
TEST(AsyncStreamPut, AReaderWithNextGetsEveryValueThroughTheOperation) {
    int ops = 0;
    std::string ended;
    std::vector<int> seen;
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto s = putting(5, &ops, &ended);
        while (auto v = co_await s.next()) seen.push_back(*v);
    });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ops, 5);
    // The last next, which finds no value, is what lets the producer leave its loop and record its
    // normal end.
    EXPECT_EQ(ended, "done");
}
