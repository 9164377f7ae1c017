#pragma once
/// @file
/// @brief `ChatMessage`: one message of a chat memory.

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <string>

namespace velk_agents::types {

struct ChatMessage {
    /// Who spoke ("user", "assistant", ...).
    std::string role;
    std::string content;

    bool operator==(const ChatMessage&) const = default;
};

/// {"role", "content"}
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ChatMessage& m);
/// @throws velk::TypeError when the value is not a mapping or a field is not text;
///         velk::KeyError when a field is missing.
ChatMessage tag_invoke(boost::json::value_to_tag<ChatMessage>, const boost::json::value& jv);

}  // namespace velk_agents::types
