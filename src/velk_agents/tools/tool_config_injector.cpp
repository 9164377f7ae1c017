/*
 * Decides which configuration a tool runs with. A tool must first be given a schema by
 * inject_config_methods_into_tool; until then the other public functions throw AttributeError.
 * get_tool_config looks in the run's metadata first, at the tool's own entry under
 * TOOL_CONFIGS_KEY and then at loose fields on the top level, and falls back to the stored
 * default. Values from either place must pass the schema, and those that fail are logged and
 * skipped, so a bad run configuration leads to the next source and not to an error.
 */
#include "velk_agents/tools/tool_config_injector.hpp"

#include "velk_agents/utils/logger_manager.hpp"

#include "velk/errors.hpp"
#include "velk/text.hpp"
#include "velk_core/schema/chunk.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace velk_agents::tools {

namespace json = boost::json;
using velk::chat::BaseTool;
using velk::chat::RunnableConfig;
using velk::chat::Schema;

namespace {

velk::logging::Logger& logger() {
    static velk::logging::Logger& l = utils::LoggerManager().get_logger("velk_agents.tools.tool_config_injector");
    return l;
}

std::string names_list(const std::vector<std::string>& names) {
    json::array a;
    for (const auto& n : names) a.emplace_back(n);
    return velk::py_repr(a);
}

// A set's text form, "{'a', 'b'}"; sorted so the line is stable.
std::string names_set(const std::set<std::string>& names) {
    std::string out = "{";
    bool first = true;
    for (const auto& n : names) {
        if (!first) out += ", ";
        first = false;
        out += velk::py_repr_str(n);
    }
    return out + "}";
}

std::vector<std::string> _get_config_field_names(const Schema& schema) { return schema.field_names(); }

std::set<std::string> _get_required_field_names(const Schema& schema) {
    auto names = schema.required_names();
    return {names.begin(), names.end()};
}

// Finds the entry by the tool's name. An absent entry, one that is not an object, or one that
// fails validation gives nullopt, and the caller then tries the flattened form.
std::optional<json::object> _extract_nested_config(const BaseTool& tool, const json::object& metadata) {
    auto sit = metadata.find(TOOL_CONFIGS_KEY);
    if (sit == metadata.end() || !sit->value().is_object()) return std::nullopt;
    const auto& section = sit->value().get_object();
    auto eit = section.find(tool.name);
    if (eit == section.end()) return std::nullopt;
    const json::value& entry = eit->value();
    try {
        if (!tool.config_schema) throw velk::AttributeError("tool has no configuration schema");
        // A ready record and a mapping of field values are both JSON objects here; the
        // validation leaves a valid record unchanged.
        if (entry.is_object()) return tool.config_schema->validate(entry);
        return std::nullopt;
    } catch (const std::exception& e) {
        // Cancellation arrives as an exception too. Swallowing it here would let a cancelled run
        // carry on with another configuration.
        if (velk::is_cancellation(std::current_exception())) throw;
        logger().debug("Failed to validate nested config for tool '" + tool.name + "': " + e.what());
        return std::nullopt;
    }
}

// Dereferences the schema without a check; _extract_runtime_config has already made sure there is
// one.
std::optional<json::object> _extract_flattened_config(const BaseTool& tool, const json::object& metadata) {
    const Schema& schema = *tool.config_schema;
    const auto fields = _get_config_field_names(schema);
    const auto required = _get_required_field_names(schema);
    if (fields.empty()) return std::nullopt;
    json::object collected;
    // Picks out only names the schema knows. With fields host and port, host being required, the
    // metadata {port, user} collects port alone, and the call ends below with a warning that names
    // {'host'}.
    for (const auto& f : fields)
        if (auto it = metadata.find(f); it != metadata.end()) collected[f] = it->value();
    // No match at all is only a debug line, whereas a partial match that lacks required fields is
    // a warning. Empty metadata is not logged.
    if (collected.empty()) {
        if (!metadata.empty()) {
            std::vector<std::string> keys;
            for (const auto& kv : metadata) keys.emplace_back(kv.key());
            logger().debug("No valid config fields found in flattened metadata for tool '" + tool.name +
                           "'. Available metadata keys: " + names_list(keys) +
                           ", Expected config fields: " + names_list(fields));
        }
        return std::nullopt;
    }
    std::set<std::string> missing;
    // Collects all missing names before giving up, so one warning lists them together.
    for (const auto& r : required)
        if (!collected.contains(r)) missing.insert(r);
    if (!missing.empty()) {
        logger().warning("Missing required fields for flattened config in tool '" + tool.name +
                         "': " + names_set(missing));
        return std::nullopt;
    }
    try {
        return schema.validate(collected);
    } catch (const std::exception& e) {
        // As in the nested case, cancellation must pass through.
        if (velk::is_cancellation(std::current_exception())) throw;
        logger().debug("Failed to validate flattened config for tool '" + tool.name + "': " + e.what());
        return std::nullopt;
    }
}

std::optional<json::object> _extract_runtime_config(const BaseTool& tool, const RunnableConfig& config) {
    if (!tool.config_schema) return std::nullopt;
    const json::object& metadata = config.metadata;
    // A valid nested entry wins outright; the flattened fields are then not looked at.
    if (auto nested = _extract_nested_config(tool, metadata)) return nested;
    return _extract_flattened_config(tool, metadata);
}

// A run configuration with nothing set counts as empty.
bool is_empty(const RunnableConfig& c) {
    return c.configurable.empty() && c.metadata.empty() && c.callbacks.empty() && c.tags.empty() && !c.run_name &&
           !c.run;
}

// Words the error like a missing Python attribute, since a tool without a schema counts as not
// having these methods.
[[noreturn]] void not_injected(const BaseTool& tool, std::string_view op) {
    throw velk::AttributeError("'" + tool.class_name() + "' object has no attribute '" + std::string(op) + "'");
}

}  // namespace

void inject_config_methods_into_tool(BaseTool& tool, velk::chat::SchemaPtr config_schema) {
    tool.config_schema = std::move(config_schema);
    // The old default was checked against the previous schema, so it is dropped together with it.
    tool.config.reset();
}

void set_tool_config(BaseTool& tool, const json::value& config) {
    if (!tool.config_schema) not_injected(tool, "set_tool_config");
    // Null clears the default, so later lookups without a run configuration yield nullopt.
    if (config.is_null()) {
        tool.config.reset();
        return;
    }
    const Schema& schema = *tool.config_schema;
    if (config.is_object()) {
        // Validated into a local first: if validate throws, the previous default stays in place.
        auto record = schema.validate(config);
        tool.config = std::move(record);
        return;
    }
    throw velk::ValueError("Config must be an instance of " + schema.title + " or dict, got " +
                           std::string(velk::py_type_name(config)));
}

std::optional<json::object> get_default_config(const BaseTool& tool) {
    if (!tool.config_schema) not_injected(tool, "get_default_config");
    // Empty when no default is set, which differs from the exception for a tool without a schema.
    return tool.config;
}

bool has_tool_config(const BaseTool& tool) {
    if (!tool.config_schema) not_injected(tool, "has_tool_config");
    return tool.config.has_value();
}

std::optional<json::object> get_tool_config(const BaseTool& tool, const RunnableConfig* config) {
    if (!tool.config_schema) not_injected(tool, "get_tool_config");
    // A run configuration replaces the default as a whole; the two are not merged field by field.
    // A null pointer or an empty configuration goes straight to the default.
    if (config && !is_empty(*config))
        if (auto runtime = _extract_runtime_config(tool, *config)) return runtime;
    return tool.config;
}

}  // namespace velk_agents::tools
