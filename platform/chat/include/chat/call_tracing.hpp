#pragma once
/// @file
/// @brief The chat layer's tracing hook: a tracer set by the telemetry layer gets told of
/// each chat-model call and each tool call, and gives the context the call runs in.

#include <velk/trace_context.hpp>

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velk::chat {

/// The kind of a traced call.
enum class CallKind { chat_model, tool };

/// @brief One traced call: the trace context it runs in, and what ends it: `end` is called
/// once, with that context and the error the call failed with (or null). A plain function
/// and the context, so that a traced call allocates nothing of its own for them.
struct TracedCall {
    velk::trace::Context context;
    void (*end)(const velk::trace::Context& context, const std::exception_ptr& error) noexcept = nullptr;
};

/// @brief Starts a traced call of `kind` named `name` (the model's or the tool's), made
/// by the object `owner`, under the trace context `parent`; none when it is not traced
/// (among others when `parent` is this same call already).
using CallTracer = std::function<std::optional<TracedCall>(CallKind kind, const std::string& name, const void* owner,
                                                           const velk::trace::Context& parent)>;

/// Sets the tracer (null removes it). @par Thread safety Any thread; calls that have
/// started keep the tracer they started with.
void set_call_tracer(CallTracer tracer);

namespace detail {
bool tracer_set() noexcept;
/// The tracer's answer for one call; none when no tracer is set or it leaves the call out.
std::optional<TracedCall> begin(CallKind kind, const std::string& name, const void* owner,
                                const velk::trace::Context& parent);
}  // namespace detail

/// @brief Awaits `inner` as one traced call when the tracer takes it, else as it is: the
/// call's context is the current one of the awaiting coroutine thread while `inner` runs.
/// One coroutine frame around `inner`.
template <class T>
boost::asio::awaitable<T> traced_call(CallKind kind, std::string name, const void* owner, boost::asio::awaitable<T> inner) {
    velk::trace::Key key = &(co_await velk::trace::this_coro_key());
    std::optional<TracedCall> call = detail::begin(kind, name, owner, velk::trace::current(key));
    if (!call) co_return co_await std::move(inner);
    velk::trace::Scope scope(key, call->context);
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            call->end(call->context, nullptr);
            co_return;
        } else {
            T result = co_await std::move(inner);
            call->end(call->context, nullptr);
            co_return result;
        }
    } catch (...) {
        error = std::current_exception();
    }
    call->end(call->context, error);
    std::rethrow_exception(error);
}

/// `inner` itself when no tracer is set (the one check while telemetry is off).
template <class T>
boost::asio::awaitable<T> maybe_traced(CallKind kind, std::string name, const void* owner, boost::asio::awaitable<T> inner) {
    if (!detail::tracer_set()) return inner;
    return traced_call(kind, std::move(name), owner, std::move(inner));
}

}  // namespace velk::chat
