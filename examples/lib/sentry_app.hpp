#pragma once
/// @file
/// @brief The telemetry web application: a small HTTP application with telemetry set up,
/// four GET routes (the telemetry mode, the single-run LangGraph example's printed text,
/// a test mapping, a test error), its API reference at "/docs", and a program that serves
/// it on loopback and calls each route once with curl.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velk::http {
class Server;
}

namespace velk_examples::hello_world_sentry {

/// The two settings the application reads itself, once, on first use.
struct Settings {
    /// SENTRY_ENVIRONMENT, "development" when unset.
    std::string SENTRY_ENVIRONMENT;
    /// True exactly when USE_OPENTELEMETRY (default "true"), lower-cased, is "true".
    bool USE_OPENTELEMETRY = true;
};
const Settings& settings();
/// Forgets the settings so the next use reads them again. For tests.
void reset_settings_for_testing();

/// The application's title, description and version, as its API reference shows them.
inline constexpr const char* APP_TITLE = "Qira SDK - Sentry with Open Telemetry";
inline constexpr const char* APP_DESCRIPTION = "This is a simple FastAPI app to test Sentry with Open Telemetry.";
inline constexpr const char* APP_VERSION = "0.0.1";

/// The four routes, in the order the program calls them.
const std::vector<std::string>& ROUTES();

struct AppOptions {
    std::string host = "127.0.0.1";
    /// 0 picks a free port.
    unsigned short port = 8000;
    /// Served at "/static" when it is a directory when the application is built.
    std::filesystem::path static_dir = "static";
    /// The ReDoc standalone bundle that "/docs" loads, served from this machine so the
    /// page works offline. Default: the `redoc` npm package of the source tree, or
    /// VELK_REDOC_BUNDLE when set.
    std::filesystem::path redoc_bundle;
};

/// @brief Create and configure the application: "/static" (when the folder exists), the
/// telemetry set-up, the four routes, "/docs" with its bundle and "/openapi.json".
///
/// "/langgraph-hello-world" runs the single-run LangGraph example with its output going
/// into a buffer of that request only (never a swapped process-wide standard output) and
/// answers {"output": <that text>}. An error escaping a route is reported to the
/// telemetry client, when one runs, and answered 500.
std::unique_ptr<velk::http::Server> create_app(const AppOptions& options = {});

/// The outcome of one child process.
struct CommandResult {
    int exit_status = -1;  ///< -1 when killed or not ended normally
    std::string out;
    std::string err;
    bool timed_out = false;
};

/// @brief Runs `argv` (argv[0] looked up on PATH) as a child process, never through a
/// shell, with a minimal environment, capturing both output streams; killed when it runs
/// longer than `timeout`.
/// @throws velk::RuntimeError when it cannot be started.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

/// @brief Fetch all endpoints from the server: "curl -i <base_url><path>" for each route
/// in order, its standard output logged at info level; a failure to run curl logged as
/// "Error fetching <path>: <error>" at error level, and the next route follows.
void fetch_endpoints(const std::string& base_url, std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// @brief The program: serves the application on 127.0.0.1 (`--port`, default 8000),
/// waits two seconds, fetches every endpoint, then stops the server and waits for it.
/// Offline (the scripted model server answers the LangGraph example) unless an OpenAI
/// key is set.
int main(int argc, char** argv);

}  // namespace velk_examples::hello_world_sentry
