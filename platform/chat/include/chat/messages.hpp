#pragma once
/// @file
/// @brief Chat messages: system, human, AI (with tool calls, token usage and response
/// metadata) and tool messages, held by `MessagePtr`.

#include "graph/state.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::chat {

using graph::MessagePtr;
using graph::Messages;

/// One tool call asked for by a model.
struct ToolCall {
    std::string id;
    std::string name;
    boost::json::object args;

    /// {"name", "args", "id", "type": "tool_call"}
    boost::json::object to_json() const;
    bool operator==(const ToolCall&) const = default;
};

class BaseMessage {
public:
    virtual ~BaseMessage() = default;

    /// "system", "human", "ai" or "tool".
    virtual std::string_view type() const noexcept = 0;
    virtual MessagePtr clone() const = 0;

    /// A text, or a list of content parts ({"type": "text", "text": ...} and others).
    boost::json::value content = "";
    boost::json::object additional_kwargs;
    boost::json::object response_metadata;
    std::optional<std::string> id;
    std::optional<std::string> name;

    /// The text of the content: the text itself, or the texts of its text parts (and
    /// plain strings in the list) joined with nothing between.
    std::string text() const;

    /// A JSON form for logs, checkpoints and tests: {"type", "content", ...}.
    virtual boost::json::object to_json() const;

protected:
    BaseMessage() = default;
    explicit BaseMessage(boost::json::value c) : content(std::move(c)) {}
    BaseMessage(const BaseMessage&) = default;
};

class SystemMessage final : public BaseMessage {
public:
    explicit SystemMessage(boost::json::value content = "") : BaseMessage(std::move(content)) {}
    std::string_view type() const noexcept override { return "system"; }
    MessagePtr clone() const override { return std::make_shared<SystemMessage>(*this); }
};

class HumanMessage final : public BaseMessage {
public:
    explicit HumanMessage(boost::json::value content = "") : BaseMessage(std::move(content)) {}
    std::string_view type() const noexcept override { return "human"; }
    MessagePtr clone() const override { return std::make_shared<HumanMessage>(*this); }
};

class AIMessage : public BaseMessage {
public:
    explicit AIMessage(boost::json::value content = "") : BaseMessage(std::move(content)) {}
    std::string_view type() const noexcept override { return "ai"; }
    MessagePtr clone() const override { return std::make_shared<AIMessage>(*this); }
    boost::json::object to_json() const override;

    /// Empty when no tool is asked for.
    std::vector<ToolCall> tool_calls;
    /// The usage record {"input_tokens", "output_tokens", "total_tokens", details...}.
    std::optional<boost::json::object> usage_metadata;
};

class ToolMessage final : public BaseMessage {
public:
    ToolMessage(boost::json::value content, std::string tool_call_id)
        : BaseMessage(std::move(content)), tool_call_id(std::move(tool_call_id)) {}
    std::string_view type() const noexcept override { return "tool"; }
    MessagePtr clone() const override { return std::make_shared<ToolMessage>(*this); }
    boost::json::object to_json() const override;

    std::string tool_call_id;
    /// The extra `tool_calls` record a tool node attaches, read back later; none when absent.
    std::optional<boost::json::value> tool_calls;
    /// "success" or "error".
    std::string status = "success";
    boost::json::value artifact;
};

/// The message as type `M`, or null (the `isinstance` test).
template <class M>
std::shared_ptr<M> as(const MessagePtr& m) noexcept {
    return std::dynamic_pointer_cast<M>(m);
}

}  // namespace velk::chat
