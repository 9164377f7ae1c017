#include "velk/bulk_lane.hpp"

#include <memory>
#include <utility>

namespace velk {

BulkLane::BulkLane(boost::asio::execution_context& context)
    : service(context), loop_(&static_cast<boost::asio::io_context&>(context)) {}

BulkLane::~BulkLane() = default;

namespace {

// The loop behind an io_context executor with any of its property bits (work tracking,
// blocking, continuation), or none.
template <unsigned... Bits>
boost::asio::io_context* loop_of(const boost::asio::any_io_executor& ex, std::integer_sequence<unsigned, Bits...>) {
    boost::asio::io_context* found = nullptr;
    ((found = found ? found : [&]() -> boost::asio::io_context* {
         auto* e = ex.target<boost::asio::io_context::basic_executor_type<std::allocator<void>, Bits>>();
         return e ? &e->context() : nullptr;
     }()),
     ...);
    return found;
}

}  // namespace

BulkLane* BulkLane::of(const boost::asio::any_io_executor& ex) {
    auto* loop = loop_of(ex, std::make_integer_sequence<unsigned, 8>{});
    if (!loop) return nullptr;
    return &boost::asio::use_service<BulkLane>(*loop);
}

void BulkLane::add(std::unique_ptr<StepBase> step) {
    std::unique_lock lock(lock_);
    if (stopped_) return;  // the loop is going away: the step is dropped with its frame
    steps_.push_back(std::move(step));
    if (scheduled_) return;
    scheduled_ = true;
    lock.unlock();
    boost::asio::post(*loop_, [this] { drain(); });
}

void BulkLane::drain() {
    using Clock = std::chrono::steady_clock;
    auto until = Clock::now() + kSlice;
    std::unique_lock lock(lock_);
    // Only the steps queued before this slice: a step that queues its next one waits for
    // the next slice, behind everyone else's.
    std::size_t n = steps_.size();
    for (std::size_t i = 0; i < n && !steps_.empty(); ++i) {
        auto step = std::move(steps_.front());
        steps_.pop_front();
        lock.unlock();
        step->run();
        step.reset();
        bool over = Clock::now() >= until;
        lock.lock();
        if (over) break;
    }
    if (steps_.empty() || stopped_) {
        scheduled_ = false;
        return;
    }
    lock.unlock();
    boost::asio::post(*loop_, [this] { drain(); });
}

void BulkLane::shutdown() {
    std::deque<std::unique_ptr<StepBase>> dropped;
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
        dropped.swap(steps_);
    }
    // Destroyed outside the lock: a step's handler may own a coroutine whose cleanup
    // queues more work.
    dropped.clear();
}

}  // namespace velk
