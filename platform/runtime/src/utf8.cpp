/*
 * Decodes and encodes UTF-8, and builds counting, validation, slicing and whitespace stripping on
 * one decoder. Those walks advance only through utf8_decode, which moves the index by at least one
 * byte, so they end on any input. A malformed sequence yields U+FFFD and uses up one byte, so
 * positions count code points, with each rejected byte as one.
 */
#include "velk/utf8.hpp"

namespace velk {

// Needs i < s.size(), as the first byte is read before any length check.
char32_t utf8_decode(std::string_view s, std::size_t& i) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // 0xc0 and 0xc1 could only begin overlong forms, so they are refused here; min is the smallest
    // code point that needs this length.
    if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; min = 0x80; }
    else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; min = 0x800; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; min = 0x10000; }
    else { ++i; return 0xfffd; }
    if (i + len > s.size()) { ++i; return 0xfffd; }
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = b(i + k);
        // Skips only the lead byte, so the byte that broke the sequence is decoded afresh: e2 41
        // gives U+FFFD, then 'A'.
        if ((cc & 0xc0) != 0x80) { ++i; return 0xfffd; }
        cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms pass the bit checks and fail here: e0 80 80 gives 0, below 0x800.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) { ++i; return 0xfffd; }
    i += len;
    return cp;
}

void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        // U+20AC becomes e2 82 ac.
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::size_t utf8_length(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        utf8_decode(s, i);
        ++n;
    }
    return n;
}

bool utf8_valid(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t before = i;
        char32_t cp = utf8_decode(s, i);
        // A U+FFFD really present in the text takes three bytes, while a decoding failure moves
        // one; only the latter is invalid.
        if (cp == 0xfffd && !(i - before == 3 && s.substr(before, 3) == "\xef\xbf\xbd")) return false;
    }
    return true;
}

std::string utf8_slice(std::string_view s, std::size_t start, std::size_t end) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size() && n < end;) {
        std::size_t before = i;
        char32_t cp = utf8_decode(s, i);
        if (n >= start) {
            // A rejected byte is replaced by the three bytes of U+FFFD, so the result can be
            // longer than the input.
            if (cp == 0xfffd) utf8_append(out, cp);
            else out.append(s.substr(before, i - before));
        }
        ++n;
    }
    return out;
}

std::string utf8_cut(std::string_view s, std::size_t n) { return utf8_slice(s, 0, n); }

std::string utf8_sanitize(std::string_view s) {
    if (utf8_valid(s)) return std::string(s);
    // No text has more code points than bytes, so s.size() as the end covers all of it.
    return utf8_slice(s, 0, s.size());
}

bool py_isspace(char32_t cp) noexcept {
    switch (cp) {
        case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d:
        case 0x1c: case 0x1d: case 0x1e: case 0x1f: case 0x20:
        case 0x85: case 0xa0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200a;
    }
}

namespace {
std::string strip_impl(std::string_view s, bool left, bool right) {
    std::size_t begin = 0, end = s.size();
    if (left) {
        std::size_t i = 0;
        while (i < s.size()) {
            std::size_t before = i;
            if (!py_isspace(utf8_decode(s, i))) { i = before; break; }
        }
        // For text that is all whitespace, i has reached the end, so the result is empty.
        begin = i;
    }
    if (right) {
        // Walk forward, remembering where the last non-space code point ended.
        std::size_t i = begin, last = begin;
        while (i < s.size()) {
            char32_t cp = utf8_decode(s, i);
            if (!py_isspace(cp)) last = i;
        }
        end = last;
    }
    return std::string(s.substr(begin, end - begin));
}
}  // namespace

std::string py_strip(std::string_view s) { return strip_impl(s, true, true); }
std::string py_lstrip(std::string_view s) { return strip_impl(s, true, false); }
std::string py_rstrip(std::string_view s) { return strip_impl(s, false, true); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace velk
