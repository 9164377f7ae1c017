#pragma once
/// @file
/// @brief JSON text written straight into a caller's buffer.

#include <string>
#include <string_view>

namespace velk {

/// Appends `s` as a JSON string, quoted and escaped as `boost::json::serialize` writes it.
void append_json_string(std::string& out, std::string_view s);

}  // namespace velk
