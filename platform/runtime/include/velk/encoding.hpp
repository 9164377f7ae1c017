#pragma once
/// @file
/// @brief Identifiers, hashes and base64.

#include <optional>
#include <string>
#include <string_view>

namespace velk {

/// A random (version 4) UUID in its canonical lower-case form, 36 characters.
std::string uuid4();

/// A random UUID as 32 lower-case hex digits without dashes.
std::string uuid4_hex();

/// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

/// Standard base64 (RFC 4648, with padding).
std::string base64_encode(std::string_view data);

/// Decodes base64. With `strict` (Python's `validate=True`) any character outside the
/// alphabet is refused; otherwise such characters are dropped first. Bad padding is
/// refused either way. No value on failure.
std::optional<std::string> base64_decode(std::string_view text, bool strict = false);

/// Lower-case hex digits of the bytes.
std::string hex_encode(std::string_view data);

}  // namespace velk
