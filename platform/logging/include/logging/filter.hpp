#pragma once
/// @file
/// @brief Filters of loggers and handlers.

#include "logging/record.hpp"

#include <functional>
#include <memory>

namespace velk::logging {

/// @brief Decides whether a record goes on; it may also change the record (mask text, add
/// attributes) before handlers and formatters see it.
class Filter {
public:
    virtual ~Filter() = default;
    /// False drops the record.
    virtual bool filter(LogRecord& record) = 0;
};

/// @brief A filter from a callable.
std::shared_ptr<Filter> make_filter(std::function<bool(LogRecord&)> fn);

}  // namespace velk::logging
