/*
 * Converts the protocol records between C++ structs, boost::json values and compact JSON text.
 * Reading goes through Reader, which checks types and throws InvalidData naming record and field;
 * nested records come back to the tag_invoke overloads through value_to. For the streamed records
 * one write_members field list drives both Writer (value tree) and TextWriter (text), which keeps
 * the two forms equal; Part and artifact updates add hand-written shortcuts that must give the
 * same bytes. Streamed responses are parsed into a stack buffer, so what is kept from them has to
 * be copied out with own().
 */
#include "a2a/types.hpp"
#include <velk/json_read.hpp>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velk::a2a {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------
// Enumerations and codes

namespace {
// One table serves both directions, so each wire spelling is stated once. A new TaskState needs a
// row here and a larger array size; without the row to_string writes it as "unknown" and
// parse_task_state refuses its name.
constexpr std::array<std::pair<TaskState, std::string_view>, 9> kStates{{
    {TaskState::submitted, "submitted"},
    {TaskState::working, "working"},
    {TaskState::input_required, "input-required"},
    {TaskState::completed, "completed"},
    {TaskState::canceled, "canceled"},
    {TaskState::failed, "failed"},
    {TaskState::rejected, "rejected"},
    {TaskState::auth_required, "auth-required"},
    {TaskState::unknown, "unknown"},
}};
}  // namespace

std::string_view to_string(TaskState state) noexcept {
    for (auto& [s, t] : kStates)
        if (s == state) return t;
    // Reached just for a value that has no row. The views returned point at string literals, so
    // they stay valid after the call.
    return "unknown";
}

// The match is exact and case-sensitive. "unknown" has a row of its own and parses to
// TaskState::unknown, while text outside the table gives nullopt, which the JSON reader turns into
// InvalidData.
std::optional<TaskState> parse_task_state(std::string_view text) noexcept {
    for (auto& [s, t] : kStates)
        if (t == text) return s;
    return std::nullopt;
}

// input_required and auth_required are left out because such a task can still go on. The server's
// TaskUpdater relies on this set to force the `final` flag of a status event, so a state added
// here also ends the exchange there.
bool is_terminal(TaskState state) noexcept {
    return state == TaskState::completed || state == TaskState::canceled || state == TaskState::failed ||
           state == TaskState::rejected;
}

std::string_view to_string(Role role) noexcept { return role == Role::agent ? "agent" : "user"; }

// Stricter than to_string(Role), which writes "user" for anything but agent: here other text gives
// nullopt.
std::optional<Role> parse_role(std::string_view text) noexcept {
    if (text == "user") return Role::user;
    if (text == "agent") return Role::agent;
    return std::nullopt;
}

std::string_view default_message(ErrorCode code) noexcept {
    switch (code) {
        case ErrorCode::parse_error: return "Invalid JSON payload";
        case ErrorCode::invalid_request: return "Request payload validation error";
        case ErrorCode::method_not_found: return "Method not found";
        case ErrorCode::invalid_params: return "Invalid parameters";
        case ErrorCode::internal_error: return "Internal error";
        case ErrorCode::task_not_found: return "Task not found";
        case ErrorCode::task_not_cancelable: return "Task cannot be canceled";
        case ErrorCode::push_notification_not_supported: return "Push Notification is not supported";
        case ErrorCode::unsupported_operation: return "This operation is not supported";
        case ErrorCode::content_type_not_supported: return "Incompatible content types";
        case ErrorCode::invalid_agent_response: return "Invalid agent response";
    }
    // Reached when a number cast to ErrorCode matches no case. Having no default in the switch
    // lets the compiler warn about an enumerator that was left out.
    return "Unknown error";
}

JsonRpcError JsonRpcError::make(ErrorCode code, std::optional<json::value> data) {
    JsonRpcError e;
    e.code = static_cast<std::int32_t>(code);
    e.message = std::string(default_message(code));
    e.data = std::move(data);
    return e;
}

// Copies the texts in part order and skips file and data parts, so the result can be shorter than
// `parts` and its indexes do not match. An empty text is kept as an entry.
std::vector<std::string> get_text_parts(const std::vector<Part>& parts) {
    std::vector<std::string> out;
    for (auto& p : parts)
        if (auto* t = std::get_if<TextPart>(&p)) out.push_back(t->text);
    return out;
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

// The three numeric kinds share one phrase, since JSON itself has a single number type. An integer
// field given 1.5 is thus reported as "must be an integer, got a number".
const char* kind_name(json::kind k) {
    switch (k) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "a number";
        case json::kind::string: return "a string";
        case json::kind::array: return "an array";
        case json::kind::object: return "an object";
    }
    return "a value";
}

// Copies out of a parsed tree go to the default memory resource: the tree itself may
// live in a short-lived buffer (see `decode_streaming_response`).
json::value own(const json::value& v) { return json::value(v, json::storage_ptr()); }
json::object own(const json::object& o) { return json::object(o, json::storage_ptr()); }
json::array own(const json::array& a) { return json::array(a, json::storage_ptr()); }

// Marked noreturn so that functions with a result, such as opt_int or the Part reader, can end in
// a failure without a return. A text reads like "invalid Task: field 'id' is missing".
[[noreturn]] void fail(std::string_view record, std::string_view detail) {
    std::string text = "invalid ";
    text.append(record).append(": ").append(detail);
    throw InvalidData(text);
}

const json::object& expect_object(const json::value& v, std::string_view record) {
    if (!v.is_object()) fail(record, std::string("expected an object, got ") + kind_name(v.kind()));
    return v.get_object();
}

/// Field access on one object, with errors that name the record and the field.
class Reader {
public:
    // The type is checked before the reference is bound, so a Reader exists only for an object. It
    // copies neither the object nor the record name: the JSON value must outlive it, and the names
    // used here are string literals.
    Reader(const json::value& v, std::string_view record) : o_(expect_object(v, record)), record_(record) {}

    const json::object& object() const { return o_; }
    bool has(std::string_view key) const { return o_.contains(key); }

    /// The member, or null when it is missing or holds null.
    const json::value* get(std::string_view key) const {
        auto* v = o_.if_contains(key);
        return v && !v->is_null() ? v : nullptr;
    }

    // Fails on absence alone. A null passes and is left to the caller: string() then reports "must
    // be a string, got null", while a JSON-RPC success response accepts a null `result` this way.
    const json::value& required(std::string_view key) const {
        auto* v = o_.if_contains(key);
        if (!v) missing(key);
        return *v;
    }

    [[noreturn]] void missing(std::string_view key) const {
        fail(record_, "field '" + std::string(key) + "' is missing");
    }
    [[noreturn]] void wrong(std::string_view key, const char* expected, const json::value& v) const {
        fail(record_, "field '" + std::string(key) + "' must be " + expected + ", got " + kind_name(v.kind()));
    }

    std::string string(std::string_view key) const {
        auto& v = required(key);
        if (!v.is_string()) wrong(key, "a string", v);
        return std::string(v.get_string());
    }

    std::optional<std::string> opt_string(std::string_view key) const {
        auto* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) wrong(key, "a string", *v);
        return std::string(v->get_string());
    }

    // Keeps three cases apart: a missing member empties the outer optional, null fills the outer
    // one with an empty inner one, and a string fills both. The writers' nullable() maps them
    // back, so an explicit null survives a round trip.
    Nullable<std::string> nullable_string(std::string_view key) const {
        auto* v = o_.if_contains(key);
        if (!v) return std::nullopt;
        // The inner type has to be spelled out. Returning std::nullopt would empty the outer
        // optional and turn null into absent.
        if (v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) wrong(key, "a string or null", *v);
        return std::optional<std::string>{std::string(v->get_string())};
    }

    std::optional<bool> opt_bool(std::string_view key) const {
        auto* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_bool()) wrong(key, "a boolean", *v);
        return v->get_bool();
    }

    std::optional<std::int64_t> opt_int(std::string_view key) const {
        auto* v = get(key);
        if (!v) return std::nullopt;
        if (v->is_int64()) return v->get_int64();
        // The bound keeps the cast in range: 9223372036854775807 is accepted, one more falls
        // through to the error, as does a double such as 5.0.
        if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(v->get_uint64());
        wrong(key, "an integer", *v);
    }

    std::optional<json::object> opt_object(std::string_view key) const {
        auto* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_object()) wrong(key, "an object", *v);
        return own(v->get_object());
    }

    std::optional<json::array> opt_array(std::string_view key) const {
        auto* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_array()) wrong(key, "an array", *v);
        return own(v->get_array());
    }

    // Takes the value instead of looking it up, so the required and optional forms can share it;
    // `key` serves the error text only. A single element of another type rejects the whole list,
    // and the error then describes the list, so it says "got an array".
    std::vector<std::string> strings(const json::value& v, std::string_view key) const {
        if (!v.is_array()) wrong(key, "an array of strings", v);
        std::vector<std::string> out;
        out.reserve(v.get_array().size());
        for (auto& e : v.get_array()) {
            if (!e.is_string()) wrong(key, "an array of strings", v);
            out.emplace_back(e.get_string());
        }
        return out;
    }
    std::vector<std::string> req_strings(std::string_view key) const { return strings(required(key), key); }
    std::optional<std::vector<std::string>> opt_strings(std::string_view key) const {
        auto* v = get(key);
        if (!v) return std::nullopt;
        return strings(*v, key);
    }

    template <class T>
    std::vector<T> list(const json::value& v, std::string_view key) const {
        if (!v.is_array()) wrong(key, "an array", v);
        std::vector<T> out;
        out.reserve(v.get_array().size());
        // value_to finds the tag_invoke overload for T, so a bad element throws from its own
        // reader and the message names that element's record, not this key.
        for (auto& e : v.get_array()) out.push_back(json::value_to<T>(e));
        return out;
    }
    template <class T>
    std::vector<T> req_list(std::string_view key) const { return list<T>(required(key), key); }
    // Missing and null both give nullopt, but `[]` gives a present, empty list. The writers keep
    // that difference: opt_list leaves out the first and writes `[]` for the second.
    template <class T>
    std::optional<std::vector<T>> opt_list(std::string_view key) const {
        auto* v = get(key);
        if (!v) return std::nullopt;
        return list<T>(*v, key);
    }

    // A null member is passed on to T's converter, which has to reject it; the record and
    // enumeration readers here do.
    template <class T>
    T req(std::string_view key) const { return json::value_to<T>(required(key)); }
    template <class T>
    std::optional<T> opt(std::string_view key) const {
        auto* v = get(key);
        if (!v) return std::nullopt;
        return json::value_to<T>(*v);
    }

    /// A `kind` that must be `expected` when present.
    void kind(std::string_view expected) const {
        // A missing or null kind passes, and the Part reader depends on it: a part recognised by
        // its content member reaches TextPart, FilePart or DataPart without a discriminator.
        auto* v = get("kind");
        if (!v) return;
        if (!v->is_string() || v->get_string() != expected)
            fail(record_, "field 'kind' must be \"" + std::string(expected) + "\"");
    }

    /// A `kind` that must be present and be `expected`.
    void required_kind(std::string_view expected) const {
        if (!has("kind")) missing("kind");
        kind(expected);
    }

private:
    const json::object& o_;
    std::string_view record_;
};

// ---------------------------------------------------------------------------------------
// Writing

class Writer {
public:
    // emplace_object throws away what `jv` held and returns a reference into it, so `jv` must not
    // be reassigned while the Writer lives. Boost.JSON objects keep insertion order, which is why
    // the order of calls in write_members is the order in the output.
    explicit Writer(json::value& jv) : o_(jv.emplace_object()) {}

    // The fallback for records, through their tag_invoke. The overload for std::string below is
    // needed because a std::string would otherwise match this template better than the string_view
    // overload, which takes a conversion.
    template <class T>
    void put(std::string_view key, const T& v) { o_[key] = json::value_from(v); }
    void put(std::string_view key, std::string_view v) { o_[key] = v; }
    void put(std::string_view key, const std::string& v) { o_[key] = std::string_view(v); }
    void put(std::string_view key, bool v) { o_[key] = v; }
    void put(std::string_view key, const json::value& v) { o_[key] = v; }
    void put(std::string_view key, const json::object& v) { o_[key] = v; }
    void put(std::string_view key, const json::array& v) { o_[key] = v; }

    template <class T>
    void opt(std::string_view key, const std::optional<T>& v) {
        if (v) put(key, *v);
    }
    template <class T>
    void opt(std::string_view key, const velk::Boxed<T>& v) {
        if (v) put(key, *v);
    }

    template <class T>
    void list(std::string_view key, const std::vector<T>& v) {
        // The array is filled aside and then moved into the member; an empty vector gives `[]`,
        // not a missing member.
        json::array a;
        a.reserve(v.size());
        for (auto& e : v) a.push_back(json::value_from(e));
        o_[key] = std::move(a);
    }
    template <class T>
    void opt_list(std::string_view key, const std::optional<std::vector<T>>& v) {
        if (v) list(key, *v);
    }
    void strings(std::string_view key, const std::vector<std::string>& v) {
        json::array a;
        a.reserve(v.size());
        for (auto& e : v) a.emplace_back(std::string_view(e));
        o_[key] = std::move(a);
    }
    template <class Optional>  // an optional or a boxed list
    void opt_strings(std::string_view key, const Optional& v) {
        if (v) strings(key, *v);
    }
    /// Absent: left out; present but empty: null.
    void nullable(std::string_view key, const std::optional<std::optional<std::string>>& v) {
        if (!v) return;
        if (*v) o_[key] = std::string_view(**v);
        else o_[key] = nullptr;
    }

private:
    json::object& o_;
};

// Declared ahead because TextWriter::list needs it, while its body depends on the plain-text
// helpers and on write_json for Part, both defined further down.
void write_parts(std::string& out, const std::vector<Part>& parts);

// The same members written straight to compact JSON text, in the same order and with the
// same escaping as boost::json::serialize of the value Writer's result.
class TextWriter {
public:
    // The braces are tied to the object's lifetime, so the text is complete only after the writer
    // leaves its scope. A nested record opens its own TextWriter on the same string and closes it
    // before the outer one goes on. A copy would add a second closing brace, hence the deleted
    // copy operations.
    explicit TextWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~TextWriter() { out_ += '}'; }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    template <class T>
    [[gnu::always_inline]] void put(std::string_view k, const T& v) {
        // The key, with its comma if one is due, must be written before the value, since both go
        // straight to the output and nothing can be inserted later.
        key(k);
        write_json(out_, v);
    }
    [[gnu::always_inline]] void put(std::string_view k, std::string_view v) {
        key(k);
        append_json_string(out_, v);
    }
    [[gnu::always_inline]] void put(std::string_view k, const std::string& v) { put(k, std::string_view(v)); }
    [[gnu::always_inline]] void put(std::string_view k, bool v) {
        key(k);
        if (v) out_.append("true", 4);
        else out_.append("false", 5);
    }
    [[gnu::always_inline]] void put(std::string_view k, const json::value& v) {
        key(k);
        append_json(out_, v);
    }
    [[gnu::always_inline]] void put(std::string_view k, const json::object& v) {
        key(k);
        append_json(out_, v);
    }
    [[gnu::always_inline]] void put(std::string_view k, const json::array& v) {
        key(k);
        append_json(out_, v);
    }

    template <class T>
    [[gnu::always_inline]] void opt(std::string_view k, const std::optional<T>& v) {
        if (v) put(k, *v);
    }
    template <class T>
    [[gnu::always_inline]] void opt(std::string_view k, const velk::Boxed<T>& v) {
        if (v) put(k, *v);
    }
    template <class T>
    void list(std::string_view k, const std::vector<T>& v) {
        array(k, v, [this](const T& e) { write_json(out_, e); });
    }
    // Chosen over the template for parts, also when called from opt_list. It sends the list to
    // write_parts, which can make room for all elements at once.
    void list(std::string_view k, const std::vector<Part>& v) {
        key(k);
        write_parts(out_, v);
    }
    template <class T>
    void opt_list(std::string_view k, const std::optional<std::vector<T>>& v) {
        if (v) list(k, *v);
    }
    void strings(std::string_view k, const std::vector<std::string>& v) {
        array(k, v, [this](const std::string& e) { append_json_string(out_, e); });
    }
    template <class Optional>  // an optional or a boxed list
    void opt_strings(std::string_view k, const Optional& v) {
        if (v) strings(k, *v);
    }
    void nullable(std::string_view k, const std::optional<std::optional<std::string>>& v) {
        if (!v) return;
        if (*v) {
            put(k, std::string_view(**v));
        } else {
            key(k);
            out_ += "null";
        }
    }

private:
    // Writes the commas and brackets and leaves the element to `each`, so strings and records
    // share one loop. The comma goes before each element but the first, and an empty vector gives
    // `[]`.
    template <class T, class F>
    void array(std::string_view k, const std::vector<T>& v, F each) {
        key(k);
        out_ += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out_ += ',';
            each(v[i]);
        }
        out_ += ']';
    }
    [[gnu::always_inline]] void key(std::string_view k) {  // short ASCII literals, one append
        char buf[40];
        std::size_t n = 0;
        // The comma belongs to the member that follows it, so an optional member that is left out
        // leaves no stray comma behind.
        if (!first_) buf[n++] = ',';
        first_ = false;
        // A key needs up to four bytes besides its own: comma, two quotes and colon. With 36
        // characters it fills the 40 bytes exactly; from 37 on it is appended piece by piece.
        // Neither way escapes the key, so it must not contain a quote, a backslash or a control
        // character.
        if (k.size() > sizeof buf - 4) {
            out_.append(buf, n);
            out_ += '"';
            out_ += k;
            out_.append("\":", 2);
            return;
        }
        buf[n++] = '"';
        std::memcpy(buf + n, k.data(), k.size());
        n += k.size();
        buf[n++] = '"';
        buf[n++] = ':';
        out_.append(buf, n);
    }
    std::string& out_;
    bool first_ = true;
};

}  // namespace

// Both wire forms of a streamed record from its one field list (write_members): the value
// tree and the compact text.
#define VELK_A2A_WRITERS(T)                                                            \
    void tag_invoke(const json::value_from_tag&, json::value& jv, const T& x) {        \
        Writer w(jv);                                                                  \
        write_members(w, x);                                                           \
    }                                                                                  \
    void write_json(std::string& out, const T& x) {                                    \
        TextWriter w(out);                                                             \
        write_members(w, x);                                                           \
    }

// ---------------------------------------------------------------------------------------
// Enumerations

void tag_invoke(const json::value_from_tag&, json::value& jv, TaskState x) { jv = to_string(x); }

// Throws on text that has no row in kStates, so one unknown state rejects the whole record around
// it. The comparison is case-sensitive: "Completed" fails.
TaskState tag_invoke(const json::value_to_tag<TaskState>&, const json::value& jv) {
    if (!jv.is_string()) fail("TaskState", std::string("expected a string, got ") + kind_name(jv.kind()));
    auto s = parse_task_state(jv.get_string());
    if (!s) fail("TaskState", "unknown state '" + std::string(jv.get_string()) + "'");
    return *s;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, Role x) { jv = to_string(x); }

Role tag_invoke(const json::value_to_tag<Role>&, const json::value& jv) {
    if (!jv.is_string()) fail("Role", std::string("expected a string, got ") + kind_name(jv.kind()));
    auto r = parse_role(jv.get_string());
    if (!r) fail("Role", "unknown role '" + std::string(jv.get_string()) + "'");
    return *r;
}

// ---------------------------------------------------------------------------------------
// Parts

template <class W>
void write_members(W& w, const TextPart& x) {
    w.put("kind", std::string_view("text"));
    w.put("text", x.text);
    w.opt("metadata", x.metadata);
}

// The two functions made here are not templates, so write_members for the type has to be declared
// above this line. The same holds for the other uses of the macro.
VELK_A2A_WRITERS(TextPart)

TextPart tag_invoke(const json::value_to_tag<TextPart>&, const json::value& jv) {
    Reader r(jv, "TextPart");
    r.kind("text");
    return TextPart{r.string("text"), r.opt_object("metadata")};
}

template <class W>
void write_members(W& w, const FileContent& x) {
    // Both members are written when both are set; the rule that one of them must exist is checked
    // on reading, not here.
    w.opt("bytes", x.bytes);
    w.opt("uri", x.uri);
    w.nullable("mimeType", x.mime_type);
    w.nullable("name", x.name);
}

VELK_A2A_WRITERS(FileContent)

FileContent tag_invoke(const json::value_to_tag<FileContent>&, const json::value& jv) {
    Reader r(jv, "FileContent");
    FileContent f;
    f.bytes = r.opt_string("bytes");
    f.uri = r.opt_string("uri");
    // opt_string has already turned null into absent, so `"bytes": null` without a uri fails here.
    // Having both is accepted and both are kept.
    if (!f.bytes && !f.uri) fail("FileContent", "one of 'bytes' or 'uri' is required");
    f.mime_type = r.nullable_string("mimeType");
    f.name = r.nullable_string("name");
    return f;
}

template <class W>
void write_members(W& w, const FilePart& x) {
    w.put("kind", std::string_view("file"));
    // Dereferenced without a check, so a FilePart must hold its content before it is written. The
    // reader below always fills it, because `file` is required there.
    w.put("file", *x.file);
    w.opt("metadata", x.metadata);
}

VELK_A2A_WRITERS(FilePart)

FilePart tag_invoke(const json::value_to_tag<FilePart>&, const json::value& jv) {
    Reader r(jv, "FilePart");
    r.kind("file");
    return FilePart{r.req<FileContent>("file"), r.opt_object("metadata")};
}

template <class W>
void write_members(W& w, const DataPart& x) {
    w.put("kind", std::string_view("data"));
    w.put("data", x.data);
    w.opt("metadata", x.metadata);
}

VELK_A2A_WRITERS(DataPart)

DataPart tag_invoke(const json::value_to_tag<DataPart>&, const json::value& jv) {
    Reader r(jv, "DataPart");
    r.kind("data");
    // required() lets null through, so the object check has to come before get_object; a null is
    // then reported as "must be an object, got null".
    auto& d = r.required("data");
    if (!d.is_object()) r.wrong("data", "an object", d);
    return DataPart{own(d.get_object()), r.opt_object("metadata")};
}

// The variant adds no wrapper of its own: the active alternative writes itself, and its `kind`
// member tells a reader which one it was.
void tag_invoke(const json::value_from_tag&, json::value& jv, const Part& x) {
    std::visit([&](auto& p) { jv = json::value_from(p); }, x);
}

namespace {
// A text part without metadata whose text needs no escape is these two around its text:
// the bytes the general writer makes for it.
constexpr std::string_view kPlainTextOpen = R"({"kind":"text","text":")", kPlainTextClose = R"("})";

// True when no byte of the word is a control byte, '"' or '\\'.
[[gnu::always_inline]] inline bool plain_word(std::uint64_t w) noexcept {
    // Tests eight bytes at once. Subtracting 0x20 from a smaller byte wraps and sets its high bit:
    // 0x0A gives 0xEA and is flagged, a space gives 0 and is not. `& ~w` drops bytes that had the
    // high bit already, so UTF-8 bytes from 0x80 up pass. XOR with a repeated quote or backslash
    // turns a match into zero, which has_zero finds. A borrow can mark the byte above a real hit
    // but cannot arise without one, so the yes or no is exact.
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return !(below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')));
}

// `velk::json_string_is_plain`, a short text checked here without a call: a streamed
// chunk's text is often a word or a token, and is checked at every event and again when
// its task is stored.
[[gnu::always_inline]] inline bool plain_text(std::string_view s) noexcept {
    std::size_t n = s.size();
    const char* p = s.data();
    if (n > 16) return velk::json_string_is_plain(s);
    if (n >= 8) {  // two words that may overlap
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        // The second word ends at the last byte. For 9 bytes the two cover 0 to 7 and 1 to 8;
        // testing a byte twice changes nothing, and no byte beyond the text is read.
        std::memcpy(&b, p + n - 8, 8);
        return plain_word(a) && plain_word(b);
    }
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        // The same overlap with two half words: 6 bytes are read as 0 to 3 and 2 to 5, then joined
        // into one full word for plain_word.
        std::memcpy(&b, p + n - 4, 4);
        return plain_word(a | std::uint64_t(b) << 32);
    }
    // Must come before the reads below, which take p[0] and p[n - 1].
    if (n == 0) return true;
    // One to three bytes, the rest of the word spaces.
    auto byte = [](char c) { return std::uint64_t(static_cast<unsigned char>(c)); };
    // The indexes cover each length without a branch: one byte reads 0, 0, 0, two read 0, 1, 1 and
    // three read 0, 1, 2. The filler has to be spaces because a zero byte would count as a control
    // byte.
    return plain_word(0x2020202020000000ull | byte(p[0]) | byte(p[n / 2]) << 8 | byte(p[n - 1]) << 16);
}
}  // namespace

void write_json(std::string& out, const Part& x) {
    // The common part, text alone: the same bytes as the general writer, in two appends.
    if (auto* t = std::get_if<TextPart>(&x); t && !t->metadata) {
        if (plain_text(t->text)) {
            velk::append_pieces(out, kPlainTextOpen, t->text, kPlainTextClose);
            return;
        }
        // Unlike kPlainTextOpen this stops before the opening quote, because append_json_string
        // writes both quotes itself.
        out.append(R"({"kind":"text","text":)");
        append_json_string(out, t->text);
        out += '}';
        return;
    }
    // Reached by files, data and texts with metadata. `p` has its concrete type here, so the call
    // picks that record's overload and does not come back to this function.
    std::visit([&](auto& p) { write_json(out, p); }, x);
}

namespace {

// A list of parts. A list of plain texts, the common one (a streamed artifact holds one
// part per chunk), is written into room made once for all of it, without a call per part.
void write_parts(std::string& out, const std::vector<Part>& parts) {
    constexpr std::string_view open = kPlainTextOpen, close = kPlainTextClose;
    // Two bytes for the brackets, then one comma per part, which is one more than a non-empty list
    // needs. For the single text "hi" that is 2 + 23 + 2 + 2 + 1 = 30 bytes, of which 29 get
    // written. An empty list needs exactly its two.
    std::size_t room = 2;
    bool plain = true;
    for (auto& p : parts) {
        auto* t = std::get_if<TextPart>(&p);
        // One part that is not plain sends the whole list to the general loop. Nothing has been
        // written yet, so there is nothing to undo.
        if (!t || t->metadata || !plain_text(t->text)) {
            plain = false;
            break;
        }
        room += open.size() + t->text.size() + close.size() + 1;
    }
    if (!plain) {
        out += '[';
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out += ',';
            write_json(out, parts[i]);
        }
        out += ']';
        return;
    }
    std::size_t at = out.size();
    // Growing to at least twice the capacity keeps repeated appends to one string cheap. The write
    // pointer is taken only after this, since growth may move the buffer.
    if (at + room > out.capacity()) out.reserve(std::max(at + room, 2 * out.capacity()));
    out.resize(at + room);
    char* d = out.data() + at;
    *d++ = '[';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) *d++ = ',';
        // std::get cannot throw here: the first pass has seen that each part is a TextPart.
        const std::string& text = std::get<TextPart>(parts[i]).text;
        std::memcpy(d, open.data(), open.size());
        d += open.size();
        std::memcpy(d, text.data(), text.size());
        d += text.size();
        std::memcpy(d, close.data(), close.size());
        d += close.size();
    }
    *d++ = ']';
    out.resize(static_cast<std::size_t>(d - out.data()));  // the room of a comma before the first part
}

}  // namespace

Part tag_invoke(const json::value_to_tag<Part>&, const json::value& jv) {
    Reader r(jv, "Part");
    // An explicit kind decides alone, even if another content member is present as well. A null
    // kind counts as absent and leads to the search by member below.
    if (auto* k = r.get("kind")) {
        if (!k->is_string()) r.wrong("kind", "a string", *k);
        auto kind = k->get_string();
        if (kind == "text") return json::value_to<TextPart>(jv);
        if (kind == "file") return json::value_to<FilePart>(jv);
        if (kind == "data") return json::value_to<DataPart>(jv);
        fail("Part", "unknown kind '" + std::string(kind) + "'");
    }
    // Without a discriminator the part is known by its content member.
    if (r.has("text")) return json::value_to<TextPart>(jv);
    // The order matters when several content members are present: text wins over file, and file
    // over data. has() also counts a null member, whose type is then rejected by the chosen
    // reader.
    if (r.has("file")) return json::value_to<FilePart>(jv);
    if (r.has("data")) return json::value_to<DataPart>(jv);
    fail("Part", "no 'kind' and none of 'text', 'file' or 'data'");
}

// ---------------------------------------------------------------------------------------
// Message, status, artifact, task, events

template <class W>
void write_members(W& w, const Message& x) {
    w.put("kind", std::string_view("message"));
    w.put("messageId", x.message_id);
    // Written as text through the string_view overload. The value tree could convert a Role
    // itself, but TextWriter's general put would need a write_json for it, and this list has to
    // work with both writers.
    w.put("role", to_string(x.role));
    w.list("parts", x.parts);
    w.opt("taskId", x.task_id);
    w.opt("contextId", x.context_id);
    w.opt_strings("referenceTaskIds", x.reference_task_ids);
    w.opt_strings("extensions", x.extensions);
    w.opt("metadata", x.metadata);
}

VELK_A2A_WRITERS(Message)

Message tag_invoke(const json::value_to_tag<Message>&, const json::value& jv) {
    Reader r(jv, "Message");
    r.kind("message");
    Message m;
    // messageId and role are the two members a message cannot do without; a missing one throws
    // before the rest is read.
    m.message_id = r.string("messageId");
    m.role = r.req<Role>("role");
    // Some kits send a message without parts (a bare final status): read it as empty.
    if (r.get("parts")) m.parts = r.req_list<Part>("parts");
    m.task_id = r.opt_string("taskId");
    m.context_id = r.opt_string("contextId");
    m.reference_task_ids = r.opt_strings("referenceTaskIds");
    m.extensions = r.opt_strings("extensions");
    m.metadata = r.opt_object("metadata");
    return m;
}

template <class W>
void write_members(W& w, const TaskStatus& x) {
    // As text, for the same reason as the role of a Message.
    w.put("state", to_string(x.state));
    w.opt("message", x.message);
    w.opt("timestamp", x.timestamp);
}

VELK_A2A_WRITERS(TaskStatus)

TaskStatus tag_invoke(const json::value_to_tag<TaskStatus>&, const json::value& jv) {
    Reader r(jv, "TaskStatus");
    TaskStatus s;
    s.state = r.req<TaskState>("state");
    s.message = r.opt<Message>("message");
    s.timestamp = r.opt_string("timestamp");
    return s;
}

template <class W>
void write_members(W& w, const Artifact& x) {
    w.put("artifactId", x.artifact_id);
    w.opt("name", x.name);
    w.opt("description", x.description);
    w.list("parts", x.parts);
    w.opt_strings("extensions", x.extensions);
    w.opt("metadata", x.metadata);
}

VELK_A2A_WRITERS(Artifact)

Artifact tag_invoke(const json::value_to_tag<Artifact>&, const json::value& jv) {
    Reader r(jv, "Artifact");
    Artifact a;
    a.artifact_id = r.string("artifactId");
    a.name = r.opt_string("name");
    a.description = r.opt_string("description");
    // As in Message, missing or null parts are read as an empty list. Writing such an artifact
    // gives `"parts":[]`, since the list is not optional on the way out.
    if (r.get("parts")) a.parts = r.req_list<Part>("parts");
    a.extensions = r.opt_strings("extensions");
    a.metadata = r.opt_object("metadata");
    return a;
}

template <class W>
void write_members(W& w, const Task& x) {
    w.put("kind", std::string_view("task"));
    w.put("id", x.id);
    w.put("contextId", x.context_id);
    w.put("status", x.status);
    // An absent history is left out, while a present but empty one is written as `[]`; the reader
    // keeps the same difference.
    w.opt_list("history", x.history);
    w.opt_list("artifacts", x.artifacts);
    w.opt("metadata", x.metadata);
}

VELK_A2A_WRITERS(Task)

Task tag_invoke(const json::value_to_tag<Task>&, const json::value& jv) {
    Reader r(jv, "Task");
    r.kind("task");
    Task t;
    // id, contextId and status must be present. history and artifacts may be missing or null, but
    // a single bad entry in either rejects the whole task.
    t.id = r.string("id");
    t.context_id = r.string("contextId");
    t.status = r.req<TaskStatus>("status");
    t.history = r.opt_list<Message>("history");
    t.artifacts = r.opt_list<Artifact>("artifacts");
    t.metadata = r.opt_object("metadata");
    return t;
}

template <class W>
void write_members(W& w, const TaskStatusUpdateEvent& x) {
    w.put("kind", std::string_view("status-update"));
    w.put("taskId", x.task_id);
    w.put("contextId", x.context_id);
    w.put("status", x.status);
    // Written even when false, so a receiver need not assume a default.
    w.put("final", x.final);
    w.opt("metadata", x.metadata);
}

VELK_A2A_WRITERS(TaskStatusUpdateEvent)

TaskStatusUpdateEvent tag_invoke(const json::value_to_tag<TaskStatusUpdateEvent>&, const json::value& jv) {
    Reader r(jv, "TaskStatusUpdateEvent");
    r.kind("status-update");
    TaskStatusUpdateEvent e;
    e.task_id = r.string("taskId");
    e.context_id = r.string("contextId");
    e.status = r.req<TaskStatus>("status");
    // A sender that leaves `final` out is taken to mean that the stream goes on.
    e.final = r.opt_bool("final").value_or(false);
    e.metadata = r.opt_object("metadata");
    return e;
}

template <class W>
void write_members(W& w, const TaskArtifactUpdateEvent& x) {
    // ArtifactUpdateWriter::write spells out this list, and that of Artifact, by hand. A member
    // added, removed or moved in either has to be changed there too, or the two writers produce
    // different text for the same event.
    w.put("kind", std::string_view("artifact-update"));
    w.put("taskId", x.task_id);
    w.put("contextId", x.context_id);
    w.put("artifact", x.artifact);
    w.opt("append", x.append);
    w.opt("lastChunk", x.last_chunk);
    w.opt("metadata", x.metadata);
}

VELK_A2A_WRITERS(TaskArtifactUpdateEvent)

namespace {

// Equal texts, compared a word at a time without a call: the head's members are ids and
// names of a few dozen bytes, compared at every update.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
    std::size_t n = a.size();
    // Equal lengths are a precondition of the reads below, which take both sizes to be n.
    if (n != b.size()) return false;
    if (n < 8) return a == b;
    const char *p = a.data(), *q = b.data();
    std::uint64_t diff = 0;
    // Differences are collected without leaving the loop early. For ids of 36 bytes it reads words
    // at 0, 8, 16 and 24, and the last word at 28 covers the remaining four bytes.
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, q + i, 8);
        diff |= x ^ y;
    }
    std::uint64_t x, y;  // the last word, which may overlap the one before
    std::memcpy(&x, p + n - 8, 8);
    std::memcpy(&y, q + n - 8, 8);
    return (diff | (x ^ y)) == 0;
}

[[gnu::always_inline]] inline bool same_optional_text(const std::optional<std::string>& a, const std::optional<std::string>& b) noexcept {
    // Absent and empty must count as different, because an absent name is left out of the head and
    // an empty one is written as "". The texts are compared only when both are present.
    return a.has_value() == b.has_value() && (!a || same_text(*a, *b));
}

}  // namespace

bool ArtifactUpdateWriter::same_head(const TaskArtifactUpdateEvent& x) const {
    // An empty head_ means that none has been built yet, and then the stored ids must not be
    // trusted to match. Every member that write puts into the head has to be compared here; one
    // left out would let an old value be sent again.
    return !head_.empty() && same_text(x.artifact.artifact_id, artifact_id_) && same_text(x.task_id, task_id_) &&
           same_text(x.context_id, context_id_) && same_optional_text(x.artifact.name, name_) &&
           same_optional_text(x.artifact.description, description_);
}

void ArtifactUpdateWriter::write(std::string& out, const TaskArtifactUpdateEvent& x) {
    // The members in write_members' order: kind, taskId, contextId, then the artifact's
    // artifactId, name, description (the head), parts, extensions, metadata, then append,
    // lastChunk, metadata.
    if (!same_head(x)) {
        // Rebuilds the cached head when the artifact, task or context changes. The members are
        // copied because the event may be gone by the next call, when same_head compares against
        // them.
        task_id_ = x.task_id;
        context_id_ = x.context_id;
        artifact_id_ = x.artifact.artifact_id;
        name_ = x.artifact.name;
        description_ = x.artifact.description;
        // The prefix is part of the cached text, so a head stays valid only as long as the prefix
        // does. assign also drops the former head.
        head_.assign(prefix_);
        head_ += R"({"kind":"artifact-update","taskId":)";
        append_json_string(head_, x.task_id);
        head_ += R"(,"contextId":)";
        append_json_string(head_, x.context_id);
        head_ += R"(,"artifact":{"artifactId":)";
        append_json_string(head_, x.artifact.artifact_id);
        if (x.artifact.name) {
            head_ += R"(,"name":)";
            append_json_string(head_, *x.artifact.name);
        }
        if (x.artifact.description) {
            head_ += R"(,"description":)";
            append_json_string(head_, *x.artifact.description);
        }
        head_ += R"(,"parts":[)";
        // Marks the end of the head without the opening of a plain text part, which is added next.
        // The fast path below appends all of head_, the general path only the bytes up to this
        // mark.
        parts_at_ = head_.size();
        head_ += kPlainTextOpen;
    }
    // The fast path needs exactly one part and no extensions or metadata on the artifact, because
    // the fixed tail has no place for them. Metadata on the event may be absent or empty, as `{}`
    // is a fixed text too; the two give different output and are kept apart in the key.
    const auto& a = x.artifact;
    // The common update, one plain text appended to a streamed artifact: the head, the
    // text and the tail for its flags, in one step. The same bytes as below.
    if (a.parts.size() == 1 && !a.extensions && !a.metadata && (!x.metadata || x.metadata->empty())) {
        auto* t = std::get_if<TextPart>(&a.parts[0]);
        if (t && !t->metadata && plain_text(t->text)) {
            // Packs the flags into one number: two bits each for append and lastChunk, with 0 for
            // absent, 1 for false and 2 for true, then one bit for empty metadata. append true
            // with lastChunk false and no metadata gives 2 | 1 << 2 = 6.
            int key = (x.append ? 1 + *x.append : 0) | (x.last_chunk ? 1 + *x.last_chunk : 0) << 2 |
                      (x.metadata ? 1 : 0) << 4;
            if (key != tail_key_) {
                tail_key_ = key;
                // Closes, in this order, the text, the part, the parts list and the artifact. The
                // event's own flags follow, and its brace comes last. The tail is rebuilt only
                // when the key changes, so a run of chunks with equal flags reuses it, suffix
                // included.
                tail_.assign(R"("}]})");
                if (x.append) tail_ += *x.append ? R"(,"append":true)" : R"(,"append":false)";
                if (x.last_chunk) tail_ += *x.last_chunk ? R"(,"lastChunk":true)" : R"(,"lastChunk":false)";
                tail_ += x.metadata ? R"(,"metadata":{}})" : "}";
                tail_ += suffix_;
            }
            // Three long pieces: an append each, into room made once, costs less than
            // clearing the room first as one resize for all of them would.
            std::size_t need = out.size() + head_.size() + t->text.size() + tail_.size();
            // Doubling matters when many updates go into one string: reserving just the needed
            // size could copy the buffer at each of them.
            if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
            out.append(head_);
            out.append(t->text);
            out.append(tail_);
            return;
        }
    }
    // The general path starts from the same head but stops at the open parts list, so it can take
    // any number of parts, including none, each written by the Part writer.
    out.append(head_, 0, parts_at_);
    for (std::size_t i = 0; i < a.parts.size(); ++i) {
        if (i) out += ',';
        write_json(out, a.parts[i]);
    }
    out += ']';
    if (a.extensions) {
        out += R"(,"extensions":[)";
        for (std::size_t i = 0; i < a.extensions->size(); ++i) {
            if (i) out += ',';
            append_json_string(out, (*a.extensions)[i]);
        }
        out += ']';
    }
    if (a.metadata) {
        out += R"(,"metadata":)";
        append_json(out, *a.metadata);
    }
    // Ends the artifact. What follows belongs to the event, which is why a second metadata member
    // can appear: the one above is the artifact's, the one below the event's.
    out += '}';
    if (x.append) out += *x.append ? R"(,"append":true)" : R"(,"append":false)";
    if (x.last_chunk) out += *x.last_chunk ? R"(,"lastChunk":true)" : R"(,"lastChunk":false)";
    if (x.metadata) {
        out += R"(,"metadata":)";
        append_json(out, *x.metadata);
    }
    out += '}';
    // The fast path has this in its cached tail; here it must be added by hand for the framing to
    // match.
    out += suffix_;
}

TaskArtifactUpdateEvent tag_invoke(const json::value_to_tag<TaskArtifactUpdateEvent>&, const json::value& jv) {
    Reader r(jv, "TaskArtifactUpdateEvent");
    r.kind("artifact-update");
    TaskArtifactUpdateEvent e;
    e.task_id = r.string("taskId");
    e.context_id = r.string("contextId");
    e.artifact = r.req<Artifact>("artifact");
    // Unlike `final` in a status event, a missing flag stays absent and does not become false, so
    // writing the event again gives the same members.
    e.append = r.opt_bool("append");
    e.last_chunk = r.opt_bool("lastChunk");
    e.metadata = r.opt_object("metadata");
    return e;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const StreamResult& x) {
    std::visit(
        [&](auto& v) {
            // An unknown record is written back as the JSON it was read from, with no envelope
            // around it.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, UnknownResult>) jv = v.raw;
            else jv = json::value_from(v);
        },
        x);
}

StreamResult tag_invoke(const json::value_to_tag<StreamResult>&, const json::value& jv) {
    return decode_stream_result(jv);
}

StreamResult decode_stream_result(const json::value& jv) {
    Reader r(jv, "stream result");
    auto* k = r.get("kind");
    // get() also returns null for a null member, so `"kind": null` is reported as missing and the
    // type check below sees other values only.
    if (!k) r.missing("kind");
    if (!k->is_string()) r.wrong("kind", "a string", *k);
    auto kind = k->get_string();
    if (kind == "task") return json::value_to<Task>(jv);
    if (kind == "message") return json::value_to<Message>(jv);
    if (kind == "status-update") return json::value_to<TaskStatusUpdateEvent>(jv);
    if (kind == "artifact-update") return json::value_to<TaskArtifactUpdateEvent>(jv);
    // A kind that is not known here is kept whole instead of failing, so a stream can carry newer
    // records past this decoder. It is copied because `jv` may live in the stack buffer of
    // decode_streaming_response.
    return UnknownResult{own(jv)};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const SendMessageResult& x) {
    std::visit([&](auto& v) { jv = json::value_from(v); }, x);
}

SendMessageResult tag_invoke(const json::value_to_tag<SendMessageResult>&, const json::value& jv) {
    Reader r(jv, "message/send result");
    auto* k = r.get("kind");
    if (!k) r.missing("kind");
    if (!k->is_string()) r.wrong("kind", "a string", *k);
    if (k->get_string() == "task") return json::value_to<Task>(jv);
    if (k->get_string() == "message") return json::value_to<Message>(jv);
    // Stricter than a stream result: a message/send call can be answered by a task or a message
    // only, so an update event fails here too.
    fail("message/send result", "unknown kind '" + std::string(k->get_string()) + "'");
}

// ---------------------------------------------------------------------------------------
// Agent card

void tag_invoke(const json::value_from_tag&, json::value& jv, const AgentExtension& x) {
    Writer w(jv);
    w.put("uri", x.uri);
    w.opt("description", x.description);
    w.opt("required", x.required);
    w.opt("params", x.params);
}

AgentExtension tag_invoke(const json::value_to_tag<AgentExtension>&, const json::value& jv) {
    Reader r(jv, "AgentExtension");
    return AgentExtension{r.string("uri"), r.opt_string("description"), r.opt_bool("required"),
                          r.opt_object("params")};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const AgentCapabilities& x) {
    Writer w(jv);
    w.opt("streaming", x.streaming);
    w.opt("pushNotifications", x.push_notifications);
    w.opt("stateTransitionHistory", x.state_transition_history);
    w.opt_list("extensions", x.extensions);
}

AgentCapabilities tag_invoke(const json::value_to_tag<AgentCapabilities>&, const json::value& jv) {
    Reader r(jv, "AgentCapabilities");
    // No member is required, so `{}` is a valid set of capabilities with everything absent.
    AgentCapabilities c;
    c.streaming = r.opt_bool("streaming");
    c.push_notifications = r.opt_bool("pushNotifications");
    c.state_transition_history = r.opt_bool("stateTransitionHistory");
    c.extensions = r.opt_list<AgentExtension>("extensions");
    // Kept as raw JSON of whatever type it has; only null counts as absent.
    if (auto* t = r.get("tools")) c.tools = own(*t);
    return c;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const AgentSkill& x) {
    Writer w(jv);
    w.put("id", x.id);
    w.put("name", x.name);
    w.put("description", x.description);
    w.strings("tags", x.tags);
    w.opt_strings("examples", x.examples);
    w.opt_strings("inputModes", x.input_modes);
    w.opt_strings("outputModes", x.output_modes);
}

AgentSkill tag_invoke(const json::value_to_tag<AgentSkill>&, const json::value& jv) {
    Reader r(jv, "AgentSkill");
    AgentSkill s;
    s.id = r.string("id");
    s.name = r.string("name");
    s.description = r.string("description");
    // Just a missing member is read as an empty list. has() sees a null one, and req_strings then
    // rejects it.
    s.tags = r.has("tags") ? r.req_strings("tags") : std::vector<std::string>{};
    s.examples = r.opt_strings("examples");
    s.input_modes = r.opt_strings("inputModes");
    s.output_modes = r.opt_strings("outputModes");
    // Two spellings are accepted. With both present the snake_case one wins, unless it is null, in
    // which case the camelCase one is used.
    if (auto* v = r.get("input_schema")) s.input_schema = own(*v);
    else if (auto* v2 = r.get("inputSchema")) s.input_schema = own(*v2);
    return s;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const AgentProvider& x) {
    Writer w(jv);
    w.put("organization", x.organization);
    w.put("url", x.url);
}

AgentProvider tag_invoke(const json::value_to_tag<AgentProvider>&, const json::value& jv) {
    Reader r(jv, "AgentProvider");
    return AgentProvider{r.string("organization"), r.string("url")};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const AgentCard& x) {
    Writer w(jv);
    w.put("name", x.name);
    w.put("description", x.description);
    w.put("url", x.url);
    w.put("version", x.version);
    w.put("protocolVersion", x.protocol_version);
    w.put("capabilities", x.capabilities);
    // The two mode lists and the skills are written even when empty, which the reader needs: it
    // rejects a card that lacks one of them.
    w.strings("defaultInputModes", x.default_input_modes);
    w.strings("defaultOutputModes", x.default_output_modes);
    w.list("skills", x.skills);
    w.opt("provider", x.provider);
    w.opt("documentationUrl", x.documentation_url);
    w.opt("iconUrl", x.icon_url);
    w.opt("preferredTransport", x.preferred_transport);
    w.opt("security", x.security);
    w.opt("securitySchemes", x.security_schemes);
    w.opt("additionalInterfaces", x.additional_interfaces);
    w.opt("supportsAuthenticatedExtendedCard", x.supports_authenticated_extended_card);
}

AgentCard tag_invoke(const json::value_to_tag<AgentCard>&, const json::value& jv) {
    Reader r(jv, "AgentCard");
    AgentCard c;
    c.name = r.string("name");
    c.description = r.string("description");
    c.url = r.string("url");
    c.version = r.string("version");
    // Assigned only when present, so a card without the member keeps the default set by the
    // struct.
    if (auto p = r.opt_string("protocolVersion")) c.protocol_version = *p;
    c.capabilities = r.req<AgentCapabilities>("capabilities");
    c.default_input_modes = r.req_strings("defaultInputModes");
    c.default_output_modes = r.req_strings("defaultOutputModes");
    c.skills = r.req_list<AgentSkill>("skills");
    c.provider = r.opt<AgentProvider>("provider");
    c.documentation_url = r.opt_string("documentationUrl");
    c.icon_url = r.opt_string("iconUrl");
    c.preferred_transport = r.opt_string("preferredTransport");
    // Security settings and extra interfaces are checked for their outer type only and kept as
    // JSON, so their contents come through unread.
    c.security = r.opt_array("security");
    c.security_schemes = r.opt_object("securitySchemes");
    c.additional_interfaces = r.opt_array("additionalInterfaces");
    c.supports_authenticated_extended_card = r.opt_bool("supportsAuthenticatedExtendedCard");
    if (auto* t = r.get("tags")) c.tags = own(*t);
    return c;
}

// ---------------------------------------------------------------------------------------
// Request parameters

void tag_invoke(const json::value_from_tag&, json::value& jv, const MessageSendConfiguration& x) {
    Writer w(jv);
    w.strings("acceptedOutputModes", x.accepted_output_modes);
    w.opt("historyLength", x.history_length);
    w.opt("blocking", x.blocking);
    w.opt("pushNotificationConfig", x.push_notification_config);
}

MessageSendConfiguration tag_invoke(const json::value_to_tag<MessageSendConfiguration>&, const json::value& jv) {
    Reader r(jv, "MessageSendConfiguration");
    MessageSendConfiguration c;
    // Tolerates a missing list, though the writer above puts the member in each time, as `[]` when
    // there is nothing in it.
    c.accepted_output_modes = r.has("acceptedOutputModes") ? r.req_strings("acceptedOutputModes")
                                                           : std::vector<std::string>{};
    // Any signed 64-bit value is accepted, negative ones included; the range is left to whoever
    // uses it.
    c.history_length = r.opt_int("historyLength");
    c.blocking = r.opt_bool("blocking");
    c.push_notification_config = r.opt_object("pushNotificationConfig");
    return c;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const MessageSendParams& x) {
    Writer w(jv);
    w.put("message", x.message);
    w.opt("configuration", x.configuration);
    w.opt("metadata", x.metadata);
}

MessageSendParams tag_invoke(const json::value_to_tag<MessageSendParams>&, const json::value& jv) {
    Reader r(jv, "MessageSendParams");
    MessageSendParams p;
    // The message is the one required member. Its reader checks it in full, so an error in it is
    // reported under "Message" or a record nested in it.
    p.message = r.req<Message>("message");
    p.configuration = r.opt<MessageSendConfiguration>("configuration");
    p.metadata = r.opt_object("metadata");
    return p;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const TaskQueryParams& x) {
    Writer w(jv);
    w.put("id", x.id);
    w.opt("historyLength", x.history_length);
    w.opt("metadata", x.metadata);
}

TaskQueryParams tag_invoke(const json::value_to_tag<TaskQueryParams>&, const json::value& jv) {
    Reader r(jv, "TaskQueryParams");
    return TaskQueryParams{r.string("id"), r.opt_int("historyLength"), r.opt_object("metadata")};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const TaskIdParams& x) {
    Writer w(jv);
    w.put("id", x.id);
    w.opt("metadata", x.metadata);
}

TaskIdParams tag_invoke(const json::value_to_tag<TaskIdParams>&, const json::value& jv) {
    Reader r(jv, "TaskIdParams");
    return TaskIdParams{r.string("id"), r.opt_object("metadata")};
}

// ---------------------------------------------------------------------------------------
// JSON-RPC

namespace {
// The id types that JSON-RPC 2.0 allows. Booleans, arrays and objects are refused.
bool valid_id(const json::value& id) { return id.is_string() || id.is_number() || id.is_null(); }
}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& jv, const JsonRpcError& x) {
    Writer w(jv);
    // Goes to the same object the Writer fills. It has to come after the Writer is made, whose
    // constructor empties `jv`, and before the other members so that `code` stands first.
    jv.get_object()["code"] = x.code;
    w.put("message", x.message);
    w.opt("data", x.data);
}

JsonRpcError tag_invoke(const json::value_to_tag<JsonRpcError>&, const json::value& jv) {
    Reader r(jv, "JSON-RPC error");
    JsonRpcError e;
    auto& c = r.required("code");
    // The code must fit in 32 bits, and both integer kinds are tested before the cast so that it
    // cannot change the value. 2147483648 and -32600.0 are both refused, the second for being a
    // double.
    if (c.is_int64() && c.get_int64() >= INT32_MIN && c.get_int64() <= INT32_MAX)
        e.code = static_cast<std::int32_t>(c.get_int64());
    else if (c.is_uint64() && c.get_uint64() <= static_cast<std::uint64_t>(INT32_MAX))
        e.code = static_cast<std::int32_t>(c.get_uint64());
    else
        r.wrong("code", "an integer", c);
    e.message = r.has("message") && r.get("message") ? r.string("message") : std::string();
    // Looked up directly and not with get(), so an explicit null is kept as present data and not
    // dropped.
    if (auto* d = r.object().if_contains("data")) e.data = own(*d);
    return e;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const JsonRpcRequest& x) {
    Writer w(jv);
    w.put("jsonrpc", std::string_view("2.0"));
    // An absent id is left out and a null id is written as null. The two differ in JSON-RPC, where
    // a request without an id is a notification and expects no answer.
    if (x.id) w.put("id", *x.id);
    w.put("method", x.method);
    w.opt("params", x.params);
}

JsonRpcRequest tag_invoke(const json::value_to_tag<JsonRpcRequest>&, const json::value& jv) {
    Reader r(jv, "JSON-RPC request");
    auto* ver = r.object().if_contains("jsonrpc");
    if (!ver || !ver->is_string() || ver->get_string() != "2.0") fail("JSON-RPC request", "field 'jsonrpc' must be \"2.0\"");
    JsonRpcRequest q;
    // Tested with if_contains so that a null id stays distinct from a missing one; get() would
    // merge them.
    if (auto* id = r.object().if_contains("id")) {
        if (!valid_id(*id)) r.wrong("id", "a string, a number or null", *id);
        q.id = own(*id);
    }
    q.method = r.string("method");
    if (auto* p = r.object().if_contains("params")) {
        // A null is refused here like a string or a number: params must be left out if there are
        // none.
        if (!p->is_object() && !p->is_array()) r.wrong("params", "an object or an array", *p);
        q.params = own(*p);
    }
    return q;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const JsonRpcSuccessResponse& x) {
    Writer w(jv);
    w.put("jsonrpc", std::string_view("2.0"));
    w.put("id", x.id);
    w.put("result", x.result);
}

JsonRpcSuccessResponse tag_invoke(const json::value_to_tag<JsonRpcSuccessResponse>&, const json::value& jv) {
    Reader r(jv, "JSON-RPC response");
    // A response without an id gets a null one. The result is taken as it is, null included, and
    // left for the caller to interpret.
    return JsonRpcSuccessResponse{r.has("id") ? own(r.required("id")) : json::value(), own(r.required("result"))};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const JsonRpcErrorResponse& x) {
    Writer w(jv);
    w.put("jsonrpc", std::string_view("2.0"));
    w.put("id", x.id);
    w.put("error", x.error);
}

JsonRpcErrorResponse tag_invoke(const json::value_to_tag<JsonRpcErrorResponse>&, const json::value& jv) {
    Reader r(jv, "JSON-RPC response");
    return JsonRpcErrorResponse{r.has("id") ? own(r.required("id")) : json::value(), r.req<JsonRpcError>("error")};
}

namespace {
template <class Req>
void write_request(json::value& jv, const Req& x) {
    Writer w(jv);
    w.put("jsonrpc", std::string_view("2.0"));
    // Written in each case, also when null, unlike the optional id of a JsonRpcRequest.
    w.put("id", x.id);
    w.put("method", Req::method);
    w.put("params", x.params);
}

template <class Req>
Req read_request(const json::value& jv, std::string_view record) {
    // Reads the envelope first, so version, id and params type are checked once, in the
    // JsonRpcRequest reader, before the method is compared.
    auto q = json::value_to<JsonRpcRequest>(jv);
    if (q.method != Req::method) fail(record, "method must be '" + std::string(Req::method) + "'");
    if (!q.params) fail(record, "field 'params' is missing");
    Req out;
    // A request without an id ends up with a null one, so the typed request can no longer tell a
    // notification from a null id.
    out.id = q.id ? *q.id : json::value();
    // The envelope also allows an array for params; that is refused here, since MessageSendParams
    // expects an object.
    out.params = json::value_to<MessageSendParams>(*q.params);
    return out;
}
}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& jv, const SendStreamingMessageRequest& x) {
    write_request(jv, x);
}

SendStreamingMessageRequest tag_invoke(const json::value_to_tag<SendStreamingMessageRequest>&, const json::value& jv) {
    return read_request<SendStreamingMessageRequest>(jv, "message/stream request");
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const SendMessageRequest& x) { write_request(jv, x); }

SendMessageRequest tag_invoke(const json::value_to_tag<SendMessageRequest>&, const json::value& jv) {
    return read_request<SendMessageRequest>(jv, "message/send request");
}

// ---------------------------------------------------------------------------------------
// Decoding helpers

json::value parse_json(std::string_view text) {
    boost::system::error_code ec;
    json::value v = velk::read_json(text, ec);
    // Parse errors become InvalidData as well, so a caller handles bad syntax and a bad record
    // with the same catch.
    if (ec) throw InvalidData("invalid JSON: " + ec.message());
    return v;
}

SendStreamingMessageResponse decode_streaming_response(std::string_view data) {
    // The parsed tree lives only while it is decoded: a monotonic buffer on the stack
    // saves one allocation per JSON node of every event.
    unsigned char buffer[8192];
    // The buffer is used first and the heap takes over when a tree outgrows it, so a large event
    // still decodes. The order of the declarations counts: the value goes before the resource, and
    // the resource before its buffer. Nothing that points into the tree may be returned.
    json::monotonic_resource resource(buffer, sizeof buffer);
    boost::system::error_code ec;
    json::value v = velk::read_json(data, ec, &resource);
    if (ec) throw InvalidData("invalid JSON: " + ec.message());
    return decode_streaming_response(v);
}

SendStreamingMessageResponse decode_streaming_response(const json::value& v) {
    Reader r(v, "JSON-RPC response");
    // Looked at first, so a response that carries both members is read as an error and its result
    // is ignored.
    if (r.has("error")) return json::value_to<JsonRpcErrorResponse>(v);
    if (!r.has("result")) fail("JSON-RPC response", "neither 'result' nor 'error' is present");
    SendStreamingMessageSuccessResponse s;
    // Copied with own() because the tree may be the short-lived one of the overload above. A
    // missing id leaves the field at its default.
    if (auto* id = r.object().if_contains("id")) s.id = own(*id);
    s.result = decode_stream_result(r.required("result"));
    return s;
}

SendMessageResponse decode_send_response(const json::value& v) {
    Reader r(v, "JSON-RPC response");
    if (r.has("error")) return json::value_to<JsonRpcErrorResponse>(v);
    if (!r.has("result")) fail("JSON-RPC response", "neither 'result' nor 'error' is present");
    SendMessageSuccessResponse s;
    if (auto* id = r.object().if_contains("id")) s.id = own(*id);
    // The one step that differs from the streaming decoder: this reader takes only a task or a
    // message, where a stream result may also be an update or an unknown record.
    s.result = json::value_to<SendMessageResult>(r.required("result"));
    return s;
}

#undef VELK_A2A_WRITERS

}  // namespace velk::a2a
