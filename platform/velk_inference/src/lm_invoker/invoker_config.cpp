/*
 * Keeps configuration values under string keys in a plain list that is searched from the front,
 * which preserves the order of insertion.
 */
#include "velk_inference/lm_invoker/invoker_config.hpp"

namespace velk_inference::lm_invoker {

void LMInvokerConfig::set(std::string key, Value value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            // Replacing in place keeps the key's position in keys().
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

bool LMInvokerConfig::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

// The pointer leads into entries_, so a later set() or erase() can invalidate it.
const LMInvokerConfig::Value* LMInvokerConfig::find(std::string_view key) const noexcept {
    for (const auto& [k, v] : entries_)
        if (k == key) return &v;
    return nullptr;
}

// Null means either that the key is missing or that its value is not JSON.
const boost::json::value* LMInvokerConfig::find_json(std::string_view key) const noexcept {
    auto v = find(key);
    return v ? std::get_if<boost::json::value>(v) : nullptr;
}

std::vector<std::string> LMInvokerConfig::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_) out.push_back(k);
    return out;
}

}  // namespace velk_inference::lm_invoker
