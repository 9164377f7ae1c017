#pragma once
// `held`: an agent operation that keeps its agent alive until it completes.
//
// A member coroutine only reads `this` when it first resumes, which may be after the caller
// has dropped its last reference (`co_spawn(io, agent->arun(q), ...); agent.reset();`). The
// public operation is therefore a plain function: it takes the reference at once and hands
// it to this frame, which outlives the member coroutine it awaits.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace velk_agents::agent::detail {

template <class T>
boost::asio::awaitable<T> held(std::shared_ptr<const void> keep, boost::asio::awaitable<T> op) {
    T result = co_await std::move(op);
    keep.reset();
    co_return result;
}

inline boost::asio::awaitable<void> held(std::shared_ptr<const void> keep, boost::asio::awaitable<void> op) {
    co_await std::move(op);
    keep.reset();
}

}  // namespace velk_agents::agent::detail
