#pragma once
/// @file
/// @brief `setup_telemetry`: error and transaction reporting for an application, and the
/// tracing of the agent classes' public operations.

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::http {
class Server;
}

namespace velk_agents::agent {
struct A2AWebApplication;
}

namespace velk_agents::sentry {

/// @brief The telemetry settings, read from the environment on first use, after the
/// `.env` file of the working directory has been loaded (variables already set win).
struct TelemetrySettings {
    std::optional<std::string> SENTRY_DSN;            ///< none when absent
    std::string SENTRY_ENVIRONMENT = "development";   ///< when absent
    std::optional<std::string> SENTRY_PROJECT;        ///< none when absent
    std::string VERSION_NUMBER = "0.0.0";
    std::string BUILD_NUMBER = "0";
    /// True exactly when USE_OPENTELEMETRY, lower-cased, is "true" (absent: true).
    bool USE_OPENTELEMETRY = true;

    /// "<project>@<version>+<build>", an absent project written None.
    std::string release() const;
};

/// The settings, read once. @par Thread safety Safe from any thread.
const TelemetrySettings& telemetry_settings();
/// Forgets the settings so the next use reads them again. For tests.
void reset_telemetry_settings_for_testing();

/// @brief A class whose public operations are traced: its name and its operations.
struct ClassInfo {
    std::string name;
    /// Every operation, private ones (a leading "_") included, in listing order.
    std::vector<std::string> operations;
};

/// BaseAgent, LangGraphAgent, LangChainAgent, GoogleADKAgent, in this order.
const std::vector<ClassInfo>& CLASSES_TO_INSTRUMENT();

/// The public operations of a class ("<class>.<operation>" for each name that does not
/// begin with "_"), in listing order.
std::vector<std::string> get_all_methods(const ClassInfo& cls);

/// Always 1.0: every transaction is traced.
double traces_sampler(const boost::json::object& sampling_context = {});

/// @brief Switches telemetry on for the application.
///
/// Without a DSN it only logs "Warning: SENTRY_DSN not set. Sentry will not be enabled.".
/// Otherwise it sets up reporting (with OpenTelemetry when USE_OPENTELEMETRY says so),
/// logging a failure instead of raising it, then instruments the agent classes. Calling it
/// again leaves one reporting client and one set of instrumented operations.
/// With OpenTelemetry, each request of `app` is then one transaction named by its method
/// and route, with the answer's status.
void setup_telemetry(velk::http::Server* app);
/// The same for the web application of `to_a2a` (before it is built or its routes added).
void setup_telemetry(agent::A2AWebApplication& app);
void setup_sentry_with_open_telemetry(velk::http::Server* app);
void setup_sentry_only();
void instrument_qira_functions();

}  // namespace velk_agents::sentry
