#pragma once
/// @file
/// @brief `EventEmitter`: passes every emitted event to its handlers.

#include "velk_core/event/event_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <vector>

namespace velk_core::event {

/// @brief Sends events (text chunks of a streamed answer, status, data) to handlers in
/// the order of the handler list.
///
/// @par Thread safety
/// Use from one event loop.
/// @par Errors
/// A handler's failure reaches the caller of `emit`; later handlers do not get that event.
class EventEmitter {
public:
    explicit EventEmitter(std::vector<std::shared_ptr<BaseEventHandler>> handlers = {})
        : handlers_(std::move(handlers)) {}

    /// Builds one event and hands it to every handler. After `close()` it is dropped.
    boost::asio::awaitable<void> emit(boost::json::value value, EventLevel event_level = EventLevel::INFO,
                                      EventType event_type = EventType::RESPONSE,
                                      boost::json::object metadata = {});
    /// Closes every handler (ending stream handlers' streams). Safe to call more than once.
    boost::asio::awaitable<void> close();

    bool closed() const noexcept { return closed_; }
    const std::vector<std::shared_ptr<BaseEventHandler>>& handlers() const noexcept { return handlers_; }

private:
    std::vector<std::shared_ptr<BaseEventHandler>> handlers_;
    bool closed_ = false;
};

}  // namespace velk_core::event

namespace velk_core {
using event::BaseEventHandler;
using event::Event;
using event::EventEmitter;
using event::StreamEventHandler;
}  // namespace velk_core
