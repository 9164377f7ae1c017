/*
 * Links the agent kit's requests and responses to the inference library and picks a model client
 * from a model name. A request becomes a prompt, goes through an invoker cached with its tool
 * list, and comes back as one response; when streaming, text pieces are also forwarded as partial
 * responses while the call runs. Two locks guard shared state: one the client's cached invoker,
 * the other the process-wide list of prefix factories.
 */
#include "adk/models.hpp"

#include "velk_core/event/event_emitter.hpp"
#include "velk_core/event/event_handler.hpp"
#include "velk_inference/builder.hpp"
#include "velk_inference/lm_invoker/lm_invoker.hpp"

#include <velk/encoding.hpp>

#include <map>
#include <mutex>

namespace velk::adk {

namespace json = boost::json;
namespace inf = velk_inference;

namespace {

// The system instruction, if any, goes first; then each content becomes at most one message, with
// its parts in their original order.
inf::MultimodalPrompt to_prompt(const LlmRequest& request) {
    inf::MultimodalPrompt prompt;
    if (!request.system_instruction.empty()) {
        std::vector<inf::PromptContent> sys;
        sys.emplace_back(request.system_instruction);
        prompt.emplace_back(inf::PromptRole::SYSTEM, std::move(sys));
    }
    for (const auto& c : request.contents) {
        if (!c.parts || c.parts->empty()) continue;
        // Only the exact role "model" maps to the assistant. A missing role, or any other text, is
        // sent as the user.
        auto role = c.role && *c.role == "model" ? inf::PromptRole::ASSISTANT : inf::PromptRole::USER;
        std::vector<inf::PromptContent> items;
        for (const auto& p : *c.parts) {
            // Tested before the part's kind, so a part marked as thought is dropped even when it
            // also carries a call or data.
            if (p.thought.value_or(false)) continue;
            if (p.function_call) {
                inf::ToolCall call;
                // Without an id the function name stands in, here and for results below, so the
                // two still pair up: an id-less call of "lookup" and its id-less response both get
                // the id "lookup".
                call.id = p.function_call->id.value_or(p.function_call->name);
                call.name = p.function_call->name;
                if (p.function_call->args) call.args = *p.function_call->args;
                items.emplace_back(std::move(call));
            } else if (p.function_response) {
                inf::ToolResult result;
                result.id = p.function_response->id.value_or(p.function_response->name);
                result.output = p.function_response->response;
                items.emplace_back(std::move(result));
            } else if (p.inline_data) {
                // The bytes travel inside the URL itself: "hi" with type "text/plain" gives
                // "data:text/plain;base64,aGk=". The item type is "image_url" whatever the MIME
                // type says.
                std::string url = "data:" + p.inline_data->mime_type.value_or("application/octet-stream") +
                                  ";base64," + velk::base64_encode(p.inline_data->data);
                json::value image =
                    json::array{json::object{{"type", "image_url"}, {"image_url", json::object{{"url", url}}}}};
                items.emplace_back(std::move(image));
            } else if (p.text && !p.text->empty()) {
                items.emplace_back(*p.text);
            }
        }
        // A content holding nothing but thoughts or empty text leaves no items, and then no empty
        // message is sent.
        if (!items.empty()) prompt.emplace_back(role, std::move(items));
    }
    return prompt;
}

// Text comes first, then the tool calls in the order given. An output with neither still yields a
// "model" content with an empty parts list, so the content itself is set in every case.
LlmResponse from_output(inf::LMOutput out) {
    LlmResponse r;
    Content c;
    c.role = "model";
    std::vector<Part> parts;
    if (!out.response.empty()) parts.push_back(Part::from_text(std::move(out.response)));
    for (auto& call : out.tool_calls) {
        Part p;
        p.function_call = FunctionCall{std::move(call.id), std::move(call.name), std::move(call.args)};
        parts.push_back(std::move(p));
    }
    c.parts = std::move(parts);
    r.content = std::move(c);
    if (!out.finish_reason.empty()) r.finish_reason = std::move(out.finish_reason);
    if (out.token_usage) {
        r.input_tokens = out.token_usage->input_tokens;
        r.output_tokens = out.token_usage->output_tokens;
    }
    return r;
}

// Turns the invoker's streamed text pieces into partial answers on the model's stream.
class PieceForwarder : public velk_core::event::BaseEventHandler {
public:
    // Holds the writer by reference, so the writer must outlive this handler; in
    // `generate_content_async` it is the coroutine's own parameter.
    explicit PieceForwarder(velk::AsyncStream<LlmResponse>::Writer& out) : BaseEventHandler("adk_stream"), out_(out) {}
    boost::asio::awaitable<void> emit(const velk_core::event::Event& event) override {
        if (!event.value.is_string() || event.value.get_string().empty()) co_return;
        LlmResponse piece;
        piece.partial = true;
        piece.content = Content{std::string("model"), std::vector<Part>{Part::from_text(std::string(event.value.get_string()))}};
        co_await out_.yield(std::move(piece));
    }

private:
    velk::AsyncStream<LlmResponse>::Writer& out_;
};

bool same_tools(const std::vector<FunctionDeclaration>& a, const std::vector<FunctionDeclaration>& b) {
    // Must come first: the loop indexes both lists with the same `i`. The comparison depends on
    // order, so {a, b} and {b, a} count as different and lead to a new invoker.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].description != b[i].description || a[i].parameters != b[i].parameters)
            return false;
    return true;
}

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::string, LLMRegistry::Factory>> factories;
};

// Built on first use, so a prefix can be registered even while other units' static objects are
// still being initialised.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

Gemini::Gemini(std::string model_name, Options options) : BaseLlm(std::move(model_name)), options_(std::move(options)) {}

Gemini::~Gemini() = default;

// Keeps a single invoker, together with the tools it was built for. Repeated requests with equal
// tools share it; a request with other tools replaces it, so alternating between two tool lists
// builds one each time.
std::shared_ptr<inf::lm_invoker::BaseLMInvoker> Gemini::invoker_for(const std::vector<FunctionDeclaration>& tools) {
    // One client may serve runs on several loops: the cached invoker is read and replaced
    // under a lock (a call keeps the invoker it started with).
    std::lock_guard lock(invoker_lock_);
    if (invoker_ && same_tools(tools, invoker_tools_)) return invoker_;
    inf::lm_invoker::LMInvokerConfig config;
    if (options_.retry_config) config.set("retry_config", json::value(*options_.retry_config));
    inf::ModelId id;
    id.provider = inf::ModelProvider::GOOGLE;
    id.name = model;
    // A new invoker rather than `set_tools`: a call in flight keeps the one it started with.
    auto inv = inf::build_lm_invoker(id, std::nullopt, config);
    std::vector<inf::ToolDefinition> defs;
    for (const auto& t : tools) {
        inf::ToolDefinition d;
        d.name = t.name;
        d.description = t.description;
        if (t.parameters) d.parameters = *t.parameters;
        defs.push_back(std::move(d));
    }
    inv->set_tools(std::move(defs));
    // The cache changes only after the build and `set_tools` have succeeded, so an exception from
    // either leaves the previous invoker and its tool list in place.
    invoker_ = std::move(inv);
    invoker_tools_ = tools;
    return invoker_;
}

// The invoker is chosen during this call, not when the stream is first read, so an error in
// building it is thrown here. The coroutine captures the shared invoker and not `this`, so
// replacing the cached one does not end a running call.
velk::AsyncStream<LlmResponse> Gemini::generate_content_async(LlmRequest request, bool stream) {
    auto invoker = invoker_for(request.tools);
    return velk::AsyncStream<LlmResponse>(
        [invoker, request = std::move(request), stream](velk::AsyncStream<LlmResponse>::Writer out) mutable
        -> boost::asio::awaitable<void> {
            auto prompt = to_prompt(request);
            auto hyper = request.config.to_hyperparameters();
            // Stays null without streaming, and the invoker then has no handler to send pieces to.
            std::shared_ptr<velk_core::EventEmitter> emitter;
            if (stream) {
                std::vector<std::shared_ptr<velk_core::event::BaseEventHandler>> handlers{
                    std::make_shared<PieceForwarder>(out)};
                emitter = std::make_shared<velk_core::EventEmitter>(std::move(handlers));
            }
            auto call = invoker->invoke(std::move(prompt), emitter, std::move(hyper));
            inf::LMOutput result = co_await std::move(call);
            // Yielded in both modes once the call has finished. After streaming it carries the
            // complete output again, so a reader should not append its text to the pieces already
            // received.
            LlmResponse whole = from_output(std::move(result));
            co_await out.yield(std::move(whole));
        });
}

void LLMRegistry::register_prefix(std::string prefix, Factory factory) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories.emplace_back(std::move(prefix), std::move(factory));
}

// Compares the whole prefix and removes every entry equal to it: "gem" does not remove "gemini-".
void LLMRegistry::unregister_prefix(const std::string& prefix) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.factories, [&](const auto& f) { return f.first == prefix; });
}

LlmPtr LLMRegistry::resolve(const std::string& model) {
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // Runs from newest to oldest, so the latest matching registration wins, not the longest
        // prefix: after "a-b" and then "a-", the model "a-b1" goes to the "a-" factory. An empty
        // prefix matches every name. The factory runs with the registry locked, so it must not
        // call back into `LLMRegistry`.
        for (auto it = r.factories.rbegin(); it != r.factories.rend(); ++it)
            if (model.rfind(it->first, 0) == 0) return it->second(model);
    }
    // A name that no prefix matches is not rejected; it becomes a `Gemini` client with that name.
    return std::make_shared<Gemini>(model);
}

}  // namespace velk::adk
