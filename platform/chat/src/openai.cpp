/*
 * Talks to an OpenAI-style chat completions endpoint, either for a whole answer or as a stream of
 * server-sent events. request_body and message_json turn a ChatRequest into the JSON to post;
 * parse_response and parse_chunk turn the answers back into messages and chunks. Both request
 * paths check the HTTP status before they parse anything, and error text passes through
 * scrub_error_body before it is thrown. The key and base URL are settled once in the constructor
 * and only read afterwards, by coroutines that hold their own pointer to the model.
 */
#include "chat/openai.hpp"

#include "http/client.hpp"
#include "http/sse.hpp"

#include "velk/encoding.hpp"
#include "velk/env.hpp"
#include "velk/errors.hpp"
#include "velk/json_read.hpp"
#include "velk/secret_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace velk::chat {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Maps a message type to the role the endpoint expects: human becomes user, and an AI message
// becomes assistant. A type not handled here is sent under its own name as the role.
json::value message_json(const BaseMessage& m) {
    json::object o;
    std::string_view type = m.type();
    if (type == "system") {
        o["role"] = "system";
        o["content"] = m.content;
    } else if (type == "human") {
        o["role"] = "user";
        o["content"] = m.content;
    } else if (type == "tool") {
        // The static_cast relies on type() returning "tool" for ToolMessage objects only.
        const auto& t = static_cast<const ToolMessage&>(m);
        o["role"] = "tool";
        // List content is flattened to its text parts, so a tool result goes out as a string.
        o["content"] = m.content.is_string() ? m.content : json::value(m.text());
        o["tool_call_id"] = t.tool_call_id;
    } else if (const auto* ai = dynamic_cast<const AIMessage*>(&m)) {
        o["role"] = "assistant";
        std::string text = ai->text();
        if (ai->tool_calls.empty()) {
            o["content"] = ai->content.is_string() ? ai->content : json::value(text);
        } else {
            // A message that only calls tools gets null content instead of an empty string.
            o["content"] = text.empty() ? json::value() : json::value(text);
            json::array calls;
            for (const auto& c : ai->tool_calls) {
                // The arguments travel as a string holding JSON, not as a nested object: {"q": 1}
                // is sent as "{\"q\":1}". parse_arguments undoes this on the way back.
                json::object fn{{"name", c.name}, {"arguments", json::serialize(c.args)}};
                calls.push_back(json::object{{"id", c.id}, {"type", "function"}, {"function", std::move(fn)}});
            }
            o["tool_calls"] = std::move(calls);
        }
    } else {
        o["role"] = std::string(type);
        o["content"] = m.content;
    }
    if (m.name && type != "tool") o["name"] = *m.name;
    return o;
}

std::string trim_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Accepts arguments given as a ready object as well as the usual JSON string.
json::object parse_arguments(const json::value& v) {
    if (v.is_object()) return v.get_object();
    if (!v.is_string() || v.get_string().empty()) return {};
    boost::system::error_code ec;
    // Arguments that do not read (a number out of range included) call the tool with none,
    // so that the tool's own argument error goes back to the model.
    auto parsed = velk::read_json(v.get_string(), ec);
    if (ec || !parsed.is_object()) return {};
    return std::move(parsed.get_object());
}

// A missing key and a value that is not a string both give nullopt, so callers choose their own
// fallback.
std::optional<std::string> text_of(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
}

// A provider may echo the key it refused, and may answer with a body of any size: the text
// that goes on to logs, task states and clients has the key masked and is cut.
[[noreturn]] void raise_status(int status, std::string_view body, std::string_view api_key) {
    throw velk::RuntimeError("Error code: " + std::to_string(status) + " - " + velk::scrub_error_body(body, api_key));
}

// Only called once the status has been accepted, so a parse failure here means a successful answer
// with an unreadable body.
json::value read_answer(const http::Response& res) {
    boost::system::error_code ec;
    json::value body = velk::read_json(res.body, ec);
    if (ec) throw velk::ValueError("OpenAI answer is not valid JSON: " + ec.message());
    return body;
}

}  // namespace

ChatOpenAI::ChatOpenAI(ChatOpenAIOptions options) : options_(std::move(options)) {
    // A key given in the options wins over the environment, even if it is empty.
    api_key_ = options_.api_key ? *options_.api_key : velk::getenv("OPENAI_API_KEY").value_or("");
    std::string base = options_.base_url ? *options_.base_url
                                         : velk::getenv("OPENAI_BASE_URL").value_or("https://api.openai.com/v1");
    // Covers a base URL that was given but is empty, in the options or in the environment;
    // value_or replaces only a missing one.
    if (base.empty()) base = "https://api.openai.com/v1";
    // Both request paths append "/chat/completions", so a trailing slash left here would double up
    // in the URL.
    base_url_ = trim_slash(std::move(base));
}

// Renames the provider's token counts to the names used in usage_metadata. A missing count becomes
// 0, and a missing total is computed from the two parts: 12 prompt and 5 completion tokens give
// 17.
json::object ChatOpenAI::usage_metadata(const json::object& usage) {
    auto num = [&](std::string_view k) -> std::int64_t {
        auto it = usage.find(k);
        return it != usage.end() ? velk::json_int_or(it->value(), 0) : 0;
    };
    json::object u;
    u["input_tokens"] = num("prompt_tokens");
    u["output_tokens"] = num("completion_tokens");
    u["total_tokens"] = usage.contains("total_tokens") ? num("total_tokens") : num("prompt_tokens") + num("completion_tokens");
    if (auto it = usage.find("prompt_tokens_details"); it != usage.end() && it->value().is_object()) {
        const auto& d = it->value().get_object();
        json::object in;
        if (auto c = d.find("cached_tokens"); c != d.end() && c->value().is_number()) in["cache_read"] = c->value();
        if (auto a = d.find("audio_tokens"); a != d.end() && a->value().is_number()) in["audio"] = a->value();
        // The detail object is added only if it has an entry, so an absent breakdown does not look
        // like a reported zero.
        if (!in.empty()) u["input_token_details"] = std::move(in);
    }
    if (auto it = usage.find("completion_tokens_details"); it != usage.end() && it->value().is_object()) {
        const auto& d = it->value().get_object();
        json::object out;
        if (auto r = d.find("reasoning_tokens"); r != d.end() && r->value().is_number()) out["reasoning"] = r->value();
        if (auto a = d.find("audio_tokens"); a != d.end() && a->value().is_number()) out["audio"] = a->value();
        if (!out.empty()) u["output_token_details"] = std::move(out);
    }
    return u;
}

json::object ChatOpenAI::request_body(const ChatRequest& request, bool stream) const {
    json::object body;
    body["model"] = options_.model;
    json::array messages;
    for (const auto& m : request.messages)
        if (m) messages.push_back(message_json(*m));
    body["messages"] = std::move(messages);
    // A tool choice is sent only together with tools; without any it is dropped.
    if (!request.tools.empty()) {
        body["tools"] = request.tools;
        if (request.tool_choice) {
            const auto& c = *request.tool_choice;
            // Any string other than the three modes is taken as a tool name: "search" becomes
            // {"type": "function", "function": {"name": "search"}}. An object passes through
            // unchanged.
            if (c.is_string() && c != "auto" && c != "none" && c != "required")
                body["tool_choice"] = json::object{{"type", "function"}, {"function", json::object{{"name", c}}}};
            else
                body["tool_choice"] = c;
        }
    }
    if (options_.temperature) body["temperature"] = *options_.temperature;
    if (options_.max_tokens) body["max_tokens"] = *options_.max_tokens;
    if (stream) {
        body["stream"] = true;
        // Asks for token counts in the stream, which parse_chunk picks up from the "usage" field.
        if (options_.stream_usage) body["stream_options"] = json::object{{"include_usage", true}};
    }
    return body;
}

// Reads only the first choice and tolerates missing fields, so an answer without choices gives a
// message with empty content. Only a body that is not an object is an error.
std::shared_ptr<AIMessage> ChatOpenAI::parse_response(const json::value& body) {
    if (!body.is_object()) throw velk::ValueError("OpenAI answer is not a JSON object");
    const auto& o = body.get_object();
    auto reply = std::make_shared<AIMessage>(json::value(""));
    auto choices = o.find("choices");
    if (choices != o.end() && choices->value().is_array() && !choices->value().get_array().empty() &&
        choices->value().get_array()[0].is_object()) {
        const auto& choice = choices->value().get_array()[0].get_object();
        if (auto msg = choice.find("message"); msg != choice.end() && msg->value().is_object()) {
            const auto& m = msg->value().get_object();
            // Null content, as sent with pure tool calls, leaves the empty string set above, so
            // content keeps a text value.
            if (auto c = m.find("content"); c != m.end() && !c->value().is_null()) reply->content = c->value();
            if (auto calls = m.find("tool_calls"); calls != m.end() && calls->value().is_array()) {
                for (const auto& call : calls->value().get_array()) {
                    if (!call.is_object()) continue;
                    const auto& co = call.get_object();
                    ToolCall tc;
                    tc.id = text_of(co, "id").value_or("");
                    if (auto fn = co.find("function"); fn != co.end() && fn->value().is_object()) {
                        const auto& f = fn->value().get_object();
                        tc.name = text_of(f, "name").value_or("");
                        if (auto args = f.find("arguments"); args != f.end()) tc.args = parse_arguments(args->value());
                    }
                    reply->tool_calls.push_back(std::move(tc));
                }
            }
        }
        if (auto fr = choice.find("finish_reason"); fr != choice.end()) reply->response_metadata["finish_reason"] = fr->value();
    }
    if (auto u = o.find("usage"); u != o.end() && u->value().is_object()) {
        reply->usage_metadata = usage_metadata(u->value().get_object());
        // The raw usage object is kept next to the converted one, so counts that usage_metadata
        // does not map remain available.
        reply->response_metadata["token_usage"] = u->value();
    }
    if (auto m = o.find("model"); m != o.end()) reply->response_metadata["model_name"] = m->value();
    if (auto f = o.find("system_fingerprint"); f != o.end()) reply->response_metadata["system_fingerprint"] = f->value();
    if (auto id = text_of(o, "id")) reply->id = *id;
    return reply;
}

// Converts one stream event, or returns nullopt if it has no content, tool call, finish reason or
// usage. The variable any tracks this; an id or model name alone does not count. An empty content
// string does count, so such an event still gives a chunk.
std::optional<AIMessageChunk> ChatOpenAI::parse_chunk(const json::value& chunk) {
    if (!chunk.is_object()) return std::nullopt;
    const auto& o = chunk.get_object();
    AIMessageChunk out{json::value("")};
    bool any = false;
    if (auto id = text_of(o, "id")) out.id = *id;
    auto choices = o.find("choices");
    if (choices != o.end() && choices->value().is_array() && !choices->value().get_array().empty() &&
        choices->value().get_array()[0].is_object()) {
        const auto& choice = choices->value().get_array()[0].get_object();
        if (auto d = choice.find("delta"); d != choice.end() && d->value().is_object()) {
            const auto& delta = d->value().get_object();
            if (auto c = delta.find("content"); c != delta.end() && c->value().is_string()) {
                out.content = c->value();
                any = true;
            }
            if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->value().is_array()) {
                for (const auto& call : calls->value().get_array()) {
                    if (!call.is_object()) continue;
                    const auto& co = call.get_object();
                    ToolCallChunk tc;
                    // Id, name and arguments stay absent when the fragment lacks them. operator+=
                    // depends on this to fill in the name and id from the fragment that has them
                    // and to join only real argument text.
                    tc.id = text_of(co, "id");
                    // Without an index the fragment cannot be matched to earlier ones and stays a
                    // separate entry when chunks are added.
                    if (auto idx = co.find("index"); idx != co.end() && idx->value().is_number())
                        tc.index = static_cast<int>(velk::json_int_or(idx->value(), 0));
                    if (auto fn = co.find("function"); fn != co.end() && fn->value().is_object()) {
                        tc.name = text_of(fn->value().get_object(), "name");
                        tc.args = text_of(fn->value().get_object(), "arguments");
                    }
                    out.tool_call_chunks.push_back(std::move(tc));
                    any = true;
                }
            }
        }
        if (auto fr = choice.find("finish_reason"); fr != choice.end() && !fr->value().is_null()) {
            out.response_metadata["finish_reason"] = fr->value();
            any = true;
        }
    }
    // Read outside the choices block, so an event with an empty choices list still delivers its
    // token counts.
    if (auto u = o.find("usage"); u != o.end() && u->value().is_object()) {
        out.usage_metadata = usage_metadata(u->value().get_object());
        any = true;
    }
    if (auto m = o.find("model"); m != o.end() && any) out.response_metadata["model_name"] = m->value();
    if (!any) return std::nullopt;
    // A single fragment often holds incomplete JSON and lands in invalid_tool_calls; the calls
    // become complete as operator+= joins the fragments and parses again.
    if (!out.tool_call_chunks.empty()) out.parse_tool_calls();
    return out;
}

asio::awaitable<std::shared_ptr<AIMessage>> ChatOpenAI::agenerate(ChatRequest request, RunnableConfig) const {
    // Held in the coroutine frame, so the model outlives the network wait even if the caller lets
    // go of it.
    auto self = std::static_pointer_cast<const ChatOpenAI>(shared_from_this());
    http::Request req;
    req.method = "POST";
    req.url = self->base_url_ + "/chat/completions";
    req.set_json(self->request_body(request, false));
    // With an empty key no Authorization header is sent, which suits endpoints that need none.
    if (!self->api_key_.empty()) req.headers.set("Authorization", "Bearer " + self->api_key_);
    http::ClientOptions opts;
    opts.timeout = self->options_.timeout;
    opts.keep_alive = true;
    http::Response res = co_await http::fetch(std::move(req), opts);
    // raise_status does not return, so the parsing below sees only answers with an accepted
    // status.
    if (!res.ok()) raise_status(res.status, res.body, self->api_key_);
    json::value body = read_answer(res);
    co_return parse_response(body);
}

AsyncStream<AIMessageChunk> ChatOpenAI::astream_chunks(ChatRequest request, RunnableConfig) const {
    auto self = std::static_pointer_cast<const ChatOpenAI>(shared_from_this());
    return AsyncStream<AIMessageChunk>([self, request = std::move(request)](
                                           AsyncStream<AIMessageChunk>::Writer out) mutable -> asio::awaitable<void> {
        http::Request req;
        req.method = "POST";
        req.url = self->base_url_ + "/chat/completions";
        req.set_json(self->request_body(request, true));
        req.headers.set("Accept", "text/event-stream");
        if (!self->api_key_.empty()) req.headers.set("Authorization", "Bearer " + self->api_key_);
        http::ClientOptions opts;
        opts.timeout = self->options_.timeout;
    opts.keep_alive = true;
        auto stream = co_await http::open_stream(std::move(req), opts);
        // Checked before any event is read, because a refused request answers with an ordinary
        // error body and not with events. That body is read here to go into the exception.
        if (stream->status() < 200 || stream->status() >= 300) {
            int status = stream->status();
            std::string body = co_await stream->read_all(1u << 20);
            raise_status(status, body, self->api_key_);
        }
        auto events = http::sse_events(std::move(stream));
        while (auto ev = co_await events.next()) {
            // The end marker is not valid JSON, so it has to be caught before the parser sees it.
            // Empty events are skipped for the same reason.
            if (ev->data == "[DONE]") break;
            if (ev->data.empty()) continue;
            boost::system::error_code ec;
            json::value data = velk::read_json(ev->data, ec);
            if (ec) throw velk::ValueError("OpenAI stream sent an event that is not valid JSON: " + ec.message());
            // A failure after streaming has begun can no longer show in the HTTP status, so it
            // arrives as an event with an "error" field. Throwing here ends the stream; chunks
            // already yielded stay with the consumer.
            if (data.is_object() && data.get_object().contains("error"))
                throw velk::RuntimeError("Error in stream - " + velk::scrub_error_body(json::serialize(data.get_object().at("error")),
                                                                                       self->api_key_));
            auto chunk = parse_chunk(data);
            // Events that carry nothing for the message are passed over, and the stream goes on
            // with the next one.
            if (!chunk) continue;
            AIMessageChunk item = std::move(*chunk);
            co_await out.yield(std::move(item));
        }
    });
}

}  // namespace velk::chat
