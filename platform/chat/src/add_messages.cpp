/*
 * Merges an update into a message list by message id, the way a graph combines a state value with
 * a node's result. Both sides are unpacked, each message is given an id, and the update is then
 * folded into the current list in order.
 */
#include "chat/add_messages.hpp"

#include "chat/messages.hpp"

#include "velk/encoding.hpp"
#include "velk/errors.hpp"

#include <unordered_map>

namespace velk::chat {

namespace {

// Moves the list out of the value, so the caller's value is spent. JSON null and an empty array
// count as an empty list.
Messages take_list(graph::Value& v, const char* side) {
    if (auto* m = std::get_if<Messages>(&v)) return std::move(*m);
    const auto* jp = std::get_if<boost::json::value>(&v);
    if (!jp) throw velk::TypeError(std::string("add_messages expects a list of messages on the ") + side + " side");
    const auto& j = *jp;
    if (j.is_null()) return {};
    if (j.is_array() && j.get_array().empty()) return {};
    throw velk::TypeError(std::string("add_messages expects a list of messages on the ") + side + " side");
}

void ensure_id(MessagePtr& m) {
    if (!m) throw velk::TypeError("add_messages got a null message");
    if (m->id) return;
    // The id goes on a clone, so other holders of this message don't see it change.
    auto copy = m->clone();
    copy->id = velk::uuid4();
    m = std::move(copy);
}

}  // namespace

graph::Value add_messages(graph::Value current, graph::Value update) {
    Messages left = take_list(current, "current");
    Messages right = take_list(update, "update");
    for (auto& m : left) ensure_id(m);
    for (auto& m : right) ensure_id(m);
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(left.size() + right.size());
    // emplace keeps the first position when an id repeats.
    for (std::size_t i = 0; i < left.size(); ++i) index.emplace(*left[i]->id, i);
    for (auto& m : right) {
        auto it = index.find(*m->id);
        if (it != index.end()) {
            left[it->second] = std::move(m);
        } else {
            // The position is recorded before the push, while size() is still the new message's
            // index. With current [a, b] and update [b2, c, c2], where b2 has b's id and c2 has
            // c's, the result is [a, b2, c2].
            index.emplace(*m->id, left.size());
            left.push_back(std::move(m));
        }
    }
    return graph::Value{std::move(left)};
}

}  // namespace velk::chat
