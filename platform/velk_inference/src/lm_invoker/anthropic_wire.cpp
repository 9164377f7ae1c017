// Anthropic messages API.

#include "wire_common.hpp"

#include <map>

namespace velk_inference::lm_invoker {
namespace {

using namespace detail;
using schema::output_text;
namespace json = boost::json;

constexpr std::string_view kLabel = "Anthropic";
// Used when the caller gives no integer max_tokens, because the Messages API refuses a request
// without that field.
constexpr long long kDefaultMaxTokens = 4096;

// Turns one JSON prompt value into content blocks, appended to blocks in the order the visitor
// reports them. The callbacks hold references to the parameter, so they are valid only while this
// call runs.
void add_json_blocks(const json::value& v, json::array& blocks) {
    ContentPartVisitor visit;
    visit.text = [&](std::string text) { blocks.push_back(json::object{{"type", "text"}, {"text", std::move(text)}}); };
    visit.inline_image = [&](const std::string& mime, const std::string& data) {
        json::object src{{"type", "base64"}, {"media_type", mime}, {"data", data}};
        blocks.push_back(json::object{{"type", "image"}, {"source", std::move(src)}});
    };
    visit.image_url = [&](const std::string& url) {
        json::object src{{"type", "url"}, {"url", url}};
        blocks.push_back(json::object{{"type", "image"}, {"source", std::move(src)}});
    };
    // Native image and document blocks pass through unchanged.
    visit.other = [&](const json::object& part) {
        auto type = as_string(part.if_contains("type"));
        // False tells the visitor that this part was not taken. A claimed block is copied whole,
        // so extra keys on it reach the API too.
        if (!type || (*type != "image" && *type != "document")) return false;
        blocks.push_back(part);
        return true;
    };
    visit_content_parts(v, visit);
}

// Collects the events of one stream. feed() returns text that can be shown at once and also keeps
// it by block, so that finish() can build the full answer from the same data. It holds the state
// of a single answer and cannot be reused for a second one.
class AnthropicAccumulator : public StreamAccumulator {
public:
    std::vector<std::string> feed(const velk::http::SseEvent& event) override {
        std::vector<std::string> out;
        // Whatever follows message_stop is dropped before parsing, so trailing data cannot turn a
        // finished answer into an error.
        if (done_) return out;
        // Keep-alive events are skipped before their data is parsed, as they carry nothing for the
        // answer.
        if (event.event == "ping") return out;
        auto v = parse_event_json(kLabel, event.data);
        auto o = as_object(&v);
        // invalid() must not return: the code below uses the pointer that was just checked, here
        // and at the other calls.
        if (!o) invalid(kLabel, "a streamed event is not a JSON object");
        // The type inside the JSON wins; the SSE event name is only the fallback when the JSON has
        // none.
        auto type = as_string(o->if_contains("type")).value_or(event.event);
        if (type == "error") {
            std::string msg = "Anthropic API reported an error in the stream";
            // The HTTP status was already sent as a success when this event arrives, so one is
            // chosen here: 429 for rate_limit_error and 500 for other errors.
            int status = 500;
            if (auto eo = as_object(o->if_contains("error"))) {
                if (auto m = as_string(eo->if_contains("message"))) msg += ": " + *m;
                if (as_string(eo->if_contains("type")).value_or("") == "rate_limit_error") status = 429;
            }
            throw InvokerError(InvokerError::Reason::status, msg, status);
        }
        if (type == "message_start") {
            if (auto m = as_object(o->if_contains("message")))
                if (auto u = as_object(m->if_contains("usage"))) {
                    // The input count arrives here, along with a first output count that
                    // message_delta later replaces.
                    usage_.input_tokens = as_count(u->if_contains("input_tokens"));
                    usage_.output_tokens = as_count(u->if_contains("output_tokens"));
                    has_usage_ = true;
                }
        } else if (type == "content_block_start") {
            long long index = as_count(o->if_contains("index"));
            auto block = as_object(o->if_contains("content_block"));
            if (!block) invalid(kLabel, "content_block_start without a block");
            // Blocks are keyed by the index the API sends, so deltas find their own block even if
            // blocks overlap. The entry is created on first use.
            auto& b = blocks_[index];
            b.type = as_string(block->if_contains("type")).value_or("");
            b.id = as_string(block->if_contains("id")).value_or("");
            b.name = as_string(block->if_contains("name")).value_or("");
            // Text already present at the start goes both into the block and out to the listener,
            // just as a delta would. For a tool_use block the "input" given here is not read,
            // since the arguments follow as input_json_delta events.
            if (b.type == "text") {
                if (auto t = as_string(block->if_contains("text")); t && !t->empty()) {
                    b.text += *t;
                    out.push_back(*t);
                }
            }
        } else if (type == "content_block_delta") {
            long long index = as_count(o->if_contains("index"));
            auto delta = as_object(o->if_contains("delta"));
            if (!delta) invalid(kLabel, "content_block_delta without a delta");
            auto dtype = as_string(delta->if_contains("type")).value_or("");
            auto& b = blocks_[index];
            if (dtype == "text_delta") {
                // A delta for a block that was never announced still counts as text; without a
                // type, finish() would leave it out of the response.
                if (b.type.empty()) b.type = "text";
                if (auto t = as_string(delta->if_contains("text")); t && !t->empty()) {
                    b.text += *t;
                    out.push_back(*t);
                }
            } else if (dtype == "input_json_delta") {
                // Each piece is a fragment that need not be valid JSON, such as {"ci followed by
                // ty":"Rome"}. The pieces are therefore only joined here and parsed in finish().
                // Other delta types add nothing to the output.
                b.json += as_string(delta->if_contains("partial_json")).value_or("");
            }
        } else if (type == "message_delta") {
            if (auto d = as_object(o->if_contains("delta")))
                if (auto sr = as_string(d->if_contains("stop_reason"))) finish_reason_ = *sr;
            if (auto u = as_object(o->if_contains("usage"))) {
                // The count is cumulative, so it replaces the earlier one: 1 at message_start and
                // then 42 here gives 42, not 43. If the key is absent, the earlier number stays.
                if (u->contains("output_tokens")) usage_.output_tokens = as_count(u->if_contains("output_tokens"));
                // A missing or zero input count must not wipe out the one from message_start.
                if (u->contains("input_tokens") && as_count(u->if_contains("input_tokens")) > 0)
                    usage_.input_tokens = as_count(u->if_contains("input_tokens"));
                has_usage_ = true;
            }
        } else if (type == "message_stop") {
            // Makes done() true, which lets the reading loop stop without waiting for the server
            // to close the connection.
            done_ = true;
        }
        return out;
    }

    bool done() const noexcept override { return done_; }

    // Walks the blocks by rising index, so text and tool calls keep the order of the answer rather
    // than of event arrival. Blocks of other types, such as thinking, are left out.
    LMOutput finish() override {
        LMOutput out;
        for (auto& [index, b] : blocks_) {
            if (b.type == "text") {
                out.response += b.text;
            } else if (b.type == "tool_use") {
                ToolCall call;
                // A later tool result refers to its call by id, so a call that came without one is
                // given a new one.
                call.id = b.id.empty() ? new_call_id() : b.id;
                call.name = b.name;
                call.args = parse_arguments(kLabel, b.json);
                out.tool_calls.push_back(std::move(call));
            }
        }
        out.finish_reason = finish_reason_;
        // Usage stays unset if the stream reported none, which keeps "unknown" apart from zero
        // tokens.
        if (has_usage_) out.token_usage = usage_;
        return out;
    }

private:
    struct Block {
        // The json member holds the raw argument text of a tool_use block, which may be incomplete
        // until the stream ends.
        std::string type, id, name, text, json;
    };
    std::map<long long, Block> blocks_;
    TokenUsage usage_;
    bool has_usage_ = false;
    std::string finish_reason_;
    bool done_ = false;
};

// Holds no state of its own: what belongs to one stream lives in the accumulator. This is why a
// single shared instance can serve all invokers.
class AnthropicWire : public ProviderWire {
public:
    std::string_view label() const noexcept override { return kLabel; }

    WireRequest build_request(const WireInput& in) const override {
        WireRequest req;
        // Slashes at the end are stripped because the path added below starts with one; "host/"
        // would otherwise give "host//v1/messages".
        std::string base = in.base_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        req.url = base + "/v1/messages";
        if (in.api_key) req.headers.set("x-api-key", *in.api_key);
        // The API requires this header. It selects the format of requests and answers, so the
        // building and parsing code here has to match it.
        req.headers.set("anthropic-version", "2023-06-01");
        req.headers.set("Content-Type", "application/json");
        req.headers.set("Accept", in.stream ? "text/event-stream" : "application/json");

        json::object body;
        body["model"] = in.model;
        long long max_tokens = kDefaultMaxTokens;
        // Only integers are taken. A value such as "100" or 100.0 leaves the default of 4096 in
        // place, and the copy loop below skips the key, so the odd value is not sent either.
        if (auto mt = in.hyperparameters.if_contains("max_tokens"); mt && (mt->is_int64() || mt->is_uint64()))
            max_tokens = as_count(mt);
        body["max_tokens"] = max_tokens;

        std::string system;
        json::array messages;
        // in.prompt is dereferenced without a check and must not be null.
        for (const auto& [role, contents] : *in.prompt) {
            // This API takes the system prompt as a field of the body, not as a message. System
            // entries are gathered from anywhere in the prompt and joined by a newline, so "A" and
            // "B" become "A\nB".
            if (role == PromptRole::SYSTEM) {
                auto t = join_text(contents);
                if (t.empty()) continue;
                if (!system.empty()) system += "\n";
                system += t;
                continue;
            }
            std::string r = role == PromptRole::ASSISTANT ? "assistant" : "user";
            // Tool results are kept apart from the other blocks so that they can be put first,
            // whatever their place in the entry.
            json::array results, blocks;
            for (const auto& c : contents) {
                if (auto s = std::get_if<std::string>(&c)) {
                    if (!s->empty()) blocks.push_back(json::object{{"type", "text"}, {"text", *s}});
                } else if (auto tc = std::get_if<ToolCall>(&c)) {
                    blocks.push_back(
                        json::object{{"type", "tool_use"}, {"id", tc->id}, {"name", tc->name}, {"input", tc->args}});
                } else if (auto tr = std::get_if<ToolResult>(&c)) {
                    // The id must be that of the tool_use block being answered. The output is
                    // flattened to text, whatever JSON type it has.
                    results.push_back(json::object{
                        {"type", "tool_result"}, {"tool_use_id", tr->id}, {"content", output_text(tr->output)}});
                } else if (auto v = std::get_if<json::value>(&c)) {
                    add_json_blocks(*v, blocks);
                }
            }
            // Tool results lead a user turn, as the API requires.
            for (auto& b : blocks) results.push_back(std::move(b));
            // An entry with only empty strings gives no message, since the API refuses empty
            // content. Its neighbours then meet: user "a", assistant "", user "b" ends up as one
            // user message with two blocks.
            if (results.empty()) continue;
            // Consecutive entries of one role become one message: the API wants turns to
            // alternate.
            if (!messages.empty() && messages.back().as_object().at("role").as_string() == r) {
                auto& prev = messages.back().as_object()["content"].as_array();
                for (auto& b : results) prev.push_back(std::move(b));
            } else {
                messages.push_back(json::object{{"role", r}, {"content", std::move(results)}});
            }
        }
        if (!system.empty()) body["system"] = system;
        body["messages"] = std::move(messages);
        if (in.tools && !in.tools->empty()) {
            json::array tools;
            for (const auto& t : *in.tools) {
                json::object schema = t.parameters;
                // The API requires input_schema, so a tool without parameters gets a schema for an
                // empty object.
                if (schema.empty()) schema = json::object{{"type", "object"}, {"properties", json::object{}}};
                tools.push_back(
                    json::object{{"name", t.name}, {"description", t.description}, {"input_schema", std::move(schema)}});
            }
            body["tools"] = std::move(tools);
        }
        for (const auto& [k, v] : in.hyperparameters) {
            // These keys are set by this method and must not be overwritten. "stream" in
            // particular has to agree with the Accept header and with the way the caller reads the
            // answer. Other keys, such as temperature, are copied unchanged.
            if (k == "max_tokens" || k == "model" || k == "messages" || k == "tools" || k == "system" || k == "stream")
                continue;
            body[k] = v;
        }
        if (in.stream) body["stream"] = true;
        req.body = std::move(body);
        return req;
    }

    // Reads a whole answer by the same mapping that the accumulator applies to a stream, so both
    // ways give the same kind of LMOutput. An answer without a content list is an error, while
    // blocks of unknown type are passed over.
    LMOutput parse_response(const json::value& body) const override {
        auto o = as_object(&body);
        if (!o) invalid(kLabel, "the body is not a JSON object");
        auto content = as_array(o->if_contains("content"));
        if (!content) invalid(kLabel, "the answer has no content list");
        LMOutput out;
        for (const auto& b : *content) {
            auto bo = as_object(&b);
            if (!bo) invalid(kLabel, "a content block is not a JSON object");
            auto type = as_string(bo->if_contains("type")).value_or("");
            if (type == "text") {
                out.response += as_string(bo->if_contains("text")).value_or("");
            } else if (type == "tool_use") {
                auto name = as_string(bo->if_contains("name"));
                if (!name) invalid(kLabel, "a tool_use block has no name");
                ToolCall call;
                call.id = as_string(bo->if_contains("id")).value_or(new_call_id());
                call.name = *name;
                auto input = bo->if_contains("input");
                // A missing or null input leaves the arguments at their default, as for a tool
                // that takes none. Any other non-object is refused, because arguments are looked
                // up by name.
                if (input && input->is_object()) call.args = input->get_object();
                else if (input && !input->is_null()) invalid(kLabel, "tool_use input is not a JSON object");
                out.tool_calls.push_back(std::move(call));
            }
        }
        if (auto sr = as_string(o->if_contains("stop_reason"))) out.finish_reason = *sr;
        if (auto u = as_object(o->if_contains("usage"))) {
            TokenUsage usage;
            usage.input_tokens = as_count(u->if_contains("input_tokens"));
            usage.output_tokens = as_count(u->if_contains("output_tokens"));
            out.token_usage = usage;
        }
        return out;
    }

    // Every stream needs a fresh accumulator, because its blocks, usage and done flag are never
    // reset.
    std::unique_ptr<StreamAccumulator> make_accumulator() const override {
        return std::make_unique<AnthropicAccumulator>();
    }
};

}  // namespace

// The instance is built on the first call, which the language makes thread-safe, and lives until
// the program ends, so callers may keep the reference.
const ProviderWire& anthropic_wire() noexcept {
    static const AnthropicWire w;
    return w;
}

}  // namespace velk_inference::lm_invoker
