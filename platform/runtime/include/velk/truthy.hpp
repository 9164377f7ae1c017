#pragma once
/// @file
/// @brief One truthiness rule for JSON values: null, false, 0, "", [] and {} are false.

#include <boost/json/value.hpp>

namespace velk {

bool is_truthy(const boost::json::value& v) noexcept;

}  // namespace velk
