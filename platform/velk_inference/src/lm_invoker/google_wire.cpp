// Google Gemini generateContent.

#include "wire_common.hpp"

#include <http/url.hpp>

#include <map>

namespace velk_inference::lm_invoker {
namespace {

using namespace detail;
using schema::output_text;
namespace json = boost::json;

constexpr std::string_view kLabel = "Google";

// Gemini's function declarations take an OpenAPI subset: JSON Schema keys it does not know
// make the whole request fail.
json::value clean_schema(const json::value& v) {
    // Lists are walked too, so that schemas inside keys such as anyOf are cleaned as well.
    if (v.is_array()) {
        json::array out;
        for (const auto& x : v.get_array()) out.push_back(clean_schema(x));
        return out;
    }
    if (!v.is_object()) return v;
    json::object out;
    for (const auto& [k, x] : v.get_object()) {
        // A dropped key takes everything below it along. For example,
        // {"type":"object","additionalProperties":false} becomes {"type":"object"}. The check
        // applies at every depth, because nested schemas go through the same function.
        if (k == "$schema" || k == "additionalProperties" || k == "$defs" || k == "definitions" || k == "$id")
            continue;
        out[k] = clean_schema(x);
    }
    return out;
}

// Gemini parts have no "type" field; the key that is present says what a part is. visit.other is
// not set, so only text and the two image forms are turned into parts here.
void add_json_parts(const json::value& v, json::array& parts) {
    ContentPartVisitor visit;
    visit.text = [&](std::string text) { parts.push_back(json::object{{"text", std::move(text)}}); };
    visit.inline_image = [&](const std::string& mime, const std::string& data) {
        parts.push_back(json::object{{"inline_data", json::object{{"mime_type", mime}, {"data", data}}}});
    };
    visit.image_url = [&](const std::string& url) {
        parts.push_back(json::object{{"file_data", json::object{{"file_uri", url}}}});
    };
    visit_content_parts(v, visit);
}

// Appends to out instead of replacing it, so calling it once per streamed piece builds up one
// answer. pieces is null for a whole answer; for a stream it also receives the text to be shown at
// once.
void read_parts(const json::object& content, LMOutput& out, std::vector<std::string>* pieces) {
    auto parts = as_array(content.if_contains("parts"));
    // A candidate may come without parts, for instance when only a finish reason is sent, so this
    // is no error.
    if (!parts) return;
    for (const auto& p : *parts) {
        auto po = as_object(&p);
        if (!po) invalid(kLabel, "a part is not a JSON object");
        // Parts marked as thought hold the model's reasoning and must stay out of both the
        // response and the emitted pieces. Only a boolean true counts as the mark.
        if (auto thought = po->if_contains("thought"); thought && thought->is_bool() && thought->get_bool()) continue;
        if (auto t = as_string(po->if_contains("text"))) {
            out.response += *t;
            if (pieces && !t->empty()) pieces->push_back(*t);
        } else if (auto fc = as_object(po->if_contains("functionCall"))) {
            auto name = as_string(fc->if_contains("name"));
            if (!name) invalid(kLabel, "a functionCall has no name");
            ToolCall call;
            // Gemini may leave the id out. One is made up so that the tool result can name its
            // call, which build_request() later needs to find the function's name.
            call.id = as_string(fc->if_contains("id")).value_or(new_call_id());
            call.name = *name;
            auto args = fc->if_contains("args");
            // Missing or null args leave the default in place; any other non-object is refused.
            if (args && args->is_object()) call.args = args->get_object();
            else if (args && !args->is_null()) invalid(kLabel, "functionCall args is not a JSON object");
            out.tool_calls.push_back(std::move(call));
        }
    }
}

// Returns nullopt when there is no usage object, so the caller can keep the numbers it already
// has.
std::optional<TokenUsage> usage_of(const json::value* u) {
    auto uo = as_object(u);
    if (!uo) return std::nullopt;
    TokenUsage usage;
    usage.input_tokens = as_count(uo->if_contains("promptTokenCount"));
    // Thinking tokens are reported apart from the visible answer but are output too: 120 candidate
    // tokens and 30 thought tokens give 150.
    usage.output_tokens =
        as_count(uo->if_contains("candidatesTokenCount")) + as_count(uo->if_contains("thoughtsTokenCount"));
    return usage;
}

// Reads one GenerateContentResponse (whole or one streamed piece) into `out`.
void read_response(const json::value& body, LMOutput& out, std::vector<std::string>* pieces) {
    auto o = as_object(&body);
    if (!o) invalid(kLabel, "the body is not a JSON object");
    // An error object can also arrive in a body or stream piece that came with a success status,
    // so it is checked before anything else is read.
    if (auto e = o->if_contains("error")) {
        std::string msg = "Google API reported an error";
        int status = 500;
        if (auto eo = as_object(e)) {
            if (auto m = as_string(eo->if_contains("message"))) msg += ": " + *m;
            // An integer code replaces the 500, so a reported 429 is passed on as 429.
            if (auto c = eo->if_contains("code"); c && c->is_int64()) status = static_cast<int>(c->get_int64());
        }
        throw InvokerError(InvokerError::Reason::status, msg, status);
    }
    // In a stream the metadata carries running totals, so newer counts replace older ones rather
    // than being added.
    if (auto u = usage_of(o->if_contains("usageMetadata"))) out.token_usage = u;
    auto candidates = o->if_contains("candidates");
    // A blocked prompt gets no candidates. That is not treated as a failure: the block reason
    // becomes the finish reason and the response stays as it was. A piece holding only usage ends
    // here too.
    if (!candidates) {
        if (auto pf = as_object(o->if_contains("promptFeedback")))
            if (auto br = as_string(pf->if_contains("blockReason"))) out.finish_reason = *br;
        return;
    }
    auto arr = as_array(candidates);
    if (!arr) invalid(kLabel, "candidates is not a list");
    if (arr->empty()) return;
    // Only the first candidate is read; further ones are ignored.
    auto cand = as_object(&(*arr)[0]);
    if (!cand) invalid(kLabel, "a candidate is not a JSON object");
    if (auto content = as_object(cand->if_contains("content"))) read_parts(*content, out, pieces);
    // Pieces without a finish reason leave the earlier value alone, so the last one sent stands.
    if (auto fr = as_string(cand->if_contains("finishReason"))) out.finish_reason = *fr;
}

// Needs no assembly by block, unlike the Anthropic accumulator: each functionCall is read from a
// single piece with its arguments as an object, so every event can be added straight to output_.
class GoogleAccumulator : public StreamAccumulator {
public:
    std::vector<std::string> feed(const velk::http::SseEvent& event) override {
        std::vector<std::string> out;
        auto v = parse_event_json(kLabel, event.data);
        read_response(v, output_, &out);
        return out;
    }
    // Gemini ends the answer by ending the stream.
    bool done() const noexcept override { return false; }
    // There is no end marker to wait for. Returning false would make attempt() throw after every
    // Gemini stream.
    bool complete() const noexcept override { return true; }
    // Moves the answer out, so it may be called once, after the last feed().
    LMOutput finish() override { return std::move(output_); }

private:
    LMOutput output_;
};

class GoogleWire : public ProviderWire {
public:
    std::string_view label() const noexcept override { return kLabel; }

    WireRequest build_request(const WireInput& in) const override {
        WireRequest req;
        std::string base = in.base_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        // Each "/"-separated piece of the model name is one encoded path segment.
        std::string model_path;
        std::string_view rest = in.model;
        while (true) {
            // Encoding the name in one go would also encode its slashes. For "a/b" the first round
            // adds "a" and "/", the second finds no slash, takes "b" as the whole rest and stops.
            auto slash = rest.find('/');
            model_path += velk::http::encode_path_segment(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            model_path += '/';
            rest.remove_prefix(slash + 1);
        }
        // The method is part of the path here, not a flag in the body. Without alt=sse the
        // streaming method answers with a JSON array, which the event reader could not use.
        req.url = base + "/v1beta/models/" + model_path +
                  (in.stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
        // The key goes in a header, never into the URL's query.
        if (in.api_key) req.headers.set("x-goog-api-key", *in.api_key);
        req.headers.set("Content-Type", "application/json");
        req.headers.set("Accept", in.stream ? "text/event-stream" : "application/json");

        // functionResponse parts carry the function's name, not the call id: find it.
        std::map<std::string, std::string> call_names;
        // A first pass over the whole prompt, done before any part is built, so each result can
        // look up its call wherever that stands. If an id occurs twice, the later name wins.
        for (const auto& [role, contents] : *in.prompt)
            for (const auto& c : contents)
                if (auto tc = std::get_if<ToolCall>(&c)) call_names[tc->id] = tc->name;

        std::string system;
        json::array contents_out;
        for (const auto& [role, contents] : *in.prompt) {
            if (role == PromptRole::SYSTEM) {
                auto t = join_text(contents);
                if (t.empty()) continue;
                if (!system.empty()) system += "\n";
                system += t;
                continue;
            }
            // Gemini calls the assistant "model". Everything else that is not a system entry, tool
            // results included, is sent as "user".
            std::string r = role == PromptRole::ASSISTANT ? "model" : "user";
            json::array parts;
            for (const auto& c : contents) {
                if (auto s = std::get_if<std::string>(&c)) {
                    if (!s->empty()) parts.push_back(json::object{{"text", *s}});
                } else if (auto tc = std::get_if<ToolCall>(&c)) {
                    parts.push_back(json::object{{"functionCall", json::object{{"name", tc->name}, {"args", tc->args}}}});
                } else if (auto tr = std::get_if<ToolResult>(&c)) {
                    auto it = call_names.find(tr->id);
                    // If the prompt holds no call with this id, the id itself stands in for the
                    // name.
                    std::string name = it != call_names.end() ? it->second : tr->id;
                    json::object response;
                    // The response field must be a JSON object. An object goes in as it is, while
                    // a string such as "ok" becomes {"result":"ok"} and other values are turned
                    // into text first.
                    if (tr->output.is_object()) response = tr->output.get_object();
                    else response["result"] = tr->output.is_string() ? tr->output : json::value(output_text(tr->output));
                    parts.push_back(json::object{
                        {"functionResponse", json::object{{"name", name}, {"response", std::move(response)}}}});
                } else if (auto v = std::get_if<json::value>(&c)) {
                    add_json_parts(*v, parts);
                }
            }
            if (parts.empty()) continue;
            // Neighbouring entries of one role are merged into one turn. Entries without parts
            // were skipped above, so they do not keep their neighbours apart.
            if (!contents_out.empty() && contents_out.back().as_object().at("role").as_string() == r) {
                auto& prev = contents_out.back().as_object()["parts"].as_array();
                for (auto& p : parts) prev.push_back(std::move(p));
            } else {
                contents_out.push_back(json::object{{"role", r}, {"parts", std::move(parts)}});
            }
        }

        json::object body;
        body["contents"] = std::move(contents_out);
        if (!system.empty()) body["systemInstruction"] = json::object{{"parts", json::array{json::object{{"text", system}}}}};
        if (in.tools && !in.tools->empty()) {
            json::array decls;
            for (const auto& t : *in.tools) {
                json::object d{{"name", t.name}, {"description", t.description}};
                auto props = t.parameters.if_contains("properties");
                // Gemini refuses an object schema with no properties, so for a tool without
                // arguments the parameters field is left out altogether.
                bool has_props = props && props->is_object() && !props->get_object().empty();
                if (has_props) d["parameters"] = clean_schema(t.parameters);
                decls.push_back(std::move(d));
            }
            body["tools"] = json::array{json::object{{"functionDeclarations", std::move(decls)}}};
        }
        json::object gen;
        // Sampling options belong under generationConfig, with Gemini's own spelling for the
        // common ones; unknown keys keep their name. Two keys can map to one, such as "stop" and
        // "stop_sequences", and then the later entry wins.
        for (const auto& [k, v] : in.hyperparameters) {
            if (k == "max_tokens" || k == "max_output_tokens") gen["maxOutputTokens"] = v;
            else if (k == "top_p") gen["topP"] = v;
            else if (k == "top_k") gen["topK"] = v;
            else if (k == "stop" || k == "stop_sequences") gen["stopSequences"] = v;
            else gen[k] = v;
        }
        if (!gen.empty()) body["generationConfig"] = std::move(gen);
        req.body = std::move(body);
        return req;
    }

    LMOutput parse_response(const json::value& body) const override {
        LMOutput out;
        auto o = as_object(&body);
        if (!o) invalid(kLabel, "the body is not a JSON object");
        // A streamed piece may hold nothing but usage, but a whole answer may not, so this check
        // stands here and not in read_response(). "error" is let through so that read_response()
        // can report the provider's own message.
        if (!o->contains("candidates") && !o->contains("promptFeedback") && !o->contains("error"))
            invalid(kLabel, "the answer has no candidates");
        read_response(body, out, nullptr);
        return out;
    }

    std::unique_ptr<StreamAccumulator> make_accumulator() const override {
        return std::make_unique<GoogleAccumulator>();
    }
};

}  // namespace

// Can be shared because GoogleWire has no members; make_accumulator() gives each stream its own
// state.
const ProviderWire& google_wire() noexcept {
    static const GoogleWire w;
    return w;
}

}  // namespace velk_inference::lm_invoker
