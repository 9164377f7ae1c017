#pragma once
/// @file
/// @brief Validated records: a schema of typed fields with defaults and bounds, the
/// validation of a mapping against it, and its JSON Schema form.

#include "velk/errors.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::chat {

enum class FieldType { String, Integer, Number, Boolean, Object, Array, Any };

/// "string", "integer", "number", "boolean", "object", "array", "any".
const char* to_string(FieldType t) noexcept;

/// @brief One field of a record.
struct FieldSpec {
    std::string name;
    FieldType type = FieldType::String;
    std::string description;
    /// Shown in the JSON Schema; by default the name with words capitalised ("City Name").
    std::optional<std::string> title;
    /// A field with a default or a default factory is optional.
    std::optional<boost::json::value> default_value;
    std::function<boost::json::value()> default_factory;
    /// Also accepts null (an optional field).
    bool nullable = false;
    std::optional<double> ge, le, gt, lt;
    /// For texts: code points; for lists: items.
    std::optional<std::size_t> min_length, max_length;
    /// ECMAScript regular expression searched in a text.
    std::optional<std::string> pattern;
    /// The only values allowed, when not empty.
    std::vector<boost::json::value> enum_values;
    /// Item type of a list field.
    std::optional<FieldType> items;

    bool required() const noexcept { return !default_value && !default_factory; }
};

/// One failed rule: where ("city", "tags.0"), what ("Field required") and the rule's
/// type ("missing"). Never the value.
struct ValidationIssue {
    std::string loc;
    std::string msg;
    std::string type;
};

/// @brief Validation failure of a record. The text lists every failed field and rule in
/// the usual layout ("1 validation error for Weather\ncity\n  Field required
/// [type=missing]") and never shows the value given, so secrets passed as settings
/// stay out of logs.
class SchemaValidationError : public velk::ValidationError {
public:
    SchemaValidationError(std::string title, std::vector<ValidationIssue> issues);
    const char* kind() const noexcept override { return "ValidationError"; }
    const std::vector<ValidationIssue>& errors() const noexcept { return issues_; }
    const std::string& title() const noexcept { return title_; }

private:
    std::string title_;
    std::vector<ValidationIssue> issues_;
};

/// @brief A record type: title, description and fields in declaration order.
class Schema {
public:
    Schema() = default;
    Schema(std::string title, std::string description, std::vector<FieldSpec> fields)
        : title(std::move(title)), description(std::move(description)), fields(std::move(fields)) {}

    std::string title;
    std::string description;
    std::vector<FieldSpec> fields;
    /// The JSON Schema this record was read from (`from_json_schema`). When set,
    /// `json_schema()` gives it back unchanged, and `validate` checks only that the input
    /// is a mapping holding the required keys and passes it on as given: the schema's
    /// owner (an MCP server) checks the rest.
    std::optional<boost::json::object> source_schema;

    /// A record type from a JSON Schema of type "object": one field per top-level property
    /// (type, description, title, default, enum and bounds where they are plain), the
    /// schema itself kept as `source_schema`. `title` defaults to the schema's "title".
    /// @par Errors
    /// `velk::ValueError` naming the rule when `schema` is not an object schema: "type" not
    /// "object", "properties" not a mapping of mappings, "required" not a list of texts.
    static Schema from_json_schema(const boost::json::object& schema, std::string title = {});

    /// The validated record: declared fields in declaration order, defaults filled in,
    /// numbers and texts converted where the rule allows ("5" for an integer), unknown keys
    /// left out.
    /// @par Errors
    /// `SchemaValidationError` naming every failed field and rule.
    boost::json::object validate(const boost::json::value& input) const;

    /// True when `value` is a mapping that validates unchanged (the instance test).
    bool is_instance(const boost::json::value& value) const;

    /// The JSON Schema: {"title", "description", "type": "object", "properties", "required"}.
    boost::json::object json_schema() const;

    const FieldSpec* field(std::string_view name) const noexcept;
    std::vector<std::string> field_names() const;
    std::vector<std::string> required_names() const;
};

using SchemaPtr = std::shared_ptr<const Schema>;

/// "city_name" -> "City Name".
std::string field_title(std::string_view name);

}  // namespace velk::chat
