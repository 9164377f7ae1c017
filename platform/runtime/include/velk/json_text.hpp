#pragma once
/// @file
/// @brief JSON text written straight into a caller's buffer.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace velk {

/// Appends `s` as a JSON string, quoted and escaped as `boost::json::serialize` writes it.
void append_json_string(std::string& out, std::string_view s);

/// True when `s` holds no byte that a JSON string escapes (a control byte, '"' or '\\'),
/// so that its quoted form is the text itself between two quotes.
bool json_string_is_plain(std::string_view s) noexcept;

namespace detail {
/// Room in `out` for `extra` more bytes, grown as appending grows a string (so that
/// repeated appends stay linear).
void grow_for(std::string& out, std::size_t extra);
inline char* put_piece(char* at, std::string_view piece) noexcept {
    if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
    return at + piece.size();
}
template <class... Views>
inline void append_views(std::string& out, Views... pieces) {
    const std::size_t total = (std::size_t{0} + ... + pieces.size());
    if (out.size() + total > out.capacity()) grow_for(out, total);
    const std::size_t at = out.size();
    out.resize(at + total);
    [[maybe_unused]] char* p = out.data() + at;  // unused when there is no piece
    ((p = put_piece(p, pieces)), ...);
}
}  // namespace detail

/// Appends the pieces (anything a `std::string_view` is made from) one after the other,
/// growing `out` once for all of them. Inline, so that a literal piece is a copy of a
/// size known when compiling, without a call or a branch on its size. No piece may point
/// into `out` itself: growing it frees what such a piece reads.
template <class... Pieces>
inline void append_pieces(std::string& out, const Pieces&... pieces) {
    detail::append_views(out, std::string_view(pieces)...);
}

/// Appends the compact JSON text of `value`, byte for byte what `boost::json::serialize`
/// writes, without building it in a string of its own first.
void append_json(std::string& out, const boost::json::value& value);
void append_json(std::string& out, const boost::json::object& value);
void append_json(std::string& out, const boost::json::array& value);

}  // namespace velk
