#pragma once
/// @file
/// @brief `BaseNamePreprocessor`: the steps every name rule set shares.

#include <string>
#include <string_view>

namespace velk_agents::utils::name_preprocessor {

/// @brief Base of the name rule sets. Names are repaired, never rejected.
///
/// Names are Unicode text in UTF-8; characters are code points (invalid UTF-8 reads as
/// U+FFFD). In patterns, `\W` and `\w` use Unicode classes: word characters are "_",
/// the letters (Lu, Ll, Lt, Lm, Lo) and every character with a numeric type.
/// @par Thread safety
/// Rule sets hold no mutable state; any member may be called from any thread.
class BaseNamePreprocessor {
public:
    virtual ~BaseNamePreprocessor() = default;

    /// Replaces every non-overlapping match of `regex`, left to right, with `replacement`
    /// taken as plain text.
    /// @throws velk::ValueError for a pattern that does not compile.
    std::string regex_substitute(std::string_view name, std::string_view regex, std::string_view replacement) const;

    /// Runs of "_" become one, trailing "_" are removed, and an empty result is "_".
    std::string clean_up_name(std::string_view name) const;

    /// Implemented by every rule set; the base's own version fails with
    /// `velk::NotImplementedError` without a message.
    virtual std::string sanitize_agent_name(std::string_view name) const = 0;
    virtual std::string sanitize_tool_name(std::string_view name) const = 0;

protected:
    BaseNamePreprocessor() = default;
};

/// True for a Unicode letter (general categories Lu, Ll, Lt, Lm, Lo).
bool is_unicode_letter(char32_t c) noexcept;

}  // namespace velk_agents::utils::name_preprocessor
