#pragma once
/// @file
/// @brief The current trace context of a coroutine: an opaque value that follows the
/// coroutine's own thread of execution, not the OS thread it happens to run on, so that
/// work nested in a traced operation finds its parent while other coroutines of the same
/// loop interleave with it.
///
/// Each Asio coroutine thread (what one `co_spawn` or `spawn_here` starts) has its own
/// slot, keyed by the thread's bottom frame, which stays put for as long as the thread
/// lives. A coroutine reads its key with `co_await this_coro_key()`; it costs no
/// suspension. Synchronous code has a per-OS-thread slot instead; a coroutine thread that
/// has no context of its own sees the synchronous one of the OS thread that runs it (the
/// operation that called `run_sync`). A new coroutine thread starts without a context:
/// the starter hands its context on with `carry`.
///
/// The runtime knows nothing of what the context holds.
///
/// @par Thread safety
/// The slots are per OS thread: a coroutine thread must stay on one OS thread while it
/// holds a context (every loop here is single-threaded).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/impl/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace velk::trace {

/// The opaque context (the telemetry layer's span).
using Context = std::shared_ptr<void>;
/// Identifies one coroutine thread while it lives.
using Key = const void*;

/// `Key key = &(co_await this_coro_key());` inside an Asio coroutine.
inline auto this_coro_key() noexcept { return boost::asio::detail::awaitable_thread_has_context_switched{}; }

namespace detail {
/// True while any context is set on this OS thread: the cheap check of the readers.
bool any_on_this_thread() noexcept;
Context lookup(Key key);
Context sync_current();
void set(Key key, Context context);  // null clears
}  // namespace detail

/// The context of the coroutine thread `key`, else the synchronous one, else null.
inline Context current(Key key) {
    if (!detail::any_on_this_thread()) return nullptr;
    return detail::lookup(key);
}
/// The synchronous context of the calling OS thread, or null.
inline Context current_sync() {
    if (!detail::any_on_this_thread()) return nullptr;
    return detail::sync_current();
}

/// Sets the context of a coroutine thread for its lifetime and puts the previous one
/// back. Scopes of one key nest (an operation inside an operation).
class Scope {
public:
    Scope(Key key, Context context);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Key key_;
    Context previous_;
};

/// Sets the synchronous context of the calling OS thread for its lifetime.
class SyncScope {
public:
    explicit SyncScope(Context context);
    ~SyncScope();
    SyncScope(const SyncScope&) = delete;
    SyncScope& operator=(const SyncScope&) = delete;

private:
    Context previous_;
};

/// While a coroutine calls synchronous code (a callback: a graph's router, a tool's
/// body), publishes the context of its coroutine thread `key` as the synchronous one, so
/// that what the call traces nests in it. Does nothing when no context is set.
class SyncBridge {
public:
    explicit SyncBridge(Key key);
    ~SyncBridge();
    SyncBridge(const SyncBridge&) = delete;
    SyncBridge& operator=(const SyncBridge&) = delete;

private:
    std::optional<SyncScope> scope_;
};

/// Runs `inner` with `context` as the context of the coroutine thread that awaits it: for
/// the bottom of a newly spawned thread, so that it goes on inside its starter's context.
template <class T>
boost::asio::awaitable<T> carry(Context context, boost::asio::awaitable<T> inner) {
    Key key = &(co_await this_coro_key());
    Scope scope(key, std::move(context));
    co_return co_await std::move(inner);
}

/// `inner` itself when there is no context to hand on (no frame added), else `carry`.
template <class T>
boost::asio::awaitable<T> carry_if(Context context, boost::asio::awaitable<T> inner) {
    if (!context) return inner;
    return carry(std::move(context), std::move(inner));
}

}  // namespace velk::trace
