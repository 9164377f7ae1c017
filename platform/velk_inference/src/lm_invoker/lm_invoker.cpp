/*
 * Sends prompts to a model provider over HTTP and turns the answers into LMOutput values. invoke()
 * hands the call, wrapped for tracing, to invoke_with_retries(), which runs attempt() until it
 * succeeds, fails for good or uses up its tries. attempt() builds and reads everything through the
 * ProviderWire that wire() returns, so the provider classes at the end differ only in that choice.
 * Passing an event emitter selects streaming. The emitted flag, shared by attempt() and the retry
 * loop, rules out a new try once text has gone out.
 */
#include "velk_inference/lm_invoker/lm_invoker.hpp"

#include "velk_core/utils/logger_manager.hpp"

#include <chat/call_tracing.hpp>
#include <http/client.hpp>
#include <http/sse.hpp>

#include <velk/errors.hpp>
#include <velk/json_read.hpp>
#include <velk/secret_text.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <random>

namespace velk_inference::lm_invoker {
namespace {

namespace json = boost::json;

velk::logging::Logger& logger() {
    // The logger is looked up once, on first use, and the reference is kept.
    static auto& l = velk_core::utils::LoggerManager().get_logger("velk_inference.lm_invoker");
    return l;
}

// The key masked, then the text cut: a provider may echo the key, and may answer with a
// body of any size.
std::string scrub(std::string_view text, const std::optional<std::string>& key) {
    return velk::scrub_error_body(text, key ? std::string_view(*key) : std::string_view());
}

// Builds text such as "Anthropic API returned HTTP 429 Too Many Requests: " followed by the
// provider's message. The body is used only if it is JSON in which the wire finds a message, so an
// HTML error page adds nothing.
std::string status_message(std::string_view label, int status, std::string_view reason, std::string_view body,
                           const ProviderWire& wire) {
    std::string msg(label);
    msg += " API returned HTTP ";
    msg += std::to_string(status);
    if (!reason.empty()) {
        msg += " ";
        msg += reason;
    }
    // Parsing reports through ec instead of throwing, because a body that is not JSON must not
    // hide the HTTP status.
    boost::system::error_code ec;
    auto v = velk::read_json(body, ec);
    if (!ec) {
        if (auto m = wire.error_message(v)) {
            msg += ": ";
            msg += *m;
        }
    }
    return msg;
}

// Sorts transport errors into the reasons that the retry decision is based on. Network trouble
// becomes a connection error, a status error keeps its number, and everything else counts as an
// invalid response. The original error goes along as the cause.
InvokerError from_http(std::string_view label, const velk::http::HttpError& e) {
    using C = velk::http::HttpErrorCode;
    std::string msg(label);
    msg += " API request failed: ";
    msg += e.what();
    auto cause = std::make_exception_ptr(e);
    switch (e.code()) {
        case C::resolve:
        case C::connect:
        case C::timeout:
        case C::io:
            return InvokerError(InvokerError::Reason::connection, msg, 0, cause);
        case C::status:
            return InvokerError(InvokerError::Reason::status, msg, e.status(), cause);
        default:
            return InvokerError(InvokerError::Reason::invalid_response, msg, 0, cause);
    }
}

// Picks a random delay between half and all of d, so 1000 ms becomes 500 to 1000 ms. This keeps
// callers that failed together from all coming back at the same moment. Delays of 1 ms or less are
// returned as they are.
std::chrono::milliseconds jittered(std::chrono::milliseconds d, bool jitter) {
    if (!jitter || d.count() <= 1) return d;
    // One generator per thread, seeded on first use, so no lock is needed.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<long long> dist(d.count() / 2, d.count());
    return std::chrono::milliseconds(dist(rng));
}

}  // namespace

BaseLMInvoker::BaseLMInvoker(ModelId model_id, InvokerSettings settings)
    : model_id_(std::move(model_id)), settings_(std::move(settings)) {
    // Checked at construction, so that bad retry settings show up before the first call.
    settings_.retry_config.validate();
}

BaseLMInvoker::~BaseLMInvoker() = default;

void BaseLMInvoker::set_tools(std::vector<ToolDefinition> tools) { settings_.tools = std::move(tools); }

void BaseLMInvoker::set_tools(const std::vector<velk::chat::ToolPtr>& tools) {
    std::vector<ToolDefinition> defs;
    defs.reserve(tools.size());
    // Null entries are skipped. The definitions are copies, so later changes to a tool are not
    // seen until set_tools() is called again.
    for (const auto& t : tools)
        if (t) defs.push_back(tool_definition(*t));
    settings_.tools = std::move(defs);
}

ToolDefinition tool_definition(const velk::chat::BaseTool& tool) {
    ToolDefinition d;
    auto decl = tool.to_openai_tool();
    const auto& fn = decl.at("function").as_object();
    d.name = tool.name;
    d.description = tool.description;
    // Without a parameters object the field stays empty, a case that the wires handle when they
    // build the tool list.
    if (auto p = fn.if_contains("parameters"); p && p->is_object()) d.parameters = p->get_object();
    return d;
}

WireRequest BaseLMInvoker::build_request(const MultimodalPrompt& prompt, const json::object& hyperparameters,
                                         bool stream) const {
    WireInput in;
    in.model = model_id_.name;
    // WireInput only points to the prompt and the tools, so it must not outlive this call.
    in.prompt = &prompt;
    in.tools = &settings_.tools;
    in.hyperparameters = settings_.default_hyperparameters;
    // Values of this call win over the defaults: a default temperature of 0.2 and a given 0.7 send
    // 0.7. The merge is by top-level key, so a nested object is replaced as a whole.
    for (const auto& [k, v] : hyperparameters) in.hyperparameters[k] = v;
    in.stream = stream;
    in.base_url = settings_.base_url;
    in.api_key = settings_.credentials;
    in.api_version = settings_.api_version;
    return wire().build_request(in);
}

// Wraps the text as a single user entry and goes through the other overload, so plain strings get
// the same tracing and retries.
boost::asio::awaitable<LMOutput> BaseLMInvoker::invoke(std::string prompt,
                                                       std::shared_ptr<velk_core::EventEmitter> event_emitter,
                                                       json::object hyperparameters) {
    MultimodalPrompt p;
    std::vector<PromptContent> contents;
    contents.emplace_back(std::move(prompt));
    p.emplace_back(PromptRole::USER, std::move(contents));
    auto call = invoke(std::move(p), std::move(event_emitter), std::move(hyperparameters));
    auto out = co_await std::move(call);
    co_return out;
}

boost::asio::awaitable<LMOutput> BaseLMInvoker::invoke(MultimodalPrompt prompt,
                                                       std::shared_ptr<velk_core::EventEmitter> event_emitter,
                                                       json::object hyperparameters) {
    // A model call of the chat layer: traced as one when the chat layer is.
    return velk::chat::maybe_traced(velk::chat::CallKind::chat_model, model_name(), this,
                                    invoke_with_retries(std::move(prompt), std::move(event_emitter),
                                                        std::move(hyperparameters)));
}

// The parameters are taken by value because attempt() keeps references to them while the coroutine
// is suspended. The invoker itself must also outlive the call, as settings_ is read after each
// resume.
boost::asio::awaitable<LMOutput> BaseLMInvoker::invoke_with_retries(MultimodalPrompt prompt,
                                                                    std::shared_ptr<velk_core::EventEmitter> event_emitter,
                                                                    json::object hyperparameters) {
    const auto& retry = settings_.retry_config;
    const auto label = wire().label();
    // Stands outside the loop because it has to be remembered across tries.
    bool emitted = false;
    // The count starts at 0, so max_retries of 2 allows three tries: 0, 1 and 2.
    for (int attempt_no = 0;; ++attempt_no) {
        // The error is stored and dealt with after the handlers, since co_await is not allowed
        // inside a catch block and the retry has to wait.
        std::exception_ptr failure;
        bool retryable = false;
        try {
            auto call = attempt(prompt, event_emitter, hyperparameters, emitted);
            auto out = co_await std::move(call);
            co_return out;
        } catch (const InvokerError& e) {
            // Whatever the provider said is cleaned of the key before anyone sees it.
            InvokerError clean(e.reason(), scrub(e.what(), settings_.credentials), e.status(), e.cause());
            retryable = clean.retryable();
            failure = std::make_exception_ptr(clean);
        } catch (const velk::http::HttpError& e) {
            auto converted = from_http(label, e);
            InvokerError clean(converted.reason(), scrub(converted.what(), settings_.credentials),
                               converted.status(), converted.cause());
            retryable = clean.retryable();
            failure = std::make_exception_ptr(clean);
        }
        // Once text has been emitted, a new try would send the listener the beginning of an answer
        // a second time, so the error is passed on even if it is retryable.
        if (!retryable || emitted || attempt_no >= retry.max_retries) std::rethrow_exception(failure);
        // delay_for() is given the number of the coming retry, starting at 1.
        auto delay = jittered(retry.delay_for(attempt_no + 1), retry.jitter);
        std::string text;
        // An exception_ptr cannot be read directly; rethrowing it gives access to the message,
        // which is already masked.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = e.what();
        }
        logger().warning(std::string(label) + " call failed (attempt " + std::to_string(attempt_no + 1) + " of " +
                         std::to_string(retry.max_retries + 1) + "): " + text + "; retrying in " +
                         std::to_string(delay.count()) + " ms");
        // Waits on the coroutine's own executor, so the thread stays free for other work during
        // the delay.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// Makes one try and reports failure by throwing. The references stay valid because the caller
// awaits this coroutine while holding the objects. emitted is set as soon as text is about to go
// out.
boost::asio::awaitable<LMOutput> BaseLMInvoker::attempt(const MultimodalPrompt& prompt,
                                                        const std::shared_ptr<velk_core::EventEmitter>& emitter,
                                                        const json::object& hyperparameters, bool& emitted) {
    const bool stream = emitter != nullptr;
    const auto& w = wire();
    WireRequest wr = build_request(prompt, hyperparameters, stream);

    velk::http::Request request;
    request.method = "POST";
    request.url = std::move(wr.url);
    request.headers = std::move(wr.headers);
    request.body = json::serialize(wr.body);

    velk::http::ClientOptions options;
    const auto& timeout = settings_.retry_config.timeout;
    // The setting is in seconds: 1.5 becomes 1500 ms, and fractions of a millisecond are cut off.
    // Without a timeout, zero is passed.
    options.timeout = timeout ? std::chrono::milliseconds(static_cast<long long>(*timeout * 1000.0))
                              : std::chrono::milliseconds(0);
    options.keep_alive = true;  // a provider is called again and again: keep its connection

    if (!stream) {
        auto call = velk::http::fetch(std::move(request), options);
        velk::http::Response response = co_await std::move(call);
        // The status is checked before parsing, so that an error page is reported by its HTTP
        // status and not as invalid JSON.
        if (!response.ok())
            throw InvokerError(InvokerError::Reason::status,
                               status_message(w.label(), response.status, response.reason, response.body, w),
                               response.status);
        boost::system::error_code ec;
        auto body = velk::read_json(response.body, ec);
        if (ec)
            throw InvokerError(InvokerError::Reason::invalid_response,
                               std::string(w.label()) + " API returned an invalid response: the body is not JSON");
        co_return w.parse_response(body);
    }

    auto open = velk::http::open_stream(std::move(request), options);
    auto response = co_await std::move(open);
    // An error answer is an ordinary body rather than an event stream, so it is read here, limited
    // to 1 MiB, and reported as in the non-streaming case.
    if (response->status() < 200 || response->status() >= 300) {
        int status = response->status();
        std::string reason = response->reason();
        std::string body = co_await response->read_all(1024 * 1024);
        throw InvokerError(InvokerError::Reason::status, status_message(w.label(), status, reason, body, w), status);
    }
    auto content_type = response->header("Content-Type").value_or("");
    // A search instead of a comparison, because the header may carry more, as in
    // "text/event-stream; charset=utf-8". A missing header counts as not being a stream.
    if (content_type.find("text/event-stream") == std::string::npos) {
        // Some endpoints ignore "stream" and answer with one JSON body.
        std::string body_text = co_await response->read_all();
        boost::system::error_code ec;
        auto body = velk::read_json(body_text, ec);
        if (ec)
            throw InvokerError(InvokerError::Reason::invalid_response,
                               std::string(w.label()) + " API returned an invalid response: the body is not JSON");
        LMOutput out = w.parse_response(body);
        // The listener still expects text, so the whole response is emitted as one piece.
        if (!out.response.empty()) {
            emitted = true;
            json::value piece(out.response);
            auto emit = emitter->emit(std::move(piece));
            co_await std::move(emit);
        }
        co_return out;
    }
    auto events = velk::http::sse_events(std::move(response));
    // Created anew for each try, so nothing of a failed stream gets into the next answer.
    auto acc = w.make_accumulator();
    while (true) {
        auto event = co_await events.next();
        if (!event) break;
        auto pieces = acc->feed(*event);
        for (auto& piece : pieces) {
            // Set before the emit, so text counts as sent even if the emit itself fails.
            emitted = true;
            json::value value(std::move(piece));
            auto emit = emitter->emit(std::move(value));
            co_await std::move(emit);
        }
        // Stops at the provider's end marker. For a wire without one, such as Google's, the loop
        // ends when next() yields no event.
        if (acc->done()) break;
    }
    // A stream can break off without a transport error. It is then reported as a connection
    // problem instead of returning half an answer.
    if (!acc->complete())
        throw InvokerError(InvokerError::Reason::connection,
                           std::string(w.label()) + " API stream ended before the answer was complete");
    co_return acc->finish();
}

// ---------------------------------------------------------------------------------------

OpenAILMInvoker::OpenAILMInvoker(ModelId model_id, InvokerSettings settings)
    : BaseLMInvoker(std::move(model_id), std::move(settings)) {}
// attempt() holds this reference while it is suspended, so the wire must live at least as long as
// the call.
const ProviderWire& OpenAILMInvoker::wire() const noexcept { return openai_wire(); }

AzureOpenAILMInvoker::AzureOpenAILMInvoker(ModelId model_id, InvokerSettings settings)
    : BaseLMInvoker(std::move(model_id), std::move(settings)) {}
const ProviderWire& AzureOpenAILMInvoker::wire() const noexcept { return azure_openai_wire(); }

OpenAICompatibleLMInvoker::OpenAICompatibleLMInvoker(ModelId model_id, InvokerSettings settings)
    : BaseLMInvoker(std::move(model_id), std::move(settings)) {}
const ProviderWire& OpenAICompatibleLMInvoker::wire() const noexcept { return openai_compatible_wire(); }

AnthropicLMInvoker::AnthropicLMInvoker(ModelId model_id, InvokerSettings settings)
    : BaseLMInvoker(std::move(model_id), std::move(settings)) {}
const ProviderWire& AnthropicLMInvoker::wire() const noexcept { return anthropic_wire(); }

GoogleLMInvoker::GoogleLMInvoker(ModelId model_id, InvokerSettings settings)
    : BaseLMInvoker(std::move(model_id), std::move(settings)) {}
const ProviderWire& GoogleLMInvoker::wire() const noexcept { return google_wire(); }

}  // namespace velk_inference::lm_invoker
