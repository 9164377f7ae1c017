#include "velk/json_text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk {

namespace {

// The index of the first byte of `s` that a JSON string escapes (a control byte, '"' or
// '\\'), or its size. Most texts need none, and are scanned whole: sixteen bytes at a
// time where the processor has the instructions for it, else eight.
std::size_t first_escape(std::string_view s) noexcept {
    const char* p = s.data();
    std::size_t n = s.size(), i = 0;
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
        auto escapes = [&](const char* at) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));  // unsigned v <= 0x1f
            return static_cast<unsigned>(_mm_movemask_epi8(hit));
        };
        for (; i + 16 <= n; i += 16)
            if (unsigned m = escapes(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
        if (i == n) return n;
        // The last bytes, in a block that ends with the text and overlaps the one before:
        // its first 16 - (n - i) bytes were looked at already.
        if (unsigned m = escapes(p + n - 16) >> (16 - (n - i))) return i + static_cast<std::size_t>(__builtin_ctz(m));
        return n;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    auto word_escapes = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, p + at, 8);
        std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
    };
    for (; i + 8 <= n; i += 8)
        if (word_escapes(i)) break;
    // The last bytes of a text of 8 or more, in a word that ends with the text and overlaps
    // the one before: clean, the text is.
    if (i < n && i + 8 > n && n >= 8 && !word_escapes(n - 8)) return n;
    static constexpr auto escaped = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 0x20; ++c) t[c] = true;
        t['"'] = t['\\'] = true;
        return t;
    }();
    for (; i < n; ++i)
        if (escaped[static_cast<unsigned char>(p[i])]) return i;
    return n;
}

}  // namespace

void detail::grow_for(std::string& out, std::size_t extra) {
    std::size_t need = out.size() + extra;
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

bool json_string_is_plain(std::string_view s) noexcept { return first_escape(s) == s.size(); }

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t i = first_escape(s);
    if (i == s.size()) {  // the common text: copied whole between its quotes, room made once
        detail::append_views(out, std::string_view("\"", 1), s, std::string_view("\"", 1));
        return;
    }
    detail::grow_for(out, s.size() + 8);
    out += '"';
    std::size_t run = 0;  // start of the bytes not copied yet
    for (; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        out += '\\';
        switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '\b': out += 'b'; break;
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\f': out += 'f'; break;
            case '\r': out += 'r'; break;
            default:
                out += "u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void append_json(std::string& out, const boost::json::object& value) {
    out += '{';
    bool first = true;
    for (auto& [k, v] : value) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_json(out, v);
    }
    out += '}';
}

void append_json(std::string& out, const boost::json::array& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        append_json(out, value[i]);
    }
    out += ']';
}

void append_json(std::string& out, const boost::json::value& value) {
    char digits[24];
    switch (value.kind()) {
        case boost::json::kind::object: return append_json(out, value.get_object());
        case boost::json::kind::array: return append_json(out, value.get_array());
        case boost::json::kind::string: return append_json_string(out, value.get_string());
        case boost::json::kind::int64:
            out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get_int64()).ptr);
            return;
        case boost::json::kind::uint64:
            out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get_uint64()).ptr);
            return;
        case boost::json::kind::bool_:
            if (value.get_bool()) out.append("true", 4);
            else out.append("false", 5);
            return;
        case boost::json::kind::null: out.append("null", 4); return;
        case boost::json::kind::double_:
            // JSON has no text for a non-finite number (the serializer would write
            // "Infinity" or "NaN", which no peer reads): it goes out as null.
            if (!std::isfinite(value.get_double())) {
                out.append("null", 4);
                return;
            }
            // The serializer's own shortest form, so that numbers read back the same.
            out += boost::json::serialize(value);
            return;
    }
}

}  // namespace velk
