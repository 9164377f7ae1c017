/*
 * Turns an app's tool descriptions into callable tools. `generate_tools` fetches the descriptions
 * through the connector, converts each parameter schema with `schema_from_json_schema` and builds
 * one endpoint tool from each usable entry. When a tool runs, `_run` sends its arguments through
 * that same connector, which the generator and its tools share by `shared_ptr`, so tools may
 * outlive the generator. Optional fields link the two halves: the schema gives them a null
 * default, and `_run` removes nulls before sending.
 */
#include "qira_connectors/tool_generator.hpp"

#include <logging/logger.hpp>

namespace qira_connectors {

namespace json = boost::json;
using velk::chat::FieldSpec;
using velk::chat::FieldType;

namespace {

// A type given as a list, such as ["string", "null"], is not a string and yields nothing, as does
// an unknown name. For a property the caller then keeps `Any`, so its type is left open instead of
// the tool being rejected.
std::optional<FieldType> field_type(const json::value& t) {
    if (!t.is_string()) return std::nullopt;
    std::string_view s = t.get_string();
    if (s == "string") return FieldType::String;
    if (s == "integer") return FieldType::Integer;
    if (s == "number") return FieldType::Number;
    if (s == "boolean") return FieldType::Boolean;
    if (s == "object") return FieldType::Object;
    if (s == "array") return FieldType::Array;
    return std::nullopt;
}

// Absent, not a string and empty all count as missing, so callers need only one test.
std::optional<std::string> text_field(const json::object& o, std::string_view key) {
    if (const auto* v = o.if_contains(key); v && v->is_string() && !v->get_string().empty())
        return std::string(v->get_string());
    return std::nullopt;
}

}  // namespace

velk::chat::Schema schema_from_json_schema(const std::string& title, const json::value& json_schema) {
    velk::chat::Schema schema;
    schema.title = title;
    // No schema at all means a tool without fields, not an error.
    if (json_schema.is_null()) return schema;
    const auto* o = json_schema.if_object();
    if (!o) throw velk::ValueError("tool schema is not an object schema");
    // A missing "type" is accepted; one that is present must be exactly "object", so "array" or
    // ["object"] throws.
    if (const auto* t = o->if_contains("type"); t && !(t->is_string() && t->get_string() == "object"))
        throw velk::ValueError("tool schema is not an object schema");
    if (auto d = text_field(*o, "description")) schema.description = *d;
    // Gathered before the properties are walked, since each property is looked up in it. A
    // required name that has no matching property adds no field.
    std::vector<std::string> required;
    if (const auto* r = o->if_contains("required"); r && r->is_array())
        for (const auto& n : r->get_array())
            if (n.is_string()) required.emplace_back(n.get_string());
    if (const auto* props = o->if_contains("properties")) {
        if (!props->is_object()) throw velk::ValueError("tool schema properties are not a mapping");
        for (const auto& [name, spec] : props->get_object()) {
            FieldSpec f;
            f.name = std::string(name);
            // Stays in force when the property's spec is not an object or its type is not
            // recognized.
            f.type = FieldType::Any;
            if (const auto* p = spec.if_object()) {
                if (const auto* t = p->if_contains("type")) {
                    if (auto ft = field_type(*t)) f.type = *ft;
                }
                if (auto d = text_field(*p, "description")) f.description = *d;
                if (const auto* e = p->if_contains("enum"); e && e->is_array())
                    f.enum_values.assign(e->get_array().begin(), e->get_array().end());
                // Only the element's own type is kept. The inner structure of nested objects and
                // arrays is not carried into the field.
                if (const auto* items = p->if_contains("items"); items && items->is_object())
                    if (const auto* it = items->get_object().if_contains("type")) f.items = field_type(*it);
            }
            bool is_required = std::find(required.begin(), required.end(), f.name) != required.end();
            // With properties "q" and "limit" and only "q" required, "limit" gets a null default
            // and also accepts an explicit null. Both settings belong together, because the
            // default has to be a value the field allows.
            if (!is_required) {
                f.default_value = json::value(nullptr);
                f.nullable = true;
            }
            schema.fields.push_back(std::move(f));
        }
    }
    return schema;
}

QiraEndpointTool::QiraEndpointTool(std::shared_ptr<QiraConnector> connector, std::string name, std::string description,
                                   velk::chat::Schema schema, std::string action, std::string endpoint,
                                   int max_attempts)
    : velk::chat::BaseTool(std::move(name), std::move(description),
                           std::make_shared<const velk::chat::Schema>(std::move(schema))),
      connector_(std::move(connector)), action_(std::move(action)), endpoint_(std::move(endpoint)),
      max_attempts_(max_attempts) {}

// Copies the arguments without their null entries and posts them: {"q": "x", "limit": null} sends
// {"q": "x"}. An explicit null is dropped just like a filled-in default, while nulls nested inside
// a value stay. Input that is not an object sends an empty one. The exchange facts are discarded,
// and a `QiraError` from `execute` passes through.
velk::chat::ToolOutput QiraEndpointTool::_run(const json::value& input,
                                              const std::shared_ptr<velk::chat::CallbackManagerForToolRun>&,
                                              const velk::chat::RunnableConfig&) {
    // Optional arguments left out by the caller are not sent as nulls.
    json::object params;
    if (const auto* o = input.if_object())
        for (const auto& [k, v] : *o)
            if (!v.is_null()) params[k] = v;
    auto [page, facts] = connector_->execute(action_, endpoint_, max_attempts_, params);
    return json::value(std::move(page));
}

// Creates the one connector used for the listing and by each generated tool; its constructor
// rejects a bad base address with `velk::ValueError`.
QIRAConnectorToolGenerator::QIRAConnectorToolGenerator(std::string api_base_url, std::optional<std::string> api_key,
                                                       std::string app_name, ConnectorOptions options)
    : connector_(std::make_shared<QiraConnector>(std::move(api_base_url), std::move(api_key), std::move(options))),
      app_name_(std::move(app_name)) {}

std::vector<velk::chat::ToolPtr> QIRAConnectorToolGenerator::generate_tools() {
    auto& log = velk::logging::get_logger("qira_connectors.tool_generator");
    // Stands outside the `try` below, so a failed listing reaches the caller instead of looking
    // like an app without tools.
    json::array descriptions = connector_->get_tool_descriptions(app_name_);
    std::vector<velk::chat::ToolPtr> tools;
    for (const auto& d : descriptions) {
        const auto* o = d.if_object();
        if (!o) {
            log.warning("Skipping a tool description of " + app_name_ + " that is not a mapping");
            continue;
        }
        auto name = text_field(*o, "name");
        auto endpoint = text_field(*o, "endpoint");
        // A description without an action uses the app's name as the action, so for app "crm" and
        // endpoint "search" the path is crm/search.
        std::string action = text_field(*o, "action").value_or(app_name_);
        // `endpoint_url` would refuse these dot names too, but only once the tool is called.
        // Checking here keeps a tool that could never work out of the list.
        if (!name || !endpoint || *endpoint == "." || *endpoint == ".." || action == "." || action == "..") {
            log.warning("Skipping a tool description of " + app_name_ + " without a usable name, action or endpoint");
            continue;
        }
        // One `try` per description, so a bad schema costs that tool alone and the loop goes on.
        try {
            const json::value* params = o->if_contains("parameters");
            // "args_schema" is read only when "parameters" is absent. A "parameters" that is
            // present but null does not fall back to it and gives a tool without fields.
            if (!params) params = o->if_contains("args_schema");
            velk::chat::Schema schema = schema_from_json_schema(*name, params ? *params : json::value(nullptr));
            tools.push_back(std::make_shared<QiraEndpointTool>(connector_, *name,
                                                               text_field(*o, "description").value_or(""),
                                                               std::move(schema), action, *endpoint));
        } catch (const velk::ValueError& e) {
            log.warning("Skipping tool " + *name + " of " + app_name_ + ": " + e.what());
        }
    }
    return tools;
}

}  // namespace qira_connectors
