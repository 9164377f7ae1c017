/*
 * Keeps header fields in a list in insertion order, where one name may occur several times.
 * Lookups scan it linearly and match names through `iequals`, so case is ignored but the stored
 * spelling stays.
 */
#include <http/headers.hpp>

#include <algorithm>

namespace velk::http {

// Folds only ASCII A-Z, whatever the locale; bytes above 127 must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Goes through `add`, so repeated names in the list are all kept.
Headers::Headers(std::initializer_list<Field> fields) {
    for (const auto& f : fields) add(f.first, f.second);
}

// Leaves exactly one field of that name, in the place and spelling of the first match: with A:1,
// b:2, a:3, setting "a" to 9 gives A:9, b:2.
void Headers::set(std::string_view name, std::string_view value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return iequals(f.first, name); });
    if (first == fields_.end()) {
        add(name, value);
        return;
    }
    first->second.assign(value);
    auto idx = static_cast<std::size_t>(first - fields_.begin());
    // Starts one past the field just assigned, which would otherwise match and be erased too.
    auto rest = std::remove_if(fields_.begin() + static_cast<std::ptrdiff_t>(idx) + 1, fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); });
    fields_.erase(rest, fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

// Returns how many fields went, 0 when none matched.
std::size_t Headers::remove(std::string_view name) {
    auto before = fields_.size();
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return iequals(f.first, name); }),
                  fields_.end());
    return before - fields_.size();
}

// With duplicates the first one added wins; an empty value is still returned, unlike `nullopt` for
// an absent name.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals(f.first, name)) return f.second;
    return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : fields_)
        if (iequals(f.first, name)) out.push_back(f.second);
    return out;
}

bool Headers::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return iequals(f.first, name); });
}

}  // namespace velk::http
