#pragma once
/// @file
/// @brief `Event`: one emitted event.

#include "velk_core/constants.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace velk_core::event {

/// @brief One event as handlers receive it.
struct Event {
    /// A new random identifier.
    std::string id;
    /// The payload: a text chunk, a mapping, or any other JSON value.
    boost::json::value value;
    EventLevel level = EventLevel::INFO;
    EventType type = EventType::RESPONSE;
    /// ISO 8601 time in UTC with microseconds ("2026-01-02T03:04:05.123456+00:00").
    std::string timestamp;
    boost::json::object metadata;

    /// {"id", "value", "level", "type", "timestamp", "metadata"}.
    boost::json::object to_json() const;
    /// The wire text of `to_json()`.
    std::string to_json_text() const;
};

/// A new event with a fresh id and the current time.
Event make_event(boost::json::value value, EventLevel level, EventType type, boost::json::object metadata = {});

}  // namespace velk_core::event
