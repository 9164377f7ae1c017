#pragma once
/// @file
/// @brief JSON text written straight into a caller's buffer.

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace velk {

/// Appends `s` as a JSON string, quoted and escaped as `boost::json::serialize` writes it.
void append_json_string(std::string& out, std::string_view s);

/// Appends the compact JSON text of `value`, byte for byte what `boost::json::serialize`
/// writes, without building it in a string of its own first.
void append_json(std::string& out, const boost::json::value& value);
void append_json(std::string& out, const boost::json::object& value);
void append_json(std::string& out, const boost::json::array& value);

}  // namespace velk
