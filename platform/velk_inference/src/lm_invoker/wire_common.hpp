#pragma once
// Helpers shared by the wire formats.

#include "velk_inference/lm_invoker/errors.hpp"
#include "velk_inference/lm_invoker/wire.hpp"

#include <velk/json_read.hpp>
#include <velk/secret_text.hpp>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace velk_inference::lm_invoker::detail {

[[noreturn]] inline void invalid(std::string_view label, std::string_view what) {
    std::string msg(label);
    msg += " API returned an invalid response: ";
    msg += what;
    throw InvokerError(InvokerError::Reason::invalid_response, msg);
}

inline const boost::json::object* as_object(const boost::json::value* v) {
    return v && v->is_object() ? &v->get_object() : nullptr;
}
inline const boost::json::array* as_array(const boost::json::value* v) {
    return v && v->is_array() ? &v->get_array() : nullptr;
}
inline std::optional<std::string> as_string(const boost::json::value* v) {
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}
inline long long as_count(const boost::json::value* v) {
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<long long>(v->get_uint64());
    if (v->is_double() && v->get_double() >= 0 && v->get_double() < 9e18) return static_cast<long long>(v->get_double());
    return 0;
}

/// Text items of contents joined with "\n" (system prompts).
std::string join_text(const std::vector<PromptContent>& contents);

/// The text of a content part list or other JSON value: text parts joined, other values as
/// JSON text.
std::string json_content_text(const boost::json::value& v);

/// Parses tool-call arguments sent as JSON text; "" gives {}.
boost::json::object parse_arguments(std::string_view label, std::string_view text);

/// Parses an SSE data field as JSON, or fails as invalid_response.
boost::json::value parse_event_json(std::string_view label, std::string_view data);

/// A data URL "data:<mime>;base64,<data>" split into mime type and data.
bool split_data_url(std::string_view url, std::string& mime, std::string& data);

/// What to do with each piece of a content part list (OpenAI-style parts).
struct ContentPartVisitor {
    /// A non-empty text.
    std::function<void(std::string)> text;
    /// An image given as a data URL.
    std::function<void(const std::string& mime, const std::string& data)> inline_image;
    /// An image given by address.
    std::function<void(const std::string& url)> image_url;
    /// Any other part object; true when it was taken as it is, else it becomes JSON text.
    std::function<bool(const boost::json::object&)> other;
};

/// Walks a content value: a plain value is one text; a list gives its strings and text parts
/// as texts, image_url parts as images, and anything else to `other` or as JSON text.
void visit_content_parts(const boost::json::value& v, const ContentPartVisitor& visit);

std::string new_call_id();

}  // namespace velk_inference::lm_invoker::detail
