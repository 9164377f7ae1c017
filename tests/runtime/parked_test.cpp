#include <velk/bulk_lane.hpp>
#include <velk/parked.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A waiter's completion handler of either size: one of a pointer, which fits the Parked's
// own room, and one with a payload, which does not, so that both ways of keeping it are
// covered. `live` counts the handlers that exist (moved-from ones do not count).
struct Outcome {
    explicit Outcome(asio::io_context& ctx) : ex(ctx.get_executor()) {}
    asio::io_context::executor_type ex;
    std::vector<error_code> results;
    int live = 0;
};

class Recorder {
public:
    using executor_type = asio::io_context::executor_type;
    explicit Recorder(Outcome& out) : out_(&out) { ++out_->live; }
    Recorder(Recorder&& other) noexcept : out_(std::exchange(other.out_, nullptr)) {}
    Recorder& operator=(Recorder&&) = delete;
    ~Recorder() {
        if (out_) --out_->live;
    }
    executor_type get_executor() const noexcept { return out_->ex; }
    void operator()(error_code ec) { out_->results.push_back(ec); }

private:
    Outcome* out_;
};

class LargeRecorder {
public:
    using executor_type = asio::io_context::executor_type;
    explicit LargeRecorder(Outcome& out) : inner_(out) { payload_.back() = 'x'; }
    executor_type get_executor() const noexcept { return inner_.get_executor(); }
    void operator()(error_code ec) {
        EXPECT_EQ(payload_.back(), 'x');  // the payload moved with the handler
        inner_(ec);
    }

private:
    Recorder inner_;
    std::array<char, 96> payload_{};
};
static_assert(sizeof(Recorder) <= 2 * sizeof(void*) && sizeof(LargeRecorder) > 2 * sizeof(void*));

template <bool Large>
auto waiter(Outcome& out) {
    if constexpr (Large) return LargeRecorder(out);
    else return Recorder(out);
}

template <class T>
class ParkedTest : public ::testing::Test {};
struct Small : std::false_type {};
struct Large : std::true_type {};
using Sizes = ::testing::Types<Small, Large>;
TYPED_TEST_SUITE(ParkedTest, Sizes);

TYPED_TEST(ParkedTest, WakeDeliversItsCodeThroughTheLoopNeverInline) {
    asio::io_context ctx;
    Outcome out(ctx);
    velk::Parked parked;
    parked.wait(waiter<TypeParam::value>(out));
    EXPECT_TRUE(parked.waiting());
    parked.wake(asio::error::eof);
    EXPECT_FALSE(parked.waiting());
    EXPECT_TRUE(out.results.empty());  // posted, not run yet
    ctx.run();
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0], asio::error::eof);
    // A second wake finds nobody waiting; the Parked can be waited on again.
    parked.wake();
    parked.wait(waiter<TypeParam::value>(out));
    parked.wake();
    ctx.restart();
    ctx.run();
    ASSERT_EQ(out.results.size(), 2u);
    EXPECT_FALSE(out.results[1]);
    EXPECT_EQ(out.live, 0);  // each handler went once it had run
}

TYPED_TEST(ParkedTest, ResumeOnTheLoopRunsTheWaiterInlineAndLaterInTheLane) {
    asio::io_context ctx;
    Outcome out(ctx);
    velk::Parked parked;
    std::vector<int> order;
    asio::post(ctx, [&] {
        parked.wait(waiter<TypeParam::value>(out));
        parked.resume();
        order.push_back(static_cast<int>(out.results.size()));  // 1: it ran inside resume()
        parked.wait(waiter<TypeParam::value>(out));
        auto* lane = velk::BulkLane::of(ctx.get_executor());
        ASSERT_NE(lane, nullptr);
        parked.wake_later(lane);
        order.push_back(static_cast<int>(out.results.size()));  // still 1: it waits in the lane
    });
    ctx.run();
    EXPECT_EQ(order, (std::vector<int>{1, 1}));
    EXPECT_EQ(out.results.size(), 2u);
}

TYPED_TEST(ParkedTest, CancellationCompletesTheWaitWithOperationAborted) {
    asio::io_context ctx;
    Outcome out(ctx);
    velk::Parked parked;
    asio::cancellation_signal signal;
    parked.wait(asio::bind_cancellation_slot(signal.slot(), waiter<TypeParam::value>(out)));
    signal.emit(asio::cancellation_type::terminal);
    ctx.run();
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0], asio::error::operation_aborted);
    EXPECT_FALSE(parked.waiting());
}

TYPED_TEST(ParkedTest, DestroyingAParkedReleasesItsWaiterWithoutRunningIt) {
    asio::io_context ctx;
    Outcome out(ctx);
    {
        velk::Parked parked;
        parked.wait(waiter<TypeParam::value>(out));
        EXPECT_EQ(out.live, 1);
    }
    EXPECT_EQ(out.live, 0);
    ctx.run();
    EXPECT_TRUE(out.results.empty());
}

}  // namespace
