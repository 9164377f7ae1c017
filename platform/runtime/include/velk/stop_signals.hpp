#pragma once
/// @file
/// @brief SIGINT and SIGTERM taken synchronously, for programs that stop gracefully on them.

#include <signal.h>

#include <memory>
#include <thread>
#include <utility>

namespace velk {

/// @brief Takes SIGINT and SIGTERM for the process from construction to destruction, and
/// lets one thread wait for them.
///
/// Both signals are blocked in the constructing thread, so every thread it starts later
/// inherits the block, and they are read from a signalfd: the kernel leaves them pending
/// until `wait()` takes one. No handler runs at some arbitrary point of some thread: under
/// ThreadSanitizer (gcc 12's runtime) a signal that lands while the runtime allocates the
/// thread's signal state is dropped, and the wait would never end. A thread started before,
/// that does not block them (see `StopSignalsBlocked`), still gets a handler that ends the
/// wait.
///
/// A signal that comes before `wait()` is kept and ends it at once. Signals that come after
/// the wait and before destruction are taken and dropped; after destruction the mask and
/// the dispositions are what they were.
///
/// @par Thread safety
/// Construct and destroy it on one thread: the mask restored is that thread's. `wait()` on
/// one thread at a time; `cancel()` from any thread.
///
/// @par Errors
/// The constructor throws `velk::RuntimeError` when the signalfd cannot be made.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /// Blocks until SIGINT or SIGTERM comes (answers the signal) or `cancel()` (answers 0).
    /// A `cancel()` made before the wait ends it at once.
    int wait();
    /// Ends the current or the next `wait()`, which answers 0.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// @brief Blocks SIGINT and SIGTERM in the calling thread for its scope, then restores the
/// mask. Worker threads are started inside one, so that they begin with both blocked and
/// never take a stop signal meant for the thread that waits for it.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() noexcept;
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

/// Starts `f` on a new thread that begins with SIGINT and SIGTERM blocked.
template <class F>
std::thread start_thread_without_stop_signals(F&& f) {
    StopSignalsBlocked blocked;
    return std::thread(std::forward<F>(f));
}

}  // namespace velk
