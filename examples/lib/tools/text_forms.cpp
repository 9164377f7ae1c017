#include "tools/text_forms.hpp"

#include <velk/utf8.hpp>

#include <unicode/uchar.h>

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
    // Every cased letter of Unicode: the first of a run of cased characters takes its title
    // case (ICU), the others their lower case; an uncased character ends the run.
    const std::string text = velk::utf8_sanitize(s);
    std::string out;
    out.reserve(text.size());
    bool previous_is_cased = false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = velk::utf8_decode(text, i);
        const UChar32 mapped = previous_is_cased ? u_tolower(static_cast<UChar32>(c)) : u_totitle(static_cast<UChar32>(c));
        velk::utf8_append(out, static_cast<char32_t>(mapped));
        previous_is_cased = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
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
