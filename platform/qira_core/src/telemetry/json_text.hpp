#pragma once
// JSON strings written as text, for the envelopes and spans built without a tree.

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qira_core::telemetry::json_text {

// True when a character of `text` needs an escape in a JSON string, or is not ASCII (the
// JSON library then checks it is whole UTF-8). Eight characters a step.
inline bool needs_json_escape(std::string_view text) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // The high bit of each byte of `w` that is zero.
    auto zero_bytes = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        // Bytes from 0x80 up; below 0x20 (w - 0x20 borrows, on bytes under 0x80); '"'; '\\'.
        if ((w & highs) || ((w - 0x20 * ones) & ~w & highs) || zero_bytes(w ^ ('"' * ones)) ||
            zero_bytes(w ^ ('\\' * ones)))
            return true;
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return true;
    }
    return false;
}

// A JSON string: as it is between quotes when nothing in it needs an escape (the common
// case: names, ids, statuses), else as the JSON library writes it.
inline void append_quoted(std::string& out, std::string_view text) {
    if (needs_json_escape(text)) {
        out += boost::json::serialize(boost::json::string_view(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace qira_core::telemetry::json_text
