/*
 * Finds the API key for a model. An explicit, non-empty credential wins; otherwise the model
 * argument is reduced to a provider and an optional path, these choose an environment variable
 * name, and the variable is read. Each stage hands an empty optional on to the next when it has no
 * answer, so an unparsable model, an unmapped provider or an unset variable ends in a log line and
 * an empty result, not an exception.
 */
#include "velk_agents/credentials/manager.hpp"

#include "velk_core/utils/logger_manager.hpp"

#include <velk/env.hpp>
#include <velk/errors.hpp>

namespace velk_agents::credentials {
namespace {

velk::logging::Logger& logger() {
    static auto& l = velk_core::utils::LoggerManager().get_logger("velk_agents.credentials.manager");
    return l;
}

std::string no_mapping_line(velk_inference::ModelProvider provider) {
    return "Provider '" + provider.str() +
           "' identified, but no known environment variable mapping in CredentialsManager.";
}

}  // namespace

const std::vector<std::pair<CredentialsManager::Provider, std::string>>& CredentialsManager::_ENV_VAR_MAP() {
    static const std::vector<std::pair<Provider, std::string>> map = {
        {Provider::OPENAI, "OPENAI_API_KEY"},
        {Provider::ANTHROPIC, "ANTHROPIC_API_KEY"},
        {Provider::AZURE_OPENAI, "AZURE_OPENAI_API_KEY"},
        {Provider::OPENAI_COMPATIBLE, "OPENAI_COMPATIBLE_API_KEY"},
    };
    return map;
}

// Order matters, because the lookup takes the first keyword found in the path: one holding both
// "deepseek" and "groq" yields DEEPSEEK_API_KEY.
const std::vector<std::pair<std::string, std::string>>& CredentialsManager::_ENV_VAR_MAP_OPENAI_COMPATIBLE() {
    static const std::vector<std::pair<std::string, std::string>> map = {
        {"deepseek", "DEEPSEEK_API_KEY"},
        {"groq", "GROQ_DEEPSEEK_API_KEY"},
        {"deepinfra", "DEEPINFRA_API_KEY"},
        {"together", "TOGETHER_API_KEY"},
    };
    return map;
}

std::optional<std::string> CredentialsManager::get_credentials(const ModelArg& model,
                                                               const std::optional<std::string>& explicit_credentials) {
    // An empty explicit string counts as not given, so the search goes on to the environment.
    if (explicit_credentials && !explicit_credentials->empty()) {
        logger().debug("Using explicitly provided credentials.");
        return explicit_credentials;
    }
    auto [provider, path] = _extract_provider(model);
    if (!provider) return std::nullopt;
    return _get_env_credentials(*provider, path);
}

// Accepts a model string, a ModelId or another model object. Strings go through
// ModelId::from_string, and only a velk::ValueError from it is turned into an empty pair; other
// exceptions reach the caller.
std::pair<std::optional<CredentialsManager::Provider>, std::optional<std::string>> CredentialsManager::_extract_provider(
    const ModelArg& model) {
    if (auto text = std::get_if<std::string>(&model)) {
        try {
            auto id = velk_inference::ModelId::from_string(*text);
            return {id.provider, id.path};
        } catch (const velk::ValueError&) {
            logger().warning("Could not parse provider from model string: " + *text);
            return {std::nullopt, std::nullopt};
        }
    }
    if (auto id = std::get_if<velk_inference::ModelId>(&model)) return {id->provider, id->path};
    logger().warning("Unexpected model type: " + std::get<OtherModel>(model).type);
    return {std::nullopt, std::nullopt};
}

std::optional<std::string> CredentialsManager::_extract_env_var_name(Provider provider,
                                                                     const std::optional<std::string>& path) {
    const auto& map = _ENV_VAR_MAP();
    // Points into the static map, so it stays valid after the loop.
    const std::string* name = nullptr;
    for (const auto& [p, var] : map)
        if (p == provider) name = &var;
    if (!name) {
        logger().info(no_mapping_line(provider));
        return std::nullopt;
    }
    if (provider == Provider::OPENAI_COMPATIBLE) {
        // An identifier without an endpoint address matches no vendor keyword: it reads the
        // generic variable instead of failing.
        if (path) {
            // A case-sensitive substring search, so the keyword may stand anywhere in the path. A
            // path containing "together" selects TOGETHER_API_KEY; one with no keyword falls
            // through to OPENAI_COMPATIBLE_API_KEY.
            for (const auto& [keyword, var] : _ENV_VAR_MAP_OPENAI_COMPATIBLE())
                if (path->find(keyword) != std::string::npos) return var;
        }
        return *name;
    }
    return *name;
}

std::optional<std::string> CredentialsManager::_get_env_credentials(Provider provider,
                                                                    const std::optional<std::string>& path) {
    auto name = _extract_env_var_name(provider, path);
    if (!name) {
        logger().info(no_mapping_line(provider));
        return std::nullopt;
    }
    auto value = velk::getenv(*name);
    // A variable that is set but empty is treated like a missing one. The log names the variable
    // and never its value.
    if (value && !value->empty()) {
        logger().info("Using credentials for " + provider.str() + " from environment variable '" + *name + "'.");
        return value;
    }
    logger().warning("Environment variable '" + *name + "' not found for " + provider.str() + ".");
    return std::nullopt;
}

}  // namespace velk_agents::credentials
