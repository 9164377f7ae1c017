#pragma once
/// @file
/// @brief Common arithmetic tools for VELK agent examples: plain functions for ADK agents.

#include <adk/tools.hpp>

#include <boost/json/value.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace velk_agents::examples::tools::adk_arithmetic_tools {

/// The descriptions a tool kit shows for the two functions.
extern const std::string ADD_NUMBERS_DOC;
extern const std::string SUM_NUMBERS_DOC;

/// @brief The sum of two integers as decimal text. Never throws: a failure (an argument that
/// is not an integer, a sum beyond 64 bits) gives "Error: Could not add numbers. Reason: <why>".
std::string add_numbers(const boost::json::value& a, const boost::json::value& b);

/// @brief Writes "Tool executed: sum_numbers(<a>, <b>)" and a line break to `out`, then
/// returns a + b.
/// @throws velk::ValueError "integer overflow" when the sum does not fit 64 bits (after the
///         line was written).
std::int64_t sum_numbers(std::int64_t a, std::int64_t b, std::ostream& out);

/// `add_numbers` as an ADK function (integers "a" and "b" declared).
velk::adk::FunctionPtr add_numbers_function();
/// `sum_numbers` as an ADK function writing its line to `out` (none: standard output). An
/// integral number such as 23.0 counts as an integer; a missing or other argument raises
/// `velk::TypeError`.
velk::adk::FunctionPtr sum_numbers_function(std::ostream* out = nullptr);

}  // namespace velk_agents::examples::tools::adk_arithmetic_tools
