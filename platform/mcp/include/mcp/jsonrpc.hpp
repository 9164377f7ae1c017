#pragma once
/// @file
/// @brief JSON-RPC 2.0 messages without I/O: decoding one message from text, encoding it
/// back, and matching responses to requests by id.
///
/// MCP sends one JSON-RPC message per frame (a line on stdio, a body or an SSE event on
/// HTTP). Batches (JSON arrays) are refused: MCP revisions after 2025-03-26 dropped them
/// and no peer we talk to sends them.

#include <velk/json_text.hpp>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace velk::mcp::jsonrpc {

/// Error codes of JSON-RPC 2.0.
inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t INVALID_REQUEST = -32600;
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INVALID_PARAMS = -32602;
inline constexpr std::int64_t INTERNAL_ERROR = -32603;

/// @brief A request id: a number or a string. 1 and "1" are different ids.
using Id = std::variant<std::int64_t, std::string>;

/// The id as JSON (a number or a string).
boost::json::value id_to_json(const Id& id);
/// Text form for messages and logs: 7 or "abc" (strings quoted).
std::string id_text(const Id& id);

struct Request {
    Id id;
    std::string method;
    /// Absent when the message had no "params".
    std::optional<boost::json::value> params;
};

struct Notification {
    std::string method;
    std::optional<boost::json::value> params;
};

struct ErrorObject {
    std::int64_t code = INTERNAL_ERROR;
    std::string message;
    std::optional<boost::json::value> data;
};

struct Response {
    Id id;
    boost::json::value result;
};

struct ErrorResponse {
    /// None when the peer could not tell which request failed (parse errors): the wire
    /// carries "id": null then.
    std::optional<Id> id;
    ErrorObject error;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

/// @brief A frame that is not a valid JSON-RPC message. `code` is PARSE_ERROR for text
/// that is not JSON and INVALID_REQUEST for JSON that is not a message (a batch
/// included); `id` is the request's id when it could still be read, so a server can
/// answer the right request.
class DecodeError : public std::runtime_error {
public:
    DecodeError(std::int64_t code, const std::string& what, std::optional<Id> id = std::nullopt)
        : std::runtime_error(what), code_(code), id_(std::move(id)) {}
    std::int64_t code() const noexcept { return code_; }
    const std::optional<Id>& id() const noexcept { return id_; }

    /// The error response a server sends for this frame.
    ErrorResponse to_response() const;

private:
    std::int64_t code_;
    std::optional<Id> id_;
};

/// Decodes one message from its JSON text. Throws `DecodeError`.
Message decode(std::string_view text);
/// Decodes one message from a parsed JSON value. Throws `DecodeError` (INVALID_REQUEST).
Message decode_json(const boost::json::value& value);

/// The JSON form of a message, with "jsonrpc": "2.0" first.
boost::json::value to_json(const Message& message);
/// The compact JSON text of a message (no line break inside or at the end).
std::string encode(const Message& message);
/// Appends the text of encode(message) to `out`: a sender that keeps its buffer between
/// messages writes each frame without allocating.
void encode_to(std::string& out, const Message& message);
/// Appends the compact JSON text of a value, or a string quoted and escaped, as
/// boost::json::serialize writes them.
using velk::append_json;
/// Appends the JSON text of `id` (a number, or a quoted string) to `out`.
void append_id(std::string& out, const Id& id);
using velk::append_json_string;

/// The method of a request or notification; empty for responses.
std::string_view method_of(const Message& message);

/// True when `message` is the answer (result or error) to the request with `id`.
bool answers(const Message& message, const Id& id);

}  // namespace velk::mcp::jsonrpc
