#pragma once
/// @file
/// @brief Event handlers: where an `EventEmitter` sends its events.

#include "velk_core/event/event.hpp"

#include <velk/async_stream.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace velk_core::event {

/// @brief Base of every handler.
class BaseEventHandler {
public:
    explicit BaseEventHandler(std::string name) : name_(std::move(name)) {}
    virtual ~BaseEventHandler() = default;

    const std::string& name() const noexcept { return name_; }

    /// Receives one event.
    virtual boost::asio::awaitable<void> emit(const Event& event) = 0;
    /// No more events will come. Called once per emitter close; must tolerate repeats.
    virtual boost::asio::awaitable<void> close() { co_return; }

private:
    std::string name_;
};

/// @brief Hands the events it receives to a consumer as an asynchronous stream of JSON
/// texts (one object per event, see `Event::to_json`).
///
/// Events emitted before the consumer reads are kept in order; the stream ends once the
/// handler has been closed and every kept event was read.
///
/// @par Thread safety
/// Emitter and consumer must run on the same event loop.
class StreamEventHandler : public BaseEventHandler {
public:
    explicit StreamEventHandler(std::string name = "StreamEventHandler");
    ~StreamEventHandler() override;

    boost::asio::awaitable<void> emit(const Event& event) override;
    boost::asio::awaitable<void> close() override;

    /// The events as JSON texts. One consumer at a time: the stream and any other stream
    /// of this handler share one queue.
    velk::AsyncStream<std::string> stream();

    bool closed() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velk_core::event
