#pragma once
/// @file
/// @brief The logging facility: levels, records, formatters, filters, handlers, loggers.

#include "logging/filter.hpp"
#include "logging/formatter.hpp"
#include "logging/handler.hpp"
#include "logging/levels.hpp"
#include "logging/logger.hpp"
#include "logging/record.hpp"
