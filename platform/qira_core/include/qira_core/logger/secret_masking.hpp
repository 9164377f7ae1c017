#pragma once
/// @file
/// @brief Masking of secret values in structured log fields.

#include <boost/json/value.hpp>

#include <string_view>

namespace qira_core::logger {

/// What a masked secret value is written as.
inline constexpr std::string_view MASKED_SECRET = "***";

/// @brief True when the key names a secret: compared without case and without '_', '-', '.'
/// and blanks, it is "key" or "auth", or ends with token, secret(s), password, passwd,
/// authorization, cookie(s), apikey, accesskey, secretkey, privatekey or credentials
/// ("input_tokens" is a count and does not match).
bool is_secret_key(std::string_view key) noexcept;

/// @brief Replaces, in objects at any depth, each non-null value under a secret key with
/// `MASKED_SECRET`. True when anything changed.
bool mask_secret_values(boost::json::value& value);
bool mask_secret_values(boost::json::object& object);

}  // namespace qira_core::logger
