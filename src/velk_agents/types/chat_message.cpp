/*
 * Converts a chat message to and from a JSON object with the string fields "role" and "content",
 * both of which must be there when reading.
 */
#include "velk_agents/types/chat_message.hpp"

#include "velk/errors.hpp"
#include "velk/text.hpp"

#include <boost/json/object.hpp>

namespace velk_agents::types {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ChatMessage& m) {
    jv = boost::json::object{{"role", m.role}, {"content", m.content}};
}

ChatMessage tag_invoke(boost::json::value_to_tag<ChatMessage>, const boost::json::value& jv) {
    const auto* o = jv.if_object();
    if (!o)
        throw velk::TypeError("ChatMessage: expected dict, got " +
                              std::string(velk::py_type_name(jv)));
    // A missing key is a KeyError, while a null or other non-string is a TypeError; there is no
    // default.
    auto field = [&](std::string_view key) {
        const auto* v = o->if_contains(key);
        if (!v) throw velk::KeyError("'" + std::string(key) + "'");
        if (!v->is_string())
            throw velk::TypeError("ChatMessage." + std::string(key) + ": expected str, got " +
                                  std::string(velk::py_type_name(*v)));
        return std::string(v->get_string());
    };
    ChatMessage m;
    // Any string is accepted as a role. It is read first, so it is the one reported when both
    // fields are bad.
    m.role = field("role");
    m.content = field("content");
    return m;
}

}  // namespace velk_agents::types
