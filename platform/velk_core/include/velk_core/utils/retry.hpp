#pragma once
/// @file
/// @brief `RetryConfig`: how often and how patiently a model call is retried.

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>

namespace velk_core::utils {

/// @brief Retry settings of a language-model invoker.
///
/// A call that fails with a connection error, a time-out, HTTP 429 or a 5xx answer is
/// tried again up to `max_retries` times; the wait before retry n (from 1) is
/// `base_delay * exponential_base^(n-1)`, capped at `max_delay`, with up to half of it
/// taken away at random when `jitter` is on.
struct RetryConfig {
    /// Retries after the first attempt; 0 means one attempt only.
    int max_retries = 3;
    /// Seconds that connecting and each read of one attempt may take; none: no limit.
    std::optional<double> timeout = 30.0;
    /// Seconds before the first retry.
    double base_delay = 1.0;
    /// Longest wait between two attempts, in seconds.
    double max_delay = 10.0;
    double exponential_base = 2.0;
    bool jitter = true;

    /// Builds a config from named values ("max_retries", "timeout", "base_delay",
    /// "max_delay", "exponential_base", "jitter"); missing ones keep their defaults.
    /// Whole numbers are accepted for the seconds, and 2.0 for `max_retries`.
    /// @throws velk::ValidationError naming the field and the rule, never the value, for a
    ///         value of the wrong type, a negative count or delay, a non-positive timeout, or
    ///         an unknown name.
    static RetryConfig from_mapping(const boost::json::object& values);

    /// Throws `velk::ValidationError` as `from_mapping` does when a field breaks its rule.
    void validate() const;

    /// The wait before retry `retry` (1 for the first retry), without jitter.
    std::chrono::milliseconds delay_for(int retry) const noexcept;

    /// {"max_retries", "timeout", "base_delay", "max_delay", "exponential_base", "jitter"}.
    boost::json::object to_json() const;

    friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

/// The settings an invoker uses when it is given none.
inline constexpr RetryConfig DEFAULT_RETRY_CONFIG{};

}  // namespace velk_core::utils

namespace velk_core::utils::retry {
using velk_core::utils::DEFAULT_RETRY_CONFIG;
using velk_core::utils::RetryConfig;
}  // namespace velk_core::utils::retry
