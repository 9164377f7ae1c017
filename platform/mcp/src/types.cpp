/*
 * Converts the protocol records to and from JSON, and writes a tool result straight to text. Each
 * record has a pair of tag_invoke overloads that Boost finds through value_from and value_to, so
 * nested records convert through one another. Reading goes through Reader, which throws
 * velk::ValidationError on a missing or mistyped field; writing leaves unset optionals out through
 * put. Content and resource contents are variants, chosen by the type string or by which of text
 * and blob is present. append_json writes the fields of the CallToolResult conversion in the same
 * order without building the whole tree, so the two must change together.
 */
#include "mcp/types.hpp"

#include "mcp/jsonrpc.hpp"

#include <velk/errors.hpp>
#include <velk/json_text.hpp>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cmath>

namespace velk::mcp {

namespace json = boost::json;

// The match is on the exact string; versions are not ordered, so a later date than the listed ones
// is simply not found.
bool is_supported_protocol_version(std::string_view version) {
    for (const char* v : SUPPORTED_PROTOCOL_VERSIONS)
        if (version == v) return true;
    return false;
}

// Wraps one string as a result with a single text item and no annotations; an empty string still
// gives one item.
CallToolResult text_result(std::string text, bool is_error) {
    CallToolResult r;
    r.content.emplace_back(TextContent{std::move(text), std::nullopt});
    r.isError = is_error;
    return r;
}

namespace {

// Reads the fields of one record; errors name the record and the field, never the value.
class Reader {
public:
    // Keeps a pointer into v, not a copy, so v must outlive the Reader and whatever arr, opt_arr,
    // get and raw hand out. record_ is set before the body runs, which lets fail be called from
    // here.
    Reader(const json::value& v, const char* record) : record_(record) {
        obj_ = v.if_object();
        if (!obj_) fail("", "must be an object");
    }

    // Builds messages such as "Tool.name is required", or "Tool must be an object" when field is
    // empty. Being noreturn, it lets the functions below end in a call to fail without a return
    // value.
    [[noreturn]] void fail(std::string_view field, std::string_view rule) const {
        std::string text = record_;
        if (!field.empty()) text += ".", text += field;
        text += " ";
        text += rule;
        throw velk::ValidationError(text);
    }

    // A null value reads the same as a missing key. The typed readers below build on this, so
    // "title":null leaves an optional unset and "name":null fails as required.
    const json::value* get(std::string_view key) const {
        const json::value* v = obj_->if_contains(key);
        return (v && !v->is_null()) ? v : nullptr;
    }

    // An empty string passes; the checks are for presence and type.
    std::string str(std::string_view key) const {
        const json::value* v = get(key);
        if (!v) fail(key, "is required");
        if (!v->is_string()) fail(key, "must be a string");
        return std::string(v->get_string());
    }

    // A missing key gives nullopt, but a value of the wrong type still throws instead of being
    // dropped.
    std::optional<std::string> opt_str(std::string_view key) const {
        const json::value* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) fail(key, "must be a string");
        return std::string(v->get_string());
    }

    std::optional<bool> opt_bool(std::string_view key) const {
        const json::value* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_bool()) fail(key, "must be a boolean");
        return v->get_bool();
    }

    std::optional<double> opt_number(std::string_view key) const {
        const json::value* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_number()) fail(key, "must be a number");
        // Integers are accepted too: 1 reads as 1.0.
        return v->to_number<double>();
    }

    // Accepts whole numbers written as doubles, so 5.0 reads as 5 while 5.5 fails with "must be an
    // integer".
    std::optional<std::int64_t> opt_int(std::string_view key) const {
        const json::value* v = get(key);
        if (!v) return std::nullopt;
        if (v->is_int64()) return v->get_int64();
        if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
        // The bound lies below 2^63, about 9.22e18, so the cast stays in range; isfinite keeps
        // infinities and NaN away from it.
        if (v->is_double() && std::isfinite(v->get_double()) && std::floor(v->get_double()) == v->get_double() &&
            std::fabs(v->get_double()) < 9.0e18)
            return static_cast<std::int64_t>(v->get_double());
        fail(key, "must be an integer");
    }

    // Returns a copy, so the result may outlive the parsed value.
    json::object obj(std::string_view key) const {
        const json::value* v = get(key);
        if (!v) fail(key, "is required");
        if (!v->is_object()) fail(key, "must be an object");
        return v->get_object();
    }

    std::optional<json::object> opt_obj(std::string_view key) const {
        const json::value* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_object()) fail(key, "must be an object");
        return v->get_object();
    }

    // Returns a reference into the parsed value, not a copy, to be used while that value is alive.
    const json::array& arr(std::string_view key) const {
        const json::value* v = get(key);
        if (!v) fail(key, "is required");
        if (!v->is_array()) fail(key, "must be an array");
        return v->get_array();
    }

    // The null pointer means absent or null, which lets callers tell that apart from an empty
    // array.
    const json::array* opt_arr(std::string_view key) const {
        const json::value* v = get(key);
        if (!v) return nullptr;
        if (!v->is_array()) fail(key, "must be an array");
        return &v->get_array();
    }

    template <class T>
    std::optional<T> opt(std::string_view key) const {
        // The nested conversion makes its own Reader, so an error in it names the inner record, as
        // in "ToolAnnotations.title must be a string".
        const json::value* v = get(key);
        if (!v) return std::nullopt;
        return json::value_to<T>(*v);
    }

    template <class T>
    std::vector<T> list(std::string_view key) const {
        std::vector<T> out;
        // One bad item throws out of the loop, so a caller gets the full list or none of it.
        for (const auto& item : arr(key)) out.push_back(json::value_to<T>(item));
        return out;
    }

    const json::object& raw() const { return *obj_; }

private:
    const json::object* obj_ = nullptr;
    const char* record_;
};

template <class T>
void put(json::object& o, std::string_view key, const std::optional<T>& v) {
    // An unset optional leaves no key behind, rather than a null.
    if (v) o[key] = json::value_from(*v);
}

// Replaces whatever out held with an empty object and returns a reference into it, so the fields
// set afterwards land in out directly.
json::object& as_obj(json::value& out) { return out.emplace_object(); }

}  // namespace

// ---- Implementation / initialize ----

void tag_invoke(json::value_from_tag, json::value& out, const Implementation& v) {
    auto& o = as_obj(out);
    o["name"] = v.name;
    put(o, "title", v.title);
    o["version"] = v.version;
}
Implementation tag_invoke(json::value_to_tag<Implementation>, const json::value& in) {
    Reader r(in, "Implementation");
    // name is required, while a missing version becomes an empty string. The braces evaluate left
    // to right, so a missing name is reported before a mistyped title.
    return Implementation{r.str("name"), r.opt_str("version").value_or(""), r.opt_str("title")};
}

void tag_invoke(json::value_from_tag, json::value& out, const InitializeParams& v) {
    auto& o = as_obj(out);
    o["protocolVersion"] = v.protocolVersion;
    o["capabilities"] = v.capabilities;
    o["clientInfo"] = json::value_from(v.clientInfo);
}
InitializeParams tag_invoke(json::value_to_tag<InitializeParams>, const json::value& in) {
    Reader r(in, "InitializeParams");
    InitializeParams p;
    p.protocolVersion = r.str("protocolVersion");
    // Missing capabilities become an empty object, the same as a peer that sends {}.
    p.capabilities = r.opt_obj("capabilities").value_or(json::object{});
    // obj returns a copy, which is wrapped in a temporary value because the conversion takes a
    // json::value; the temporary lives until the statement ends.
    p.clientInfo = json::value_to<Implementation>(json::value(r.obj("clientInfo")));
    return p;
}

void tag_invoke(json::value_from_tag, json::value& out, const InitializeResult& v) {
    auto& o = as_obj(out);
    o["protocolVersion"] = v.protocolVersion;
    o["capabilities"] = v.capabilities;
    o["serverInfo"] = json::value_from(v.serverInfo);
    // Left out when unset; the other three fields are written each time.
    put(o, "instructions", v.instructions);
}
InitializeResult tag_invoke(json::value_to_tag<InitializeResult>, const json::value& in) {
    Reader r(in, "InitializeResult");
    InitializeResult res;
    res.protocolVersion = r.str("protocolVersion");
    res.capabilities = r.opt_obj("capabilities").value_or(json::object{});
    // serverInfo must be present and an object, unlike capabilities, which may be left out.
    res.serverInfo = json::value_to<Implementation>(json::value(r.obj("serverInfo")));
    res.instructions = r.opt_str("instructions");
    return res;
}

// ---- annotations ----

void tag_invoke(json::value_from_tag, json::value& out, const Annotations& v) {
    auto& o = as_obj(out);
    put(o, "audience", v.audience);
    put(o, "priority", v.priority);
    put(o, "lastModified", v.lastModified);
}
Annotations tag_invoke(json::value_to_tag<Annotations>, const json::value& in) {
    Reader r(in, "Annotations");
    Annotations a;
    if (const json::array* aud = r.opt_arr("audience")) {
        // Setting the optional before the loop keeps an empty array distinct from a missing one:
        // the first gives an empty list, the second leaves audience unset.
        a.audience.emplace();
        for (const auto& s : *aud) {
            // The message names the audience field, not the position of the wrong element.
            if (!s.is_string()) r.fail("audience", "must hold strings");
            a.audience->emplace_back(s.get_string());
        }
    }
    a.priority = r.opt_number("priority");
    a.lastModified = r.opt_str("lastModified");
    return a;
}

void tag_invoke(json::value_from_tag, json::value& out, const ToolAnnotations& v) {
    // Each hint has three states, true, false and unset, and the unset ones are not written, so
    // the receiver can apply its own defaults.
    auto& o = as_obj(out);
    put(o, "title", v.title);
    put(o, "readOnlyHint", v.readOnlyHint);
    put(o, "destructiveHint", v.destructiveHint);
    put(o, "idempotentHint", v.idempotentHint);
    put(o, "openWorldHint", v.openWorldHint);
}
ToolAnnotations tag_invoke(json::value_to_tag<ToolAnnotations>, const json::value& in) {
    Reader r(in, "ToolAnnotations");
    // The initialisers follow the member order of the struct; three of the hints in the wrong
    // order would still compile, as they share one type.
    return ToolAnnotations{r.opt_str("title"), r.opt_bool("readOnlyHint"), r.opt_bool("destructiveHint"),
                           r.opt_bool("idempotentHint"), r.opt_bool("openWorldHint")};
}

// ---- tools ----

void tag_invoke(json::value_from_tag, json::value& out, const Tool& v) {
    auto& o = as_obj(out);
    o["name"] = v.name;
    put(o, "title", v.title);
    put(o, "description", v.description);
    // Written even when empty, since reading a Tool back requires inputSchema.
    o["inputSchema"] = v.inputSchema;
    put(o, "outputSchema", v.outputSchema);
    put(o, "annotations", v.annotations);
}
Tool tag_invoke(json::value_to_tag<Tool>, const json::value& in) {
    Reader r(in, "Tool");
    Tool t;
    t.name = r.str("name");
    t.title = r.opt_str("title");
    t.description = r.opt_str("description");
    // The schema must be an object but is kept as it came; its contents are not checked here.
    t.inputSchema = r.obj("inputSchema");
    t.outputSchema = r.opt_obj("outputSchema");
    t.annotations = r.opt<ToolAnnotations>("annotations");
    return t;
}

// ---- content ----

void tag_invoke(json::value_from_tag, json::value& out, const TextContent& v) {
    auto& o = as_obj(out);
    o.reserve(v.annotations ? 3 : 2);  // a small object grows one entry at a time
    o["type"] = "text";
    o["text"] = v.text;
    put(o, "annotations", v.annotations);
}
// The type key is not looked at: content_from_json has already chosen this conversion by it. A
// direct call accepts an object without one.
TextContent tag_invoke(json::value_to_tag<TextContent>, const json::value& in) {
    Reader r(in, "TextContent");
    return TextContent{r.str("text"), r.opt<Annotations>("annotations")};
}

void tag_invoke(json::value_from_tag, json::value& out, const ImageContent& v) {
    auto& o = as_obj(out);
    o["type"] = "image";
    o["data"] = v.data;
    o["mimeType"] = v.mimeType;
    put(o, "annotations", v.annotations);
}
ImageContent tag_invoke(json::value_to_tag<ImageContent>, const json::value& in) {
    Reader r(in, "ImageContent");
    // data and mimeType are both required strings; data is passed on as text and is not decoded
    // here.
    return ImageContent{r.str("data"), r.str("mimeType"), r.opt<Annotations>("annotations")};
}

void tag_invoke(json::value_from_tag, json::value& out, const AudioContent& v) {
    auto& o = as_obj(out);
    o["type"] = "audio";
    o["data"] = v.data;
    o["mimeType"] = v.mimeType;
    put(o, "annotations", v.annotations);
}
AudioContent tag_invoke(json::value_to_tag<AudioContent>, const json::value& in) {
    Reader r(in, "AudioContent");
    // Same fields and rules as an image; the type string read by content_from_json is what tells
    // them apart.
    return AudioContent{r.str("data"), r.str("mimeType"), r.opt<Annotations>("annotations")};
}

void tag_invoke(json::value_from_tag, json::value& out, const TextResourceContents& v) {
    auto& o = as_obj(out);
    o["uri"] = v.uri;
    put(o, "mimeType", v.mimeType);
    o["text"] = v.text;
}
TextResourceContents tag_invoke(json::value_to_tag<TextResourceContents>, const json::value& in) {
    Reader r(in, "TextResourceContents");
    // text is required here too, so a direct conversion fails without it, whatever the dispatcher
    // below checks.
    return TextResourceContents{r.str("uri"), r.opt_str("mimeType"), r.str("text")};
}

void tag_invoke(json::value_from_tag, json::value& out, const BlobResourceContents& v) {
    auto& o = as_obj(out);
    o["uri"] = v.uri;
    put(o, "mimeType", v.mimeType);
    o["blob"] = v.blob;
}
BlobResourceContents tag_invoke(json::value_to_tag<BlobResourceContents>, const json::value& in) {
    Reader r(in, "BlobResourceContents");
    // blob is kept in its encoded string form, with no decoding.
    return BlobResourceContents{r.str("uri"), r.opt_str("mimeType"), r.str("blob")};
}

json::value resource_contents_to_json(const ResourceContents& c) {
    // The visitor hands the active alternative to its own value_from overload; the result carries
    // no tag, so a reader has to tell the kinds apart by their fields.
    return std::visit([](const auto& x) { return json::value_from(x); }, c);
}
ResourceContents resource_contents_from_json(const json::value& v) {
    Reader r(v, "ResourceContents");
    // text is tried first, so an object with both becomes text. Since get treats null as absent,
    // {"text":null,"blob":"AA=="} goes to the blob branch.
    if (r.get("text")) return json::value_to<TextResourceContents>(v);
    if (r.get("blob")) return json::value_to<BlobResourceContents>(v);
    r.fail("", "needs text or blob");
}

void tag_invoke(json::value_from_tag, json::value& out, const EmbeddedResource& v) {
    auto& o = as_obj(out);
    o["type"] = "resource";
    // The contents sit one level down, under their own key, while annotations belong to the outer
    // item.
    o["resource"] = resource_contents_to_json(v.resource);
    put(o, "annotations", v.annotations);
}
EmbeddedResource tag_invoke(json::value_to_tag<EmbeddedResource>, const json::value& in) {
    Reader r(in, "EmbeddedResource");
    // The copied object lives in a temporary until the call returns, and the Reader made inside
    // does not outlast it.
    return EmbeddedResource{resource_contents_from_json(json::value(r.obj("resource"))),
                            r.opt<Annotations>("annotations")};
}

void tag_invoke(json::value_from_tag, json::value& out, const ResourceLink& v) {
    auto& o = as_obj(out);
    // The type string is what sets this apart from a Resource, whose other fields are the same.
    o["type"] = "resource_link";
    o["uri"] = v.uri;
    o["name"] = v.name;
    put(o, "title", v.title);
    put(o, "description", v.description);
    put(o, "mimeType", v.mimeType);
    put(o, "size", v.size);
    put(o, "annotations", v.annotations);
}
ResourceLink tag_invoke(json::value_to_tag<ResourceLink>, const json::value& in) {
    Reader r(in, "ResourceLink");
    // uri and name are required. size goes through opt_int, so 1024.0 is taken as 1024 and "1024"
    // is refused.
    return ResourceLink{r.str("uri"),           r.str("name"),         r.opt_str("title"),
                        r.opt_str("description"), r.opt_str("mimeType"), r.opt_int("size"),
                        r.opt<Annotations>("annotations")};
}

// Written back exactly as read, with its own type key, so a kind this code does not know survives
// a round trip.
void tag_invoke(json::value_from_tag, json::value& out, const UnknownContent& v) { out = v.raw; }
UnknownContent tag_invoke(json::value_to_tag<UnknownContent>, const json::value& in) {
    // The Reader is here for its check that the value is an object; the fields are not examined.
    Reader r(in, "Content");
    return UnknownContent{r.raw()};
}

json::value content_to_json(const ContentBlock& c) {
    return std::visit([](const auto& x) { return json::value_from(x); }, c);
}

// Reads type first, then lets the matching conversion read the same value again. An unlisted type,
// say "video", is not an error: the whole object is kept as UnknownContent. A missing type does
// throw.
ContentBlock content_from_json(const json::value& v) {
    Reader r(v, "Content");
    std::string type = r.str("type");
    if (type == "text") return json::value_to<TextContent>(v);
    if (type == "image") return json::value_to<ImageContent>(v);
    if (type == "audio") return json::value_to<AudioContent>(v);
    if (type == "resource") return json::value_to<EmbeddedResource>(v);
    if (type == "resource_link") return json::value_to<ResourceLink>(v);
    return UnknownContent{r.raw()};
}

// ---- results ----

void tag_invoke(json::value_from_tag, json::value& out, const ListToolsResult& v) {
    auto& o = as_obj(out);
    o["tools"] = json::value_from(v.tools);
    put(o, "nextCursor", v.nextCursor);
}
ListToolsResult tag_invoke(json::value_to_tag<ListToolsResult>, const json::value& in) {
    Reader r(in, "ListToolsResult");
    // The array must be present, though it may be empty. In the protocol a missing nextCursor
    // means there are no further pages.
    return ListToolsResult{r.list<Tool>("tools"), r.opt_str("nextCursor")};
}

void tag_invoke(json::value_from_tag, json::value& out, const CallToolResult& v) {
    auto& o = as_obj(out);
    o.reserve(v.structuredContent ? 3 : 2);
    json::array content;
    // Sized up front so the array is not regrown while items are added.
    content.reserve(v.content.size());
    for (const auto& c : v.content) content.push_back(content_to_json(c));
    o["content"] = std::move(content);
    put(o, "structuredContent", v.structuredContent);
    // Written even when false, although reading treats a missing isError as false.
    o["isError"] = v.isError;
}
CallToolResult tag_invoke(json::value_to_tag<CallToolResult>, const json::value& in) {
    Reader r(in, "CallToolResult");
    CallToolResult res;
    // A missing content gives an empty list instead of an error, but one bad item fails the whole
    // result.
    if (const json::array* content = r.opt_arr("content"))
        for (const auto& c : *content) res.content.push_back(content_from_json(c));
    res.isError = r.opt_bool("isError").value_or(false);
    res.structuredContent = r.opt_obj("structuredContent");
    return res;
}

namespace {

// The fields of one content item, in the order of its value_from: the common kinds are
// written directly, annotations and unknown kinds through their JSON value.
struct ContentWriter {
    // The caller's buffer, held by reference: the write functions append to it and leave earlier
    // text alone.
    std::string& out;

    // Starts with a comma, so an object's first field must be written by hand before this is used.
    // The name goes out without escaping, so pass plain literals.
    void key(const char* k) {
        out += ",\"";
        out += k;
        out += "\":";
    }
    void str(const char* k, const std::string& v) {
        key(k);
        velk::append_json_string(out, v);
    }
    // Matches put: an unset value leaves neither a key nor a null.
    void opt_str(const char* k, const std::optional<std::string>& v) {
        if (v) str(k, *v);
    }
    void annotations(const std::optional<Annotations>& a) {
        if (!a) return;
        key("annotations");
        // Goes through a JSON value, so the Annotations conversion stays the one place that lists
        // those fields.
        jsonrpc::append_json(out, json::value_from(*a));
    }
    void resource(const ResourceContents& c) {
        std::visit(
            [&](const auto& r) {
                // uri is the first field, so it is written directly; key would put a comma right
                // after the brace.
                out += "{\"uri\":";
                velk::append_json_string(out, r.uri);
                opt_str("mimeType", r.mimeType);
                // The branch is settled at compile time because each of the two types has just one
                // of the members text and blob. decay_t strips the const reference that decltype
                // reports for r.
                if constexpr (std::is_same_v<std::decay_t<decltype(r)>, TextResourceContents>) str("text", r.text);
                else str("blob", r.blob);
                out += '}';
            },
            c);
    }

    void operator()(const TextContent& c) {
        out += R"({"type":"text")";
        str("text", c.text);
        annotations(c.annotations);
        out += '}';
    }
    void operator()(const ImageContent& c) { media("image", c.data, c.mimeType, c.annotations); }
    void operator()(const AudioContent& c) { media("audio", c.data, c.mimeType, c.annotations); }
    // Shared by images and audio, whose fields differ only in the type string. type is written
    // unescaped, which suits the two literals passed above.
    void media(const char* type, const std::string& data, const std::string& mime, const std::optional<Annotations>& a) {
        out += R"({"type":")";
        out += type;
        out += '"';
        str("data", data);
        str("mimeType", mime);
        annotations(a);
        out += '}';
    }
    void operator()(const EmbeddedResource& c) {
        out += R"({"type":"resource")";
        key("resource");
        resource(c.resource);
        // Written after the inner object has closed, so these annotations belong to the item and
        // not to the resource.
        annotations(c.annotations);
        out += '}';
    }
    void operator()(const ResourceLink& c) {
        out += R"({"type":"resource_link")";
        str("uri", c.uri);
        str("name", c.name);
        opt_str("title", c.title);
        opt_str("description", c.description);
        opt_str("mimeType", c.mimeType);
        // Written as a bare number, without quotes, to match what opt_int accepts.
        if (c.size) {
            key("size");
            out += std::to_string(*c.size);
        }
        annotations(c.annotations);
        out += '}';
    }
    // The raw object already holds its type key, so nothing is added around it.
    void operator()(const UnknownContent& c) { jsonrpc::append_json(out, json::value(c.raw)); }
};

}  // namespace

// Appends to out without clearing it, so a caller can write an envelope around the result. A
// result with the one text "hi" adds {"content":[{"type":"text","text":"hi"}],"isError":false}. A
// field added to a content conversion above needs a matching write in ContentWriter, or the two
// outputs drift apart.
void append_json(std::string& out, const CallToolResult& result) {
    out += R"({"content":[)";
    ContentWriter w{out};
    bool first = true;
    for (const auto& c : result.content) {
        // The comma goes before each item but the first, so an empty list comes out as [].
        if (!first) out += ',';
        first = false;
        std::visit(w, c);
    }
    out += ']';
    // An empty but set object is still written, as {}.
    if (result.structuredContent) {
        out += R"(,"structuredContent":)";
        jsonrpc::append_json(out, json::value(*result.structuredContent));
    }
    // Both literals also carry the brace that closes the result, so nothing may be appended to the
    // object after this.
    out += result.isError ? R"(,"isError":true})" : R"(,"isError":false})";
}

void tag_invoke(json::value_from_tag, json::value& out, const Resource& v) {
    auto& o = as_obj(out);
    // Same fields as a ResourceLink, but without a type key, since a resource list holds a single
    // kind of record.
    o["uri"] = v.uri;
    o["name"] = v.name;
    put(o, "title", v.title);
    put(o, "description", v.description);
    put(o, "mimeType", v.mimeType);
    put(o, "size", v.size);
    put(o, "annotations", v.annotations);
}
Resource tag_invoke(json::value_to_tag<Resource>, const json::value& in) {
    Reader r(in, "Resource");
    // Only uri and name are required; the initialisers follow the member order of the struct.
    return Resource{r.str("uri"),           r.str("name"),         r.opt_str("title"),
                    r.opt_str("description"), r.opt_str("mimeType"), r.opt_int("size"),
                    r.opt<Annotations>("annotations")};
}

void tag_invoke(json::value_from_tag, json::value& out, const ListResourcesResult& v) {
    auto& o = as_obj(out);
    o["resources"] = json::value_from(v.resources);
    put(o, "nextCursor", v.nextCursor);
}
ListResourcesResult tag_invoke(json::value_to_tag<ListResourcesResult>, const json::value& in) {
    Reader r(in, "ListResourcesResult");
    // An error in one resource fails the whole page, with the message naming Resource and the
    // field.
    return ListResourcesResult{r.list<Resource>("resources"), r.opt_str("nextCursor")};
}

void tag_invoke(json::value_from_tag, json::value& out, const ReadResourceResult& v) {
    auto& o = as_obj(out);
    json::array a;
    // Each element is a variant, so it goes through the helper that picks its active kind.
    for (const auto& x : v.contents) a.push_back(resource_contents_to_json(x));
    o["contents"] = std::move(a);
}
ReadResourceResult tag_invoke(json::value_to_tag<ReadResourceResult>, const json::value& in) {
    Reader r(in, "ReadResourceResult");
    ReadResourceResult res;
    // contents is required here, unlike content in CallToolResult, which may be missing.
    for (const auto& c : r.arr("contents")) res.contents.push_back(resource_contents_from_json(c));
    return res;
}

void tag_invoke(json::value_from_tag, json::value& out, const ResourceTemplate& v) {
    auto& o = as_obj(out);
    // Holds a pattern, not a finished address, and is copied without being expanded or checked.
    o["uriTemplate"] = v.uriTemplate;
    o["name"] = v.name;
    put(o, "title", v.title);
    put(o, "description", v.description);
    put(o, "mimeType", v.mimeType);
    put(o, "annotations", v.annotations);
}
ResourceTemplate tag_invoke(json::value_to_tag<ResourceTemplate>, const json::value& in) {
    Reader r(in, "ResourceTemplate");
    // There is no size here, unlike Resource; a size key in the input is ignored.
    return ResourceTemplate{r.str("uriTemplate"),     r.str("name"),         r.opt_str("title"),
                            r.opt_str("description"), r.opt_str("mimeType"), r.opt<Annotations>("annotations")};
}

void tag_invoke(json::value_from_tag, json::value& out, const ListResourceTemplatesResult& v) {
    auto& o = as_obj(out);
    o["resourceTemplates"] = json::value_from(v.resourceTemplates);
    put(o, "nextCursor", v.nextCursor);
}
ListResourceTemplatesResult tag_invoke(json::value_to_tag<ListResourceTemplatesResult>, const json::value& in) {
    Reader r(in, "ListResourceTemplatesResult");
    // The key is resourceTemplates, not resources, so a page of plain resources fails here as a
    // missing array.
    return ListResourceTemplatesResult{r.list<ResourceTemplate>("resourceTemplates"), r.opt_str("nextCursor")};
}

void tag_invoke(json::value_from_tag, json::value& out, const PromptArgument& v) {
    auto& o = as_obj(out);
    o["name"] = v.name;
    put(o, "description", v.description);
    // Left out when unset, so false and unspecified stay distinct across a round trip.
    put(o, "required", v.required);
}
PromptArgument tag_invoke(json::value_to_tag<PromptArgument>, const json::value& in) {
    Reader r(in, "PromptArgument");
    return PromptArgument{r.str("name"), r.opt_str("description"), r.opt_bool("required")};
}

void tag_invoke(json::value_from_tag, json::value& out, const Prompt& v) {
    auto& o = as_obj(out);
    o["name"] = v.name;
    put(o, "title", v.title);
    put(o, "description", v.description);
    put(o, "arguments", v.arguments);
}
Prompt tag_invoke(json::value_to_tag<Prompt>, const json::value& in) {
    Reader r(in, "Prompt");
    Prompt p{r.str("name"), r.opt_str("title"), r.opt_str("description"), std::nullopt};
    // opt_arr serves as the test for presence, since list would throw on a missing key. An empty
    // array gives a set, empty list, while a missing or null one leaves arguments unset.
    if (r.opt_arr("arguments")) p.arguments = r.list<PromptArgument>("arguments");
    return p;
}

void tag_invoke(json::value_from_tag, json::value& out, const ListPromptsResult& v) {
    auto& o = as_obj(out);
    o["prompts"] = json::value_from(v.prompts);
    put(o, "nextCursor", v.nextCursor);
}
ListPromptsResult tag_invoke(json::value_to_tag<ListPromptsResult>, const json::value& in) {
    Reader r(in, "ListPromptsResult");
    // As with the other pages, prompts must be an array, and nextCursor is passed on without being
    // interpreted.
    return ListPromptsResult{r.list<Prompt>("prompts"), r.opt_str("nextCursor")};
}

}  // namespace velk::mcp
