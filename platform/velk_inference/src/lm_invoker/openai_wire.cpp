// OpenAI chat completions, also spoken by Azure OpenAI and OpenAI-compatible endpoints.

#include "wire_common.hpp"

#include <http/url.hpp>

#include <map>

namespace velk_inference::lm_invoker {
namespace {

using namespace detail;
using schema::output_text;
namespace json = boost::json;

// Gives every part an object with a string "type". The four listed types pass through unchanged;
// anything else is kept as visible text, so an object with an unlisted type arrives as a text part
// holding its own JSON, and the number 5 as the text "5".
json::value user_part(const json::value& part) {
    if (part.is_string()) return json::object{{"type", "text"}, {"text", part.get_string()}};
    if (auto po = as_object(&part)) {
        auto type = as_string(po->if_contains("type"));
        if (type && (*type == "text" || *type == "image_url" || *type == "input_audio" || *type == "file"))
            return *po;
    }
    return json::object{{"type", "text"}, {"text", json::serialize(part)}};
}

// Walks the prompt in order. A system or assistant entry yields one message, while a user entry
// can yield several, or none when it holds nothing to send.
json::array messages_of(const MultimodalPrompt& prompt) {
    json::array messages;
    for (const auto& [role, contents] : prompt) {
        if (role == PromptRole::SYSTEM) {
            messages.push_back(json::object{{"role", "system"}, {"content", join_text(contents)}});
            continue;
        }
        if (role == PromptRole::ASSISTANT) {
            json::object m{{"role", "assistant"}};
            json::array calls;
            // Text pieces are appended with no separator, unlike system text, which join_text puts
            // on separate lines. The API has no slot for a tool result inside an assistant
            // message, so one found here is folded into the text.
            std::string text;
            for (const auto& c : contents) {
                if (auto tc = std::get_if<ToolCall>(&c)) {
                    // The format carries arguments as a string of JSON, not a nested object, hence
                    // the serialize call. parse_arguments does the reverse on the way in.
                    json::object fn{{"name", tc->name}, {"arguments", json::serialize(tc->args)}};
                    calls.push_back(json::object{{"id", tc->id}, {"type", "function"}, {"function", std::move(fn)}});
                } else if (auto s = std::get_if<std::string>(&c)) {
                    text += *s;
                } else if (auto v = std::get_if<json::value>(&c)) {
                    text += json_content_text(*v);
                } else if (auto tr = std::get_if<ToolResult>(&c)) {
                    text += output_text(tr->output);
                }
            }
            // A turn made only of tool calls gets a null content. One with neither text nor calls
            // still gets an empty string, so the content key is present either way.
            if (text.empty() && !calls.empty()) m["content"] = nullptr;
            else m["content"] = text;
            if (!calls.empty()) m["tool_calls"] = std::move(calls);
            messages.push_back(std::move(m));
            continue;
        }
        // User entries: tool results become tool messages (they must follow the assistant
        // message that asked for them), the rest one user message.
        json::array parts;
        // Tracks whether the parts can collapse into one plain string. parts and text are filled
        // side by side because the choice is known only after the last item.
        bool only_text = true;
        std::string text;
        for (const auto& c : contents) {
            if (auto tr = std::get_if<ToolResult>(&c)) {
                // Pushed at once, while the user message waits until the loop ends. Contents of a
                // text followed by a tool result therefore come out as the tool message first and
                // the user message second.
                messages.push_back(json::object{
                    {"role", "tool"}, {"tool_call_id", tr->id}, {"content", output_text(tr->output)}});
            } else if (auto s = std::get_if<std::string>(&c)) {
                parts.push_back(json::object{{"type", "text"}, {"text", *s}});
                text += *s;
            } else if (auto v = std::get_if<json::value>(&c)) {
                if (v->is_array()) {
                    for (const auto& p : v->get_array()) {
                        auto up = user_part(p);
                        if (up.at("type").as_string() != "text") only_text = false;
                        else text += up.at("text").as_string();
                        parts.push_back(std::move(up));
                    }
                } else {
                    auto up = user_part(*v);
                    text += up.at("text").as_string();
                    parts.push_back(std::move(up));
                }
            } else if (auto tc = std::get_if<ToolCall>(&c)) {
                // A tool call has no place in a user message, so it is written out as text: name
                // search with args {"q":"x"} becomes search {"q":"x"}.
                std::string t = tc->name + " " + json::serialize(tc->args);
                parts.push_back(json::object{{"type", "text"}, {"text", t}});
                text += t;
            }
        }
        // An entry holding only tool results has already been sent as tool messages; going on
        // would add an empty user message after them.
        if (parts.empty()) continue;
        json::object m{{"role", "user"}};
        // The plain string form is used whenever no other part type needs the list. Items "a" and
        // "b" give the content "ab", with nothing between them.
        if (only_text) m["content"] = text;
        else m["content"] = std::move(parts);
        messages.push_back(std::move(m));
    }
    return messages;
}

json::array tools_of(const std::vector<ToolDefinition>& tools) {
    json::array out;
    for (const auto& t : tools) {
        json::object params = t.parameters;
        // A tool without parameters still needs a valid schema, so an empty one is replaced by an
        // object type with no properties.
        if (params.empty()) params = json::object{{"type", "object"}, {"properties", json::object{}}};
        json::object fn{{"name", t.name}, {"description", t.description}, {"parameters", std::move(params)}};
        out.push_back(json::object{{"type", "function"}, {"function", std::move(fn)}});
    }
    return out;
}

// Tells "not reported" from "zero": a missing or non-object usage gives nullopt, while a usage
// object that lacks one of the counts gives 0 for it through as_count.
std::optional<TokenUsage> usage_of(const json::value* u) {
    auto uo = as_object(u);
    if (!uo) return std::nullopt;
    TokenUsage usage;
    usage.input_tokens = as_count(uo->if_contains("prompt_tokens"));
    usage.output_tokens = as_count(uo->if_contains("completion_tokens"));
    return usage;
}

// Rebuilds one answer from a stream of chunks. Call feed for each event in arrival order, then
// finish once; text is handed out as it comes, but tool calls stay in calls_ until finish because
// their arguments arrive in fragments.
class OpenAIAccumulator : public StreamAccumulator {
public:
    explicit OpenAIAccumulator(std::string_view label) : label_(label) {}

    // Returns only the text this event added, for passing on immediately; the same text is
    // appended to output_.response, so finish gives the whole.
    std::vector<std::string> feed(const velk::http::SseEvent& event) override {
        std::vector<std::string> out;
        if (done_) return out;
        // The end marker is not JSON, so it has to be caught before parsing, which would reject it
        // as an invalid response.
        if (event.data == "[DONE]") {
            done_ = true;
            return out;
        }
        auto v = parse_event_json(label_, event.data);
        auto o = as_object(&v);
        if (!o) invalid(label_, "a streamed event is not a JSON object");
        // The HTTP status was sent before this event, so a failure in mid-stream can only show up
        // in the body. It is raised as a status error with a fixed 500, plus the server's message
        // when that is a string.
        if (auto e = o->if_contains("error")) {
            std::string msg = std::string(label_) + " API reported an error in the stream";
            if (auto eo = as_object(e))
                if (auto m = as_string(eo->if_contains("message"))) msg += ": " + *m;
            throw InvokerError(InvokerError::Reason::status, msg, 500);
        }
        // Read before the choices, because the chunk that carries the usage can have an empty
        // choices list or none, and the latter returns just below. A null usage on other chunks
        // leaves the stored value alone.
        if (auto u = o->if_contains("usage"); u && u->is_object()) output_.token_usage = usage_of(u);
        auto choices = as_array(o->if_contains("choices"));
        if (!choices) return out;
        for (const auto& ch : *choices) {
            auto co = as_object(&ch);
            if (!co) invalid(label_, "a streamed choice is not a JSON object");
            // Chunks before the last carry a null here, which as_string turns into nullopt, so a
            // reason once stored is not wiped. It is read ahead of the delta check so that a
            // choice without a delta still counts.
            if (auto fr = as_string(co->if_contains("finish_reason"))) output_.finish_reason = *fr;
            auto delta = as_object(co->if_contains("delta"));
            if (!delta) continue;
            if (auto text = as_string(delta->if_contains("content")); text && !text->empty()) {
                output_.response += *text;
                out.push_back(*text);
            }
            if (auto calls = as_array(delta->if_contains("tool_calls"))) {
                for (const auto& c : *calls) {
                    auto cobj = as_object(&c);
                    if (!cobj) invalid(label_, "a streamed tool call is not a JSON object");
                    long long index = as_count(cobj->if_contains("index"));
                    // The index ties fragments of one call together, since later fragments usually
                    // lack the id. The first fragment creates the entry.
                    auto& pending = calls_[index];
                    // The id arrives whole and is assigned, whereas name and arguments are
                    // appended: the fragments {"a": and 1} build up {"a":1}.
                    if (auto id = as_string(cobj->if_contains("id"))) pending.id = *id;
                    if (auto fn = as_object(cobj->if_contains("function"))) {
                        if (auto n = as_string(fn->if_contains("name"))) pending.name += *n;
                        if (auto a = as_string(fn->if_contains("arguments"))) pending.arguments += *a;
                    }
                }
            }
        }
        return out;
    }

    bool done() const noexcept override { return done_; }

    // Moves output_ out and empties calls_, so it is good for one call per accumulator. Calls come
    // out in ascending index order, the order of the map, not in order of arrival.
    LMOutput finish() override {
        for (auto& [index, p] : calls_) {
            ToolCall call;
            call.id = p.id.empty() ? new_call_id() : p.id;
            call.name = p.name;
            // Parsed only now because a fragment alone is rarely valid JSON. Arguments that are
            // still malformed throw here, after the text has been handed out; blank ones give an
            // empty object.
            call.args = parse_arguments(label_, p.arguments);
            output_.tool_calls.push_back(std::move(call));
        }
        calls_.clear();
        return std::move(output_);
    }

private:
    struct PendingCall {
        std::string id, name, arguments;
    };
    // A view, not a copy: the text behind it must outlive the accumulator. OpenAIWire::label
    // returns string literals, which do.
    std::string_view label_;
    LMOutput output_;
    std::map<long long, PendingCall> calls_;
    bool done_ = false;
};

// The flavour decides the label, the URL and the key header; the body and the parsing are the same
// for all three. Nothing changes after construction, so one instance can serve many requests.
class OpenAIWire : public ProviderWire {
public:
    enum class Flavour { openai, azure, compatible };
    explicit OpenAIWire(Flavour f) : flavour_(f) {}

    std::string_view label() const noexcept override {
        switch (flavour_) {
            case Flavour::openai: return "OpenAI";
            case Flavour::azure: return "Azure OpenAI";
            case Flavour::compatible: return "OpenAI-compatible";
        }
        return "OpenAI";
    }

    WireRequest build_request(const WireInput& in) const override {
        WireRequest req;
        std::string base = in.base_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (flavour_ == Flavour::azure) {
            // Azure addresses a deployment in the path. A base that already names one is kept as
            // it is; otherwise the model name is encoded and used as the deployment.
            std::string path = base;
            if (path.find("/openai/deployments/") == std::string::npos)
                path += "/openai/deployments/" + velk::http::encode_path_segment(in.model);
            req.url = path + "/chat/completions?api-version=" + in.api_version;
            // Azure takes the key in its own header rather than as a bearer token. Without a key
            // no header is set, in either branch.
            if (in.api_key) req.headers.set("api-key", *in.api_key);
        } else {
            req.url = base + "/chat/completions";
            if (in.api_key) req.headers.set("Authorization", "Bearer " + *in.api_key);
        }
        req.headers.set("Content-Type", "application/json");
        req.headers.set("Accept", in.stream ? "text/event-stream" : "application/json");

        json::object body;
        body["model"] = in.model;
        body["messages"] = messages_of(*in.prompt);
        if (in.tools && !in.tools->empty()) body["tools"] = tools_of(*in.tools);
        for (const auto& [k, v] : in.hyperparameters) {
            // These keys belong to this method. Letting them through would allow a hyperparameter
            // to replace the prompt, or to turn on streaming when the caller expects a single JSON
            // body.
            if (k == "model" || k == "messages" || k == "tools" || k == "stream" || k == "stream_options") continue;
            body[k] = v;
        }
        if (in.stream) {
            body["stream"] = true;
            // Without this option the server leaves token counts out of a stream, and the
            // accumulator would have no usage to report.
            body["stream_options"] = json::object{{"include_usage", true}};
        }
        req.body = std::move(body);
        return req;
    }

    // Reads the first choice only. Structural faults throw invalid_response, while a missing
    // finish reason or usage is tolerated and leaves the field unset or at its default.
    LMOutput parse_response(const json::value& body) const override {
        auto o = as_object(&body);
        if (!o) invalid(label(), "the body is not a JSON object");
        auto choices = as_array(o->if_contains("choices"));
        if (!choices || choices->empty()) invalid(label(), "no choices in the answer");
        auto choice = as_object(&(*choices)[0]);
        if (!choice) invalid(label(), "a choice is not a JSON object");
        auto message = as_object(choice->if_contains("message"));
        if (!message) invalid(label(), "the choice has no message");
        LMOutput out;
        // A null content is normal when the model answers with tool calls, and leaves the response
        // empty. A list of parts is flattened by json_content_text.
        if (auto c = message->if_contains("content")) {
            if (c->is_string()) out.response = std::string(c->get_string());
            else if (!c->is_null()) out.response = json_content_text(*c);
        }
        if (auto calls = message->if_contains("tool_calls"); calls && !calls->is_null()) {
            auto arr = as_array(calls);
            if (!arr) invalid(label(), "tool_calls is not a list");
            for (const auto& c : *arr) {
                auto co = as_object(&c);
                // Each step passes null on to the next, so the single check on name covers a
                // non-object call, a missing function and a missing name. Past that check co and
                // fn are known to be non-null.
                auto fn = co ? as_object(co->if_contains("function")) : nullptr;
                auto name = fn ? as_string(fn->if_contains("name")) : std::nullopt;
                if (!name) invalid(label(), "a tool call has no function name");
                ToolCall call;
                call.id = as_string(co->if_contains("id")).value_or(new_call_id());
                call.name = *name;
                auto args = fn->if_contains("arguments");
                // Text is the standard form, but a ready-made object is accepted too. Missing or
                // null arguments leave args as constructed; a number or a list is refused.
                if (args && args->is_string()) call.args = parse_arguments(label(), args->get_string());
                else if (args && args->is_object()) call.args = args->get_object();
                else if (args && !args->is_null()) invalid(label(), "tool call arguments are not a JSON object");
                out.tool_calls.push_back(std::move(call));
            }
        }
        if (auto fr = as_string(choice->if_contains("finish_reason"))) out.finish_reason = *fr;
        out.token_usage = usage_of(o->if_contains("usage"));
        return out;
    }

    // Each stream needs its own accumulator, as the partial answer lives there and not in the
    // shared wire.
    std::unique_ptr<StreamAccumulator> make_accumulator() const override {
        return std::make_unique<OpenAIAccumulator>(label());
    }

private:
    Flavour flavour_;
};

}  // namespace

// The function-local static is built once, on first use and thread-safely, so callers may keep the
// reference until the program exits. The two functions below work the same way.
const ProviderWire& openai_wire() noexcept {
    static const OpenAIWire w(OpenAIWire::Flavour::openai);
    return w;
}
const ProviderWire& azure_openai_wire() noexcept {
    static const OpenAIWire w(OpenAIWire::Flavour::azure);
    return w;
}
const ProviderWire& openai_compatible_wire() noexcept {
    static const OpenAIWire w(OpenAIWire::Flavour::compatible);
    return w;
}

}  // namespace velk_inference::lm_invoker
