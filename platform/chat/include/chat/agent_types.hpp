#pragma once
/// @file
/// @brief Tool outputs and the records of the agent loop: `AgentAction`, `AgentFinish`,
/// `AgentStep`.

#include "graph/command.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <any>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velk::chat {

/// What a tool gives back: a text, a `Command` carrying a state update, or any other JSON
/// value (a mapping most often). A JSON text is always held as the `std::string`.
using ToolOutput = std::variant<std::string, graph::Command, boost::json::value>;

/// The text form of an output: the text itself, the usual rendering of a JSON value
/// ({'a': 1}), or "Command(update=...)".
std::string to_text(const ToolOutput& output);

/// A JSON form of an output for events and logs: the text, the value, or
/// {"update": ..., "goto": ...} for a command.
boost::json::value to_json(const ToolOutput& output);

/// A text output when `v` is a JSON string, else the value.
ToolOutput make_tool_output(boost::json::value v);

/// Further named arguments of a tool run ("llm_prefix", "event_emitter", ...).
using RunKwargs = std::map<std::string, std::any>;

struct AgentAction {
    std::string tool;
    /// A mapping of arguments, or a single value.
    boost::json::value tool_input;
    std::string log;
    boost::json::object to_json() const;
};

struct AgentFinish {
    boost::json::object return_values;
    std::string log;
};

struct AgentStep {
    AgentAction action;
    ToolOutput observation;
};

}  // namespace velk::chat
