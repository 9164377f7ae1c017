#pragma once
// Running an operation within a time limit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <variant>

namespace velk::mcp::detail {

template <class T>
struct Outcome {
    std::exception_ptr error;
    std::optional<T> value;
};

// Never throws, so that `||` with a timer ends as soon as either side ends (Asio's `||`
// waits for the first *success* and would otherwise sit out the whole time-out after an
// early failure).
template <class T>
boost::asio::awaitable<Outcome<T>> guarded(boost::asio::awaitable<T> op) {
    try {
        T value = co_await std::move(op);
        co_return Outcome<T>{nullptr, std::move(value)};
    } catch (...) {
        co_return Outcome<T>{std::current_exception(), std::nullopt};
    }
}

inline boost::asio::awaitable<Outcome<bool>> guarded_void(boost::asio::awaitable<void> op) {
    try {
        co_await std::move(op);
        co_return Outcome<bool>{nullptr, true};
    } catch (...) {
        co_return Outcome<bool>{std::current_exception(), std::nullopt};
    }
}

// Runs `op` within `limit` (no limit when zero or less); the loser is cancelled.
// Answers no outcome when the time ran out.
template <class T>
boost::asio::awaitable<std::optional<Outcome<T>>> bounded(boost::asio::awaitable<Outcome<T>> op,
                                                          std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (limit.count() <= 0) {
        Outcome<T> out = co_await std::move(op);
        co_return out;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto race = std::move(op) || timer.async_wait(boost::asio::use_awaitable);
    auto which = co_await std::move(race);
    if (which.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(which));
}

}  // namespace velk::mcp::detail
