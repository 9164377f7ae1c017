#pragma once
// A set of coroutines waiting for "something changed": the one-loop equivalent of a
// condition variable. notify_all() wakes every waiter (a deadline wait parks on a timer).

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <velk/parked.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace velk::a2a::server::detail {

class Waiters {
public:
    Waiters() = default;
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;

    /// Suspends until `notify_all()`. Throws `operation_aborted` when the awaiting
    /// coroutine is cancelled. The owner of this object must outlive the wait (callers
    /// hold the shared state that contains it).
    boost::asio::awaitable<void> wait() {
        // No timer: the common wait has no deadline.
        velk::ParkedGroup::Waiter waiter(parked_);
        auto [ec] = co_await waiter.wait(boost::asio::as_tuple(boost::asio::deferred));
        if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    }

    /// As `wait()`, but gives up at `deadline`. True when notified, false on time-out.
    boost::asio::awaitable<bool> wait_until(boost::asio::steady_timer::time_point deadline) {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(ex, deadline);
        if (!timers_) timers_ = std::make_unique<std::vector<boost::asio::steady_timer*>>();
        timers_->push_back(&timer);
        struct Unregister {
            std::vector<boost::asio::steady_timer*>& timers;
            boost::asio::steady_timer* timer;
            ~Unregister() { timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end()); }
        } unregister{*timers_, &timer};
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::deferred));
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        co_return static_cast<bool>(ec);  // cancelled timer = notified; expiry = time-out
    }

    void notify_all() noexcept {
        if (timers_)
            for (auto* t : *timers_) t->cancel();
        parked_.wake_all();
    }

    bool empty() const noexcept { return (!timers_ || timers_->empty()) && parked_.empty(); }

private:
    // Made at the first wait with a deadline: most waits have none, and the runs that
    // hold a set of waiters each are many.
    std::unique_ptr<std::vector<boost::asio::steady_timer*>> timers_;
    velk::ParkedGroup parked_;
};

}  // namespace velk::a2a::server::detail
