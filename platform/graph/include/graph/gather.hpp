#pragma once
/// @file
/// @brief `gather`: runs several awaitables side by side on the caller's loop and gives
/// their results in the order of the operations.

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "velk/errors.hpp"
#include "velk/trace_context.hpp"

namespace velk::graph {

/// @brief Runs every operation concurrently and returns their results in order.
/// @par Errors
/// The first ordinary error of an operation cancels the others; once all have ended it is
/// raised. A cancellation is raised only when no operation failed otherwise.
/// @par Cancellation
/// Cancelling the caller emits a terminal cancellation into every operation, waits until
/// all have ended, then raises `operation_aborted`. No operation outlives the call.
template <class T>
boost::asio::awaitable<std::vector<T>> gather(std::vector<std::function<boost::asio::awaitable<T>()>> ops) {
    namespace asio = boost::asio;
    std::vector<T> out;
    if (ops.empty()) co_return out;
    if (ops.size() == 1) {
        T v = co_await ops.front()();
        out.push_back(std::move(v));
        co_return out;
    }
    auto ex = co_await asio::this_coro::executor;
    velk::trace::Key key = &(co_await velk::trace::this_coro_key());
    const velk::trace::Context context = velk::trace::current(key);
    struct Shared {
        explicit Shared(const asio::any_io_executor& e, std::size_t n)
            : results(n), signals(n), wake(e, asio::steady_timer::time_point::max()), pending(n) {}
        std::vector<std::optional<T>> results;
        // One signal per child; held here because every completion handler holds this state.
        std::vector<asio::cancellation_signal> signals;
        asio::steady_timer wake;
        std::size_t pending;
        std::exception_ptr error;
        std::exception_ptr cancel_error;
        bool cancelling = false;
        void cancel_all() {
            if (cancelling) return;
            cancelling = true;
            for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
        }
    };
    auto sh = std::make_shared<Shared>(ex, ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        auto body = [](std::shared_ptr<Shared> s, std::size_t idx,
                       std::function<asio::awaitable<T>()> op) -> asio::awaitable<void> {
            T v = co_await op();
            s->results[idx].emplace(std::move(v));
        };
        asio::co_spawn(ex, velk::trace::carry_if(context, body(sh, i, std::move(ops[i]))),
                       asio::bind_cancellation_slot(sh->signals[i].slot(), [sh](std::exception_ptr e) {
                           if (e) {
                               if (is_cancellation(e)) {
                                   if (!sh->cancel_error) sh->cancel_error = e;
                               } else if (!sh->error) {
                                   sh->error = e;
                                   sh->cancel_all();
                               }
                           }
                           if (--sh->pending == 0) sh->wake.cancel();
                       }));
    }
    bool aborted = false;
    while (sh->pending > 0) {
        auto [ec] = co_await sh->wake.async_wait(asio::as_tuple(asio::deferred));
        (void)ec;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none && !aborted) {
            aborted = true;
            co_await asio::this_coro::reset_cancellation_state();
            co_await asio::this_coro::throw_if_cancelled(false);
            sh->cancel_all();
        }
    }
    if (aborted) co_await asio::this_coro::throw_if_cancelled(true);
    if (sh->error) std::rethrow_exception(sh->error);
    if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
    if (sh->cancel_error) std::rethrow_exception(sh->cancel_error);
    out.reserve(sh->results.size());
    for (auto& r : sh->results) out.push_back(std::move(*r));
    co_return out;
}

/// @brief Runs `op` with a deadline: its result, or none when the deadline passed first.
/// @par Cancellation
/// At the deadline `op` gets a terminal cancellation and the call waits until it has
/// ended; a cancellation it raises then is taken as the timeout. Cancelling the caller
/// cancels `op` the same way and raises `operation_aborted`.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(std::function<boost::asio::awaitable<T>()> op,
                                                      std::chrono::steady_clock::duration timeout) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    struct Shared {
        explicit Shared(const asio::any_io_executor& e) : wake(e, asio::steady_timer::time_point::max()) {}
        std::optional<T> result;
        std::exception_ptr error;
        asio::cancellation_signal signal;
        asio::steady_timer wake;
        bool done = false;
        bool timed_out = false;
    };
    auto sh = std::make_shared<Shared>(ex);
    auto body = [](std::shared_ptr<Shared> s, std::function<asio::awaitable<T>()> f) -> asio::awaitable<void> {
        T v = co_await f();
        s->result.emplace(std::move(v));
    };
    asio::co_spawn(ex, body(sh, std::move(op)), asio::bind_cancellation_slot(sh->signal.slot(), [sh](std::exception_ptr e) {
                       sh->done = true;
                       sh->error = std::move(e);
                       sh->wake.cancel();
                   }));
    asio::steady_timer deadline(ex, timeout);
    deadline.async_wait([sh](boost::system::error_code ec) {
        if (ec || sh->done) return;
        sh->timed_out = true;
        sh->signal.emit(asio::cancellation_type::terminal);
    });
    bool aborted = false;
    while (!sh->done) {
        auto [ec] = co_await sh->wake.async_wait(asio::as_tuple(asio::deferred));
        (void)ec;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (!aborted && cs.cancelled() != asio::cancellation_type::none) {
            aborted = true;
            co_await asio::this_coro::reset_cancellation_state();
            co_await asio::this_coro::throw_if_cancelled(false);
            sh->signal.emit(asio::cancellation_type::terminal);
        }
    }
    deadline.cancel();
    const bool timed_out = sh->timed_out;
    if (aborted) {
        co_await asio::this_coro::throw_if_cancelled(true);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (sh->error) {
        if (timed_out && is_cancellation(sh->error)) co_return std::nullopt;
        std::rethrow_exception(sh->error);
    }
    if (timed_out && !sh->result) co_return std::nullopt;
    co_return std::move(sh->result);
}

}  // namespace velk::graph
