#pragma once
/// @file
/// @brief `NamePreprocessor`: the name rules of a provider, chosen by its text.

#include "velk_agents/utils/name_preprocessor/base_name_preprocessor.hpp"

#include "velk_inference/schema/model_id.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_agents::utils::name_preprocessor {

/// @brief Chooses a rule set once, in its constructor, by exact, case-sensitive provider
/// text: "openai" and "openai-compatible" give the OpenAI rules, every other text the
/// Google rules.
class NamePreprocessor {
public:
    using Factory = std::function<std::unique_ptr<BaseNamePreprocessor>()>;

    /// "openai", "openai-compatible" -> OpenAI; "google" -> Google.
    static const std::vector<std::pair<std::string, Factory>>& PROVIDER_TO_NAME_PREPROCESSOR_MAP();

    explicit NamePreprocessor(std::string provider);
    /// The provider's text ("openai", "openai-compatible", ...).
    explicit NamePreprocessor(velk_inference::ModelProvider provider);

    std::string sanitize_agent_name(std::string_view name) const { return preprocessor->sanitize_agent_name(name); }
    std::string sanitize_tool_name(std::string_view name) const { return preprocessor->sanitize_tool_name(name); }

    /// The provider text given to the constructor.
    std::string provider;
    /// The rule set, owned by this facade.
    std::unique_ptr<BaseNamePreprocessor> preprocessor;

protected:
    std::unique_ptr<BaseNamePreprocessor> _get_preprocessor() const;
};

}  // namespace velk_agents::utils::name_preprocessor
