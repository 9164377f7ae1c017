#pragma once
/// @file
/// @brief Synchronous twins: run an awaitable to completion on a fresh event loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "velk/stop_signals.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace velk {

/// True while an event loop runs on the calling thread (set by `LoopScope`).
bool loop_running() noexcept;

/// Marks the calling thread as running an event loop for its lifetime. Every place that
/// runs an `io_context` for the system (run_sync, servers, examples) holds one.
class LoopScope {
public:
    LoopScope() noexcept;
    ~LoopScope();
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;

private:
    bool previous_;
};

namespace detail {
template <class A> struct awaitable_value;
template <class T, class E> struct awaitable_value<boost::asio::awaitable<T, E>> { using type = T; };
}  // namespace detail

/// Runs the awaitable made by `make()` on a new `io_context` on the calling thread and
/// returns its result, or rethrows its exception. Does not check `loop_running()`: callers
/// that must refuse to run inside a loop check it first with their own text.
template <class F>
auto run_sync(F&& make) -> typename detail::awaitable_value<std::invoke_result_t<F&>>::type {
    using T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;
    boost::asio::io_context ctx;
    std::exception_ptr error;
    LoopScope scope;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(ctx, make(), [&](std::exception_ptr e) { error = e; });
        ctx.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(ctx, make(), [&](std::exception_ptr e, T v) {
            if (e) error = e;
            else result.emplace(std::move(v));
        });
        ctx.run();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

/// Runs `run_sync(make)` on one new worker thread and blocks the caller until it ends.
/// For synchronous calls made from inside a running event loop. The worker starts with
/// SIGINT and SIGTERM blocked (`start_thread_without_stop_signals`).
template <class F>
auto run_sync_in_thread(F&& make) -> typename detail::awaitable_value<std::invoke_result_t<F&>>::type {
    using T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto worker = start_thread_without_stop_signals([&] {
            try { run_sync(make); } catch (...) { error = std::current_exception(); }
        });
        worker.join();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto worker = start_thread_without_stop_signals([&] {
            try { result.emplace(run_sync(make)); } catch (...) { error = std::current_exception(); }
        });
        worker.join();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace velk
