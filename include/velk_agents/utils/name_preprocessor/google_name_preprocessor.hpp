#pragma once
/// @file
/// @brief `GoogleNamePreprocessor`: Google's tool-name rules and the ADK's agent-name
/// rules; also the rules of every provider without rules of its own.

#include "velk_agents/utils/name_preprocessor/base_name_preprocessor.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace velk_agents::utils::name_preprocessor {

/// @brief The fix prefix and the pattern of characters not allowed, per name type.
struct NameSetting {
    std::string prefix_fix;
    std::string regex;
};

/// @brief Tool names: ASCII letters, digits, "_" and "-", starting with a letter or "_",
/// at most 63 characters. Agent names: word characters, starting with a Unicode letter or
/// "_", any length.
class GoogleNamePreprocessor : public BaseNamePreprocessor {
public:
    /// "tool": {"Tool_", "[^a-zA-Z0-9_-]"}; "agent": {"Agent_", "\W"}.
    static const std::map<std::string, NameSetting, std::less<>>& NAME_SETTINGS();
    /// The service accepts up to 64 characters but refuses exactly 64, hence 63.
    static constexpr std::size_t CUT_OFF_INDEX = 63;

    std::string sanitize_agent_name(std::string_view name) const override;
    std::string sanitize_tool_name(std::string_view name) const override;

    /// The start fix: a name that does not start with a letter or "_" gets `prefix_fix`
    /// (itself fixed with "_") in front and a warning is logged.
    std::string _ensure_name_starts_with_letter_or_underscore(std::string_view prefix_fix, std::string_view name) const;
    /// Start fix on the raw name, then substitution of the type's pattern, then clean-up.
    std::string _common_process(std::string_view name_type, std::string_view name) const;

protected:
    /// The settings and cut-off the operations read; a derived rule set may change them.
    virtual const std::map<std::string, NameSetting, std::less<>>& name_settings() const { return NAME_SETTINGS(); }
    virtual std::size_t cut_off_index() const { return CUT_OFF_INDEX; }
};

}  // namespace velk_agents::utils::name_preprocessor
