#pragma once
/// @file
/// @brief Per-tool configuration grafted onto an existing tool: a configuration schema,
/// an agent-level default, and the four operations that set, read, test and resolve it.
///
/// After `inject_config_methods_into_tool(tool, schema)` the tool carries the schema
/// (`config_schema`) and a cleared default (`config`), and the four operations below work
/// on it. A configuration is a record validated against the schema: a JSON object holding
/// the declared fields, defaults filled in.
///
/// `get_tool_config(run_config)` resolves the configuration in force for one call, the
/// first that applies of: the run metadata's "tool_configs" section entry under the
/// tool's name (nested form), the schema's fields taken from the metadata's own keys when
/// every required field is there (flattened form), and the agent-level default. A
/// per-call configuration wins whole; values are never merged field by field. A per-call
/// configuration that fails validation is logged at debug level and the next source is
/// used.
///
/// @par Secrets
/// Configurations often carry keys. Log lines name the tool, the metadata keys and the
/// schema's fields, and the validation texts name fields and rules only, never a value.
///
/// @par Thread safety
/// All operations are synchronous and lock-free; they touch only the tool's
/// `config_schema` and `config`, written during agent set-up.

#include <chat/schema.hpp>
#include <chat/tools.hpp>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace velk_agents::tools {

/// Attribute that holds the injected schema; a tool that has it counts as injected.
inline constexpr std::string_view CONFIG_SCHEMA_ATTR = "_config_schema";
/// Attribute that holds the agent-level default configuration.
inline constexpr std::string_view CONFIG_ATTR = "_config";
/// Attribute in which a tool declares its configuration schema.
inline constexpr std::string_view TOOL_CONFIG_SCHEMA_ATTR = "tool_config_schema";
/// Key of the nested per-tool section in run metadata.
inline constexpr std::string_view TOOL_CONFIGS_KEY = "tool_configs";

/// @brief Attaches the schema and a cleared default to `tool`: from then on the tool
/// counts as injected and the operations below work on it.
///
/// Injecting again replaces the schema and clears the default. Neither argument is
/// checked.
void inject_config_methods_into_tool(velk::chat::BaseTool& tool, velk::chat::SchemaPtr config_schema);

/// @brief Sets or clears the tool's default: null clears it; a JSON object is validated
/// into the default.
/// @throws velk::chat::SchemaValidationError for an object the schema refuses (the previous
///         default stays); velk::ValueError "Config must be an instance of <schema title> or
///         dict, got <type name>" for any other value; velk::AttributeError "'<class>'
///         object has no attribute 'set_tool_config'" for a tool that was never injected.
void set_tool_config(velk::chat::BaseTool& tool, const boost::json::value& config);

/// @brief The tool's default, or none.
/// @throws velk::AttributeError for a tool that was never injected.
std::optional<boost::json::object> get_default_config(const velk::chat::BaseTool& tool);

/// @brief True when the tool has a default.
/// @throws velk::AttributeError for a tool that was never injected.
bool has_tool_config(const velk::chat::BaseTool& tool);

/// @brief The configuration in force for one call of the tool made with `config` (none:
/// no run configuration): the nested entry, else the flattened fields, else the default.
/// @throws velk::AttributeError for a tool that was never injected.
std::optional<boost::json::object> get_tool_config(const velk::chat::BaseTool& tool,
                                                   const velk::chat::RunnableConfig* config = nullptr);
inline std::optional<boost::json::object> get_tool_config(const velk::chat::BaseTool& tool,
                                                          const velk::chat::RunnableConfig& config) {
    return get_tool_config(tool, &config);
}

}  // namespace velk_agents::tools
