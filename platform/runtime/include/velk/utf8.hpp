#pragma once
/// @file
/// @brief Text counted in Unicode code points, and Python's white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

/// Number of code points; an invalid byte counts as one (it becomes U+FFFD when cut).
std::size_t utf8_length(std::string_view s) noexcept;

/// The first `n` code points (the whole text when it is shorter). Invalid bytes become
/// U+FFFD.
std::string utf8_cut(std::string_view s, std::size_t n);

/// Code points [start, end) as Python's `s[start:end]` with non-negative bounds.
std::string utf8_slice(std::string_view s, std::size_t start, std::size_t end);

/// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_sanitize(std::string_view s);

/// True when the text is valid UTF-8.
bool utf8_valid(std::string_view s) noexcept;

/// Decodes one code point at `i`, advancing `i`; invalid input yields U+FFFD and
/// advances one byte.
char32_t utf8_decode(std::string_view s, std::size_t& i) noexcept;

/// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t cp);

/// Python's `str.isspace` for one code point.
bool py_isspace(char32_t cp) noexcept;

/// Python's `str.strip()`, `lstrip()` and `rstrip()` without arguments.
std::string py_strip(std::string_view s);
std::string py_lstrip(std::string_view s);
std::string py_rstrip(std::string_view s);

/// ASCII lower-casing (other bytes unchanged).
std::string ascii_lower(std::string_view s);

}  // namespace velk
