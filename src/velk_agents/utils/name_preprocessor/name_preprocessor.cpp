/*
 * Picks the name preprocessor for a provider by comparing its text with a list of factories, and
 * falls back to the Google rules when nothing matches. The choice is made once, during
 * construction, and the instance owns the result.
 */
#include "velk_agents/utils/name_preprocessor/name_preprocessor.hpp"

#include "velk_agents/utils/name_preprocessor/google_name_preprocessor.hpp"
#include "velk_agents/utils/name_preprocessor/openai_name_preprocessor.hpp"

namespace velk_agents::utils::name_preprocessor {

const std::vector<std::pair<std::string, NamePreprocessor::Factory>>&
NamePreprocessor::PROVIDER_TO_NAME_PREPROCESSOR_MAP() {
    // Matching is exact and case-sensitive, so "OpenAI" would get the Google fallback.
    static const std::vector<std::pair<std::string, Factory>> map = {
        {"openai", [] { return std::make_unique<OpenAINamePreprocessor>(); }},
        {"openai-compatible", [] { return std::make_unique<OpenAINamePreprocessor>(); }},
        {"google", [] { return std::make_unique<GoogleNamePreprocessor>(); }},
    };
    return map;
}

NamePreprocessor::NamePreprocessor(std::string provider_text) : provider(std::move(provider_text)) {
    // provider must already be set, because the lookup reads it.
    preprocessor = _get_preprocessor();
}

NamePreprocessor::NamePreprocessor(velk_inference::ModelProvider p) : NamePreprocessor(p.str()) {}

std::unique_ptr<BaseNamePreprocessor> NamePreprocessor::_get_preprocessor() const {
    for (const auto& [text, make] : PROVIDER_TO_NAME_PREPROCESSOR_MAP())
        if (text == provider) return make();
    return std::make_unique<GoogleNamePreprocessor>();
}

}  // namespace velk_agents::utils::name_preprocessor
