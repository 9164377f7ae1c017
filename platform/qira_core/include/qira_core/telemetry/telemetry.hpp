#pragma once
/// @file
/// @brief Telemetry set-up: configuration records, `init_telemetry`, and the tracing of
/// instrumented operations.

#include "qira_core/telemetry/client.hpp"

#include <http/server.hpp>
#include <velk/trace_context.hpp>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qira_core::telemetry {

/// The web application whose requests are traced.
struct FastAPIConfig {
    explicit FastAPIConfig(velk::http::Server* app) : app(app) {}
    velk::http::Server* app;
};

struct OpenTelemetryConfig {
    /// Traces the chat layer: a span per chat-model call and per tool call.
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
/// Flushes and stops the client, if any, within `timeout` in all: what is still queued or
/// in flight then is dropped.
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
    /// Changes whenever the set of names does: what a cache of `is_instrumented` answers
    /// compares.
    static std::uint64_t generation() noexcept;
    /// Forgets every name. For tests.
    static void reset_for_testing();
};

/// @brief The one check an instrumented operation makes: true while a client runs. When
/// it is false nothing else of the tracing runs.
bool tracing_on() noexcept;

/// @brief A span while it runs: a transaction when it has no parent, else a child of the
/// parent's transaction. It ends (and a transaction goes out, with its finished children)
/// when `finish` is called or the object goes.
///
/// Only names, times, statuses, the operation kind, the exception's type and the tags and
/// data that callers set are exported; never arguments or results.
/// @par Thread safety
/// One span is used by one thread at a time; spans of one transaction may end on
/// different threads.
struct SpanState;

class Span {
public:
    /// An inactive span: records nothing.
    Span() = default;
    /// Starts a span named `name` of kind `op` ("function", "http.server", "gen_ai.chat",
    /// "gen_ai.execute_tool") under `parent` (a context from `velk::trace`; null, or one
    /// that has ended, for a new transaction). It records nothing when no client runs, or
    /// the sampler leaves its transaction out, but still has a context (what nests in it
    /// records nothing either). `owner` names the object whose operation it is.
    static Span start(std::string_view name, std::string_view op, const velk::trace::Context& parent = nullptr,
                      const void* owner = nullptr);
    Span(Span&& other) noexcept = default;
    Span& operator=(Span&& other) noexcept;
    ~Span();

    /// True when the span records (it goes out when it ends).
    bool recording() const noexcept;
    /// What to set as the current trace context while the span runs.
    velk::trace::Context context() const noexcept { return state_; }

    /// The operation failed with `error`: status "internal_error" (or "cancelled"), its
    /// type as the span's "exception.type" tag, and an error event under the span's trace
    /// (once per error, however many spans it leaves).
    void fail(const std::exception_ptr& error) noexcept;
    /// An HTTP answer's status: the span's status follows it ("ok", "not_found",
    /// "internal_error", ...), and the "http.response.status_code" tag carries it.
    void set_http_status(int status) noexcept;
    void set_tag(std::string_view key, std::string_view value);
    void set_data(std::string_view key, boost::json::value value);
    void set_data(std::string_view key, std::string_view value);
    /// Ends the span now. Safe to call more than once.
    void finish() noexcept;

private:
    friend struct SpanAccess;
    std::shared_ptr<SpanState> state_;
};

/// The span that `context` (a current trace context) holds: its name, the object whose
/// operation it is, and its trace id, or empty values when it holds none.
struct SpanInfo {
    std::string name;
    const void* owner = nullptr;
    std::string trace_id;
    std::string span_id;
};
SpanInfo span_info(const velk::trace::Context& context);
/// True when `context` holds the span named `name` of the object `owner`: what an
/// operation's traced call asks to know that it runs inside its own span. Copies nothing.
bool is_span_of(const velk::trace::Context& context, const void* owner, std::string_view name) noexcept;

/// Sends an error event for `error` under the trace of `context` (when it holds a span).
void capture_exception(const std::exception_ptr& error, const velk::trace::Context& context = nullptr);

/// Tracing of a web application's requests: each request of a route is one transaction
/// "<METHOD> <route>" of kind "http.server", with the answer's status; the handler runs
/// inside it. Installed by `init_telemetry` for the application of its FastAPI record.
void instrument_server(velk::http::Server& app);
/// The handler of one route, traced as `instrument_server` does.
velk::http::Handler traced_handler(std::string method, std::string route, velk::http::Handler handler);

}  // namespace qira_core::telemetry
