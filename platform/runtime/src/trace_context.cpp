#include "velk/trace_context.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <utility>

namespace velk::trace {

namespace {

struct Slots {
    // Open addressing: setting a context stores it in place, without a node to allocate.
    boost::unordered_flat_map<Key, Context> by_key;
    Context sync;
};

// Plain values, so that the check of a thread with no context costs one read. The slots
// are made on first use and freed when the thread ends. A coroutine frame destroyed later
// still in the thread's exit (a loop that a static object owns) makes them again: those
// few are left to the process's end.
thread_local std::size_t live = 0;  // keyed contexts plus the synchronous one
thread_local Slots* slots_here = nullptr;

thread_local bool freed = false;  // the thread's slots were freed at its exit

// Frees the thread's slots when it ends, with the contexts they still hold.
struct FreeAtThreadExit {
    ~FreeAtThreadExit() {
        freed = true;
        live = 0;
        delete std::exchange(slots_here, nullptr);
    }
};

Slots& slots() {
    if (!slots_here) {
        slots_here = new Slots;
        if (!freed) {
            thread_local FreeAtThreadExit owner;  // made, and its end registered, once
        }
    }
    return *slots_here;
}

}  // namespace

namespace detail {

bool any_on_this_thread() noexcept { return live != 0; }

Context lookup(Key key) {
    auto& s = slots();
    if (auto it = s.by_key.find(key); it != s.by_key.end()) return it->second;
    return s.sync;
}

Context sync_current() { return slots().sync; }

void set(Key key, Context context) {
    auto& s = slots();
    if (context) {
        auto [it, added] = s.by_key.try_emplace(key, std::move(context));
        if (added) ++live;
        else it->second = std::move(context);
    } else if (s.by_key.erase(key) != 0) {
        --live;
    }
}

}  // namespace detail

Scope::Scope(Key key, Context context) : key_(key) {
    auto& s = slots();
    // One lookup: the slot found or made takes the new context, the old one is kept.
    auto [it, added] = s.by_key.try_emplace(key);
    previous_ = std::exchange(it->second, std::move(context));
    if (!it->second) {
        s.by_key.erase(it);
        if (!added) --live;
    } else if (added) {
        ++live;
    }
}

Scope::~Scope() { detail::set(key_, std::move(previous_)); }

SyncScope::SyncScope(Context context) {
    auto& s = slots();
    previous_ = std::move(s.sync);
    if (previous_) --live;
    s.sync = std::move(context);
    if (s.sync) ++live;
}

SyncScope::~SyncScope() {
    auto& s = slots();
    if (s.sync) --live;
    s.sync = std::move(previous_);
    if (s.sync) ++live;
}

SyncBridge::SyncBridge(Key key) {
    if (!live) return;
    auto& s = slots();
    if (auto it = s.by_key.find(key); it != s.by_key.end()) scope_.emplace(it->second);
}

SyncBridge::~SyncBridge() = default;

}  // namespace velk::trace
