/*
 * Reads retry settings from a JSON mapping, checks them and computes the wait before a retry.
 * from_mapping starts from the defaults, overwrites the fields it finds and validates the finished
 * result, so wrong types fail during the read and most range errors after it. Both kinds of
 * failure go through invalid, whose message holds the field and the rule but not the value.
 */
#include "velk_core/utils/retry.hpp"

#include <velk/errors.hpp>

#include <boost/json/value.hpp>

#include <cmath>
#include <string>

namespace velk_core::utils {
namespace {

[[noreturn]] void invalid(std::string_view field, std::string_view rule) {
    std::string msg = "RetryConfig.";
    msg += field;
    msg += ": ";
    msg += rule;
    throw velk::ValidationError(msg);
}

// A JSON boolean is not a number here and is refused. No return follows the last line because
// invalid always throws.
double number(const boost::json::value& v, std::string_view field) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    invalid(field, "Input should be a valid number");
}

}  // namespace

RetryConfig RetryConfig::from_mapping(const boost::json::object& values) {
    RetryConfig c;
    for (const auto& [key, v] : values) {
        if (key == "max_retries") {
            if (v.is_int64()) {
                // Bounded before the cast to int, which could not hold every 64-bit value. A small
                // negative such as -5 passes here and is refused by validate.
                if (v.get_int64() > 1000000 || v.get_int64() < -1000000)
                    invalid(key, "Input should be at most 1000000");
                c.max_retries = static_cast<int>(v.get_int64());
            } else if (v.is_double() && std::isfinite(v.get_double()) &&
                       v.get_double() == std::floor(v.get_double()) && std::fabs(v.get_double()) <= 1e6) {
                // 2.0 gives 2, while 2.5 differs from its floor and is refused.
                c.max_retries = static_cast<int>(v.get_double());
            } else {
                invalid(key, "Input should be a valid integer");
            }
        } else if (key == "timeout") {
            // An explicit null removes the limit; a missing key keeps the default of 30 seconds.
            if (v.is_null()) c.timeout.reset();
            else c.timeout = number(v, key);
        } else if (key == "base_delay") {
            c.base_delay = number(v, key);
        } else if (key == "max_delay") {
            c.max_delay = number(v, key);
        } else if (key == "exponential_base") {
            c.exponential_base = number(v, key);
        } else if (key == "jitter") {
            if (!v.is_bool()) invalid(key, "Input should be a valid boolean");
            c.jitter = v.get_bool();
        } else {
            invalid(key, "Extra inputs are not permitted");
        }
    }
    c.validate();
    return c;
}

void RetryConfig::validate() const {
    if (max_retries < 0) invalid("max_retries", "Input should be greater than or equal to 0");
    // Written as a negated conjunction so that NaN and infinity are refused along with zero and
    // negatives.
    if (timeout && !(std::isfinite(*timeout) && *timeout > 0)) invalid("timeout", "Input should be greater than 0");
    if (!(std::isfinite(base_delay) && base_delay >= 0))
        invalid("base_delay", "Input should be greater than or equal to 0");
    if (!(std::isfinite(max_delay) && max_delay >= 0))
        invalid("max_delay", "Input should be greater than or equal to 0");
    if (!(std::isfinite(exponential_base) && exponential_base >= 1))
        invalid("exponential_base", "Input should be greater than or equal to 1");
}

std::chrono::milliseconds RetryConfig::delay_for(int retry) const noexcept {
    if (retry < 1) retry = 1;
    // With the defaults, retries 1 to 4 wait 1, 2, 4 and 8 seconds; the fifth would be 16 and is
    // capped at 10.
    double seconds = base_delay * std::pow(exponential_base, retry - 1);
    // A large retry can overflow the power to infinity, which must be replaced before the integer
    // cast below.
    if (!std::isfinite(seconds) || seconds > max_delay) seconds = max_delay;
    if (seconds < 0) seconds = 0;
    // The cast drops fractions of a millisecond: 0.0015 seconds gives 1 ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

boost::json::object RetryConfig::to_json() const {
    boost::json::object o;
    o["max_retries"] = max_retries;
    // Null stands for no limit, which from_mapping reads back the same way.
    if (timeout) o["timeout"] = *timeout;
    else o["timeout"] = nullptr;
    o["base_delay"] = base_delay;
    o["max_delay"] = max_delay;
    o["exponential_base"] = exponential_base;
    o["jitter"] = jitter;
    return o;
}

}  // namespace velk_core::utils
