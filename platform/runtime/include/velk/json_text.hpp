#pragma once
/// @file
/// @brief JSON text written straight into a caller's buffer.

#include <boost/json/fwd.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

namespace velk {

/// Appends `s` as a JSON string, quoted and escaped as `boost::json::serialize` writes it.
void append_json_string(std::string& out, std::string_view s);

/// True when `s` holds no byte that a JSON string escapes (a control byte, '"' or '\\'),
/// so that its quoted form is the text itself between two quotes.
bool json_string_is_plain(std::string_view s) noexcept;

/// Appends the pieces one after the other, growing `out` once for all of them (as a
/// growing string does, so that repeated appends stay linear). No piece may point into
/// `out` itself: growing it frees what such a piece reads.
void append_pieces(std::string& out, std::initializer_list<std::string_view> pieces);

/// Appends the compact JSON text of `value`, byte for byte what `boost::json::serialize`
/// writes, without building it in a string of its own first.
void append_json(std::string& out, const boost::json::value& value);
void append_json(std::string& out, const boost::json::object& value);
void append_json(std::string& out, const boost::json::array& value);

}  // namespace velk
