/*
 * Keeps a per-thread flag that a scope object sets and later puts back, so scopes nest.
 */
#include "velk/run_sync.hpp"

namespace velk {
namespace {
thread_local bool t_loop_running = false;
}

bool loop_running() noexcept { return t_loop_running; }

LoopScope::LoopScope() noexcept : previous_(t_loop_running) { t_loop_running = true; }
LoopScope::~LoopScope() { t_loop_running = previous_; }

}  // namespace velk
