#pragma once
/// @file
/// @brief `build_lm_invoker`: an invoker from a model identifier.

#include "velk_inference/lm_invoker/invoker_config.hpp"
#include "velk_inference/lm_invoker/lm_invoker.hpp"
#include "velk_inference/schema.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk_inference::builder {

/// @brief Builds the invoker for `model_id`.
///
/// Base addresses: "openai" uses the config's "base_url", else `OPENAI_BASE_URL`, else
/// "https://api.openai.com/v1"; "anthropic" the same with `ANTHROPIC_BASE_URL` and
/// "https://api.anthropic.com"; "google" with `GOOGLE_GEMINI_BASE_URL` and
/// "https://generativelanguage.googleapis.com"; "openai-compatible" and "azure-openai" the
/// identifier's path. The environment is read when the invoker is built.
///
/// Credentials: `credentials` when given and not empty; otherwise, for "openai",
/// "anthropic", "google" and "azure-openai", the provider's usual variable
/// (`OPENAI_API_KEY`, `ANTHROPIC_API_KEY`, `GOOGLE_API_KEY` then `GEMINI_API_KEY`,
/// `AZURE_OPENAI_API_KEY`); none at all sends no key.
///
/// @throws velk::ValueError for an identifier text that does not parse, an endpoint
///         provider without a path, or a config entry of the wrong type (the text names
///         the key, never its value).
std::shared_ptr<lm_invoker::BaseLMInvoker> build_lm_invoker(const ModelId& model_id,
                                                            std::optional<std::string> credentials = std::nullopt,
                                                            const lm_invoker::LMInvokerConfig& config = {});
/// The same from the identifier's text form (`ModelId::from_string`).
std::shared_ptr<lm_invoker::BaseLMInvoker> build_lm_invoker(std::string_view model_id,
                                                            std::optional<std::string> credentials = std::nullopt,
                                                            const lm_invoker::LMInvokerConfig& config = {});

}  // namespace velk_inference::builder

namespace velk_inference {
using builder::build_lm_invoker;
}  // namespace velk_inference
