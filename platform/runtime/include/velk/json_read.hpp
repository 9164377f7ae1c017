#pragma once
/// @file
/// @brief Reading JSON that comes from outside: a peer, a model, a provider.

#include <boost/json/fwd.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velk {

/// Failures of `read_json` that Boost.JSON's own parser does not report.
enum class JsonReadError {
    non_finite_number = 1,  ///< a number too large for a double (1e400): it would read as infinity
};

const boost::system::error_category& json_read_category() noexcept;
boost::system::error_code make_error_code(JsonReadError e) noexcept;

/// @brief Parses `text` as `boost::json::parse` does, with two differences peers rely on:
/// - an unpaired UTF-16 surrogate escape ("\ud83d", what a JavaScript peer sends when it cuts
///   a string inside an emoji) reads as U+FFFD instead of failing the parse;
/// - a number outside the range of a double fails with `JsonReadError::non_finite_number`,
///   so that no infinity enters a value that is later written out (JSON has no such number).
///
/// @par Errors
/// Sets `ec` and returns null. `ec.message()` is fit for an error text; `ec.what()` carries
/// the library's source location and is not.
boost::json::value read_json(std::string_view text, boost::system::error_code& ec, boost::json::storage_ptr sp = {},
                             const boost::json::parse_options& options = {});

/// @brief As above, throwing `velk::ValueError` ("Invalid JSON: <reason>") on failure.
boost::json::value read_json(std::string_view text, boost::json::storage_ptr sp = {},
                             const boost::json::parse_options& options = {});

/// `text` with every unpaired surrogate escape replaced by "\ufffd", or nothing when it has none.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

/// @brief The number of `v` as an integer when it is one exactly or a finite double in range
/// (truncated), else `fallback`. Never throws: a count a peer sends as 1e20 or 2.5 does not
/// fail the answer it is in.
std::int64_t json_int_or(const boost::json::value& v, std::int64_t fallback) noexcept;

}  // namespace velk

template <>
struct boost::system::is_error_code_enum<velk::JsonReadError> : std::true_type {};
