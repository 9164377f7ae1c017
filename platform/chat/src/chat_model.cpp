/*
 * Runs chat model calls and reports their progress to callback handlers and graph events.
 * Whole-reply calls go through invoke_model, streamed ones through the coroutine inside astream;
 * both let prepare fill in the request first, then announce the start under a fresh run id, and
 * report the end once the reply is complete. The base astream_chunks makes a single chunk out of
 * agenerate's reply, so a model without its own streaming can still be streamed. Bound tools enter
 * the request through BoundChatModel::prepare, while generation itself is forwarded to the inner
 * model.
 */
#include "chat/chat_model.hpp"

#include "chat/call_tracing.hpp"

#include "velk/encoding.hpp"
#include "velk/errors.hpp"
#include "velk/run_sync.hpp"

#include <boost/json/serialize.hpp>

namespace velk::chat {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Whatever a handler throws is dropped here, so one failing handler stops neither the handlers
// after it nor the model run.
void tell(const Callbacks& handlers, const std::function<void(BaseCallbackHandler&)>& f) {
    for (const auto& h : handlers) {
        if (!h) continue;
        try {
            f(*h);
        } catch (...) {
        }
    }
}

// The chunk is null for a start event, one piece for a stream event and the complete reply for an
// end event.
graph::StreamEvent model_event(const char* what, const std::string& name, const std::string& run_id, MessagePtr chunk) {
    graph::StreamEvent e;
    e.event = what;
    e.name = name;
    e.run_id = run_id;
    e.chunk = std::move(chunk);
    return e;
}

// Parameters are taken by value because a coroutine must own what it uses after a suspension;
// references to a caller's variables could dangle by the time it resumes.
asio::awaitable<std::shared_ptr<AIMessage>> invoke_model(std::shared_ptr<const BaseChatModel> self, Messages messages,
                                                         RunnableConfig config) {
    ChatRequest request;
    request.messages = std::move(messages);
    // This has to come before the start reports and the generation: a bound model adds its tools
    // here, and its agenerate and astream_chunks only forward what they are given.
    self->prepare(request);
    const std::string run_id = velk::uuid4();
    const std::string name = self->class_name();
    const Callbacks handlers = config.callbacks;
    tell(handlers, [&](BaseCallbackHandler& h) { h.on_chat_model_start(name, request.messages, run_id); });
    const bool events = graph::streams_events(config);
    if (events) graph::emit_event(config, model_event("on_chat_model_start", name, run_id, nullptr));

    std::exception_ptr failure;
    std::shared_ptr<AIMessage> reply;
    try {
        // When events are streamed, the reply is put together from chunks so that each token can
        // be reported, though the caller still gets one message. Otherwise agenerate is awaited
        // directly and no tokens are reported from here.
        if (events) {
            auto stream = self->astream_chunks(request, config);
            std::optional<AIMessageChunk> total;
            while (auto piece = co_await stream.next()) {
                // Copied before the piece may be moved into total below. Handlers and the event
                // share this copy, which later additions to total do not touch.
                auto shared = std::make_shared<AIMessageChunk>(*piece);
                std::string token = piece->text();
                tell(handlers, [&](BaseCallbackHandler& h) { h.on_llm_new_token(token, shared.get(), run_id); });
                graph::emit_event(config, model_event("on_chat_model_stream", name, run_id, shared));
                if (total) *total += *piece;
                else total = std::move(*piece);
            }
            reply = total ? total->to_message() : std::make_shared<AIMessage>();
        } else {
            reply = co_await self->agenerate(request, config);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled run is not reported as a model error, but the exception still reaches the
        // caller below.
        if (!velk::is_cancellation(failure))
            tell(handlers, [&](BaseCallbackHandler& h) { h.on_llm_error(failure, run_id); });
        std::rethrow_exception(failure);
    }
    // A null result from agenerate becomes an empty message, so that the handlers, the end event
    // and the caller can dereference it.
    if (!reply) reply = std::make_shared<AIMessage>();
    tell(handlers, [&](BaseCallbackHandler& h) { h.on_llm_end(reply, run_id); });
    if (events) graph::emit_event(config, model_event("on_chat_model_end", name, run_id, reply));
    co_return reply;
}

}  // namespace

std::shared_ptr<BaseChatModel> BaseChatModel::bind_tools(const std::vector<ToolPtr>& tools, BindToolsOptions options) const {
    json::array decls;
    for (const auto& t : tools)
        if (t) decls.push_back(t->to_openai_tool());
    return bind_tools(std::move(decls), std::move(options));
}

std::shared_ptr<BaseChatModel> BaseChatModel::bind_tools(json::array tools, BindToolsOptions options) const {
    // Binding again replaces the earlier binding, as with any model binding.
    std::shared_ptr<const BaseChatModel> base = shared_from_this();
    // Wrapping the inner model keeps wrappers from nesting. BoundChatModel::prepare appends its
    // tools, so with nested wrappers binding A and then B would send both; this way only B is
    // sent.
    if (auto* bound = dynamic_cast<const BoundChatModel*>(this)) base = bound->inner();
    return std::make_shared<BoundChatModel>(std::move(base), std::move(tools), std::move(options.tool_choice));
}

// The model must already be owned by a shared_ptr, because shared_from_this throws
// std::bad_weak_ptr otherwise.
asio::awaitable<std::shared_ptr<AIMessage>> BaseChatModel::ainvoke(Messages messages, RunnableConfig config) const {
    // Holds the model from the call on, so the awaitable may outlive the caller's pointer.
    auto call = invoke_model(shared_from_this(), std::move(messages), std::move(config));
    return maybe_traced(CallKind::chat_model, class_name(), this, std::move(call));
}

std::shared_ptr<AIMessage> BaseChatModel::invoke(Messages messages, RunnableConfig config) const {
    auto self = shared_from_this();
    // The lambda refers to this function's locals, so it must not be called after invoke returns;
    // invoke_model then copies messages and config into its own parameters.
    return velk::run_sync([&] { return invoke_model(self, messages, config); });
}

AsyncStream<AIMessageChunk> BaseChatModel::astream(Messages messages, RunnableConfig config) const {
    auto self = shared_from_this();
    return AsyncStream<AIMessageChunk>([self, messages = std::move(messages),
                                        config = std::move(config)](AsyncStream<AIMessageChunk>::Writer out) mutable
                                           -> asio::awaitable<void> {
        ChatRequest request;
        request.messages = std::move(messages);
        self->prepare(request);
        const std::string run_id = velk::uuid4();
        const std::string name = self->class_name();
        const bool events = graph::streams_events(config);
        tell(config.callbacks, [&](BaseCallbackHandler& h) { h.on_chat_model_start(name, request.messages, run_id); });
        if (events) graph::emit_event(config, model_event("on_chat_model_start", name, run_id, nullptr));
        // The request is given away here, so the start report, which reads request.messages, has
        // to come earlier.
        auto stream = self->astream_chunks(std::move(request), config);
        std::optional<AIMessageChunk> total;
        while (auto piece = co_await stream.next()) {
            auto shared = std::make_shared<AIMessageChunk>(*piece);
            std::string token = piece->text();
            tell(config.callbacks, [&](BaseCallbackHandler& h) { h.on_llm_new_token(token, shared.get(), run_id); });
            if (events) graph::emit_event(config, model_event("on_chat_model_stream", name, run_id, shared));
            // Copied where invoke_model moves, because the piece itself still has to go to the
            // consumer below.
            if (total) *total += *piece;
            else total = *piece;
            AIMessageChunk item = std::move(*piece);
            co_await out.yield(std::move(item));
        }
        MessagePtr reply = total ? MessagePtr(total->to_message()) : MessagePtr(std::make_shared<AIMessage>());
        tell(config.callbacks, [&](BaseCallbackHandler& h) { h.on_llm_end(reply, run_id); });
        if (events) graph::emit_event(config, model_event("on_chat_model_end", name, run_id, reply));
    });
}

AsyncStream<AIMessageChunk> BaseChatModel::astream_chunks(ChatRequest request, RunnableConfig config) const {
    auto self = shared_from_this();
    return AsyncStream<AIMessageChunk>([self, request = std::move(request), config = std::move(config)](
                                           AsyncStream<AIMessageChunk>::Writer out) mutable -> asio::awaitable<void> {
        auto reply = co_await self->agenerate(std::move(request), std::move(config));
        AIMessageChunk chunk(reply->content);
        chunk.id = reply->id;
        chunk.response_metadata = reply->response_metadata;
        chunk.usage_metadata = reply->usage_metadata;
        // Calls are numbered from 0, so two calls get indexes 0 and 1 and operator+= keeps them
        // apart when chunks are summed.
        int index = 0;
        for (const auto& c : reply->tool_calls) {
            ToolCallChunk tc;
            tc.name = c.name;
            tc.id = c.id;
            // The arguments go back to JSON text because operator+= rebuilds tool_calls by parsing
            // the chunk text.
            tc.args = json::serialize(c.args);
            tc.index = index++;
            chunk.tool_call_chunks.push_back(std::move(tc));
        }
        chunk.tool_calls = reply->tool_calls;
        co_await out.yield(std::move(chunk));
    });
}

// ---------------------------------------------------------------------------------------

void BoundChatModel::prepare(ChatRequest& request) const {
    // The inner model goes first, so tools bound here follow the ones it adds, and a tool choice
    // given here overrides its choice.
    inner_->prepare(request);
    for (const auto& t : tools_) request.tools.push_back(t);
    if (tool_choice_) request.tool_choice = tool_choice_;
}

asio::awaitable<std::shared_ptr<AIMessage>> BoundChatModel::agenerate(ChatRequest request, RunnableConfig config) const {
    return inner_->agenerate(std::move(request), std::move(config));
}

AsyncStream<AIMessageChunk> BoundChatModel::astream_chunks(ChatRequest request, RunnableConfig config) const {
    return inner_->astream_chunks(std::move(request), std::move(config));
}

}  // namespace velk::chat
