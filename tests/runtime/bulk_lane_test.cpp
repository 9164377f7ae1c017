#include "velk/async_stream.hpp"
#include "velk/bulk_lane.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace asio = boost::asio;
using velk::AsyncStream;
using velk::BulkLane;

namespace {

// A producer that never waits on anything but its consumer.
AsyncStream<int> numbers(int n) {
    return AsyncStream<int>([n](AsyncStream<int>::Writer out) -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) co_await out.yield(i);
    });
}

}  // namespace

// Without the lane, a stream whose producer never waits runs to its end in one turn of
// the loop, and work queued meanwhile (a new request) waits for all of it.
TEST(BulkLane, WorkQueuedDuringALongStreamRunsBeforeTheStreamEnds) {
    asio::io_context io;
    constexpr int kValues = 20000;
    int consumed = 0;
    int consumed_when_probed = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = numbers(kValues);
            auto first = co_await s.next();
            EXPECT_EQ(first, 0);
            ++consumed;
            // The probe is queued now, behind nothing but this stream.
            asio::post(io, [&] { consumed_when_probed = consumed; });
            while (auto v = co_await s.next()) {
                EXPECT_EQ(*v, consumed);
                ++consumed;
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(consumed, kValues);
    ASSERT_GE(consumed_when_probed, 1);
    EXPECT_LE(consumed_when_probed, static_cast<int>(2 * AsyncStream<int>::kInlineRun));
}

// Streams that run side by side take turns: each makes progress before any one ends.
TEST(BulkLane, ConcurrentStreamsTakeTurns) {
    asio::io_context io;
    constexpr int kStreams = 4, kValues = 2000;
    std::vector<int> progress(kStreams, 0);
    std::vector<std::vector<int>> seen_at_end(kStreams);
    for (int k = 0; k < kStreams; ++k) {
        asio::co_spawn(
            io,
            [&, k]() -> asio::awaitable<void> {
                auto s = numbers(kValues);
                while (auto v = co_await s.next()) progress[k] = *v + 1;
                seen_at_end[k] = progress;
            },
            asio::detached);
    }
    io.run();
    for (int k = 0; k < kStreams; ++k) {
        EXPECT_EQ(progress[k], kValues);
        // When the first stream ended, every other one had come far as well.
        for (int other = 0; other < kStreams; ++other)
            EXPECT_GT(seen_at_end[k][other], kValues / 2) << "stream " << k << " saw " << other;
    }
}

// A pushed stream hands its first value, then lets plain work (another stream's first
// value, a new request) run before its next; after that it runs a short first run and
// then long ones with no turn of the loop inside a run, and plain work queued meanwhile
// waits for the end of the run only.
TEST(BulkLane, APushedStreamLetsPlainWorkInAfterItsFirstValueAndAfterEachRun) {
    asio::io_context io;
    constexpr int kFirst = static_cast<int>(AsyncStream<int>::kFirstPushRun);
    constexpr int kRun = static_cast<int>(AsyncStream<int>::kPushRun);
    constexpr int kValues = kFirst + 2 * kRun;
    struct Sink : AsyncStream<int>::Sink {
        asio::io_context* io = nullptr;
        std::vector<int> probe_at;                  // the values after which a probe is queued
        std::vector<int> seen;
        std::vector<std::pair<int, int>> probes;  // a probe's value and the values seen when it ran
        std::optional<asio::awaitable<bool>> take(int& v) override {
            seen.push_back(v);
            if (std::find(probe_at.begin(), probe_at.end(), v) != probe_at.end())
                asio::post(*io, [this, v] { probes.emplace_back(v, static_cast<int>(seen.size())); });
            return std::nullopt;
        }
    } sink;
    sink.io = &io;
    sink.probe_at = {0, 1, kFirst + 1};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = numbers(kValues);
            EXPECT_FALSE(co_await s.for_each(sink));
        },
        asio::detached);
    io.run();
    ASSERT_EQ(sink.seen.size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(sink.seen[static_cast<std::size_t>(i)], i);
    // The probe queued at the first value runs before the second; one queued inside a run
    // runs once that run has taken its values.
    EXPECT_EQ(sink.probes, (std::vector<std::pair<int, int>>{{0, 1}, {1, kFirst}, {kFirst + 1, kFirst + kRun}}));
}

TEST(BulkLane, StepsRunInOrderAndAStepsOwnNextStepWaitsForOtherWork) {
    asio::io_context io;
    auto* lane = BulkLane::of(io.get_executor());
    ASSERT_NE(lane, nullptr);
    EXPECT_EQ(lane, BulkLane::of(io.get_executor()));  // one lane per loop
    std::vector<std::string> log;
    lane->push([&] {
        log.push_back("a");
        lane->push([&] { log.push_back("a2"); });
        asio::post(io, [&] { log.push_back("posted"); });
    });
    lane->push([&] { log.push_back("b"); });
    io.run();
    // The lane's steps in the order pushed; the step pushed by a step runs after the work
    // posted meanwhile. Whether "b" runs before "posted" depends on the time the first
    // slice took (a slow build ends the slice after "a"), so only the lane's order is fixed.
    std::vector<std::string> lane_steps;
    std::copy_if(log.begin(), log.end(), std::back_inserter(lane_steps), [](const auto& s) { return s != "posted"; });
    EXPECT_EQ(lane_steps, (std::vector<std::string>{"a", "b", "a2"}));
    const auto at = [&](const char* s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
    ASSERT_EQ(log.size(), 4u);
    EXPECT_LT(at("posted"), at("a2")) << "the step's own next step ran before the work posted meanwhile";
    // An executor that tracks work names the same loop.
    EXPECT_EQ(lane, BulkLane::of(asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked)));
}

TEST(BulkLane, PendingStepsKeepTheLoopRunning) {
    asio::io_context io;
    int runs = 0;
    std::function<void()> again = [&] {
        if (++runs < 1000) BulkLane::of(io.get_executor())->push(again);
    };
    BulkLane::of(io.get_executor())->push(again);
    io.run();  // returns only once no step is left
    EXPECT_EQ(runs, 1000);
}

TEST(BulkLane, ALoopDestroyedWithPendingStepsReleasesThem) {
    auto held = std::make_shared<int>(7);
    {
        asio::io_context io;
        BulkLane::of(io.get_executor())->push([held] { FAIL() << "ran after the loop was gone"; });
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1);
}

// A strand or a pool has no lane: the wait is posted and still completes.
TEST(BulkLane, PostBulkOffAPlainLoopIsAPost) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    EXPECT_EQ(BulkLane::of(strand), nullptr);
    bool done = false;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            co_await velk::post_bulk(asio::use_awaitable);
            done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);

    asio::thread_pool pool(1);
    EXPECT_EQ(BulkLane::of(pool.get_executor()), nullptr);
    std::atomic<int> values{0};
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            auto s = numbers(100);
            while (auto v = co_await s.next()) values = *v + 1;
        },
        asio::detached);
    pool.join();
    EXPECT_EQ(values.load(), 100);
}
