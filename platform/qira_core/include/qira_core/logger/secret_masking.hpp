#pragma once
/// @file
/// @brief Masking of secret values in structured log fields.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace qira_core::logger {

/// What a masked secret value is written as.
inline constexpr std::string_view MASKED_SECRET = "***";

/// @brief True when the key names a secret: compared without case and without '_', '-', '.'
/// and blanks, it is "key" or "auth", or ends with token, secret(s), password(s), passwd(s),
/// passphrase, authorization, cookie(s), apikey(s), accesskey(s), secretkey(s),
/// privatekey(s), authkey(s), credential(s), or access/refresh/auth/api/id tokens. Keys of any
/// length are checked. Plain "tokens" does not match: "input_tokens" is a count.
bool is_secret_key(std::string_view key) noexcept;

/// @brief Replaces, in objects at any depth, each non-null value under a secret key with
/// `MASKED_SECRET`. True when anything changed.
bool mask_secret_values(boost::json::value& value);
bool mask_secret_values(boost::json::object& object);

/// @brief A copy of the value with every secret masked as `mask_secret_values` does; the
/// value itself is left as it is.
boost::json::value masked_copy(const boost::json::value& value);

/// @brief The text a log line shows for a mapping (or any JSON value): its Python text form
/// (`str()`), with every value under a secret key masked first. Every log line that prints a
/// mapping goes through this one helper.
std::string loggable_text(const boost::json::value& value);

}  // namespace qira_core::logger
