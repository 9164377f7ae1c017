#pragma once
/// @file
/// @brief Telemetry set-up: configuration records, `init_telemetry`, and the tracing of
/// instrumented operations.

#include "qira_core/telemetry/client.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::http {
class Server;
}

namespace qira_core::telemetry {

/// The web application whose requests are traced.
struct FastAPIConfig {
    explicit FastAPIConfig(velk::http::Server* app) : app(app) {}
    velk::http::Server* app;
};

struct OpenTelemetryConfig {
    bool use_langchain = false;
    std::optional<FastAPIConfig> fastapi_config;
};

/// Answers the share (0 to 1) of transactions to send for a sampling context.
using TracesSampler = std::function<double(const boost::json::object& sampling_context)>;

struct SentryConfig {
    std::string dsn;
    TracesSampler traces_sampler;
    std::string environment;
    std::string release;
    bool send_default_pii = false;
    std::optional<OpenTelemetryConfig> open_telemetry_config;
};

struct TelemetryConfig {
    std::optional<SentryConfig> sentry_config;
};

/// @brief Switches on error and transaction reporting for the process.
///
/// Calling it again with the same settings keeps the running client; other settings
/// replace it (the old one is flushed). An empty DSN or no Sentry record switches
/// reporting off.
/// @par Errors `velk::ValueError` for a malformed DSN (the text never shows the DSN).
void init_telemetry(const TelemetryConfig& config);
/// Flushes and stops the client, if any.
void shutdown_telemetry(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
/// The running client, or null.
std::shared_ptr<TelemetryClient> current_client();
/// The running set-up's OpenTelemetry record, or none.
std::optional<OpenTelemetryConfig> current_open_telemetry_config();

/// @brief Marks operations for tracing by their qualified names ("BaseAgent.arun").
class QIRAFunctionsInstrumentor {
public:
    /// Adds the names; a name given again changes nothing.
    void instrument(const std::vector<std::string>& methods);
    /// Every instrumented name, in the order first given.
    static std::vector<std::string> instrumented();
    static bool is_instrumented(const std::string& name);
    /// Forgets every name. For tests.
    static void reset_for_testing();
};

/// @brief A span of one call of an instrumented operation. When the operation is not
/// instrumented, or no client runs, or the sampler says no, it records nothing.
///
/// Only the name, the duration, the status and the exception's type are exported; never
/// arguments or results.
class ScopedSpan {
public:
    explicit ScopedSpan(std::string name);
    ~ScopedSpan();
    ScopedSpan(const ScopedSpan&) = delete;
    ScopedSpan& operator=(const ScopedSpan&) = delete;
    /// The call failed with this exception (its type goes out, not its text).
    void fail(const std::exception_ptr& error) noexcept;
    bool recording() const noexcept { return active_; }

private:
    std::string name_;
    double start_ = 0;
    bool active_ = false;
    std::string status_ = "ok";
    std::string exception_type_;
};

/// Runs `f` inside a span named `name`; its exception is recorded and rethrown.
template <class F> auto trace_operation(std::string name, F&& f) -> decltype(f()) {
    ScopedSpan span(std::move(name));
    try {
        return f();
    } catch (...) {
        span.fail(std::current_exception());
        throw;
    }
}

}  // namespace qira_core::telemetry
