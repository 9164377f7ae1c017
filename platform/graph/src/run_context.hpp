#pragma once
// The per-run context a running graph puts on the configuration of its nodes.

#include "graph/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace velk::graph::detail {

struct RunContext {
    boost::asio::any_io_executor executor;
    std::thread::id loop_thread;
    /// Receives "custom" items; null when nobody streams them.
    std::function<void(boost::json::value)> custom_sink;
    /// Receives events; null when nobody consumes events.
    std::function<void(StreamEvent)> event_sink;
    /// Set when the run has ended: later writes are dropped.
    std::atomic<bool> ended{false};
};

}  // namespace velk::graph::detail
