#include "tools/text_forms.hpp"

#include <cstdio>
#include <cstdlib>

namespace velk_agents::examples::tools {

namespace {
bool is_upper(unsigned char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) noexcept { return c >= 'a' && c <= 'z'; }
char to_upper(char c) noexcept { return is_lower(static_cast<unsigned char>(c)) ? static_cast<char>(c - 32) : c; }
char to_lower(char c) noexcept { return is_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c + 32) : c; }
}  // namespace

std::string title_case(std::string_view s) {
    std::string out(s);
    bool after_letter = false;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        const bool letter = is_upper(u) || is_lower(u);
        if (letter) c = after_letter ? to_lower(c) : to_upper(c);
        // Bytes of other letters keep the run going, so "ñandu" stays in one word.
        after_letter = letter || u >= 0x80;
    }
    return out;
}

std::string capitalize(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? to_upper(out[i]) : to_lower(out[i]);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_upper(c);
    return out;
}

double round2(double v) {
    // printf rounds the exact binary value, ties to even: the digits Python's round gives.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return std::strtod(buf, nullptr);
}

}  // namespace velk_agents::examples::tools
