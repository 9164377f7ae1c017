#pragma once
/// @file
/// @brief `Parked`: one coroutine waiting until another one wakes it.
///
/// The cheapest wait of a loop: the waiter's completion handler is stored, and `wake()`
/// posts it. No timer, channel or lock. Streams and queues that hand values from one
/// coroutine to another on the same loop build on it.
///
/// @par Thread safety
/// A `Parked` belongs to one event loop; `wait` and `wake` are called on it.
///
/// @par Cancellation
/// A wait supports terminal, partial and total cancellation: it completes with
/// `operation_aborted`. The owner must outlive a pending wait (callers hold the shared
/// state that contains it).

#include <velk/bulk_lane.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk {

class Parked {
public:
    Parked() = default;
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    ~Parked() {
        if (fire_) fire_(*this, How::drop, {}, nullptr);
    }

    /// Waits until `wake(ec)` and completes with `ec`; at most one wait at a time.
    template <class Token>
    auto wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                using H = decltype(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) slot.template emplace<Canceller>(this);
                // A coroutine's handler fits in the inline room: a wait allocates nothing.
                if constexpr (fits<H>) new (room_) H(std::move(handler));
                else heap_ = new H(std::move(handler));
                fire_ = &fire<H>;
            },
            token);
    }

    bool waiting() const noexcept { return fire_ != nullptr; }

    /// Resumes the waiter (through its executor, never inline); nothing when none waits.
    void wake(boost::system::error_code ec = {}) {
        if (fire_) fire_(*this, How::post, ec, nullptr);
    }

    /// Resumes the waiter inline when called on its loop (else as `wake`): it runs until
    /// it next suspends, then the caller goes on. For hand-overs between two coroutines
    /// whose caller re-reads the shared state after the call; never from a cancellation
    /// handler.
    void resume() {
        if (fire_) fire_(*this, How::dispatch, {}, nullptr);
    }

    /// Resumes the waiter in a later slice of `lane`, its loop's bulk lane
    /// (`BulkLane::of` its executor), or as `wake` when there is none: for a producer that
    /// has run for a while, so that the loop's other work goes first.
    void wake_later(BulkLane* lane) {
        if (!fire_) return;
        fire_(*this, lane ? How::lane : How::post, {}, lane);
    }

private:
    enum class How { post, dispatch, lane, drop };
    static constexpr std::size_t kRoom = 2 * sizeof(void*);
    template <class H>
    static constexpr bool fits = sizeof(H) <= kRoom && alignof(H) <= alignof(void*) &&
                                 std::is_nothrow_move_constructible_v<H>;

    // Takes the stored handler out and runs it as `how` says (or only destroys it).
    template <class H>
    static void fire(Parked& p, How how, boost::system::error_code ec, BulkLane* lane) {
        H* stored;
        if constexpr (fits<H>) stored = std::launder(reinterpret_cast<H*>(p.room_));
        else stored = static_cast<H*>(p.heap_);
        H handler(std::move(*stored));
        if constexpr (fits<H>) stored->~H();
        else delete stored;
        p.heap_ = nullptr;
        p.fire_ = nullptr;
        // The waiter's executor comes from its handler when it runs, so a waiting
        // `Parked` holds no copy of one.
        auto ex = boost::asio::get_associated_executor(handler);
        // The slot is cleared when the handler runs, not here: a wake may run inside the
        // slot's own handler.
        auto run = [h = std::move(handler), ec]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        };
        switch (how) {
            case How::post: boost::asio::post(ex, std::move(run)); break;
            case How::dispatch: boost::asio::dispatch(ex, std::move(run)); break;
            case How::lane: lane->push(std::move(run)); break;
            case How::drop: break;
        }
    }

    struct Canceller {
        Parked* parked;
        void operator()(boost::asio::cancellation_type type) {
            if (type != boost::asio::cancellation_type::none) parked->wake(boost::asio::error::operation_aborted);
        }
    };

    void (*fire_)(Parked&, How, boost::system::error_code, BulkLane*) = nullptr;
    void* heap_ = nullptr;  // a handler too large for the room
    alignas(void*) unsigned char room_[kRoom];
};

/// @brief Any number of coroutines waiting for "something changed": `wake_all()` resumes
/// every one waiting then (through its executor). The one-loop equivalent of a condition
/// variable, without a timer per wait.
///
/// A waiter holds a `ParkedGroup::Waiter` for the time of its wait:
/// `ParkedGroup::Waiter w(group); auto [ec] = co_await w.wait(as_tuple(use_awaitable));`
/// (`operation_aborted` when the waiting coroutine is cancelled).
class ParkedGroup {
public:
    ParkedGroup() = default;
    ParkedGroup(const ParkedGroup&) = delete;
    ParkedGroup& operator=(const ParkedGroup&) = delete;

    /// One member of the group, registered while it lives.
    class Waiter {
    public:
        explicit Waiter(ParkedGroup& group) : group_(group) { group_.parked_.push_back(&parked_); }
        ~Waiter() {
            auto& all = group_.parked_;
            all.erase(std::remove(all.begin(), all.end(), &parked_), all.end());
        }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        template <class Token>
        auto wait(Token&& token) {
            return parked_.wait(std::forward<Token>(token));
        }

    private:
        ParkedGroup& group_;
        Parked parked_;
    };

    void wake_all() {
        for (auto* p : parked_) p->wake();
    }

    bool empty() const noexcept { return parked_.empty(); }

private:
    std::vector<Parked*> parked_;
};

}  // namespace velk
