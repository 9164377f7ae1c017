#pragma once
/// @file
/// @brief Graph state values: an ordered mapping from key to JSON, to a list of chat
/// messages, or to any other object a run hands its nodes (an event emitter, say). A node's
/// partial update and a `Command`'s update have the same form.

#include <boost/json/value.hpp>

#include <any>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::chat {
class BaseMessage;
}

namespace velk::graph {

using MessagePtr = std::shared_ptr<chat::BaseMessage>;
using Messages = std::vector<MessagePtr>;

/// One state value: free JSON, a list of chat messages, or another object (held by value
/// in a `std::any`, so copies of the state share what a `shared_ptr` points to).
using Value = std::variant<boost::json::value, Messages, std::any>;

/// Keys in insertion order; setting an existing key keeps its place.
class State {
public:
    using Entry = std::pair<std::string, Value>;

    State() = default;
    State(std::initializer_list<Entry> entries) {
        for (const auto& e : entries) set(e.first, e.second);
    }

    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }

    /// The value under `key`, or null.
    const Value* find(std::string_view key) const noexcept {
        for (const auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    Value* find(std::string_view key) noexcept {
        for (auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }

    /// The JSON value under `key`, or null when absent or not JSON.
    const boost::json::value* json(std::string_view key) const noexcept {
        auto* v = find(key);
        return v ? std::get_if<boost::json::value>(v) : nullptr;
    }

    /// The message list under `key`, or null when absent or not a message list.
    const Messages* messages(std::string_view key) const noexcept {
        auto* v = find(key);
        return v ? std::get_if<Messages>(v) : nullptr;
    }

    /// The object of type `T` under `key`, or null when absent or of another kind.
    template <class T>
    const T* object(std::string_view key) const noexcept {
        auto* v = find(key);
        auto* a = v ? std::get_if<std::any>(v) : nullptr;
        return a ? std::any_cast<T>(a) : nullptr;
    }

    void set(std::string key, Value value) {
        if (auto* v = find(key)) {
            *v = std::move(value);
            return;
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }

    /// Removes `key`, keeping the order of the others. True when it was there.
    bool erase(std::string_view key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == key) {
                entries_.erase(it);
                return true;
            }
        return false;
    }

    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    auto begin() noexcept { return entries_.begin(); }
    auto end() noexcept { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace velk::graph
