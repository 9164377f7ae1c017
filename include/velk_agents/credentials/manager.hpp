#pragma once
/// @file
/// @brief `CredentialsManager`: finds the API key for a model identifier.

#include "velk_inference/schema/model_id.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velk_agents::credentials {

/// @brief A model given as a value of another kind (a mapping, a chat-model object):
/// only its type's text form is known ("<class 'dict'>").
struct OtherModel {
    std::string type;
};

/// A model identifier text, a parsed identifier, or something else.
using ModelArg = std::variant<std::string, velk_inference::ModelId, OtherModel>;

/// @brief Chooses the API key for a model: an explicit key wins; otherwise the
/// environment variable of the model's provider, and for OpenAI-compatible endpoints the
/// variable of the vendor whose keyword occurs in the endpoint address.
///
/// Stateless: the environment is read at every call and nothing is stored. Log records
/// name providers and variable names only, never a key.
/// @par Thread safety
/// Every operation may be called from any thread.
class CredentialsManager {
public:
    using Provider = velk_inference::ModelProvider;

    /// Provider to variable: OPENAI, ANTHROPIC, AZURE_OPENAI, OPENAI_COMPATIBLE.
    static const std::vector<std::pair<Provider, std::string>>& _ENV_VAR_MAP();
    /// Vendor keyword to variable for OpenAI-compatible endpoints, in lookup order:
    /// deepseek, groq, deepinfra, together.
    static const std::vector<std::pair<std::string, std::string>>& _ENV_VAR_MAP_OPENAI_COMPATIBLE();

    /// The key to use, or none.
    static std::optional<std::string> get_credentials(const ModelArg& model,
                                                      const std::optional<std::string>& explicit_credentials = std::nullopt);

    /// Provider and path of the model; (none, none) when the model has none.
    static std::pair<std::optional<Provider>, std::optional<std::string>> _extract_provider(const ModelArg& model);
    /// The variable that holds the provider's key, or none.
    static std::optional<std::string> _extract_env_var_name(Provider provider, const std::optional<std::string>& path);
    /// The key from the provider's variable, or none.
    static std::optional<std::string> _get_env_credentials(Provider provider, const std::optional<std::string>& path);
};

}  // namespace velk_agents::credentials
