/*
 * Rewrites agent and tool names by rules looked up per name type. _common_process adds a prefix if
 * the first character is unsuitable, replaces forbidden characters with underscores and tidies the
 * result; tool names are then cut to a maximum length.
 */
#include "velk_agents/utils/name_preprocessor/google_name_preprocessor.hpp"

#include "velk_agents/utils/logger_manager.hpp"

#include <velk/utf8.hpp>

namespace velk_agents::utils::name_preprocessor {
namespace {

velk::logging::Logger& logger() {
    static auto& l =
        LoggerManager().get_logger("velk_agents.utils.name_preprocessor.google_name_preprocessor");
    return l;
}

}  // namespace

const std::map<std::string, NameSetting, std::less<>>& GoogleNamePreprocessor::NAME_SETTINGS() {
    // Each entry holds the prefix and the pattern of characters to replace. "héllo" survives as an
    // agent name but becomes "h_llo" as a tool name.
    static const std::map<std::string, NameSetting, std::less<>> settings = {
        {"tool", {"Tool_", "[^a-zA-Z0-9_-]"}},
        {"agent", {"Agent_", "\\W"}},
    };
    return settings;
}

std::string GoogleNamePreprocessor::_ensure_name_starts_with_letter_or_underscore(std::string_view prefix_fix,
                                                                                  std::string_view name) const {
    if (!name.empty()) {
        std::size_t i = 0;
        char32_t first = velk::utf8_decode(name, i);
        if (first == U'_' || is_unicode_letter(first)) return std::string(name);
    }
    std::string line = "Invalid agent name: ";
    line += name;
    line += ". Agent name should start with a letter or an underscore.";
    logger().warning(line);
    // The prefix gets the same check, and the recursion ends because "_" passes it. "9lives" with
    // "Agent_" gives "Agent_9lives".
    std::string prefix = _ensure_name_starts_with_letter_or_underscore("_", prefix_fix);
    return prefix + std::string(name);
}

std::string GoogleNamePreprocessor::_common_process(std::string_view name_type, std::string_view name) const {
    const auto& settings = name_settings();
    auto it = settings.find(name_type);
    if (it == settings.end()) throw std::out_of_range("unknown name type");
    const NameSetting setting = it->second;
    // Prefixing must precede replacement: agent "-x" becomes "Agent_-x" and finally "Agent_x",
    // whereas replacing first would give "_x" and no prefix.
    std::string fixed = _ensure_name_starts_with_letter_or_underscore(setting.prefix_fix, name);
    std::string replaced = regex_substitute(fixed, setting.regex, "_");
    return clean_up_name(replaced);
}

std::string GoogleNamePreprocessor::sanitize_agent_name(std::string_view name) const {
    return _common_process("agent", name);
}

std::string GoogleNamePreprocessor::sanitize_tool_name(std::string_view name) const {
    // Cutting last makes the limit cover the added prefix too.
    return velk::utf8_cut(_common_process("tool", name), cut_off_index());
}

}  // namespace velk_agents::utils::name_preprocessor
