#pragma once
/// @file
/// @brief Error bodies from providers and peers made fit for a log line, an error text or a
/// client: the secret masked, then the text cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

/// The size, in bytes, to which `scrub_error_body` cuts a body by default.
inline constexpr std::size_t ERROR_BODY_LIMIT = 4096;

/// `text` with every run of 6 or more characters that also occurs in `secret` (or the whole
/// secret when it is shorter) replaced by "***". Providers echo parts of a rejected key in
/// their error messages ("Incorrect API key provided: sk-ab***cdef").
std::string redact_secret(std::string_view text, std::string_view secret);

/// @brief `text` with `secret` masked as `redact_secret` does, then cut to `limit` bytes (on a
/// character boundary, with " ... [cut]" after it when anything was cut).
///
/// Masking looks at the whole text before the cut, so that a key that crosses the cut leaves
/// none of its characters behind; it stops once the kept part is full, so that a huge body
/// costs no more than a small one.
std::string scrub_error_body(std::string_view text, std::string_view secret, std::size_t limit = ERROR_BODY_LIMIT);

}  // namespace velk
