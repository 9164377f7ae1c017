#include "qira_core/logger/secret_masking.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "velk/text.hpp"

#include <string>

namespace qira_core::logger {

namespace {

bool is_key_separator(char c) noexcept { return c == '_' || c == '-' || c == '.' || c == ' '; }

char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Tail { none, whole, suffix };

// Whether the key, read without case and separators, ends with `name` (lower case, no
// separators): `whole` when nothing else comes before it. Reads the key from its end, so a
// key of any length is checked without copying it.
Tail match_tail(std::string_view key, std::string_view name) noexcept {
    std::size_t i = key.size();
    for (std::size_t n = name.size(); n-- > 0;) {
        while (i > 0 && is_key_separator(key[i - 1])) --i;
        if (i == 0 || lower_ascii(key[i - 1]) != name[n]) return Tail::none;
        --i;
    }
    while (i > 0 && is_key_separator(key[i - 1])) --i;
    return i == 0 ? Tail::whole : Tail::suffix;
}

// Names a key may end with. Plain "tokens" is left out on purpose: "input_tokens" and
// "max_tokens" are counts.
constexpr std::string_view kSecretSuffixes[] = {
    "token",       "accesstokens", "refreshtokens", "authtokens",   "apitokens",   "idtokens",
    "secret",      "secrets",      "password",      "passwords",    "passwd",      "passwds",
    "passphrase",  "authorization", "cookie",       "cookies",      "apikey",      "apikeys",
    "accesskey",   "accesskeys",   "secretkey",     "secretkeys",   "privatekey",  "privatekeys",
    "authkey",     "authkeys",     "credential",    "credentials",
};

}  // namespace

bool is_secret_key(std::string_view key) noexcept {
    // Turn most keys down by their last letter before trying the names.
    std::size_t i = key.size();
    while (i > 0 && is_key_separator(key[i - 1])) --i;
    if (i == 0) return false;
    const char last = lower_ascii(key[i - 1]);
    if (last != 'n' && last != 't' && last != 's' && last != 'd' && last != 'e' && last != 'y' && last != 'h' &&
        last != 'l')
        return false;
    if (match_tail(key, "key") == Tail::whole || match_tail(key, "auth") == Tail::whole) return true;
    for (std::string_view name : kSecretSuffixes)
        if (name.back() == last && match_tail(key, name) != Tail::none) return true;
    return false;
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

boost::json::value masked_copy(const boost::json::value& value) {
    boost::json::value copy = value;
    mask_secret_values(copy);
    return copy;
}

std::string loggable_text(const boost::json::value& value) {
    if (!value.is_object() && !value.is_array()) return velk::py_str(value);
    return velk::py_str(masked_copy(value));
}

}  // namespace qira_core::logger
