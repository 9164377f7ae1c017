/*
 * Turns JSON-RPC 2.0 text into a typed message and back. Decoding parses the text, checks the
 * envelope and picks one of four message types by the keys present; input that fits none throws a
 * DecodeError, which can turn itself into the error answer to send. Encoding has two routes, one
 * building a JSON tree and one appending text directly, and both must write the same keys in the
 * same order. The remaining helpers read a decoded message without changing it.
 */
#include "mcp/jsonrpc.hpp"
#include <velk/json_read.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace velk::mcp::jsonrpc {

namespace json = boost::json;

json::value id_to_json(const Id& id) {
    if (auto* n = std::get_if<std::int64_t>(&id)) return *n;
    return json::string(std::get<std::string>(id));
}

// A string id keeps its JSON quotes and escapes, so the number 1 gives 1 and the string "1" gives
// "1" in quotes: the two stay distinct as text.
std::string id_text(const Id& id) {
    if (auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
    return json::serialize(json::string(std::get<std::string>(id)));
}

// An id that was not known when the error was thrown stays empty here and is written as null by
// the encoders.
ErrorResponse DecodeError::to_response() const {
    return ErrorResponse{id_, ErrorObject{code_, what(), std::nullopt}};
}

namespace {

// An id is a string or an integer; JSON-RPC discourages fractions and null for requests.
std::optional<Id> read_id(const json::value& v) {
    switch (v.kind()) {
    case json::kind::string: return Id{std::string(v.get_string())};
    case json::kind::int64: return Id{v.get_int64()};
    case json::kind::uint64:
        // Ids are held as signed 64-bit numbers, so 9223372036854775807 is accepted and
        // 9223372036854775808 is refused instead of wrapping to a negative id.
        if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Id{static_cast<std::int64_t>(v.get_uint64())};
        return std::nullopt;
    default: return std::nullopt;
    }
}

// Being noreturn, this can end a branch or a function that must otherwise yield a value. Pass the
// id once it has been read, so that the sender can match the error to its request.
[[noreturn]] void invalid(const std::string& what, std::optional<Id> id = std::nullopt) {
    throw DecodeError(INVALID_REQUEST, what, std::move(id));
}

}  // namespace

namespace {

// The message of `value`. With `take`, params, result and error data are moved out of
// `value` instead of copied (the caller drops it afterwards); without, it is not changed.
Message decode_value(json::value& value, bool take) {
    // Both arms yield a value of its own, so the result never refers into the tree. With `take`
    // the source is left moved-from and must not be read again.
    auto grab = [take](json::value& v) { return take ? std::move(v) : json::value(v); };
    if (value.is_array()) invalid("Invalid Request: batches are not supported");
    json::object* obj = value.if_object();
    if (!obj) invalid("Invalid Request: a message must be a JSON object");

    // The id is read before the other checks so that their errors can carry it. A null id passes
    // here and leaves `id` empty; the branches below decide whether that is allowed.
    std::optional<Id> id;
    const json::value* id_v = obj->if_contains("id");
    if (id_v && !id_v->is_null()) {
        id = read_id(*id_v);
        if (!id) invalid("Invalid Request: id must be a string or an integer");
    }

    const json::value* version = obj->if_contains("jsonrpc");
    if (!version || !version->is_string() || version->get_string() != "2.0")
        invalid("Invalid Request: jsonrpc must be \"2.0\"", id);

    // The presence of "method" decides first: an object that also has "result" or "error" is still
    // taken as a request or notification, and those keys are ignored.
    if (const json::value* method = obj->if_contains("method")) {
        if (!method->is_string()) invalid("Invalid Request: method must be a string", id);
        std::optional<json::value> params;
        if (json::value* p = obj->if_contains("params")) {
            if (!p->is_object() && !p->is_array())
                invalid("Invalid Request: params must be an object or an array", id);
            params = grab(*p);
        }
        std::string name(method->get_string());
        // This tests the key, not the parsed id: {"id":null,"method":"x"} is refused, while the
        // same object without "id" becomes a notification.
        if (id_v) {
            if (!id) invalid("Invalid Request: id must be a string or an integer");
            return Request{std::move(*id), std::move(name), std::move(params)};
        }
        return Notification{std::move(name), std::move(params)};
    }

    json::value* result = obj->if_contains("result");
    const json::value* error = obj->if_contains("error");
    if (result && error) invalid("Invalid Request: a response has either result or error", id);
    if (result) {
        if (!id) invalid("Invalid Request: a result needs an id");
        return Response{std::move(*id), grab(*result)};
    }
    if (error) {
        const json::object* e = error->if_object();
        if (!e) invalid("Invalid Request: error must be an object", id);
        ErrorObject out;
        const json::value* code = e->if_contains("code");
        if (code && code->is_int64()) out.code = code->get_int64();
        else if (code && code->is_uint64()) out.code = static_cast<std::int64_t>(code->get_uint64());
        else if (code && code->is_double()) out.code = static_cast<std::int64_t>(code->get_double());
        else invalid("Invalid Request: error code must be an integer", id);
        if (const json::value* m = e->if_contains("message"); m && m->is_string())
            out.message = std::string(m->get_string());
        else invalid("Invalid Request: error message must be a string", id);
        if (const json::value* d = e->if_contains("data")) out.data = *d;
        // Unlike a result, an error may come without an id or with a null one, as when the peer
        // could not read the request's id.
        return ErrorResponse{std::move(id), std::move(out)};
    }
    invalid("Invalid Request: neither a request, a notification nor a response", id);
}

}  // namespace

Message decode_json(const json::value& value) {
    // Not changed without `take`.
    return decode_value(const_cast<json::value&>(value), false);
}

// A parse failure carries no id, since there is no tree to read one from. The tree is local, so
// its parts can be moved out.
Message decode(std::string_view text) {
    boost::system::error_code ec;
    json::value value = velk::read_json(text, ec);
    if (ec) throw DecodeError(PARSE_ERROR, "Parse error");
    return decode_value(value, true);
}

json::value to_json(const Message& message) {
    json::object out;
    out["jsonrpc"] = "2.0";
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Request>) {
                out["id"] = id_to_json(m.id);
                out["method"] = m.method;
                if (m.params) out["params"] = *m.params;
            } else if constexpr (std::is_same_v<T, Notification>) {
                out["method"] = m.method;
                if (m.params) out["params"] = *m.params;
            } else if constexpr (std::is_same_v<T, Response>) {
                out["id"] = id_to_json(m.id);
                out["result"] = m.result;
            } else {
                // The last branch is ErrorResponse. Its id key is written even when empty, as
                // null, whereas absent params and data are left out altogether.
                out["id"] = m.id ? id_to_json(*m.id) : json::value(nullptr);
                json::object e;
                e["code"] = m.error.code;
                e["message"] = m.error.message;
                if (m.error.data) e["data"] = *m.error.data;
                out["error"] = std::move(e);
            }
        },
        message);
    return out;
}

void append_id(std::string& out, const Id& id) {
    if (auto* n = std::get_if<std::int64_t>(&id)) {
        // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no
        // terminating zero, so the end pointer marks the length.
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, *n).ptr;
        out.append(digits, end);
    } else {
        append_json_string(out, std::get<std::string>(id));
    }
}

// The text of to_json(message), written straight from the message: no copy of its params
// or result into a new tree.
void encode_to(std::string& out, const Message& message) {
    // The object is left open here, and each member below starts with its own comma. A request
    // with id 7 and method ping ends as {"jsonrpc":"2.0","id":7,"method":"ping"}.
    out += R"({"jsonrpc":"2.0")";
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Request> || std::is_same_v<T, Notification>) {
                if constexpr (std::is_same_v<T, Request>) {
                    out += R"(,"id":)";
                    append_id(out, m.id);
                }
                out += R"(,"method":)";
                append_json_string(out, m.method);
                if (m.params) {
                    out += R"(,"params":)";
                    append_json(out, *m.params);
                }
            } else if constexpr (std::is_same_v<T, Response>) {
                out += R"(,"id":)";
                append_id(out, m.id);
                out += R"(,"result":)";
                append_json(out, m.result);
            } else {
                out += R"(,"id":)";
                if (m.id) append_id(out, *m.id);
                else out += "null";
                out += R"(,"error":{"code":)";
                out += std::to_string(m.error.code);
                out += R"(,"message":)";
                append_json_string(out, m.error.message);
                if (m.error.data) {
                    out += R"(,"data":)";
                    append_json(out, *m.error.data);
                }
                // Closes the error object only; the message's own brace follows after the visit.
                out += '}';
            }
        },
        message);
    out += '}';
}

std::string encode(const Message& message) {
    std::string out;
    encode_to(out, message);
    return out;
}

// The view points into `message` and is valid only while that lives unchanged. Responses of both
// kinds give an empty view.
std::string_view method_of(const Message& message) {
    if (auto* r = std::get_if<Request>(&message)) return r->method;
    if (auto* n = std::get_if<Notification>(&message)) return n->method;
    return {};
}

// Ids match by type as well as value: 1 does not answer "1". An error without an id answers no
// request.
bool answers(const Message& message, const Id& id) {
    if (auto* r = std::get_if<Response>(&message)) return r->id == id;
    if (auto* e = std::get_if<ErrorResponse>(&message)) return e->id && *e->id == id;
    return false;
}

}  // namespace velk::mcp::jsonrpc
