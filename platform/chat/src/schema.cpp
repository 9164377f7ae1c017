/*
 * Checks JSON values against a list of typed fields, and converts between that list and JSON
 * Schema. Validation walks the fields in order: a value that is present is coerced to its field's
 * type, then tested against the field's limits, and failures gather in one shared list that is
 * thrown as a single SchemaValidationError after the walk. A Schema built by from_json_schema also
 * keeps its document in source_schema, and that switches behaviour: validate then looks just for
 * required names and hands the input back, and json_schema returns the stored document. A Schema
 * filled field by field takes the full path in both.
 */
#include "chat/schema.hpp"

#include "velk/text.hpp"
#include "velk/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <regex>

namespace velk::chat {

namespace json = boost::json;

// Apart from "any", these words are the JSON Schema type names. type_schema writes them out and
// field_type_of reads them back, so the two lists must stay in step.
const char* to_string(FieldType t) noexcept {
    switch (t) {
        case FieldType::String: return "string";
        case FieldType::Integer: return "integer";
        case FieldType::Number: return "number";
        case FieldType::Boolean: return "boolean";
        case FieldType::Object: return "object";
        case FieldType::Array: return "array";
        case FieldType::Any: return "any";
    }
    return "any";
}

// Builds a display title by turning underscores into spaces and raising the ASCII letter that
// starts a word: "max_results" gives "Max Results". Other letters keep their case, so "userID"
// becomes "UserID".
std::string field_title(std::string_view name) {
    std::string out;
    bool start = true;
    for (char c : name) {
        if (c == '_') {
            // Leading and doubled underscores add no extra space: "_a__b" gives "A B".
            if (!out.empty() && out.back() != ' ') out += ' ';
            start = true;
            continue;
        }
        if (start && c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
        else out += c;
        start = false;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace {

// Makes the text that SchemaValidationError carries: a count line, then two lines per issue. One
// missing field "count" in "Args" reads "1 validation error for Args", "count", "  Field required
// [type=missing]".
std::string build_text(const std::string& title, const std::vector<ValidationIssue>& issues) {
    std::string s = std::to_string(issues.size()) + (issues.size() == 1 ? " validation error for " : " validation errors for ") + title;
    for (const auto& i : issues) s += "\n" + i.loc + "\n  " + i.msg + " [type=" + i.type + "]";
    return s;
}

// Writes a limit for an error message without a needless fraction: 10.0 gives "10", while 0.5 goes
// to float_repr. Below 1e15 a whole double fits a long long exactly, so the cast loses nothing;
// infinities and NaN fail the first test.
std::string number_text(double d) {
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return velk::float_repr(d);
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, whose top two bits are
// 10. "é" is the bytes C3 A9 and counts as 1, so length limits mean the same for accented text as
// for ASCII.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Works on one validate call. It holds a reference to that call's issue list, so the list must
// outlive it, and failures from different fields end up together.
struct Checker {
    std::vector<ValidationIssue>& issues;

    void fail(const std::string& loc, std::string msg, std::string type) {
        issues.push_back(ValidationIssue{loc, std::move(msg), std::move(type)});
    }

    /// Converts `v` to `type`, or records the failure and gives nothing.
    std::optional<json::value> coerce(const std::string& loc, FieldType type, const json::value& v) {
        switch (type) {
            case FieldType::Any: return v;
            case FieldType::String:
                if (v.is_string()) return v;
                fail(loc, "Input should be a valid string", "string_type");
                return std::nullopt;
            case FieldType::Integer: {
                // Unsigned values are passed on as they are, since those above the int64 maximum
                // could not be converted without changing them. A JSON true is no number here and
                // ends at "int_type".
                if (v.is_int64() || v.is_uint64()) return v;
                if (v.is_double()) {
                    double d = v.get_double();
                    // 3.0 becomes 3 and 3.5 is refused. The limit sits just under 2^63 (about
                    // 9.22e18), because casting a double outside the int64 range is undefined
                    // behaviour.
                    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return json::value(static_cast<std::int64_t>(d));
                    fail(loc, "Input should be a valid integer, got a number with a fractional part", "int_from_float");
                    return std::nullopt;
                }
                if (v.is_string()) {
                    std::string s(v.get_string());
                    // stoll throws on text with no leading number and on overflow; both are
                    // swallowed here so that they end in the int_parsing issue below.
                    try {
                        std::size_t used = 0;
                        long long x = std::stoll(s, &used);
                        // stoll stops at the first character it can't use, so the whole text must
                        // have been consumed: "42" uses 2 of 2 and passes, "42abc" uses 2 of 5 and
                        // fails.
                        if (used == s.size()) return json::value(static_cast<std::int64_t>(x));
                    } catch (...) {
                    }
                    fail(loc, "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
                    return std::nullopt;
                }
                fail(loc, "Input should be a valid integer", "int_type");
                return std::nullopt;
            }
            case FieldType::Number: {
                // Integers stay integers in a Number field; they are not turned into doubles.
                if (v.is_number()) return v;
                if (v.is_string()) {
                    std::string s(v.get_string());
                    try {
                        std::size_t used = 0;
                        double x = std::stod(s, &used);
                        // Same full-use rule as for integers: "1.5" passes, "1.5kg" uses 3 of 5
                        // characters and fails.
                        if (used == s.size()) return json::value(x);
                    } catch (...) {
                    }
                    fail(loc, "Input should be a valid number, unable to parse string as a number", "float_parsing");
                    return std::nullopt;
                }
                fail(loc, "Input should be a valid number", "float_type");
                return std::nullopt;
            }
            case FieldType::Boolean: {
                if (v.is_bool()) return v;
                // Of the numbers, just 0 and 1 stand for a boolean; 2 falls through to the
                // "bool_type" failure.
                if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return json::value(v.get_int64() == 1);
                if (v.is_string()) {
                    std::string s(v.get_string());
                    // Lower-casing makes "Yes" and "TRUE" match the words below. The cast to
                    // unsigned char is needed because tolower is undefined for negative values,
                    // which bytes above 127 can be.
                    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    if (s == "true" || s == "yes" || s == "on" || s == "1" || s == "y" || s == "t") return json::value(true);
                    if (s == "false" || s == "no" || s == "off" || s == "0" || s == "n" || s == "f") return json::value(false);
                    fail(loc, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
                    return std::nullopt;
                }
                fail(loc, "Input should be a valid boolean", "bool_type");
                return std::nullopt;
            }
            case FieldType::Object:
                if (v.is_object()) return v;
                fail(loc, "Input should be a valid dictionary", "dict_type");
                return std::nullopt;
            case FieldType::Array:
                if (v.is_array()) return v;
                fail(loc, "Input should be a valid list", "list_type");
                return std::nullopt;
        }
        return v;
    }

    // Runs one field's value through coerce and then its limits. Gives the converted value, or
    // nothing once at least one issue has been recorded. A wrong type stops at once, but broken
    // limits are collected together, so one string can report both its length and its pattern.
    std::optional<json::value> check(const FieldSpec& f, const json::value& raw) {
        const std::string& loc = f.name;
        // Null is accepted before coercion, so a nullable field skips its limits and its enum list
        // as well.
        if (raw.is_null() && f.nullable) return raw;
        auto value = coerce(loc, f.type, raw);
        if (!value) return std::nullopt;
        json::value v = std::move(*value);
        // The list may already hold issues from earlier fields. Remembering its size lets the end
        // of this method tell whether this field added any.
        const std::size_t before = issues.size();
        if (v.is_number() && (f.type == FieldType::Integer || f.type == FieldType::Number)) {
            double d = v.to_number<double>();
            // The comparisons are negated on purpose: NaN, which stod can produce from the text
            // "nan", compares false with everything, so it fails any limit that is set instead of
            // slipping past it.
            if (f.ge && !(d >= *f.ge)) fail(loc, "Input should be greater than or equal to " + number_text(*f.ge), "greater_than_equal");
            if (f.gt && !(d > *f.gt)) fail(loc, "Input should be greater than " + number_text(*f.gt), "greater_than");
            if (f.le && !(d <= *f.le)) fail(loc, "Input should be less than or equal to " + number_text(*f.le), "less_than_equal");
            if (f.lt && !(d < *f.lt)) fail(loc, "Input should be less than " + number_text(*f.lt), "less_than");
        }
        // The tests from here on look at the value, not at the declared type, so an Any field that
        // holds a string or a list is held to its length limits too.
        if (v.is_string()) {
            std::size_t n = code_points(v.get_string());
            if (f.min_length && n < *f.min_length)
                fail(loc, "String should have at least " + std::to_string(*f.min_length) + (*f.min_length == 1 ? " character" : " characters"), "string_too_short");
            if (f.max_length && n > *f.max_length)
                fail(loc, "String should have at most " + std::to_string(*f.max_length) + (*f.max_length == 1 ? " character" : " characters"), "string_too_long");
            if (f.pattern) {
                // regex_search looks for a match anywhere in the string: pattern "b" accepts
                // "abc". A pattern that must cover the whole value needs its own ^ and $.
                std::regex re(*f.pattern, std::regex::ECMAScript);
                std::string s(v.get_string());
                if (!std::regex_search(s, re)) fail(loc, "String should match pattern '" + *f.pattern + "'", "string_pattern_mismatch");
            }
        }
        if (v.is_array()) {
            auto& arr = v.get_array();
            if (f.min_length && arr.size() < *f.min_length)
                fail(loc, "List should have at least " + std::to_string(*f.min_length) + (*f.min_length == 1 ? " item" : " items") + " after validation", "too_short");
            if (f.max_length && arr.size() > *f.max_length)
                fail(loc, "List should have at most " + std::to_string(*f.max_length) + (*f.max_length == 1 ? " item" : " items") + " after validation", "too_long");
            // Items are coerced in place, so for Integer items ["1", 2] becomes [1, 2]. An issue
            // carries the position in its location, such as "tags.2" for the third item, and the
            // loop goes on so that later bad items are reported too.
            if (f.items) {
                for (std::size_t i = 0; i < arr.size(); ++i) {
                    auto item = coerce(loc + "." + std::to_string(i), *f.items, arr[i]);
                    if (item) arr[i] = std::move(*item);
                }
            }
        }
        // The comparison uses the converted value: with Integer type and the enum [5], the input
        // "5" has become 5 by now and matches.
        if (!f.enum_values.empty()) {
            bool found = false;
            for (const auto& e : f.enum_values)
                if (e == v) found = true;
            if (!found) {
                std::string allowed;
                for (std::size_t i = 0; i < f.enum_values.size(); ++i) {
                    // The last value is joined with " or " and the others with commas: three
                    // values give the form "x, y or z", two give "x or y".
                    if (i) allowed += (i + 1 == f.enum_values.size()) ? " or " : ", ";
                    allowed += velk::py_repr(f.enum_values[i]);
                }
                fail(loc, "Input should be " + allowed, "enum");
            }
        }
        // A failed item was left unconverted in the list, so the value must not be handed out when
        // issues were added.
        if (issues.size() != before) return std::nullopt;
        return v;
    }
};

}  // namespace

// The base class is initialised before the members, so build_text reads title and issues while
// they are still intact; the moves into the members come after it.
SchemaValidationError::SchemaValidationError(std::string title, std::vector<ValidationIssue> issues)
    : velk::ValidationError(build_text(title, issues)), title_(std::move(title)), issues_(std::move(issues)) {}

// Linear search that gives the first field of that name, or null. The pointer refers into `fields`
// and is invalid once that vector grows or is replaced.
const FieldSpec* Schema::field(std::string_view name) const noexcept {
    for (const auto& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

std::vector<std::string> Schema::field_names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.name);
    return out;
}

std::vector<std::string> Schema::required_names() const {
    std::vector<std::string> out;
    for (const auto& f : fields)
        if (f.required()) out.push_back(f.name);
    return out;
}

// Returns the accepted object or throws SchemaValidationError with the issues found. On the full
// path the result is built from the fields alone, so input keys without a field are dropped and
// values come back converted.
json::object Schema::validate(const json::value& input) const {
    std::vector<ValidationIssue> issues;
    if (!input.is_object()) {
        // The location is empty because the fault lies with the whole input, not with one field.
        issues.push_back(ValidationIssue{"", "Input should be a valid dictionary or instance of " + title, "model_type"});
        throw SchemaValidationError(title, std::move(issues));
    }
    const auto& in = input.get_object();
    // With a source schema, types and limits aren't tested here and nothing is converted or filled
    // in: the input comes back as given, extra keys included, provided the required names are
    // there.
    if (source_schema) {
        for (const auto& f : fields)
            if (f.required() && !in.contains(f.name)) issues.push_back(ValidationIssue{f.name, "Field required", "missing"});
        if (!issues.empty()) throw SchemaValidationError(title, std::move(issues));
        return in;
    }
    Checker checker{issues};
    json::object out;
    for (const auto& f : fields) {
        auto it = in.find(f.name);
        if (it == in.end()) {
            // A fixed default wins over the factory, and neither result goes through check, so
            // defaults have to satisfy the field's limits by themselves. The factory runs once per
            // validation, which gives a fresh value each time.
            if (f.default_value) out[f.name] = *f.default_value;
            else if (f.default_factory) out[f.name] = f.default_factory();
            else checker.fail(f.name, "Field required", "missing");
            continue;
        }
        if (auto v = checker.check(f, it->value())) out[f.name] = std::move(*v);
    }
    // Thrown after the loop, so that a caller sees the problems of different fields in one error.
    if (!issues.empty()) throw SchemaValidationError(title, std::move(issues));
    return out;
}

// Stricter than validate: the value must pass without being changed. For an Integer field "5"
// validates to 5, which differs from the input, so the answer is false.
bool Schema::is_instance(const json::value& value) const {
    if (!value.is_object()) return false;
    try {
        auto v = validate(value);
        for (const auto& f : fields) {
            auto a = value.get_object().find(f.name);
            // A field absent from the input also gives false, even if validate filled in a
            // default. Testing for the end first keeps `a` from being dereferenced when nothing
            // was found.
            if (a == value.get_object().end() || a->value() != v.at(f.name)) return false;
        }
        return true;
    } catch (const velk::ValidationError&) {
        return false;
    }
}

namespace {

// Bounds given as whole numbers read back as integers, as they were written.
json::value bound(double d) {
    // The limit stays below 2^53 (about 9.007e15), up to which a double holds each whole number
    // exactly. 10.0 is written as 10, 0.5 stays a double.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return json::value(static_cast<std::int64_t>(d));
    return json::value(d);
}

// Any gives an empty object, which in JSON Schema accepts every value.
json::object type_schema(FieldType t) {
    json::object o;
    if (t != FieldType::Any) o["type"] = to_string(t);
    return o;
}

}  // namespace

// Writes the fields as a JSON Schema object. For each field, `p` holds what describes the property
// (title, description, default) and `t` what restricts its value; they are kept apart because a
// nullable field has to nest `t`.
json::object Schema::json_schema() const {
    if (source_schema) return *source_schema;
    json::object props;
    for (const auto& f : fields) {
        json::object p;
        if (!f.description.empty()) p["description"] = f.description;
        p["title"] = f.title.value_or(field_title(f.name));
        json::object t = type_schema(f.type);
        if (f.type == FieldType::Array && f.items) t["items"] = type_schema(*f.items);
        if (!f.enum_values.empty()) t["enum"] = json::array(f.enum_values.begin(), f.enum_values.end());
        if (f.ge) t["minimum"] = bound(*f.ge);
        if (f.gt) t["exclusiveMinimum"] = bound(*f.gt);
        if (f.le) t["maximum"] = bound(*f.le);
        if (f.lt) t["exclusiveMaximum"] = bound(*f.lt);
        // JSON Schema has separate keywords for list and text lengths, while FieldSpec keeps one
        // pair for both, so the type picks the name.
        const char* lo = f.type == FieldType::Array ? "minItems" : "minLength";
        const char* hi = f.type == FieldType::Array ? "maxItems" : "maxLength";
        if (f.min_length) t[lo] = *f.min_length;
        if (f.max_length) t[hi] = *f.max_length;
        if (f.pattern) t["pattern"] = *f.pattern;
        if (f.nullable) {
            // The restrictions go inside the first alternative so that they don't bear on null: a
            // nullable string gives anyOf [{"type": "string"}, {"type": "null"}].
            p["anyOf"] = json::array{t, json::object{{"type", "null"}}};
        } else {
            for (auto& [k, v] : t) p[k] = v;
        }
        // A default made by a factory isn't written, as there is no fixed value to show.
        if (f.default_value) p["default"] = *f.default_value;
        props[f.name] = std::move(p);
    }
    json::object out;
    out["title"] = title;
    if (!description.empty()) out["description"] = description;
    out["type"] = "object";
    out["properties"] = std::move(props);
    auto req = required_names();
    if (!req.empty()) out["required"] = json::array(req.begin(), req.end());
    return out;
}

namespace {

// Gives nothing for words it doesn't know, "null" included; read_type deals with null itself and
// leaves the type at Any for the rest.
std::optional<FieldType> field_type_of(std::string_view t) {
    if (t == "string") return FieldType::String;
    if (t == "integer") return FieldType::Integer;
    if (t == "number") return FieldType::Number;
    if (t == "boolean") return FieldType::Boolean;
    if (t == "object") return FieldType::Object;
    if (t == "array") return FieldType::Array;
    return std::nullopt;
}

// The type of a property: "type" as one text, a list with "null" (nullable), or
// anyOf/oneOf of one type and null; anything richer accepts any value.
void read_type(const json::object& p, FieldSpec& f) {
    f.type = FieldType::Any;
    auto pick = [&](const json::value& t) {
        if (t.is_string()) {
            if (t.get_string() == "null") f.nullable = true;
            else if (auto ft = field_type_of(t.get_string())) f.type = *ft;
        }
    };
    if (const json::value* t = p.if_contains("type")) {
        if (t->is_string()) {
            pick(*t);
        } else if (t->is_array()) {
            // One type besides null can be represented: ["string", "null"] counts 1 and gives a
            // nullable String. ["string", "integer", "null"] counts 2, so just the null is picked
            // and the type stays Any.
            std::size_t non_null = 0;
            for (const auto& x : t->get_array())
                if (!(x.is_string() && x.get_string() == "null")) ++non_null;
            for (const auto& x : t->get_array())
                if (non_null <= 1 || (x.is_string() && x.get_string() == "null")) pick(x);
        }
        // A "type" key settles the matter whatever it holds; anyOf and oneOf are looked at when it
        // is absent.
        return;
    }
    for (const char* key : {"anyOf", "oneOf"}) {
        const json::value* alts = p.if_contains(key);
        if (!alts || !alts->is_array()) continue;
        const json::object* only = nullptr;
        std::size_t non_null = 0;
        bool has_null = false;
        for (const auto& a : alts->get_array()) {
            if (!a.is_object()) continue;
            const json::value* t = a.get_object().if_contains("type");
            // An alternative without a plain "null" type counts as non-null, even if it names no
            // type at all. `only` ends up at the last one, which matters just when the count is 1.
            if (t && t->is_string() && t->get_string() == "null") has_null = true;
            else ++non_null, only = &a.get_object();
        }
        if (has_null) f.nullable = true;
        if (non_null == 1 && only) {
            FieldSpec inner;
            read_type(*only, inner);
            f.type = inner.type;
            f.items = inner.items;
        }
        // The first of the two keys that holds a list decides; a oneOf beside an anyOf list is not
        // read.
        return;
    }
}

std::optional<double> number_at(const json::object& p, const char* key) {
    const json::value* v = p.if_contains(key);
    if (v && v->is_number()) return v->to_number<double>();
    return std::nullopt;
}

// Reads a length limit. Negative numbers and numbers stored as doubles, such as 2.0, are treated
// as if the key were absent.
std::optional<std::size_t> count_at(const json::object& p, const char* key) {
    const json::value* v = p.if_contains(key);
    if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<std::size_t>(v->get_int64());
    if (v && v->is_uint64()) return static_cast<std::size_t>(v->get_uint64());
    return std::nullopt;
}

}  // namespace

// Reads a JSON Schema object into fields and keeps the document itself. Structural mistakes throw
// ValueError: a "type" other than "object", a "required" that isn't a list of strings,
// "properties" that isn't a mapping. Mistyped keywords inside a property, such as a text
// "minimum", are ignored instead.
Schema Schema::from_json_schema(const json::object& schema, std::string title) {
    if (const json::value* t = schema.if_contains("type"); !t || !t->is_string() || t->get_string() != "object")
        throw velk::ValueError("the schema's \"type\" must be \"object\"");
    Schema out;
    out.source_schema = schema;
    // A title passed by the caller wins; the schema's own is used when that one is empty.
    if (title.empty())
        if (const json::value* t = schema.if_contains("title"); t && t->is_string()) title = std::string(t->get_string());
    out.title = std::move(title);
    if (const json::value* d = schema.if_contains("description"); d && d->is_string())
        out.description = std::string(d->get_string());

    std::vector<std::string> required;
    // An explicit null counts as no list, and the same goes for "properties" below.
    if (const json::value* r = schema.if_contains("required"); r && !r->is_null()) {
        if (!r->is_array()) throw velk::ValueError("the schema's \"required\" must be a list of property names");
        for (const auto& n : r->get_array()) {
            if (!n.is_string()) throw velk::ValueError("the schema's \"required\" must be a list of property names");
            required.emplace_back(n.get_string());
        }
    }
    const json::value* props = schema.if_contains("properties");
    if (props && !props->is_null() && !props->is_object())
        throw velk::ValueError("the schema's \"properties\" must be a mapping");
    if (props && props->is_object()) {
        for (const auto& [name, pv] : props->get_object()) {
            // JSON Schema allows `true` for "anything"; other values are not schemas.
            if (pv.is_bool() && pv.get_bool()) {
                FieldSpec f;
                f.name = std::string(name);
                f.type = FieldType::Any;
                // An optional property gets a null default, since having no default is what marks
                // a field as required.
                if (std::find(required.begin(), required.end(), f.name) == required.end()) f.default_value = json::value(nullptr);
                out.fields.push_back(std::move(f));
                continue;
            }
            if (!pv.is_object())
                throw velk::ValueError("the schema of property '" + std::string(name) + "' must be a mapping");
            const json::object& p = pv.get_object();
            FieldSpec f;
            f.name = std::string(name);
            read_type(p, f);
            if (f.type == FieldType::Array)
                if (const json::value* it = p.if_contains("items"); it && it->is_object()) {
                    FieldSpec item;
                    read_type(it->get_object(), item);
                    // Items of type Any put no demand on the elements, so `items` stays unset for
                    // them.
                    if (item.type != FieldType::Any) f.items = item.type;
                }
            if (const json::value* d = p.if_contains("description"); d && d->is_string()) f.description = std::string(d->get_string());
            if (const json::value* t = p.if_contains("title"); t && t->is_string()) f.title = std::string(t->get_string());
            if (const json::value* e = p.if_contains("enum"); e && e->is_array())
                f.enum_values.assign(e->get_array().begin(), e->get_array().end());
            f.ge = number_at(p, "minimum");
            f.le = number_at(p, "maximum");
            if (const json::value* x = p.if_contains("exclusiveMinimum"); x && x->is_number()) f.gt = x->to_number<double>();
            if (const json::value* x = p.if_contains("exclusiveMaximum"); x && x->is_number()) f.lt = x->to_number<double>();
            f.min_length = count_at(p, f.type == FieldType::Array ? "minItems" : "minLength");
            f.max_length = count_at(p, f.type == FieldType::Array ? "maxItems" : "maxLength");
            if (const json::value* pat = p.if_contains("pattern"); pat && pat->is_string()) f.pattern = std::string(pat->get_string());
            bool is_required = std::find(required.begin(), required.end(), f.name) != required.end();
            if (const json::value* d = p.if_contains("default")) f.default_value = *d;
            else if (!is_required) f.default_value = json::value(nullptr);
            // The "required" list beats a default: a required property with "default": 5 first
            // takes 5 and then loses it here, so it still has to be given.
            if (is_required) f.default_value.reset();
            out.fields.push_back(std::move(f));
        }
    }
    // A required name without a property still has to be given.
    for (const auto& r : required)
        if (!out.field(r)) {
            FieldSpec f;
            f.name = r;
            f.type = FieldType::Any;
            // A name listed twice in "required" is added once, because the loop's lookup finds the
            // field pushed the first time.
            out.fields.push_back(std::move(f));
        }
    return out;
}

}  // namespace velk::chat
