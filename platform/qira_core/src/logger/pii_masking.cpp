#include "qira_core/logger/regex_pii_logger_handler.hpp"

#include <cstring>

namespace qira_core::logger {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) noexcept { return is_digit(c) || is_alpha(c); }
bool is_word(char c) noexcept { return is_alnum(c) || c == '_'; }
bool is_local_char(char c) noexcept {
    return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_label_char(char c) noexcept { return is_alnum(c) || c == '-'; }
bool is_sep(char c) noexcept { return c == ' ' || c == '-'; }

bool digit_at(std::string_view s, std::size_t i) noexcept { return i < s.size() && is_digit(s[i]); }

// local@domain.tld: local [A-Za-z0-9._%+-]+, labels [A-Za-z0-9-]+, then "." and two or more
// letters. As the pattern has nothing after the letters, they may be the start of a longer
// label ("a@b.com2" is the address "a@b.com" followed by "2"); the match is the one the
// pattern's backtracking finds: the last label that starts with two letters ends it, after
// its letters. Returns the length of the address at i, or 0.
std::size_t match_email(std::string_view s, std::size_t i) noexcept {
    std::size_t j = i;
    while (j < s.size() && is_local_char(s[j])) ++j;
    if (j == i || j >= s.size() || s[j] != '@') return 0;
    ++j;
    std::size_t end = 0;  // end of the longest domain that ends in a valid top-level label
    std::size_t labels = 0;
    for (;;) {
        std::size_t start = j;
        while (j < s.size() && is_label_char(s[j])) ++j;
        if (j == start) break;
        ++labels;
        if (labels >= 2) {
            std::size_t letters = start;
            while (letters < j && is_alpha(s[letters])) ++letters;
            if (letters - start >= 2) end = letters;
        }
        if (j + 1 < s.size() && s[j] == '.' && is_label_char(s[j + 1])) ++j;
        else break;
    }
    return end ? end - i : 0;
}

// A fixed shape where '9' stands for a digit; not followed by another digit.
std::size_t match_shape(std::string_view s, std::size_t i, std::string_view shape) noexcept {
    if (s.size() - i < shape.size()) return 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        char want = shape[k], got = s[i + k];
        if (want == '9' ? !is_digit(got) : want != got) return 0;
    }
    return digit_at(s, i + shape.size()) ? 0 : shape.size();
}

// Digits from j with single blanks or dashes between them, ending where no digit follows:
// the end of the longest such stretch holding min..max digits, or npos.
std::size_t digit_groups_end(std::string_view s, std::size_t j, std::size_t min, std::size_t max) noexcept {
    std::size_t count = 0, best = std::string_view::npos;
    while (j < s.size() && count < max) {
        if (is_digit(s[j])) {
            ++count;
            ++j;
            if (count >= min && !digit_at(s, j)) best = j;
        } else if (count > 0 && is_sep(s[j]) && digit_at(s, j + 1)) {
            ++j;
        } else {
            break;
        }
    }
    return best;
}

// Indonesian mobile numbers: +62 (a blank or dash may follow), 62 or 0, then 8 and 8 to 11
// more digits.
std::size_t match_id_phone(std::string_view s, std::size_t i) noexcept {
    std::size_t j = i;
    if (s.compare(i, 3, "+62") == 0) {
        j += 3;
        if (j < s.size() && is_sep(s[j])) ++j;
    } else if (s.compare(i, 2, "62") == 0) {
        j += 2;
    } else if (s.compare(i, 1, "0") == 0) {
        j += 1;
    } else {
        return 0;
    }
    if (j >= s.size() || s[j] != '8') return 0;
    const std::size_t end = digit_groups_end(s, j, 9, 12);
    return end == std::string_view::npos ? 0 : end - i;
}

// International numbers: + then 8 to 15 digits, single blanks or dashes between groups.
std::size_t match_intl_phone(std::string_view s, std::size_t i) noexcept {
    if (s[i] != '+' || !digit_at(s, i + 1)) return 0;
    const std::size_t end = digit_groups_end(s, i + 1, 8, 15);
    return end == std::string_view::npos ? 0 : end - i;
}

}  // namespace

bool mask_pii_into(std::string_view s, std::string& out) {
    const bool has_at = std::memchr(s.data(), '@', s.size()) != nullptr;
    std::size_t copied = 0;  // s[copied, i) is not yet in out
    bool changed = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        // Every match starts at a local-part character (with an '@' somewhere), a digit or '+'.
        if (!(is_digit(c) || c == '+' || (has_at && is_local_char(c)))) {
            ++i;
            continue;
        }
        const char prev = i > 0 ? s[i - 1] : ' ';
        // The digits after a decimal point are a number's fraction ("time": 0.1234567890123456),
        // never an identity, tax or phone number: masking them would break the number.
        if (is_digit(c) && prev == '.' && i >= 2 && is_digit(s[i - 2])) {
            while (i < s.size() && is_digit(s[i])) ++i;
            continue;
        }
        std::size_t n = 0;
        const char* token = nullptr;
        if (has_at && is_local_char(c) && !is_local_char(prev)) {
            if ((n = match_email(s, i))) token = "[EMAIL]";
        }
        if (!token && (is_digit(c) || c == '+') && !is_word(prev) && prev != '+') {
            if ((n = match_shape(s, i, "99.999.999.9-999.999"))) token = "[NPWP]";
            else if ((n = match_shape(s, i, "9999 9999 9999 9999")) ||
                     (n = match_shape(s, i, "9999-9999-9999-9999")))
                token = "[NIK]";
            else if (is_digit(c)) {
                std::size_t run = i;
                while (run < s.size() && is_digit(s[run])) ++run;
                const bool standalone = run >= s.size() || !is_word(s[run]);
                if (standalone && run - i == 16) n = run - i, token = "[NIK]";
                else if (standalone && run - i == 15) n = run - i, token = "[NPWP]";
            }
            if (!token && ((n = match_id_phone(s, i)) || (n = match_intl_phone(s, i)))) token = "[PHONE]";
            // A number glued to letters after it ("0812345678901abc") is not a phone number.
            if (token && i + n < s.size() && is_alpha(s[i + n])) token = nullptr;
        }
        if (token) {
            if (!changed) out.reserve(s.size());
            out.append(s.data() + copied, i - copied);
            out += token;
            i += n;
            copied = i;
            changed = true;
        } else {
            ++i;
        }
    }
    if (changed) out.append(s.data() + copied, s.size() - copied);
    return changed;
}

std::string mask_pii(std::string_view s) {
    std::string out;
    if (!mask_pii_into(s, out)) return std::string(s);
    return out;
}

}  // namespace qira_core::logger
