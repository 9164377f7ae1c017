#pragma once
/// @file
/// @brief `BaseLMInvoker`: calls one model of one provider over its HTTP API.

#include "velk_inference/lm_invoker/errors.hpp"
#include "velk_inference/lm_invoker/wire.hpp"
#include "velk_inference/schema.hpp"

#include "velk_core/event/event_emitter.hpp"
#include "velk_core/utils/retry.hpp"

#include <chat/tools.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk_inference::lm_invoker {

/// @brief What every invoker is built with.
struct InvokerSettings {
    /// The API key; none sends no key (for endpoints that need none).
    std::optional<std::string> credentials;
    /// Sent with every call (temperature, max_tokens, top_p, ...); a call's own
    /// hyperparameters win.
    boost::json::object default_hyperparameters;
    velk_core::utils::RetryConfig retry_config = velk_core::utils::DEFAULT_RETRY_CONFIG;
    std::vector<ToolDefinition> tools;
    /// The provider's base address ("https://api.openai.com/v1"); for endpoint providers
    /// the identifier's path.
    std::string base_url;
    /// Azure OpenAI's "api-version" query value.
    std::string api_version = "2024-10-21";
    bool output_analytics = false;
};

/// @brief A language-model invoker: turns a prompt into one model answer.
///
/// `invoke` sends the prompt, the tools and the hyperparameters in the provider's wire
/// format. With an event emitter the answer is streamed (server-sent events) and every
/// text piece is emitted as it arrives (value: the text, level INFO, type RESPONSE);
/// the result is the same `LMOutput` either way.
///
/// @par Retries
/// A connection failure, a read time-out, HTTP 408, 409, 429 or 5xx is tried again up to
/// `max_retries` times with exponential back-off; once text has been emitted a failure is
/// not retried (the pieces would come twice). Other statuses (400, 401, 403, 404) and
/// invalid answers fail at once.
/// @par Errors
/// `InvokerError`; its text names the provider, the status and what the provider said,
/// never the API key.
/// @par Cancellation
/// Terminal cancellation of the awaiting coroutine passes through as `operation_aborted`,
/// also during a back-off wait.
/// @par Thread safety
/// `set_tools` must not run while a call is in flight; calls may run side by side.
class BaseLMInvoker {
public:
    virtual ~BaseLMInvoker();
    BaseLMInvoker(const BaseLMInvoker&) = delete;
    BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

    /// Unqualified class name ("OpenAILMInvoker").
    virtual std::string class_name() const = 0;

    /// The provider of this invoker's model.
    ModelProvider model_provider() const noexcept { return model_id_.provider; }
    const ModelId& model_id() const noexcept { return model_id_; }
    const std::string& model_name() const noexcept { return model_id_.name; }

    /// Replaces the tools offered to the model on later calls.
    void set_tools(std::vector<ToolDefinition> tools);
    /// The same from tools of the chat layer: name, description and argument schema.
    void set_tools(const std::vector<velk::chat::ToolPtr>& tools);
    const std::vector<ToolDefinition>& tools() const noexcept { return settings_.tools; }

    const velk_core::utils::RetryConfig& retry_config() const noexcept { return settings_.retry_config; }
    const boost::json::object& default_hyperparameters() const noexcept { return settings_.default_hyperparameters; }
    const std::string& base_url() const noexcept { return settings_.base_url; }
    bool has_credentials() const noexcept { return settings_.credentials.has_value(); }
    bool output_analytics() const noexcept { return settings_.output_analytics; }

    /// Sends `prompt` and answers the model's output.
    boost::asio::awaitable<LMOutput> invoke(MultimodalPrompt prompt,
                                            std::shared_ptr<velk_core::EventEmitter> event_emitter = nullptr,
                                            boost::json::object hyperparameters = {});
    /// A text prompt: one user entry.
    boost::asio::awaitable<LMOutput> invoke(std::string prompt,
                                            std::shared_ptr<velk_core::EventEmitter> event_emitter = nullptr,
                                            boost::json::object hyperparameters = {});

    /// The request `invoke` would send (no I/O), for inspection and tests.
    WireRequest build_request(const MultimodalPrompt& prompt, const boost::json::object& hyperparameters,
                              bool stream) const;

protected:
    BaseLMInvoker(ModelId model_id, InvokerSettings settings);

    /// The provider's wire codec.
    virtual const ProviderWire& wire() const noexcept = 0;

private:
    // What `invoke` runs: the attempts, retried as the settings say.
    boost::asio::awaitable<LMOutput> invoke_with_retries(MultimodalPrompt prompt,
                                                         std::shared_ptr<velk_core::EventEmitter> event_emitter,
                                                         boost::json::object hyperparameters);
    boost::asio::awaitable<LMOutput> attempt(const MultimodalPrompt& prompt,
                                             const std::shared_ptr<velk_core::EventEmitter>& emitter,
                                             const boost::json::object& hyperparameters, bool& emitted);

    ModelId model_id_;
    InvokerSettings settings_;
};

/// OpenAI chat completions ("openai").
class OpenAILMInvoker : public BaseLMInvoker {
public:
    OpenAILMInvoker(ModelId model_id, InvokerSettings settings);
    std::string class_name() const override { return "OpenAILMInvoker"; }

protected:
    const ProviderWire& wire() const noexcept override;
};

/// Azure OpenAI deployments ("azure-openai"): the identifier's path is the resource
/// endpoint, its name the deployment.
class AzureOpenAILMInvoker : public BaseLMInvoker {
public:
    AzureOpenAILMInvoker(ModelId model_id, InvokerSettings settings);
    std::string class_name() const override { return "AzureOpenAILMInvoker"; }

protected:
    const ProviderWire& wire() const noexcept override;
};

/// Any endpoint speaking OpenAI chat completions ("openai-compatible"): the identifier's
/// path is the base address ("http://localhost:8000/v1").
class OpenAICompatibleLMInvoker : public BaseLMInvoker {
public:
    OpenAICompatibleLMInvoker(ModelId model_id, InvokerSettings settings);
    std::string class_name() const override { return "OpenAICompatibleLMInvoker"; }

protected:
    const ProviderWire& wire() const noexcept override;
};

/// Anthropic messages ("anthropic").
class AnthropicLMInvoker : public BaseLMInvoker {
public:
    AnthropicLMInvoker(ModelId model_id, InvokerSettings settings);
    std::string class_name() const override { return "AnthropicLMInvoker"; }

protected:
    const ProviderWire& wire() const noexcept override;
};

/// Google Gemini generateContent ("google").
class GoogleLMInvoker : public BaseLMInvoker {
public:
    GoogleLMInvoker(ModelId model_id, InvokerSettings settings);
    std::string class_name() const override { return "GoogleLMInvoker"; }

protected:
    const ProviderWire& wire() const noexcept override;
};

/// A tool of the chat layer as a model sees it.
ToolDefinition tool_definition(const velk::chat::BaseTool& tool);

}  // namespace velk_inference::lm_invoker

namespace velk_inference {
using lm_invoker::AnthropicLMInvoker;
using lm_invoker::AzureOpenAILMInvoker;
using lm_invoker::BaseLMInvoker;
using lm_invoker::GoogleLMInvoker;
using lm_invoker::InvokerSettings;
using lm_invoker::OpenAICompatibleLMInvoker;
using lm_invoker::OpenAILMInvoker;
}  // namespace velk_inference
