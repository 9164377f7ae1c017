#pragma once
/// @file
/// @brief Reading an integer argument from a model's JSON: the example tools take what a
/// schema of type "integer" lets through, and say why when it does not fit.

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>
#include <optional>

namespace velk_agents::examples::tools {

/// How an argument reads as a 64-bit integer.
enum class IntegerRead { ok, not_an_integer, out_of_range };

/// The value as a 64-bit integer: an integer, or a number without a fraction (a model may
/// send 23 as 23.0). A whole number beyond the 64-bit range is `out_of_range`.
inline IntegerRead read_int64(const boost::json::value& v, std::int64_t& out) {
    if (v.is_int64()) {
        out = v.get_int64();
        return IntegerRead::ok;
    }
    if (v.is_uint64()) {
        if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return IntegerRead::out_of_range;
        out = static_cast<std::int64_t>(v.get_uint64());
        return IntegerRead::ok;
    }
    if (v.is_double()) {
        const double d = v.get_double();
        if (!std::isfinite(d) || std::trunc(d) != d) return IntegerRead::not_an_integer;
        // -2^63 is exact as a double; 2^63 is the first value beyond the range.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return IntegerRead::out_of_range;
        out = static_cast<std::int64_t>(d);
        return IntegerRead::ok;
    }
    return IntegerRead::not_an_integer;
}

}  // namespace velk_agents::examples::tools
