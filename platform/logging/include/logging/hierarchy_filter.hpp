#pragma once
/// @file
/// @brief Filters at a point of the logger hierarchy: they see the records of a logger and of
/// all its descendants before that logger's handlers do.

#include "logging/filter.hpp"
#include "logging/logger.hpp"

#include <memory>
#include <vector>

namespace velk::logging {

/// @brief Adds a filter that every record passes before it reaches this logger's handlers:
/// records logged on the logger and records propagated from its descendants alike.
///
/// What the filter changes in the record (masked text) stays for the handlers further up;
/// false stops the record there, so neither this logger's handlers nor its ancestors' see
/// it. A record of a descendant reaches that descendant's own handlers first, unfiltered.
/// Adding the same filter twice keeps one.
/// @par Thread safety
/// Safe from any thread, also while other threads log.
void add_hierarchy_filter(Logger& logger, std::shared_ptr<Filter> filter);
void remove_hierarchy_filter(Logger& logger, const std::shared_ptr<Filter>& filter);
/// The hierarchy filters of the logger, in the order added.
std::vector<std::shared_ptr<Filter>> hierarchy_filters(const Logger& logger);

}  // namespace velk::logging
