#pragma once
/// @file
/// @brief `LMInvokerConfig`: the configuration mapping handed to `build_lm_invoker`.

#include "velk_core/utils/retry.hpp"

#include <chat/tools.hpp>

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk_inference::lm_invoker {

/// @brief An ordered mapping from text to a JSON value, a retry configuration or a tool
/// list. Setting an existing key keeps its place.
///
/// Keys the builder reads: "default_hyperparameters" (mapping: temperature, max_tokens,
/// top_p, ... sent with every call), "retry_config" (a `RetryConfig`, or a mapping of its
/// named values), "tools" (tool list, or a JSON list of {name, description, parameters}),
/// "base_url" (text: replaces the provider's base address), "api_version" (text: Azure's
/// API version), "output_analytics" (flag, kept). Other keys are kept and ignored.
class LMInvokerConfig {
public:
    using RetryConfigPtr = std::shared_ptr<const velk_core::utils::RetryConfig>;
    using Tools = std::vector<velk::chat::ToolPtr>;
    using Value = std::variant<boost::json::value, RetryConfigPtr, Tools>;
    using Entry = std::pair<std::string, Value>;

    LMInvokerConfig() = default;

    void set(std::string key, Value value);
    /// Removes `key`, keeping the order of the others; answers whether it was there.
    bool erase(std::string_view key);
    const Value* find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    /// The JSON value under `key`, or null when absent or not JSON.
    const boost::json::value* find_json(std::string_view key) const noexcept;

    std::vector<std::string> keys() const;
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace velk_inference::lm_invoker

namespace velk_inference {
using lm_invoker::LMInvokerConfig;
}  // namespace velk_inference
