/*
 * Builds events, passes them to handlers one after another, and lets a consumer read a stream
 * handler's events as JSON texts. The emitter awaits each handler in turn; a stream handler
 * serializes the event into a queue and wakes the coroutine behind stream(), which drains the
 * queue and then sleeps on a timer used as a signal. The handler and its streams share that state
 * without a lock, so they must run on one event loop.
 */
#include "velk_core/event/event.hpp"
#include "velk/clock.hpp"
#include "velk_core/event/event_emitter.hpp"
#include "velk_core/event/event_handler.hpp"

#include <velk/encoding.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>

namespace velk_core::event {

boost::json::object Event::to_json() const {
    boost::json::object o;
    o["id"] = id;
    o["value"] = value;
    o["level"] = std::string(to_string(level));
    o["type"] = std::string(to_string(type));
    o["timestamp"] = timestamp;
    o["metadata"] = metadata;
    return o;
}

std::string Event::to_json_text() const { return boost::json::serialize(to_json()); }

Event make_event(boost::json::value value, EventLevel level, EventType type, boost::json::object metadata) {
    Event e;
    e.id = velk::uuid4();
    e.value = std::move(value);
    e.level = level;
    e.type = type;
    e.timestamp = velk::utc_now_iso();
    e.metadata = std::move(metadata);
    return e;
}

// ---------------------------------------------------------------------------------------

struct StreamEventHandler::State {
    std::deque<std::string> queue;
    bool closed = false;
    // Wakes a waiting consumer; made on the consumer's executor when it first waits.
    std::optional<boost::asio::steady_timer> wake;

    // Cancelling ends a pending wait. With no wait pending nothing is lost, because the stream
    // looks at the queue and the closed flag before it sleeps.
    void notify() {
        if (wake) wake->cancel();
    }
};

StreamEventHandler::StreamEventHandler(std::string name)
    : BaseEventHandler(std::move(name)), state_(std::make_shared<State>()) {}

StreamEventHandler::~StreamEventHandler() = default;

boost::asio::awaitable<void> StreamEventHandler::emit(const Event& event) {
    if (state_->closed) co_return;
    state_->queue.push_back(event.to_json_text());
    state_->notify();
    co_return;
}

boost::asio::awaitable<void> StreamEventHandler::close() {
    state_->closed = true;
    state_->notify();
    co_return;
}

bool StreamEventHandler::closed() const noexcept { return state_->closed; }

velk::AsyncStream<std::string> StreamEventHandler::stream() {
    // The lambda captures its own reference, so the queue is not tied to the lifetime of the
    // handler object.
    auto state = state_;
    return velk::AsyncStream<std::string>([state](velk::AsyncStream<std::string>::Writer out) -> boost::asio::awaitable<void> {
        // The timer belongs to this loop: drop it when the producer ends so that a handler
        // outliving the loop does not hold an I/O object of a destroyed context.
        struct TimerReset {
            State* s;
            ~TimerReset() { s->wake.reset(); }
        } reset{state.get()};
        while (true) {
            while (!state->queue.empty()) {
                // Taken off the queue before the await, since emit may push more events while this
                // coroutine is suspended.
                std::string item = std::move(state->queue.front());
                state->queue.pop_front();
                co_await out.yield(std::move(item));
            }
            // Tested only once the queue is empty, so events queued before the close are still
            // delivered.
            if (state->closed) co_return;
            if (!state->wake) state->wake.emplace(co_await boost::asio::this_coro::executor);
            // The timer never expires by itself; notify ends the wait by cancelling it, and
            // as_tuple returns that cancellation as a code instead of throwing.
            state->wake->expires_at(boost::asio::steady_timer::time_point::max());
            auto [ec] = co_await state->wake->async_wait(boost::asio::as_tuple(boost::asio::deferred));
            (void)ec;
            if (out.closed()) co_return;
        }
    });
}

// ---------------------------------------------------------------------------------------

boost::asio::awaitable<void> EventEmitter::emit(boost::json::value value, EventLevel event_level, EventType event_type,
                                                boost::json::object metadata) {
    if (closed_) co_return;
    // Made once per call, so every handler sees the same id and timestamp.
    Event event = make_event(std::move(value), event_level, event_type, std::move(metadata));
    // The loop suspends inside handlers; its own copy of the list keeps them alive and the
    // iteration valid if the emitter goes away meanwhile.
    auto handlers = handlers_;
    for (auto& h : handlers) {
        if (h) co_await h->emit(event);
    }
}

boost::asio::awaitable<void> EventEmitter::close() {
    // Set before the first await, so an emit begun while handlers are still closing is dropped.
    closed_ = true;
    auto handlers = handlers_;
    for (auto& h : handlers) {
        if (h) co_await h->close();
    }
}

}  // namespace velk_core::event
