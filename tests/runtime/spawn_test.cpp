/*
 * Checks that velk::spawn_here starts a coroutine inside the call itself, reports its end through
 * a completion handler, lets a cancellation slot end it and keeps the loop alive while it waits.
 * The coroutine and the handler write to one shared Trace, so the order of its steps shows what
 * ran when. Each Trace is declared ahead of the loop that uses it, because both sides hold it by
 * reference.
 */
#include <velk/spawn.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// What a spawned thread did, in order, and how it ended.
struct Trace {
    std::vector<std::string> steps;
    int done_calls = 0;
    std::exception_ptr error;
    // The handler keeps a bare pointer to this Trace, which must therefore stay in place until the
    // work has ended.
    auto done() {
        return [this](std::exception_ptr e) {
            ++done_calls;
            error = std::move(e);
            steps.push_back("done");
        };
    }
};

asio::awaitable<void> wait_then(Trace& t, std::chrono::milliseconds ms, bool fail) {
    t.steps.push_back("start");
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    co_await timer.async_wait(asio::use_awaitable);  // throws operation_aborted when cancelled
    t.steps.push_back("woke");
    // Thrown only after "woke", so both outcomes leave the same steps and differ in the error
    // alone.
    if (fail) throw std::runtime_error("work failed");
}

// Runs `body` as a coroutine on a fresh loop until the loop has nothing left to do.
template <class Body>
void on_loop(Body body) {
    asio::io_context ctx;
    // A coroutine lambda reads its captures through the closure, not from its own frame; `body` is
    // a parameter here, so it lives until run() returns.
    asio::co_spawn(ctx, body(ctx), asio::detached);
    ctx.run();
}

}  // namespace

TEST(SpawnHere, RunsAtOnceUntilItWaitsThenEndsWithItsOutcome) {
    struct Case {
        const char* name;
        bool fail;
    };
    for (const Case& c : {Case{"succeeds", false}, Case{"throws", true}}) {
        SCOPED_TRACE(c.name);
        Trace t;
        on_loop([&](asio::io_context& ctx) -> asio::awaitable<void> {
            velk::spawn_here(ctx.get_executor(), wait_then(t, std::chrono::milliseconds(5), c.fail), t.done());
            // Started on the caller's stack, before the caller goes on.
            EXPECT_EQ(t.steps, std::vector<std::string>{"start"});
            EXPECT_EQ(t.done_calls, 0);
            co_return;
        });
        EXPECT_EQ(t.steps, (std::vector<std::string>{"start", "woke", "done"}));
        EXPECT_EQ(t.done_calls, 1);
        if (c.fail) {
            ASSERT_TRUE(t.error);
            try {
                std::rethrow_exception(t.error);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "work failed");
            }
        } else {
            EXPECT_FALSE(t.error);
        }
    }
}

TEST(SpawnHere, WorkThatNeverWaitsEndsBeforeTheCallReturns) {
    Trace t;
    on_loop([&](asio::io_context& ctx) -> asio::awaitable<void> {
        auto work = [](Trace& tr) -> asio::awaitable<void> {
            tr.steps.push_back("ran");
            co_return;
        };
        velk::spawn_here(ctx.get_executor(), work(t), t.done());
        // Nothing suspends, so even the completion handler has run by now, without a turn of the
        // loop.
        EXPECT_EQ(t.steps, (std::vector<std::string>{"ran", "done"}));
        co_return;
    });
    EXPECT_EQ(t.done_calls, 1);
    EXPECT_FALSE(t.error);
}

TEST(SpawnHere, TheSlotsSignalCancelsTheWaitingWork) {
    Trace t;
    asio::cancellation_signal signal;
    auto started = std::chrono::steady_clock::now();
    on_loop([&](asio::io_context& ctx) -> asio::awaitable<void> {
        velk::spawn_here(ctx.get_executor(), wait_then(t, std::chrono::seconds(30), false), t.done(), signal.slot());
        // Posted, so the signal fires on a later turn, when the work is already waiting on its
        // timer.
        asio::post(ctx, [&] { signal.emit(asio::cancellation_type::terminal); });
        co_return;
    });
    // The timer is set for 30 seconds, so ending in under 10 means the signal cut the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // No "woke": the cancelled wait throws before that step is recorded, and the handler still
    // runs.
    EXPECT_EQ(t.steps, (std::vector<std::string>{"start", "done"}));
    ASSERT_TRUE(t.error);
    try {
        std::rethrow_exception(t.error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

TEST(SpawnHere, TheLoopRunsWhileTheThreadWaitsOnSomethingItDoesNotKnowOf) {
    // The thread parks its handler outside the loop: the loop must not run out of work
    // (and return) while it waits, because the thread counts as work.
    Trace t;
    std::optional<std::function<void()>> resume;
    asio::io_context ctx;
    auto work = [&]() -> asio::awaitable<void> {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&](auto handler) {
                // std::function needs a copyable target and this handler can only be moved, so a
                // shared_ptr holds it.
                resume = [h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable { (*h)(); };
            },
            asio::use_awaitable);
        t.steps.push_back("resumed");
    };
    std::thread waker([&] {
        // During this pause the loop has nothing queued. If run() returned now, the handler posted
        // below would never run and the steps would stay empty.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Posting brings the resumption back to the thread in run(), so the waker never touches
        // the Trace.
        asio::post(ctx, [&] { (*resume)(); });
    });
    asio::post(ctx, [&] { velk::spawn_here(ctx.get_executor(), work(), t.done()); });
    ctx.run();
    waker.join();
    EXPECT_EQ(t.steps, (std::vector<std::string>{"resumed", "done"}));
}
