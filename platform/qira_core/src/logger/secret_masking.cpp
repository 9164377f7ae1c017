#include "qira_core/logger/secret_masking.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <string>

namespace qira_core::logger {

bool is_secret_key(std::string_view key) noexcept {
    char buf[64];
    std::size_t n = 0;
    for (char c : key) {
        if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
        if (n == sizeof buf) return false;  // longer keys are no secret names we know
        buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view k(buf, n);
    if (n == 0) return false;
    auto ends = [&](std::string_view suffix) {
        return k.size() >= suffix.size() && k.substr(k.size() - suffix.size()) == suffix;
    };
    // Keyed on the last letter, so that most keys are turned down at once.
    switch (k.back()) {
        case 'y': return k == "key" || ends("apikey") || ends("accesskey") || ends("secretkey") || ends("privatekey");
        case 'h': return k == "auth";
        case 'n': return ends("token") || ends("authorization");
        case 't': return ends("secret");
        case 's': return ends("secrets") || ends("cookies") || ends("credentials");
        case 'd': return ends("password") || ends("passwd");
        case 'e': return ends("cookie");
        default: return false;
    }
}

bool mask_secret_values(boost::json::object& object) {
    bool changed = false;
    for (auto& kv : object) {
        if (is_secret_key(kv.key())) {
            if (!kv.value().is_null() && !(kv.value().is_string() && kv.value().get_string() == MASKED_SECRET)) {
                kv.value() = boost::json::string(MASKED_SECRET);
                changed = true;
            }
        } else {
            changed = mask_secret_values(kv.value()) || changed;
        }
    }
    return changed;
}

bool mask_secret_values(boost::json::value& value) {
    if (auto* o = value.if_object()) return mask_secret_values(*o);
    bool changed = false;
    if (auto* a = value.if_array())
        for (auto& v : *a) changed = mask_secret_values(v) || changed;
    return changed;
}

}  // namespace qira_core::logger
