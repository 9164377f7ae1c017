#pragma once
/// @file
/// @brief `FakeChatModel`: a chat model that answers from a script, for tests and offline
/// runs of graphs.

#include "chat/chat_model.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace velk::chat {

/// One scripted reply.
struct FakeTurn {
    /// The reply's text.
    std::string text;
    std::vector<ToolCall> tool_calls;
    std::optional<boost::json::object> usage_metadata;
    /// Pieces the text is streamed in; empty streams the whole text as one piece.
    std::vector<std::string> pieces;
    /// Wait before answering.
    std::chrono::milliseconds delay{0};
    /// Fail with this text instead of answering.
    std::optional<std::string> error;
};

/// @brief Answers each call with the next scripted turn and records what it was asked.
/// Bound copies share the script and the records.
/// @par Errors
/// `velk::RuntimeError` "FakeChatModel has no more scripted replies" once the script is
/// spent; a turn's own `error` as `velk::RuntimeError`.
class FakeChatModel : public BaseChatModel {
public:
    explicit FakeChatModel(std::vector<FakeTurn> script);
    std::string class_name() const override { return "FakeChatModel"; }

    boost::asio::awaitable<std::shared_ptr<AIMessage>> agenerate(ChatRequest request, RunnableConfig config) const override;
    AsyncStream<AIMessageChunk> astream_chunks(ChatRequest request, RunnableConfig config) const override;

    /// Every request received, in order.
    std::vector<ChatRequest> requests() const;
    std::size_t calls() const;

private:
    struct Shared {
        std::mutex mutex;
        std::vector<FakeTurn> script;
        std::size_t next = 0;
        std::vector<ChatRequest> requests;
    };
    FakeTurn take(ChatRequest request) const;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velk::chat
