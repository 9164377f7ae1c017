#include "velk/secret_text.hpp"

namespace velk {

namespace {

// Masks runs of `secret` in `text` from the left until `out` holds `limit` bytes; returns
// how much of `text` was consumed.
std::size_t redact_into(std::string& out, std::string_view text, std::string_view secret, std::size_t limit) {
    if (secret.empty()) {
        std::size_t n = text.size() < limit ? text.size() : limit;
        out.append(text.data(), n);
        return n;
    }
    const std::size_t min_run = secret.size() < 6 ? secret.size() : 6;
    std::size_t i = 0;
    while (i < text.size() && out.size() < limit) {
        // Longest run starting at i that occurs somewhere in the secret.
        std::size_t best = 0;
        for (std::size_t j = 0; j < secret.size(); ++j) {
            if (text[i] != secret[j]) continue;
            std::size_t k = 1;
            while (i + k < text.size() && j + k < secret.size() && text[i + k] == secret[j + k]) ++k;
            if (k > best) best = k;
        }
        if (best >= min_run) {
            out += "***";
            i += best;
        } else {
            out += text[i];
            ++i;
        }
    }
    return i;
}

}  // namespace

std::string redact_secret(std::string_view text, std::string_view secret) {
    std::string out;
    out.reserve(text.size());
    redact_into(out, text, secret, std::string::npos);
    return out;
}

std::string scrub_error_body(std::string_view text, std::string_view secret, std::size_t limit) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    // A few bytes beyond the limit, so that the byte after the cut is known: a cut before a
    // continuation byte moves back to the start of its character.
    std::size_t used = redact_into(out, text, secret, limit + 4);
    if (used >= text.size() && out.size() <= limit) return out;
    std::size_t keep = out.size() < limit ? out.size() : limit;
    while (keep > 0 && keep < out.size() && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out.resize(keep);
    out += " ... [cut]";
    return out;
}

}  // namespace velk
