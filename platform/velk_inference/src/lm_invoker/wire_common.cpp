/*
 * Turns loosely shaped JSON from providers and prompts into plain text, argument objects and image
 * pieces. Flattening is lenient, falling back to JSON text for what it does not recognise, whereas
 * the parsers throw invalid_response on malformed input. No state is kept between calls.
 */
#include "wire_common.hpp"

#include <velk/encoding.hpp>

namespace velk_inference::lm_invoker {

// An error object without a string message does not end the search:
// {"error":{"code":1},"message":"x"} falls through to the top-level message and gives "x".
std::optional<std::string> ProviderWire::error_message(const boost::json::value& body) const {
    // {"error": {"message": ...}} (OpenAI, Anthropic, Google), {"error": "text"}, or
    // {"message": ...}.
    if (!body.is_object()) return std::nullopt;
    const auto& o = body.get_object();
    if (auto e = o.if_contains("error")) {
        if (e->is_string()) return std::string(e->get_string());
        if (auto eo = detail::as_object(e))
            if (auto m = detail::as_string(eo->if_contains("message"))) return m;
    }
    if (auto m = detail::as_string(o.if_contains("message"))) return m;
    return std::nullopt;
}

std::string redact_secret(std::string_view text, std::string_view secret) { return velk::redact_secret(text, secret); }

namespace detail {

// Tool calls and tool results are skipped. Empty pieces add no line either, so "a", "" and "b"
// give "a\nb".
std::string join_text(const std::vector<PromptContent>& contents) {
    std::string out;
    for (const auto& c : contents) {
        std::string piece;
        if (auto s = std::get_if<std::string>(&c)) piece = *s;
        else if (auto v = std::get_if<boost::json::value>(&c)) piece = json_content_text(*v);
        else continue;
        if (piece.empty()) continue;
        if (!out.empty()) out += "\n";
        out += piece;
    }
    return out;
}

std::string json_content_text(const boost::json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    if (v.is_null()) return "";
    if (v.is_array()) {
        std::string out;
        // One part that is not text discards the collected text and serializes the whole list, so
        // nothing is silently lost. ["a",{"type":"text","text":"b"}] gives "ab", and an empty list
        // gives "".
        bool all_text = true;
        for (const auto& part : v.get_array()) {
            if (part.is_string()) {
                out += part.get_string();
                continue;
            }
            auto po = as_object(&part);
            auto type = po ? as_string(po->if_contains("type")) : std::nullopt;
            if (type && *type == "text") {
                if (auto t = as_string(po->if_contains("text"))) out += *t;
            } else {
                all_text = false;
            }
        }
        if (all_text) return out;
    }
    return boost::json::serialize(v);
}

boost::json::object parse_arguments(std::string_view label, std::string_view text) {
    // Blank text counts as a call without arguments; the JSON parser would reject it.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
    boost::system::error_code ec;
    auto v = velk::read_json(text, ec);
    // Valid JSON is not enough: [1] parses but is refused, since arguments are looked up by name.
    if (ec || !v.is_object()) invalid(label, "tool call arguments are not a JSON object");
    return std::move(v.get_object());
}

boost::json::value parse_event_json(std::string_view label, std::string_view data) {
    boost::system::error_code ec;
    auto v = velk::read_json(data, ec);
    if (ec) invalid(label, "a streamed event is not JSON");
    return v;
}

// The text, inline_image and image_url callbacks must be set, as they are called unchecked; only
// other may be left empty. Pieces are delivered in list order.
void visit_content_parts(const boost::json::value& v, const ContentPartVisitor& visit) {
    namespace json = boost::json;
    auto add_text = [&](std::string text) {
        if (!text.empty()) visit.text(std::move(text));
    };
    if (!v.is_array()) {
        add_text(json_content_text(v));
        return;
    }
    for (const auto& part : v.get_array()) {
        auto po = as_object(&part);
        auto type = po ? as_string(po->if_contains("type")) : std::nullopt;
        if (part.is_string()) {
            add_text(std::string(part.get_string()));
        } else if (type && *type == "text") {
            add_text(as_string(po->if_contains("text")).value_or(""));
        } else if (type && *type == "image_url") {
            auto iu = po->if_contains("image_url");
            // The address may be the value itself or sit in an object under "url". If neither
            // gives a string, url is empty and the part is dropped.
            std::string url = iu && iu->is_string() ? std::string(iu->get_string())
                              : as_object(iu) ? as_string(as_object(iu)->if_contains("url")).value_or("")
                                              : "";
            std::string mime, data;
            if (split_data_url(url, mime, data)) visit.inline_image(mime, data);
            else if (!url.empty()) visit.image_url(url);
        } else if (!(po && visit.other && visit.other(*po))) {
            add_text(json::serialize(part));
        }
    }
}

// For data:image/png;base64,AAAA the comma is at 21, meta is image/png;base64 and its marker is at
// 9, giving image/png and AAAA. On false, mime and data are left untouched.
bool split_data_url(std::string_view url, std::string& mime, std::string& data) {
    if (url.substr(0, 5) != "data:") return false;
    auto comma = url.find(',');
    if (comma == std::string_view::npos) return false;
    auto meta = url.substr(5, comma - 5);
    auto b64 = meta.find(";base64");
    if (b64 == std::string_view::npos) return false;
    mime = std::string(meta.substr(0, b64));
    data = std::string(url.substr(comma + 1));
    return true;
}

std::string new_call_id() { return "call_" + velk::uuid4_hex().substr(0, 24); }

}  // namespace detail
}  // namespace velk_inference::lm_invoker
