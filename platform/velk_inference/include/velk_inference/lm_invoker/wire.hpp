#pragma once
/// @file
/// @brief The providers' wire formats without I/O: request bodies, answers, streamed
/// events.

#include "velk_inference/schema.hpp"

#include <http/headers.hpp>
#include <http/sse_parser.hpp>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_inference::lm_invoker {

/// @brief One HTTP request to a provider, before it is sent.
struct WireRequest {
    std::string url;
    velk::http::Headers headers;
    boost::json::object body;
};

/// @brief What a request is made from.
struct WireInput {
    std::string model;
    const MultimodalPrompt* prompt = nullptr;
    const std::vector<ToolDefinition>* tools = nullptr;
    /// Defaults and the call's own hyperparameters, merged.
    boost::json::object hyperparameters;
    bool stream = false;
    std::string base_url;
    std::optional<std::string> api_key;
    std::string api_version;
};

/// @brief Collects a streamed answer, one server-sent event at a time.
class StreamAccumulator {
public:
    virtual ~StreamAccumulator() = default;
    /// Takes one event; answers the text pieces it carries, in order.
    /// @throws InvokerError (invalid_response) for an event that is not the provider's
    ///         format, (status) for an error event.
    virtual std::vector<std::string> feed(const velk::http::SseEvent& event) = 0;
    /// True once the provider said the answer is complete.
    virtual bool done() const noexcept = 0;
    /// True when the stream may end here: formats with an end marker need it, so a
    /// connection that closes early is not taken for a whole answer.
    virtual bool complete() const noexcept { return done(); }
    /// The whole answer.
    virtual LMOutput finish() = 0;
};

/// @brief A provider's wire format.
class ProviderWire {
public:
    virtual ~ProviderWire() = default;
    /// "OpenAI", "Azure OpenAI", "OpenAI-compatible", "Anthropic", "Google".
    virtual std::string_view label() const noexcept = 0;
    virtual WireRequest build_request(const WireInput& input) const = 0;
    /// @throws InvokerError (invalid_response)
    virtual LMOutput parse_response(const boost::json::value& body) const = 0;
    virtual std::unique_ptr<StreamAccumulator> make_accumulator() const = 0;
    /// The provider's error message in an error answer, or none.
    virtual std::optional<std::string> error_message(const boost::json::value& body) const;
};

/// The wire formats.
const ProviderWire& openai_wire() noexcept;
const ProviderWire& azure_openai_wire() noexcept;
const ProviderWire& openai_compatible_wire() noexcept;
const ProviderWire& anthropic_wire() noexcept;
const ProviderWire& google_wire() noexcept;

}  // namespace velk_inference::lm_invoker
