/*
 * Adds streamed message chunks together until they form a complete message. The += operator joins
 * content, keeps the first metadata value seen, sums token usage and matches tool call fragments
 * by index. It then has parse_tool_calls read the joined argument text afresh, so tool_calls
 * follows from tool_call_chunks whenever there are any. to_message turns the sum into a plain
 * AIMessage.
 */
#include "chat/message_chunks.hpp"
#include <velk/json_read.hpp>

#include <boost/json/parse.hpp>

#include <map>

namespace velk::chat {

namespace json = boost::json;

namespace {

// Integers stay integers and one double makes the sum a double: 3 + 4 gives 7, while 3 + 1.5 gives
// 4.5.
json::value add_numbers(const json::value& a, const json::value& b) {
    if (a.is_int64() && b.is_int64()) return a.as_int64() + b.as_int64();
    if (a.is_number() && b.is_number()) {
        if (a.is_double() || b.is_double()) return a.to_number<double>() + b.to_number<double>();
        return a.to_number<std::int64_t>() + b.to_number<std::int64_t>();
    }
    return b;
}

// Numbers under the same key are added and nested objects are summed recursively: {"in": 10, "d":
// {"x": 1}} and {"in": 5, "d": {"x": 2}} give {"in": 15, "d": {"x": 3}}. A null on the left takes
// the right value; for other mismatched or non-numeric values the left one stays.
json::object sum_objects(const json::object& a, const json::object& b) {
    json::object out = a;
    for (const auto& [k, v] : b) {
        auto it = out.find(k);
        if (it == out.end()) {
            out[k] = v;
        } else if (it->value().is_object() && v.is_object()) {
            it->value() = sum_objects(it->value().get_object(), v.get_object());
        } else if (it->value().is_number() && v.is_number()) {
            it->value() = add_numbers(it->value(), v);
        } else if (it->value().is_null()) {
            it->value() = v;
        }
    }
    return out;
}

// First value of each key wins; nested mappings merge the same way.
void merge_first(json::object& into, const json::object& from) {
    for (const auto& [k, v] : from) {
        auto it = into.find(k);
        if (it == into.end() || it->value().is_null()) into[k] = v;
        else if (it->value().is_object() && v.is_object()) merge_first(it->value().get_object(), v.get_object());
    }
}

// Brings content into list form so that strings and part lists can be merged. An empty string
// gives no part, which keeps an empty first chunk from leaving a blank text part behind.
json::array as_parts(const json::value& c) {
    if (c.is_array()) return c.get_array();
    json::array out;
    if (c.is_string() && !c.get_string().empty()) out.push_back(json::object{{"type", "text"}, {"text", c}});
    return out;
}

json::value merge_content(const json::value& a, const json::value& b) {
    // Two strings stay a string; as soon as one side is something else, the result is an array of
    // parts.
    if (a.is_string() && b.is_string()) {
        std::string s(a.get_string());
        s += b.get_string();
        return json::value(s);
    }
    json::array left = as_parts(a);
    for (const auto& part : as_parts(b)) {
        // Parts that carry an index continue the part with the same index.
        bool merged = false;
        if (part.is_object() && part.get_object().contains("index")) {
            for (auto& l : left) {
                if (!l.is_object()) continue;
                auto& lo = l.get_object();
                auto li = lo.find("index");
                if (li != lo.end() && li->value() == part.get_object().at("index")) {
                    const auto& po = part.get_object();
                    auto pt = po.find("text");
                    auto lt = lo.find("text");
                    if (pt != po.end() && pt->value().is_string() && lt != lo.end() && lt->value().is_string()) {
                        std::string s(lt->value().get_string());
                        s += pt->value().get_string();
                        lt->value() = s;
                    }
                    merged = true;
                    break;
                }
            }
        }
        if (!merged) left.push_back(part);
    }
    return left;
}

// Absent and empty are kept apart: the result stays absent only while no fragment has brought a
// value.
void join(std::optional<std::string>& into, const std::optional<std::string>& from) {
    if (!from) return;
    if (!into) into = from;
    else *into += *from;
}

}  // namespace

// With usage on one side only, that side is returned unchanged; with none on either side the
// result is empty.
std::optional<json::object> add_usage(const std::optional<json::object>& a, const std::optional<json::object>& b) {
    if (!a) return b;
    if (!b) return a;
    return sum_objects(*a, *b);
}

// Rebuilds both lists from scratch, so it can be called after every merge without duplicating
// calls. No argument text means a call with an empty object. Text that does not parse, or parses
// to something other than an object such as [1], puts the fragment in invalid_tool_calls. A call
// still being streamed sits there too: {"a": fails, and once 1} has been joined on, {"a":1}
// passes.
void AIMessageChunk::parse_tool_calls() {
    tool_calls.clear();
    invalid_tool_calls.clear();
    for (const auto& c : tool_call_chunks) {
        std::string text = c.args.value_or("");
        json::object args;
        bool ok = true;
        if (!text.empty()) {
            boost::system::error_code ec;
            auto v = velk::read_json(text, ec);
            if (ec || !v.is_object()) ok = false;
            else args = std::move(v.get_object());
        }
        if (ok) tool_calls.push_back(ToolCall{c.id.value_or(""), c.name.value_or(""), std::move(args)});
        else invalid_tool_calls.push_back(c);
    }
}

std::shared_ptr<AIMessage> AIMessageChunk::to_message() const {
    auto m = std::make_shared<AIMessage>(content);
    m->additional_kwargs = additional_kwargs;
    m->response_metadata = response_metadata;
    m->id = id;
    m->name = name;
    m->usage_metadata = usage_metadata;
    AIMessageChunk copy = *this;
    // Parsing needs a mutable object, hence the copy. Without fragments, the tool_calls already
    // set on the chunk are kept.
    if (!copy.tool_call_chunks.empty()) copy.parse_tool_calls();
    m->tool_calls = copy.tool_calls;
    return m;
}

// Fields a fragment lacks are written as null, so every entry has the same keys.
json::object AIMessageChunk::to_json() const {
    auto o = AIMessage::to_json();
    json::array chunks;
    for (const auto& c : tool_call_chunks) {
        json::object j;
        j["name"] = c.name ? json::value(*c.name) : json::value();
        j["args"] = c.args ? json::value(*c.args) : json::value();
        j["id"] = c.id ? json::value(*c.id) : json::value();
        j["index"] = c.index ? json::value(*c.index) : json::value();
        j["type"] = "tool_call_chunk";
        chunks.push_back(std::move(j));
    }
    o["tool_call_chunks"] = std::move(chunks);
    return o;
}

AIMessageChunk& operator+=(AIMessageChunk& a, const AIMessageChunk& b) {
    a.content = merge_content(a.content, b.content);
    merge_first(a.additional_kwargs, b.additional_kwargs);
    merge_first(a.response_metadata, b.response_metadata);
    if (!a.id) a.id = b.id;
    if (!a.name) a.name = b.name;
    a.usage_metadata = add_usage(a.usage_metadata, b.usage_metadata);
    for (const auto& c : b.tool_call_chunks) {
        // Points into a.tool_call_chunks, so it must not be kept across a push_back, which may
        // move the elements. A fragment without an index finds no match and becomes an entry of
        // its own.
        ToolCallChunk* same = nullptr;
        if (c.index)
            for (auto& l : a.tool_call_chunks)
                if (l.index == c.index) same = &l;
        if (!same) {
            a.tool_call_chunks.push_back(c);
            continue;
        }
        join(same->args, c.args);
        // Name and id are taken once and not joined like the arguments; an empty value counts as
        // not yet received.
        if (!same->name || same->name->empty()) same->name = c.name;
        if (!same->id || same->id->empty()) same->id = c.id;
    }
    // b.tool_calls is left out when fragments exist, because the joined fragments already cover
    // those calls and adding them would list them twice.
    if (!a.tool_call_chunks.empty()) {
        a.parse_tool_calls();
    } else {
        for (const auto& t : b.tool_calls) a.tool_calls.push_back(t);
    }
    return a;
}

AIMessageChunk operator+(const AIMessageChunk& a, const AIMessageChunk& b) {
    AIMessageChunk out = a;
    out += b;
    return out;
}

}  // namespace velk::chat
