/*
 * Supplies the tools that the provider-specific name preprocessors build on: regex replacement
 * over UTF-8 names through ICU, an underscore tidy-up and a letter test. A pattern passes through
 * translate, which swaps the word-character escapes for an explicit class, and is then compiled
 * once and kept in a process-wide cache guarded by a mutex. The two sanitize methods throw here,
 * so a derived class has to override them before they can be used.
 */
#include "velk_agents/utils/name_preprocessor/base_name_preprocessor.hpp"

#include <velk/errors.hpp>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>

namespace velk_agents::utils::name_preprocessor {
namespace {

// Word characters as the names' rules define them: "_", letters and characters with a
// numeric type. ICU's own \w also takes marks and joiners, so it is replaced.
constexpr std::string_view kWordClass = R"(\p{Lu}\p{Ll}\p{Lt}\p{Lm}\p{Lo}\p{Numeric_Type=Decimal}\p{Numeric_Type=Digit}\p{Numeric_Type=Numeric}_)";

// Outside brackets, "\W" becomes a negated set around kWordClass, and "\w" the plain set.
std::string translate(std::string_view regex) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < regex.size(); ++i) {
        char c = regex[i];
        if (c == '\\' && i + 1 < regex.size()) {
            char n = regex[i + 1];
            if (n == 'w' || n == 'W') {
                // Within a class the brackets already exist, so "\w" adds bare members, while "\W"
                // needs a nested negated set, which ICU joins to the rest.
                if (in_class) {
                    if (n == 'w') out += kWordClass;
                    else out += std::string("[^") + std::string(kWordClass) + "]";
                } else {
                    out += n == 'w' ? "[" : "[^";
                    out += kWordClass;
                    out += "]";
                }
                ++i;
                continue;
            }
            // Both characters of an escape are copied together, so an escaped bracket such as "\["
            // does not flip in_class.
            out += c;
            out += n;
            ++i;
            continue;
        }
        if (c == '[') in_class = true;
        else if (c == ']') in_class = false;
        out += c;
    }
    return out;
}

std::shared_ptr<const icu::RegexPattern> compiled(std::string_view regex) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const icu::RegexPattern>, std::less<>> cache;
    // The lock spans lookup, compilation and insertion, so two threads cannot compile the same
    // pattern twice. Entries are not evicted, which suits a small fixed set of patterns.
    std::lock_guard g(lock);
    if (auto it = cache.find(regex); it != cache.end()) return it->second;
    UErrorCode status = U_ZERO_ERROR;
    UParseError perr;
    auto pattern = icu::UnicodeString::fromUTF8(translate(regex));
    std::shared_ptr<const icu::RegexPattern> p(icu::RegexPattern::compile(pattern, 0, perr, status));
    // Throwing before the insertion keeps failed patterns out of the cache; the message shows the
    // pattern as the caller wrote it.
    if (U_FAILURE(status) || !p) throw velk::ValueError("invalid regular expression: " + std::string(regex));
    cache.emplace(std::string(regex), p);
    return p;
}

}  // namespace

// Digits, marks and unassigned code points give false; letters outside ASCII, such as "é", give
// true.
bool is_unicode_letter(char32_t c) noexcept {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            return false;
    }
}

std::string BaseNamePreprocessor::regex_substitute(std::string_view name, std::string_view regex,
                                                   std::string_view replacement) const {
    auto pattern = compiled(regex);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    // The matcher refers to input without copying it, so input has to outlive it.
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
    if (U_FAILURE(status)) throw velk::ValueError("invalid regular expression: " + std::string(regex));
    // The replacement is plain text: quote ICU's "$" and "\" specials.
    std::string quoted;
    // A replacement of "$1" becomes "\$1" and is inserted literally, not read as a group.
    for (char c : replacement) {
        if (c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    icu::UnicodeString result = m->replaceAll(icu::UnicodeString::fromUTF8(quoted), status);
    if (U_FAILURE(status)) throw velk::ValueError("invalid regular expression: " + std::string(regex));
    std::string out;
    result.toUTF8String(out);
    return out;
}

// "a__b___" becomes "a_b", and "__x" keeps one leading underscore as "_x".
std::string BaseNamePreprocessor::clean_up_name(std::string_view name) const {
    std::string s = regex_substitute(name, "_{2,}", "_");
    while (!s.empty() && s.back() == '_') s.pop_back();
    // An empty name, or one made of underscores alone, ends up as "_", so the result is not empty.
    if (s.empty()) s = "_";
    return s;
}

std::string BaseNamePreprocessor::sanitize_agent_name(std::string_view) const { throw velk::NotImplementedError(""); }
std::string BaseNamePreprocessor::sanitize_tool_name(std::string_view) const { throw velk::NotImplementedError(""); }

}  // namespace velk_agents::utils::name_preprocessor
