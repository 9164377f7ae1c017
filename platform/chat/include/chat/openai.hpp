#pragma once
/// @file
/// @brief `ChatOpenAI`: a chat model over the OpenAI chat-completions API.

#include "chat/chat_model.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace velk::chat {

struct ChatOpenAIOptions {
    std::string model = "gpt-4o-mini";
    /// None reads OPENAI_API_KEY when the model is built.
    std::optional<std::string> api_key;
    /// None reads OPENAI_BASE_URL, else "https://api.openai.com/v1".
    std::optional<std::string> base_url;
    std::optional<double> temperature;
    std::optional<int> max_tokens;
    /// Bounds connecting and each read of the answer.
    std::chrono::milliseconds timeout{60000};
    /// Ask for the usage record at the end of a streamed answer.
    bool stream_usage = true;
};

/// @brief A chat model that speaks POST "<base>/chat/completions": messages, tools and
/// their calls, usage, and streamed answers (`data:` events ending with "[DONE]").
///
/// @par Errors
/// `velk::RuntimeError` "Error code: <status> - <body>" for an error answer; the http
/// layer's `HttpError` for transport failures. The API key travels only in the
/// Authorization header and is never part of an error text.
/// @par Cancellation
/// Cancellation reaches the request in flight and passes through.
class ChatOpenAI : public BaseChatModel {
public:
    explicit ChatOpenAI(ChatOpenAIOptions options = {});
    std::string class_name() const override { return "ChatOpenAI"; }

    boost::asio::awaitable<std::shared_ptr<AIMessage>> agenerate(ChatRequest request, RunnableConfig config) const override;
    AsyncStream<AIMessageChunk> astream_chunks(ChatRequest request, RunnableConfig config) const override;

    const std::string& model() const noexcept { return options_.model; }
    /// The base address in use, without a trailing "/".
    const std::string& base_url() const noexcept { return base_url_; }

    /// The request body for `request` (also used by tests).
    boost::json::object request_body(const ChatRequest& request, bool stream) const;
    /// Reads one non-streamed answer.
    static std::shared_ptr<AIMessage> parse_response(const boost::json::value& body);
    /// Reads one streamed chunk; none for a chunk that carries nothing.
    static std::optional<AIMessageChunk> parse_chunk(const boost::json::value& chunk);
    /// The usage record of an answer's "usage" member.
    static boost::json::object usage_metadata(const boost::json::object& usage);

private:
    ChatOpenAIOptions options_;
    std::string api_key_;
    std::string base_url_;
};

}  // namespace velk::chat
