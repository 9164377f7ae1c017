/*
 * Turns messages and tool calls into JSON and extracts plain text from message content. Each
 * derived to_json starts from the BaseMessage fields and adds its own, leaving out most optional
 * fields that are not set.
 */
#include "chat/messages.hpp"

namespace velk::chat {

namespace json = boost::json;

json::object ToolCall::to_json() const {
    json::object o;
    o["name"] = name;
    o["args"] = args;
    o["id"] = id;
    o["type"] = "tool_call";
    return o;
}

// Content may be a string or a list of parts. From a list, bare strings and parts of type "text"
// are joined without a separator, and other parts are skipped: ["a", {"type": "text", "text":
// "b"}] gives "ab".
std::string BaseMessage::text() const {
    if (content.is_string()) return std::string(content.get_string());
    std::string out;
    if (content.is_array()) {
        for (const auto& part : content.get_array()) {
            if (part.is_string()) {
                out += part.get_string();
            } else if (part.is_object()) {
                const auto& o = part.get_object();
                auto t = o.find("type");
                auto x = o.find("text");
                if (t != o.end() && t->value() == "text" && x != o.end() && x->value().is_string())
                    out += x->value().get_string();
            }
        }
    }
    return out;
}

json::object BaseMessage::to_json() const {
    json::object o;
    o["type"] = std::string(type());
    o["content"] = content;
    if (!additional_kwargs.empty()) o["additional_kwargs"] = additional_kwargs;
    if (!response_metadata.empty()) o["response_metadata"] = response_metadata;
    if (id) o["id"] = *id;
    if (name) o["name"] = *name;
    return o;
}

json::object AIMessage::to_json() const {
    auto o = BaseMessage::to_json();
    json::array calls;
    for (const auto& c : tool_calls) calls.push_back(c.to_json());
    // Written even when empty, unlike the optional fields, so readers can count on the key.
    o["tool_calls"] = std::move(calls);
    if (usage_metadata) o["usage_metadata"] = *usage_metadata;
    return o;
}

json::object ToolMessage::to_json() const {
    auto o = BaseMessage::to_json();
    o["tool_call_id"] = tool_call_id;
    o["status"] = status;
    // Tests whether the optional is set, so an empty list that was set is still written.
    if (tool_calls) o["tool_calls"] = *tool_calls;
    if (!artifact.is_null()) o["artifact"] = artifact;
    return o;
}

}  // namespace velk::chat
