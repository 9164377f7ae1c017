/*
 * Leaves agent names unchanged but reduces tool names to ASCII letters, digits, underscores and
 * hyphens, turning "get  user!" into "get_user" before the length cut.
 */
#include "velk_agents/utils/name_preprocessor/openai_name_preprocessor.hpp"

#include <velk/utf8.hpp>

namespace velk_agents::utils::name_preprocessor {

std::string OpenAINamePreprocessor::sanitize_agent_name(std::string_view name) const { return std::string(name); }

std::string OpenAINamePreprocessor::sanitize_tool_name(std::string_view name) const {
    std::string s = regex_substitute(name, "[^a-zA-Z0-9_-]", "_");
    s = clean_up_name(s);
    return velk::utf8_cut(s, cut_off_index());
}

}  // namespace velk_agents::utils::name_preprocessor
