/*
 * Translates stream events and their tool records to and from JSON through the tag_invoke hooks
 * that Boost.JSON's value_from and value_to look up. Writing leaves out fields that are not set.
 * Reading takes a missing key and a null alike as not set, ignores unknown keys, and throws
 * TypeError naming the record and key when a value has the wrong type. The event type travels as
 * the text held in one table, which serves both directions.
 */
#include "velk_agents/types/a2a_events.hpp"

#include "velk/errors.hpp"
#include "velk/text.hpp"

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

namespace velk_agents::types {

namespace {

// Pairs the text used in JSON with the enumerator's name.
struct Names {
    std::string_view value;
    std::string_view name;
};

// Rows must stand in the order of the enumerators' numeric values, because names() uses that value
// as the index. A new enumerator needs its row at the matching place.
constexpr Names kNames[] = {
    {"status_update", "STATUS_UPDATE"}, {"content_chunk", "CONTENT_CHUNK"},
    {"final_response", "FINAL_RESPONSE"}, {"tool_call", "TOOL_CALL"},
    {"tool_result", "TOOL_RESULT"}, {"error", "ERROR"},
};

// The index is not range-checked, so the argument must be a real enumerator.
const Names& names(A2AStreamEventType t) noexcept { return kNames[static_cast<int>(t)]; }

// Does not return, so callers can use the value right after their type check. A bad content field
// reads "A2AEvent.content: expected str, got" and then the actual type.
[[noreturn]] void wrong_type(std::string_view record, std::string_view key, std::string_view want,
                             const boost::json::value& got) {
    throw velk::TypeError(std::string(record) + "." + std::string(key) + ": expected " +
                          std::string(want) + ", got " +
                          std::string(velk::py_type_name(got)));
}

// The entry under `key`, or null when it is missing or null.
const boost::json::value* entry(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> get_string(const boost::json::object& o, std::string_view record,
                                      std::string_view key) {
    const auto* v = entry(o, key);
    // Absent and null end here as not set; only a present value of another type is an error. The
    // object and array readers follow the same rule.
    if (!v) return std::nullopt;
    if (!v->is_string()) wrong_type(record, key, "str", *v);
    return std::string(v->get_string());
}

std::optional<boost::json::object> get_object(const boost::json::object& o, std::string_view record,
                                              std::string_view key) {
    const auto* v = entry(o, key);
    if (!v) return std::nullopt;
    if (!v->is_object()) wrong_type(record, key, "dict", *v);
    return v->get_object();
}

std::optional<boost::json::array> get_array(const boost::json::object& o, std::string_view record,
                                            std::string_view key) {
    const auto* v = entry(o, key);
    if (!v) return std::nullopt;
    if (!v->is_array()) wrong_type(record, key, "list", *v);
    return v->get_array();
}

// Returns a reference into jv, which must therefore outlive its use.
const boost::json::object& as_object(const boost::json::value& jv, std::string_view record) {
    const auto* o = jv.if_object();
    if (!o)
        throw velk::TypeError(std::string(record) + ": expected dict, got " +
                              std::string(velk::py_type_name(jv)));
    return *o;
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program.
std::string_view to_string(A2AStreamEventType t) noexcept { return names(t).value; }
std::string_view member_name(A2AStreamEventType t) noexcept { return names(t).name; }

// For the value written as "tool_call" this gives "A2AStreamEventType.TOOL_CALL".
std::string qualified_name(A2AStreamEventType t) {
    return "A2AStreamEventType." + std::string(member_name(t));
}

std::ostream& operator<<(std::ostream& os, A2AStreamEventType t) { return os << qualified_name(t); }

// Compares exactly, and with the JSON text rather than the enumerator's name: "tool_call" is
// found, "TOOL_CALL" is not.
std::optional<A2AStreamEventType> find_a2a_stream_event_type(std::string_view text) noexcept {
    for (auto t : A2A_STREAM_EVENT_TYPES)
        if (to_string(t) == text) return t;
    return std::nullopt;
}

// The throwing counterpart of the finder, used when reading JSON, where an unknown type must not
// pass unnoticed.
template <>
A2AStreamEventType parse<A2AStreamEventType>(std::string_view text) {
    if (auto t = find_a2a_stream_event_type(text)) return *t;
    throw velk::ValueError("'" + std::string(text) + "' is not a valid A2AStreamEventType");
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, A2AStreamEventType t) {
    jv = to_string(t);
}

// Two different errors: a non-string is a TypeError, while a string that names no event type is a
// ValueError from parse.
A2AStreamEventType tag_invoke(boost::json::value_to_tag<A2AStreamEventType>,
                              const boost::json::value& jv) {
    if (!jv.is_string())
        throw velk::TypeError("A2AStreamEventType: expected str, got " +
                              std::string(velk::py_type_name(jv)));
    return parse<A2AStreamEventType>(jv.get_string());
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ToolCallInfo& v) {
    boost::json::object o;
    // The test is whether the field is set, not whether it holds anything, so an empty list is
    // still written.
    if (v.tool_calls) o["tool_calls"] = *v.tool_calls;
    if (v.status) o["status"] = *v.status;
    jv = std::move(o);
}

ToolCallInfo tag_invoke(boost::json::value_to_tag<ToolCallInfo>, const boost::json::value& jv) {
    const auto& o = as_object(jv, "ToolCallInfo");
    ToolCallInfo v;
    v.tool_calls = get_array(o, "ToolCallInfo", "tool_calls");
    v.status = get_string(o, "ToolCallInfo", "status");
    return v;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ToolResultInfo& v) {
    boost::json::object o;
    if (v.name) o["name"] = *v.name;
    if (v.args) o["args"] = *v.args;
    if (v.output) o["output"] = *v.output;
    if (v.execution_time) o["execution_time"] = *v.execution_time;
    jv = std::move(o);
}

ToolResultInfo tag_invoke(boost::json::value_to_tag<ToolResultInfo>, const boost::json::value& jv) {
    const auto& o = as_object(jv, "ToolResultInfo");
    ToolResultInfo v;
    v.name = get_string(o, "ToolResultInfo", "name");
    v.args = get_object(o, "ToolResultInfo", "args");
    v.output = get_string(o, "ToolResultInfo", "output");
    if (const auto* t = entry(o, "execution_time")) {
        // Integers are accepted as well as floating values, so 3 is read as 3.0.
        if (!t->is_number() || t->is_bool()) wrong_type("ToolResultInfo", "execution_time", "float", *t);
        v.execution_time = t->to_number<double>();
    }
    return v;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const A2AEvent& v) {
    boost::json::object o;
    // Stored as text, so the JSON does not depend on the numeric values of the enum.
    if (v.event_type) o["event_type"] = to_string(*v.event_type);
    if (v.content) o["content"] = *v.content;
    if (v.metadata) o["metadata"] = *v.metadata;
    if (v.tool_info) o["tool_info"] = *v.tool_info;
    // A set false is written too; leaving it out would make it read back as not set.
    if (v.is_final) o["is_final"] = *v.is_final;
    if (v.artifacts) o["artifacts"] = *v.artifacts;
    if (v.references) {
        boost::json::array refs;
        // Reference items go through their own helper, the counterpart of the one used when
        // reading, so the two have to change together.
        for (const auto& item : *v.references) refs.push_back(utils::reference_item_to_json(item));
        o["references"] = std::move(refs);
    }
    if (v.step_usage) o["step_usage"] = *v.step_usage;
    if (v.total_usage) o["total_usage"] = *v.total_usage;
    jv = std::move(o);
}

A2AEvent tag_invoke(boost::json::value_to_tag<A2AEvent>, const boost::json::value& jv) {
    const auto& o = as_object(jv, "A2AEvent");
    A2AEvent v;
    // Goes through the enum's own reader, so an unknown type makes the whole event fail.
    if (const auto* t = entry(o, "event_type")) v.event_type = boost::json::value_to<A2AStreamEventType>(*t);
    v.content = get_string(o, "A2AEvent", "content");
    v.metadata = get_object(o, "A2AEvent", "metadata");
    // Kept as a plain object: its contents are not checked against ToolCallInfo or ToolResultInfo
    // here.
    v.tool_info = get_object(o, "A2AEvent", "tool_info");
    if (const auto* f = entry(o, "is_final")) {
        if (!f->is_bool()) wrong_type("A2AEvent", "is_final", "bool", *f);
        v.is_final = f->get_bool();
    }
    v.artifacts = get_array(o, "A2AEvent", "artifacts");
    // An empty list gives a set but empty collection, while a missing or null one leaves the field
    // unset. One bad item that makes the helper throw stops the whole read.
    if (auto refs = get_array(o, "A2AEvent", "references")) {
        utils::References items;
        for (const auto& item : *refs) items.push_back(utils::reference_item_from_json(item));
        v.references = std::move(items);
    }
    v.step_usage = get_object(o, "A2AEvent", "step_usage");
    v.total_usage = get_object(o, "A2AEvent", "total_usage");
    return v;
}

}  // namespace velk_agents::types
