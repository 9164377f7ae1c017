#pragma once
/// @file
/// @brief The core library's logger manager: a handle over the process's logging.

#include "logging/logger.hpp"

#include <string_view>

namespace velk_core::utils {

/// @brief Hands out loggers of the process-wide logging hierarchy.
///
/// Every instance is a handle to the same hierarchy: making one changes nothing, so the
/// application's own logging set-up (handlers, formats) applies to these loggers too.
/// @par Thread safety
/// Every member may be called from any thread.
class LoggerManager {
public:
    LoggerManager() = default;

    /// The logger of that dotted name; the root logger for an empty name.
    velk::logging::Logger& get_logger(std::string_view name = {}) const;
    /// Sets the level of the logger `name` (the root logger by default).
    void set_level(int level, std::string_view name = {}) const;
};

}  // namespace velk_core::utils
