#pragma once
/// @file
/// @brief The public operations of the agent classes that telemetry traces, kept beside
/// the classes, and the tracing of one call of such an operation.
///
/// Nothing in C++ can patch an operation from outside, so each public operation of the
/// agent classes asks, as it starts, whether it is traced now; with telemetry off that is
/// one check of a flag. A traced call runs the operation again inside its span, where
/// the same question answers no (the span is already the current one), so the body of
/// the operation is written once:
///
///     // a synchronous operation (a stream's maker too, with `stream` for `call`)
///     if (auto op = tracing::enter(this, "to_a2a")) return op->call([&] { return to_a2a(card, options); });
///     // a coroutine
///     velk::trace::Key key = &(co_await velk::trace::this_coro_key());
///     if (auto op = tracing::enter(this, "arun", key)) {
///         auto traced = op->await(arun(std::move(query), std::move(kwargs)));
///         co_return co_await std::move(traced);
///     }

#include "velk_agents/agent/interface.hpp"

#include <qira_core/telemetry/telemetry.hpp>
#include <velk/async_stream.hpp>
#include <velk/trace_context.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_agents::agent {

/// @brief A class whose public operations are traced: its name and the public operations
/// of its objects (inherited ones included), in the order its headers declare them.
struct TracedClass {
    std::string name;
    std::vector<std::string> operations;
};

/// BaseAgent, LangGraphAgent, LangChainAgent, GoogleADKAgent, in this order. A test reads
/// the classes' headers and fails when a public operation is missing here.
const std::vector<TracedClass>& TRACED_CLASSES();

/// Public members of those classes that are not operations of the system but what C++
/// needs beside them (two-phase construction, class names, capability queries).
const std::vector<std::string>& NOT_TRACED_PUBLIC_MEMBERS();

namespace tracing {

/// @brief One traced call of an operation: its span while the operation runs.
class Operation {
public:
    /// `name` is the span's (shared, not copied, by the calls that trace it); `agent` is
    /// the agent's own name (its "velk.agent.name" in the span's data).
    Operation(std::shared_ptr<const std::string> name, const void* owner, std::string agent)
        : name_(std::move(name)), owner_(owner), agent_(std::move(agent)) {}

    /// Runs `f` (the operation called again) inside the span; its error fails the span
    /// and goes on.
    template <class F>
    auto call(F&& f) -> decltype(f()) {
        auto span = start(*name_, velk::trace::current_sync(), owner_, agent_);
        velk::trace::SyncScope scope(span.context());
        try {
            return f();
        } catch (...) {
            span.fail(std::current_exception());
            throw;
        }
    }

    /// Awaits `inner` (the operation called again) inside the span, as the current
    /// context of the awaiting coroutine thread `key`. Uses the operation up.
    template <class T>
    boost::asio::awaitable<T> await(boost::asio::awaitable<T> inner) {
        return traced_await(std::move(name_), owner_, std::move(agent_), std::move(inner));
    }

    /// The stream that `make` (the operation called again) gives, with its producer run
    /// inside the span: the span starts when the stream does, under the context of the
    /// coroutine that first reads it, and ends with the producer.
    template <class F>
    auto stream(F&& make) -> decltype(make()) {
        auto made = making(owner_, *name_, std::forward<F>(make));
        made.around([name = name_, owner = owner_, agent = agent_](boost::asio::awaitable<void> run) {
            return traced_await(name, owner, agent, std::move(run));
        });
        return made;
    }

private:
    template <class T>
    static boost::asio::awaitable<T> traced_await(std::shared_ptr<const std::string> name, const void* owner,
                                                  std::string agent, boost::asio::awaitable<T> inner) {
        velk::trace::Key key = &(co_await velk::trace::this_coro_key());
        auto span = start(*name, velk::trace::current(key), owner, agent);
        velk::trace::Scope scope(key, span.context());
        std::exception_ptr error;
        try {
            co_return co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
        span.fail(error);
        std::rethrow_exception(error);
    }

    static qira_core::telemetry::Span start(const std::string& name, const velk::trace::Context& parent,
                                            const void* owner, const std::string& agent) {
        auto span = qira_core::telemetry::Span::start(name, "function", parent, owner);
        if (!agent.empty()) span.set_data("velk.agent.name", std::string_view(agent));
        return span;
    }

    // While a stream's maker runs again for its traced call, `enter` answers no for the
    // same operation of the same object.
    struct Making {
        const void* owner;
        const std::string* name;
        Making* outer;
    };
    static Making*& making_now() noexcept;
    template <class F>
    static auto making(const void* owner, const std::string& name, F&& make) -> decltype(make()) {
        Making m{owner, &name, making_now()};
        making_now() = &m;
        struct Restore {
            Making& m;
            ~Restore() { making_now() = m.outer; }
        } restore{m};
        return make();
    }
    friend bool making_this(const void* owner, const std::string& name) noexcept;

    std::shared_ptr<const std::string> name_;
    const void* owner_;
    std::string agent_;
};

namespace detail {
std::optional<Operation> enter(const AgentInterface* self, std::string_view static_class, std::string_view operation,
                               const velk::trace::Context& current, bool stream);
}

/// A synchronous operation, or the maker of a stream, of `self`: the traced call, or none
/// when it is not traced now (telemetry off, the operation not instrumented, or this is
/// the traced call itself).
inline std::optional<Operation> enter(const AgentInterface* self, std::string_view operation) {
    if (!qira_core::telemetry::tracing_on()) return std::nullopt;
    return detail::enter(self, {}, operation, velk::trace::current_sync(), true);
}
/// The same for a coroutine operation, awaited on the coroutine thread `key`.
inline std::optional<Operation> enter(const AgentInterface* self, std::string_view operation, velk::trace::Key key) {
    if (!qira_core::telemetry::tracing_on()) return std::nullopt;
    return detail::enter(self, {}, operation, velk::trace::current(key), false);
}
/// A static operation of the class `class_name`.
inline std::optional<Operation> enter_static(std::string_view class_name, std::string_view operation) {
    if (!qira_core::telemetry::tracing_on()) return std::nullopt;
    return detail::enter(nullptr, class_name, operation, velk::trace::current_sync(), true);
}

}  // namespace tracing

}  // namespace velk_agents::agent
