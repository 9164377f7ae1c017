#include "qira_core/telemetry/telemetry.hpp"

#include <velk/errors.hpp>

#include <algorithm>
#include <mutex>
#include <random>

namespace qira_core::telemetry {

namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<TelemetryClient> client;
    std::string key;  // what the running client was built from
    TracesSampler sampler;
    std::optional<OpenTelemetryConfig> otel;
    std::vector<std::string> instrumented;
};

State& state() {
    static State s;
    return s;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool sampled(const TracesSampler& sampler, const std::string& name) {
    double rate = 1.0;
    if (sampler) rate = sampler(boost::json::object{{"transaction_context", boost::json::object{{"name", name}}}});
    if (rate >= 1.0) return true;
    if (!(rate > 0.0)) return false;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < rate;
}

}  // namespace

void init_telemetry(const TelemetryConfig& config) {
    std::shared_ptr<TelemetryClient> old;
    {
        auto& s = state();
        if (!config.sentry_config || config.sentry_config->dsn.empty()) {
            std::lock_guard g(s.mutex);
            old = std::move(s.client);
            s.key.clear();
            s.otel.reset();
        } else {
            const SentryConfig& sc = *config.sentry_config;
            Dsn dsn = Dsn::parse(sc.dsn);
            std::string key = sc.dsn + '\n' + sc.environment + '\n' + sc.release + '\n' + (sc.send_default_pii ? "1" : "0");
            std::lock_guard g(s.mutex);
            s.sampler = sc.traces_sampler;
            s.otel = sc.open_telemetry_config;
            if (s.client && s.key == key) return;  // already running with these settings
            ClientOptions opts;
            opts.environment = sc.environment;
            opts.release = sc.release;
            opts.send_default_pii = sc.send_default_pii;
            old = std::move(s.client);
            s.client = std::make_shared<TelemetryClient>(std::move(dsn), opts);
            s.key = std::move(key);
        }
    }
    // The replaced client flushes while being destroyed, outside the lock.
    old.reset();
}

void shutdown_telemetry(std::chrono::milliseconds timeout) {
    std::shared_ptr<TelemetryClient> old;
    {
        auto& s = state();
        std::lock_guard g(s.mutex);
        old = std::move(s.client);
        s.key.clear();
        s.otel.reset();
    }
    if (old) old->flush(timeout);
}

std::shared_ptr<TelemetryClient> current_client() {
    auto& s = state();
    std::lock_guard g(s.mutex);
    return s.client;
}

std::optional<OpenTelemetryConfig> current_open_telemetry_config() {
    auto& s = state();
    std::lock_guard g(s.mutex);
    return s.otel;
}

void QIRAFunctionsInstrumentor::instrument(const std::vector<std::string>& methods) {
    auto& s = state();
    std::lock_guard g(s.mutex);
    for (const auto& m : methods)
        if (std::find(s.instrumented.begin(), s.instrumented.end(), m) == s.instrumented.end())
            s.instrumented.push_back(m);
}

std::vector<std::string> QIRAFunctionsInstrumentor::instrumented() {
    auto& s = state();
    std::lock_guard g(s.mutex);
    return s.instrumented;
}

bool QIRAFunctionsInstrumentor::is_instrumented(const std::string& name) {
    auto& s = state();
    std::lock_guard g(s.mutex);
    return std::find(s.instrumented.begin(), s.instrumented.end(), name) != s.instrumented.end();
}

void QIRAFunctionsInstrumentor::reset_for_testing() {
    auto& s = state();
    std::lock_guard g(s.mutex);
    s.instrumented.clear();
}

ScopedSpan::ScopedSpan(std::string name) : name_(std::move(name)) {
    auto& s = state();
    TracesSampler sampler;
    {
        std::lock_guard g(s.mutex);
        if (!s.client || std::find(s.instrumented.begin(), s.instrumented.end(), name_) == s.instrumented.end()) return;
        sampler = s.sampler;
    }
    active_ = sampled(sampler, name_);
    start_ = now_seconds();
}

void ScopedSpan::fail(const std::exception_ptr& error) noexcept {
    if (velk::is_cancellation(error)) {
        status_ = "cancelled";
        return;
    }
    status_ = "internal_error";
    try {
        exception_type_ = velk::error_kind(error);
    } catch (...) {
        exception_type_ = "Exception";
    }
}

ScopedSpan::~ScopedSpan() {
    if (!active_) return;
    try {
        if (auto client = current_client()) {
            SpanRecord r{name_, start_, now_seconds(), status_, exception_type_};
            client->capture_span(r);
        }
    } catch (...) {
        // Telemetry never breaks the traced operation.
    }
}

}  // namespace qira_core::telemetry
