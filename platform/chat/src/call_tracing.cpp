/*
 * Holds one process-wide call tracer and starts traced calls through it. A mutex guards the
 * tracer, and an atomic flag lets untraced calls skip the lock.
 */
#include "chat/call_tracing.hpp"

#include <atomic>
#include <mutex>

namespace velk::chat {

namespace {

struct TracerSlot {
    std::mutex mutex;
    std::shared_ptr<const CallTracer> tracer;
    std::atomic<bool> set{false};
};

TracerSlot& slot() {
    static TracerSlot s;
    return s;
}

}  // namespace

void set_call_tracer(CallTracer tracer) {
    auto& s = slot();
    std::lock_guard g(s.mutex);
    // An empty function clears the tracer.
    s.tracer = tracer ? std::make_shared<const CallTracer>(std::move(tracer)) : nullptr;
    s.set.store(static_cast<bool>(s.tracer));
}

namespace detail {

// Relaxed order suffices: the flag is only a hint, and `begin` reads the tracer under the lock.
bool tracer_set() noexcept { return slot().set.load(std::memory_order_relaxed); }

std::optional<TracedCall> begin(CallKind kind, const std::string& name, const void* owner,
                                const velk::trace::Context& parent) {
    if (!tracer_set()) return std::nullopt;
    std::shared_ptr<const CallTracer> tracer;
    {
        auto& s = slot();
        std::lock_guard g(s.mutex);
        // The copied pointer keeps the tracer alive if it is replaced meanwhile, and lets it run
        // outside the lock.
        tracer = s.tracer;
    }
    if (!tracer) return std::nullopt;
    return (*tracer)(kind, name, owner, parent);
}

}  // namespace detail

}  // namespace velk::chat
