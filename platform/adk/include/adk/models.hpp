#pragma once
/// @file
/// @brief Model clients: the request and answer of one model call, the base, and the
/// Gemini client (generateContent over velk_inference's Google wire).

#include "adk/tools.hpp"
#include "adk/types.hpp"

#include <velk/async_stream.hpp>

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk_inference::lm_invoker {
class BaseLMInvoker;
}

namespace velk::adk {

/// @brief One model call.
struct LlmRequest {
    std::string model;
    std::string system_instruction;
    std::vector<Content> contents;
    std::vector<FunctionDeclaration> tools;
    GenerateContentConfig config;
};

/// @brief One model answer, or one streamed piece of it (`partial`).
struct LlmResponse {
    std::optional<Content> content;
    bool partial = false;
    std::optional<std::string> finish_reason;
    std::optional<long long> input_tokens;
    std::optional<long long> output_tokens;
};

/// @brief A model client.
class BaseLlm {
public:
    explicit BaseLlm(std::string model) : model(std::move(model)) {}
    virtual ~BaseLlm() = default;
    const std::string model;
    /// One answer (`stream` false), or its pieces as partial answers followed by the whole
    /// answer. Failures of the call reach the consumer.
    virtual velk::AsyncStream<LlmResponse> generate_content_async(LlmRequest request, bool stream) = 0;
};

using LlmPtr = std::shared_ptr<BaseLlm>;

/// @brief Google Gemini generateContent, through the same wire and transport as
/// velk_inference's Google invoker: the key from `GOOGLE_API_KEY` (or `GEMINI_API_KEY`) in
/// the x-goog-api-key header, the base address from `GOOGLE_GEMINI_BASE_URL`, retries and
/// time-outs from the retry settings.
///
/// @par Errors
/// velk_inference's `InvokerError`, never carrying the key.
class Gemini : public BaseLlm {
public:
    struct Options {
        /// Absent: the invoker's defaults.
        std::optional<boost::json::object> retry_config;
    };
    explicit Gemini(std::string model, Options options = {});
    ~Gemini() override;
    velk::AsyncStream<LlmResponse> generate_content_async(LlmRequest request, bool stream) override;

private:
    std::shared_ptr<velk_inference::lm_invoker::BaseLMInvoker> invoker_for(const std::vector<FunctionDeclaration>& tools);

    Options options_;
    std::mutex invoker_lock_;
    std::shared_ptr<velk_inference::lm_invoker::BaseLMInvoker> invoker_;
    std::vector<FunctionDeclaration> invoker_tools_;
};

/// @brief Model names to model clients. Every name not matched by a registered factory is
/// a Gemini model.
class LLMRegistry {
public:
    using Factory = std::function<LlmPtr(const std::string& model)>;
    /// Registers a factory for names that start with `prefix` (the latest wins).
    static void register_prefix(std::string prefix, Factory factory);
    static void unregister_prefix(const std::string& prefix);
    static LlmPtr resolve(const std::string& model);
};

}  // namespace velk::adk
