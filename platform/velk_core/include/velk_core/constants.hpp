#pragma once
/// @file
/// @brief Kinds and levels of the events that an `EventEmitter` passes to its handlers.

#include <string_view>

namespace velk_core::constants {

/// @brief What an event carries.
enum class EventType {
    STATUS,    ///< progress of a run ("status")
    RESPONSE,  ///< a piece of the model's answer ("response")
    DATA,      ///< any other payload, such as a planned tool action ("data")
};

/// @brief How important an event is.
enum class EventLevel { DEBUG, INFO, WARNING, ERROR, CRITICAL };

/// "status", "response", "data".
constexpr std::string_view to_string(EventType t) noexcept {
    switch (t) {
        case EventType::STATUS: return "status";
        case EventType::RESPONSE: return "response";
        case EventType::DATA: return "data";
    }
    return "data";
}

/// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
constexpr std::string_view to_string(EventLevel l) noexcept {
    switch (l) {
        case EventLevel::DEBUG: return "DEBUG";
        case EventLevel::INFO: return "INFO";
        case EventLevel::WARNING: return "WARNING";
        case EventLevel::ERROR: return "ERROR";
        case EventLevel::CRITICAL: return "CRITICAL";
    }
    return "INFO";
}

}  // namespace velk_core::constants

namespace velk_core {
using constants::EventLevel;
using constants::EventType;
}  // namespace velk_core
