#pragma once
/// @file
/// @brief `OpenAINamePreprocessor`: OpenAI restricts tool names only.

#include "velk_agents/utils/name_preprocessor/base_name_preprocessor.hpp"

#include <cstddef>

namespace velk_agents::utils::name_preprocessor {

/// @brief Tool names: ASCII letters, digits, "_" and "-", at most 64 characters, any first
/// character. Agent names are returned unchanged.
class OpenAINamePreprocessor : public BaseNamePreprocessor {
public:
    static constexpr std::size_t CUT_OFF_INDEX = 64;

    std::string sanitize_agent_name(std::string_view name) const override;
    std::string sanitize_tool_name(std::string_view name) const override;

protected:
    virtual std::size_t cut_off_index() const { return CUT_OFF_INDEX; }
};

}  // namespace velk_agents::utils::name_preprocessor
