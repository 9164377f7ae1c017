#pragma once
/// @file
/// @brief Chat models: `BaseChatModel` with tool binding, one-shot and streamed calls.

#include "chat/callbacks.hpp"
#include "chat/config.hpp"
#include "chat/message_chunks.hpp"
#include "chat/messages.hpp"
#include "chat/tools.hpp"

#include "velk/async_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::chat {

/// What one model call is asked: the messages and the tools bound to the model.
struct ChatRequest {
    Messages messages;
    /// Function declarations ({"type": "function", "function": {...}}).
    boost::json::array tools;
    /// "auto", "none", "required", a tool name, or none for the provider's default.
    std::optional<boost::json::value> tool_choice;
};

struct BindToolsOptions {
    std::optional<boost::json::value> tool_choice;
};

/// @brief A chat model. Subclasses provide `agenerate` (one reply) and may provide
/// `astream_chunks` (the reply in pieces; by default one piece holding the whole reply).
///
/// `ainvoke` and `astream` tell the callbacks, and report "on_chat_model_start",
/// "on_chat_model_stream" (one per piece) and "on_chat_model_end" to a graph run that
/// streams events; `ainvoke` streams internally when such a run listens, so the pieces
/// reach the event stream as they come.
/// @par Cancellation
/// Cancellation passes through to the provider call.
class BaseChatModel : public std::enable_shared_from_this<BaseChatModel> {
public:
    virtual ~BaseChatModel() = default;

    virtual std::string class_name() const { return "BaseChatModel"; }

    /// A model bound to `tools`: every call sends their declarations.
    std::shared_ptr<BaseChatModel> bind_tools(const std::vector<ToolPtr>& tools, BindToolsOptions options = {}) const;
    /// The same with declarations given as JSON (OpenAI function form).
    std::shared_ptr<BaseChatModel> bind_tools(boost::json::array tools, BindToolsOptions options = {}) const;

    /// The reply to `messages`.
    boost::asio::awaitable<std::shared_ptr<AIMessage>> ainvoke(Messages messages, RunnableConfig config = {}) const;
    /// The reply in pieces.
    AsyncStream<AIMessageChunk> astream(Messages messages, RunnableConfig config = {}) const;
    /// `ainvoke` on a fresh loop of the calling thread.
    std::shared_ptr<AIMessage> invoke(Messages messages, RunnableConfig config = {}) const;

    virtual boost::asio::awaitable<std::shared_ptr<AIMessage>> agenerate(ChatRequest request,
                                                                         RunnableConfig config) const = 0;
    virtual AsyncStream<AIMessageChunk> astream_chunks(ChatRequest request, RunnableConfig config) const;

    /// Tools and choice added by `bind_tools` to every request of this model.
    virtual void prepare(ChatRequest& request) const {}
};

using ChatModelPtr = std::shared_ptr<BaseChatModel>;

/// A model with tools bound; calls go to the inner model.
class BoundChatModel : public BaseChatModel {
public:
    BoundChatModel(std::shared_ptr<const BaseChatModel> inner, boost::json::array tools,
                   std::optional<boost::json::value> tool_choice)
        : inner_(std::move(inner)), tools_(std::move(tools)), tool_choice_(std::move(tool_choice)) {}
    std::string class_name() const override { return inner_->class_name(); }
    boost::asio::awaitable<std::shared_ptr<AIMessage>> agenerate(ChatRequest request, RunnableConfig config) const override;
    AsyncStream<AIMessageChunk> astream_chunks(ChatRequest request, RunnableConfig config) const override;
    void prepare(ChatRequest& request) const override;
    const boost::json::array& tools() const noexcept { return tools_; }
    const std::shared_ptr<const BaseChatModel>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<const BaseChatModel> inner_;
    boost::json::array tools_;
    std::optional<boost::json::value> tool_choice_;
};

}  // namespace velk::chat
