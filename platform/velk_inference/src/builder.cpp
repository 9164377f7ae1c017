/*
 * Turns a model identifier, optional credentials and a config mapping into a ready invoker. The
 * text overload parses the identifier and hands over to the `ModelId` overload, which fills one
 * `InvokerSettings` step by step: key, base address, then the optional config entries. The helpers
 * above it read the environment and check entries, and a bad entry throws before an invoker
 * exists. The provider finally picks the concrete class, which takes the settings over. Nothing is
 * sent here.
 */
#include "velk_inference/builder.hpp"

#include <velk/env.hpp>
#include <velk/errors.hpp>

#include <boost/json.hpp>

namespace velk_inference::builder {
namespace {

namespace json = boost::json;
using lm_invoker::LMInvokerConfig;

// Being `[[noreturn]]`, it lets callers read the value right after a failed check without an
// `else`. Pass only fixed wording as `rule`, since the text ends up in the exception.
[[noreturn]] void bad_entry(std::string_view key, std::string_view rule) {
    std::string msg = "Invalid LM invoker config entry '";
    msg += key;
    msg += "': ";
    msg += rule;
    throw velk::ValueError(msg);
}

// A variable that is set but empty counts as unset, so the callers' `value_or` defaults and second
// variables still apply.
std::optional<std::string> nonempty_env(const char* name) {
    auto v = velk::getenv(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
}

std::string base_url_for(ModelProvider provider, const LMInvokerConfig& config) {
    if (auto b = config.find_json("base_url")) {
        if (!b->is_string()) bad_entry("base_url", "expected text");
        // Empty text is no error: it falls through to the environment variable and then the
        // built-in address.
        if (!b->get_string().empty()) return std::string(b->get_string());
    }
    if (provider == ModelProvider::OPENAI)
        return nonempty_env("OPENAI_BASE_URL").value_or("https://api.openai.com/v1");
    if (provider == ModelProvider::ANTHROPIC)
        return nonempty_env("ANTHROPIC_BASE_URL").value_or("https://api.anthropic.com");
    if (provider == ModelProvider::GOOGLE)
        return nonempty_env("GOOGLE_GEMINI_BASE_URL").value_or("https://generativelanguage.googleapis.com");
    return "";
}

std::optional<std::string> env_key_for(ModelProvider provider) {
    if (provider == ModelProvider::OPENAI) return nonempty_env("OPENAI_API_KEY");
    if (provider == ModelProvider::ANTHROPIC) return nonempty_env("ANTHROPIC_API_KEY");
    if (provider == ModelProvider::AZURE_OPENAI) return nonempty_env("AZURE_OPENAI_API_KEY");
    if (provider == ModelProvider::GOOGLE) {
        // With `GOOGLE_API_KEY` set to "" and `GEMINI_API_KEY` to "k", the result is "k"; with
        // both filled, the first wins.
        if (auto k = nonempty_env("GOOGLE_API_KEY")) return k;
        return nonempty_env("GEMINI_API_KEY");
    }
    return std::nullopt;
}

std::vector<ToolDefinition> tools_from_json(const json::value& v) {
    if (!v.is_array()) bad_entry("tools", "expected a list of tools");
    std::vector<ToolDefinition> out;
    for (const auto& t : v.get_array()) {
        // {name, description, parameters} or the OpenAI form {"type": "function", "function": {...}}.
        const json::object* o = t.is_object() ? &t.get_object() : nullptr;
        // For the nested form `o` moves to the inner object, so the name, description and
        // parameters below are read from there. It points into `v`, so nothing is copied until the
        // fields are taken.
        if (o && o->contains("function") && o->at("function").is_object()) o = &o->at("function").get_object();
        if (!o || !o->contains("name") || !o->at("name").is_string()) bad_entry("tools", "each tool needs a name");
        ToolDefinition d;
        d.name = std::string(o->at("name").get_string());
        // Description and parameters are optional: a missing one, or one of another type, leaves
        // the field empty instead of failing.
        if (auto desc = o->if_contains("description"); desc && desc->is_string()) d.description = std::string(desc->get_string());
        if (auto p = o->if_contains("parameters"); p && p->is_object()) d.parameters = p->get_object();
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

std::shared_ptr<lm_invoker::BaseLMInvoker> build_lm_invoker(const ModelId& model_id,
                                                            std::optional<std::string> credentials,
                                                            const LMInvokerConfig& config) {
    using namespace lm_invoker;
    InvokerSettings s;
    // Empty credentials are dropped first, so that "" leads to the environment lookup rather than
    // being used as a key.
    if (credentials && credentials->empty()) credentials.reset();
    s.credentials = credentials ? credentials : env_key_for(model_id.provider);

    // Endpoint providers take their address from the identifier alone; a "base_url" entry is not
    // consulted for them.
    if (needs_endpoint(model_id.provider)) {
        if (!model_id.path || model_id.path->empty())
            throw velk::ValueError("Model id '" + model_id.to_string() + "' needs a base URL for provider '" +
                                   model_id.provider.str() + "'");
        s.base_url = *model_id.path;
    } else {
        s.base_url = base_url_for(model_id.provider, config);
    }

    if (auto h = config.find_json("default_hyperparameters")) {
        if (h->is_object()) s.default_hyperparameters = h->get_object();
        else if (!h->is_null()) bad_entry("default_hyperparameters", "expected a mapping");
    }
    if (auto r = config.find("retry_config")) {
        if (auto p = std::get_if<LMInvokerConfig::RetryConfigPtr>(r)) {
            // A null pointer keeps the default retry configuration, as a JSON null does below.
            if (*p) s.retry_config = **p;
        } else if (auto j = std::get_if<json::value>(r)) {
            if (j->is_object()) s.retry_config = velk_core::utils::RetryConfig::from_mapping(j->get_object());
            else if (!j->is_null()) bad_entry("retry_config", "expected a retry configuration");
        } else {
            bad_entry("retry_config", "expected a retry configuration");
        }
    }
    if (auto t = config.find("tools")) {
        if (auto list = std::get_if<LMInvokerConfig::Tools>(t)) {
            // Null tool pointers are skipped, because `tool_definition` needs a real object.
            for (const auto& tool : *list)
                if (tool) s.tools.push_back(tool_definition(*tool));
        } else if (auto j = std::get_if<json::value>(t)) {
            if (!j->is_null()) s.tools = tools_from_json(*j);
        } else {
            bad_entry("tools", "expected a list of tools");
        }
    }
    if (auto v = config.find_json("api_version")) {
        if (!v->is_string()) bad_entry("api_version", "expected text");
        s.api_version = std::string(v->get_string());
    }
    if (auto v = config.find_json("output_analytics")) {
        if (v->is_bool()) s.output_analytics = v->get_bool();
    }

    if (model_id.provider == ModelProvider::OPENAI) return std::make_shared<OpenAILMInvoker>(model_id, std::move(s));
    if (model_id.provider == ModelProvider::AZURE_OPENAI)
        return std::make_shared<AzureOpenAILMInvoker>(model_id, std::move(s));
    if (model_id.provider == ModelProvider::OPENAI_COMPATIBLE)
        return std::make_shared<OpenAICompatibleLMInvoker>(model_id, std::move(s));
    if (model_id.provider == ModelProvider::ANTHROPIC)
        return std::make_shared<AnthropicLMInvoker>(model_id, std::move(s));
    // Reached by any provider not tested above, today only Google. A new provider needs its own
    // branch before this line, or it would get a Google invoker.
    return std::make_shared<GoogleLMInvoker>(model_id, std::move(s));
}

std::shared_ptr<lm_invoker::BaseLMInvoker> build_lm_invoker(std::string_view model_id,
                                                            std::optional<std::string> credentials,
                                                            const LMInvokerConfig& config) {
    // The parsed `ModelId` selects the other overload, so this does not call itself. Parse errors
    // surface before credentials or config are looked at.
    return build_lm_invoker(ModelId::from_string(model_id), std::move(credentials), config);
}

}  // namespace velk_inference::builder
