#pragma once
/// @file
/// @brief `spawn_here`: starts a coroutine as a thread of its own, for work that outlives
/// its starter (a connection, a task's run), with a lighter bottom frame than `co_spawn`'s.
///
/// `co_spawn` puts under every spawned coroutine a frame that keeps two work guards, the
/// completion handler and a proxy cancellation handler, and goes through the executor
/// before it starts and before it completes: about 600 bytes for as long as the coroutine
/// lives. An open connection or a long run keeps several such threads, so the difference
/// is most of a kilobyte per open stream.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include <velk/compact_executor.hpp>

#include <exception>
#include <utility>

namespace velk {

namespace detail {

// The bottom frame: the work, what counts as outstanding work for it (the loop does not
// end while the thread waits on something it does not know of), and `done`.
template <typename Tracked, typename Done>
boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor> spawn_entry(
    boost::asio::awaitable<void> work, Tracked tracked, Done done) {
    std::exception_ptr error;
    try {
        co_await std::move(work);
    } catch (...) {
        error = std::current_exception();
    }
    (void)tracked;
    done(std::move(error));
}

template <typename Tracked, typename Done>
void launch_entry(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work, Tracked tracked, Done done,
                  boost::asio::cancellation_slot slot) {
    boost::asio::cancellation_state state(slot);
    boost::asio::detail::awaitable_thread<boost::asio::any_io_executor> thread(
        spawn_entry(std::move(work), std::move(tracked), std::move(done)), ex, slot, state);
    thread.launch();
}

}  // namespace detail

/// Starts `work` at once, on the calling thread, which must be one that runs `ex`; it goes
/// on as a thread of its own, on `ex`, when it first waits. `done(std::exception_ptr)` is
/// called when it ends (with its error, or null), right there: not posted, as `co_spawn`
/// does. `done` must not throw. Emitting the signal of `slot` (when it is connected)
/// cancels the work as it would a `co_spawn`ed one.
template <typename Done>
void spawn_here(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work, Done done,
                boost::asio::cancellation_slot slot = {}) {
    namespace execution = boost::asio::execution;
    // The work is counted with a tracked executor of the loop's own type when `ex` is an
    // io_context's (a pointer's size, where a type-erased one takes 56 bytes of the
    // bottom frame for as long as the thread lives).
    if (auto* loop = loop_executor_of(ex))
        detail::launch_entry(ex, std::move(work), boost::asio::prefer(*loop, execution::outstanding_work.tracked),
                             std::move(done), slot);
    else
        detail::launch_entry(ex, std::move(work), boost::asio::prefer(ex, execution::outstanding_work.tracked),
                             std::move(done), slot);
}

}  // namespace velk
