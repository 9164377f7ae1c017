/*
 * Converts tool outputs and agent actions into JSON and text. A tool output holds a string, a JSON
 * value or a graph command, and each conversion tries them in that order. Both treat the command's
 * state values through the same helper.
 */
#include "chat/agent_types.hpp"

#include "chat/messages.hpp"

#include "velk/text.hpp"

namespace velk::chat {

namespace json = boost::json;

namespace {

// A null message becomes JSON null, which keeps the positions in the list.
json::value state_value_json(const graph::Value& v) {
    if (auto* j = std::get_if<json::value>(&v)) return *j;
    const auto* messages = std::get_if<graph::Messages>(&v);
    if (!messages) return json::value("<object>");  // another object: no JSON form
    json::array out;
    for (const auto& m : *messages) out.push_back(m ? json::value(m->to_json()) : json::value());
    return out;
}

}  // namespace

json::value to_json(const ToolOutput& output) {
    if (auto* s = std::get_if<std::string>(&output)) return json::value(*s);
    if (auto* j = std::get_if<json::value>(&output)) return *j;
    const auto& cmd = std::get<graph::Command>(output);
    json::object update;
    for (const auto& [k, v] : cmd.update) update[k] = state_value_json(v);
    json::object o;
    o["update"] = std::move(update);
    // "goto" is present only when a target is set, so its absence means that the command names
    // none.
    if (cmd.goto_node) o["goto"] = *cmd.goto_node;
    return o;
}

// A string comes back as it is, without quotes; other values take their Python-like text form.
std::string to_text(const ToolOutput& output) {
    if (auto* s = std::get_if<std::string>(&output)) return *s;
    if (auto* j = std::get_if<json::value>(&output)) return velk::py_str(*j);
    const auto& cmd = std::get<graph::Command>(output);
    json::object update;
    for (const auto& [k, v] : cmd.update) update[k] = state_value_json(v);
    std::string s = "Command(update=" + velk::py_repr(update);
    if (cmd.goto_node) s += ", goto=" + velk::py_repr_str(*cmd.goto_node);
    return s + ")";
}

ToolOutput make_tool_output(json::value v) {
    // JSON strings become plain ones, so text has one form: JSON "hi" turns into a std::string,
    // while 5 stays JSON.
    if (v.is_string()) return std::string(v.get_string());
    return v;
}

json::object AgentAction::to_json() const {
    return json::object{{"tool", tool}, {"tool_input", tool_input}, {"log", log}};
}

}  // namespace velk::chat
