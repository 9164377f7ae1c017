/*
 * Starts telemetry from environment settings and names the agent operations to be traced. The
 * settings are read once, on first use, and shared behind a mutex. The server overload of
 * setup_telemetry stops with a warning when there is no DSN; otherwise it starts Sentry with or
 * without OpenTelemetry and then instruments the agent methods. The application overload runs that
 * setup first and afterwards wraps the route handlers, if tracing with OpenTelemetry is on.
 */
#include "velk_agents/sentry/sentry.hpp"

#include "velk_agents/agent/base_agent.hpp"
#include "velk_agents/agent/operations.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include "qira_core/telemetry/telemetry.hpp"
#include "velk/env.hpp"
#include "velk/utf8.hpp"

#include <memory>
#include <mutex>

namespace velk_agents::sentry {

namespace tm = qira_core::telemetry;

namespace {

velk::logging::Logger& log() {
    static velk::logging::Logger& l = utils::LoggerManager().get_logger("velk_agents.sentry.sentry");
    return l;
}

// Guards both the current record and the retired ones.
std::mutex settings_mutex;
std::unique_ptr<TelemetrySettings> settings;
// Replaced records are kept, because telemetry_settings() hands out references that are used after
// the lock is released.
std::vector<std::unique_ptr<TelemetrySettings>> retired;

// The caller must have made sure that SENTRY_DSN is set, which setup_telemetry does before it
// picks a setup function.
tm::SentryConfig sentry_config(const TelemetrySettings& s) {
    tm::SentryConfig c;
    c.dsn = *s.SENTRY_DSN;
    c.traces_sampler = [](const boost::json::object& ctx) { return traces_sampler(ctx); };
    c.environment = s.SENTRY_ENVIRONMENT;
    c.release = s.release();
    c.send_default_pii = true;
    return c;
}

}  // namespace

std::string TelemetrySettings::release() const {
    return SENTRY_PROJECT.value_or("None") + "@" + VERSION_NUMBER + "+" + BUILD_NUMBER;
}

const TelemetrySettings& telemetry_settings() {
    std::lock_guard g(settings_mutex);
    if (!settings) {
        // Runs before the first getenv, so that values from a .env file can be seen by the lookups
        // below.
        velk::load_dotenv();
        auto s = std::make_unique<TelemetrySettings>();
        s->SENTRY_DSN = velk::getenv("SENTRY_DSN");
        s->SENTRY_ENVIRONMENT = velk::getenv_or("SENTRY_ENVIRONMENT", "development");
        s->SENTRY_PROJECT = velk::getenv("SENTRY_PROJECT");
        s->VERSION_NUMBER = velk::getenv_or("VERSION_NUMBER", "0.0.0");
        s->BUILD_NUMBER = velk::getenv_or("BUILD_NUMBER", "0");
        // Case does not matter, so "TRUE" turns it on, but other words such as "yes" or "1" turn
        // it off.
        s->USE_OPENTELEMETRY = velk::ascii_lower(velk::getenv_or("USE_OPENTELEMETRY", "true")) == "true";
        settings = std::move(s);
    }
    return *settings;
}

// Moving the record out leaves the pointer null, so the next telemetry_settings() call reads the
// environment again.
void reset_telemetry_settings_for_testing() {
    std::lock_guard g(settings_mutex);
    if (settings) retired.push_back(std::move(settings));
}

const std::vector<ClassInfo>& CLASSES_TO_INSTRUMENT() {
    // The agent classes' public operations, as the list beside the classes gives them.
    static const std::vector<ClassInfo> classes = [] {
        std::vector<ClassInfo> out;
        for (const auto& cls : agent::TRACED_CLASSES()) out.push_back({cls.name, cls.operations});
        return out;
    }();
    return classes;
}

// Builds "Class.operation" names and skips operations that are empty or start with an underscore:
// class A with "run" and "_load" gives just "A.run".
std::vector<std::string> get_all_methods(const ClassInfo& cls) {
    std::vector<std::string> out;
    for (const auto& op : cls.operations)
        if (!op.empty() && op.front() != '_') out.push_back(cls.name + "." + op);
    return out;
}

double traces_sampler(const boost::json::object&) { return 1.0; }

void setup_sentry_with_open_telemetry(velk::http::Server* app) {
    const auto& s = telemetry_settings();
    // A std::exception during the start is logged and not passed on, so the application keeps
    // running and setup_telemetry goes on to the instrumentation step.
    try {
        tm::FastAPIConfig fastapi(app);
        tm::OpenTelemetryConfig otel;
        otel.use_langchain = true;
        otel.fastapi_config = fastapi;
        tm::SentryConfig sc = sentry_config(s);
        sc.open_telemetry_config = otel;
        tm::TelemetryConfig config;
        config.sentry_config = std::move(sc);
        tm::init_telemetry(config);
        log().info("Telemetry initialized with OpenTelemetry for environment: " + s.SENTRY_ENVIRONMENT);
    } catch (const std::exception& e) {
        log().error(std::string("Failed to initialize telemetry with OpenTelemetry: ") + e.what());
    }
}

void setup_sentry_only() {
    const auto& s = telemetry_settings();
    try {
        tm::TelemetryConfig config;
        config.sentry_config = sentry_config(s);
        tm::init_telemetry(config);
        log().info("Telemetry initialized with Sentry only for environment: " + s.SENTRY_ENVIRONMENT);
    } catch (const std::exception& e) {
        log().error(std::string("Failed to initialize telemetry with Sentry only: ") + e.what());
    }
}

void instrument_qira_functions() {
    std::vector<std::string> methods;
    for (const auto& cls : CLASSES_TO_INSTRUMENT())
        for (auto& m : get_all_methods(cls)) methods.push_back(std::move(m));
    tm::QIRAFunctionsInstrumentor().instrument(methods);
}

// Each call wraps the handlers again, so run it once per application, after the routes have been
// added.
void setup_telemetry(agent::A2AWebApplication& app) {
    setup_telemetry(static_cast<velk::http::Server*>(nullptr));
    // With OpenTelemetry, each request of the application is a transaction.
    const auto otel = tm::current_open_telemetry_config();
    if (!tm::tracing_on() || !otel) return;
    for (auto& route : app.routes) route.handler = tm::traced_handler(route.method, route.path, std::move(route.handler));
}

void setup_telemetry(velk::http::Server* app) {
    const auto& s = telemetry_settings();
    if (!s.SENTRY_DSN || s.SENTRY_DSN->empty()) {
        log().warning("Warning: SENTRY_DSN not set. Sentry will not be enabled.");
        return;
    }
    if (s.USE_OPENTELEMETRY) setup_sentry_with_open_telemetry(app);
    else setup_sentry_only();
    instrument_qira_functions();
}

}  // namespace velk_agents::sentry
