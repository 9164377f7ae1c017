// hello_world_sentry: the telemetry set-up on a small web application. It serves the application on
// 127.0.0.1 (port 8000, or --port; 0 picks a free one), waits two seconds, calls each of its four
// routes once with the command-line client curl ("curl -i", found on PATH), logs each raw HTTP
// answer at info level (a curl that cannot be started: "Error fetching <path>: <error>" at error
// level), stops the server and ends.
//
// The routes, all GET: "/" reports the telemetry mode and SENTRY_ENVIRONMENT (default
// "development"); "/langgraph-hello-world" runs the hello_world_langgraph example
// (the same agent and run as that program, below) with its output going into a buffer of that
// request only, and answers {"output": <that text>};
// "/test-telemetry" answers a fixed mapping with the mode; "/raise-error" fails with a test error,
// which the telemetry client reports when one runs, and is answered 500. The mode is on exactly
// when USE_OPENTELEMETRY (default "true"), lower-cased, is "true". The application also serves
// "/static" when a folder "static" exists in the working directory, and its API reference, a ReDoc
// page, at "/docs" with "/openapi.json"; the ReDoc bundle is served from this machine
// (VELK_REDOC_BUNDLE, else the `redoc` npm package of the source tree as the build names it in
// VELK_REDOC_BUNDLE_PATH).
//
// The telemetry set-up reads SENTRY_DSN, SENTRY_ENVIRONMENT, SENTRY_PROJECT, VERSION_NUMBER,
// BUILD_NUMBER and USE_OPENTELEMETRY, and loads `.env` first; without SENTRY_DSN it only logs a
// warning. Without an OpenAI key the scripted model server answers the LangGraph example (offline).
#include "offline_model.hpp"
#include "offline_scripts.hpp"
#include "program_frame.hpp"
#include "tools/langchain_arithmetic_tools.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"
#include "velk_agents/sentry/sentry.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include <http/server.hpp>
#include <qira_core/telemetry/client.hpp>
#include <qira_core/telemetry/telemetry.hpp>
#include <velk/env.hpp>
#include <velk/errors.hpp>
#include <velk/trace_context.hpp>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace velk_examples;
namespace json = boost::json;
using velk::http::ServerRequest;
using velk::http::ServerResponse;

velk::logging::Logger& logger() {
    return velk_agents::utils::LoggerManager().get_logger("velk_agents.examples.hello_world_sentry");
}

// The application's title, description and version, as its API reference shows them.
constexpr const char* APP_TITLE = "Qira SDK - Sentry with Open Telemetry";
constexpr const char* APP_DESCRIPTION = "This is a simple FastAPI app to test Sentry with Open Telemetry.";
constexpr const char* APP_VERSION = "0.0.1";

// The two settings the application reads itself, once, on first use (after the telemetry
// set-up loaded `.env`).
struct Settings {
    std::string SENTRY_ENVIRONMENT;
    bool USE_OPENTELEMETRY = true;
};

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

const Settings& settings() {
    static const Settings s = [] {
        Settings read;
        read.SENTRY_ENVIRONMENT = velk::getenv("SENTRY_ENVIRONMENT").value_or("development");
        read.USE_OPENTELEMETRY = ascii_lower(velk::getenv("USE_OPENTELEMETRY").value_or("true")) == "true";
        return read;
    }();
    return s;
}

// The four routes, in the order the program calls them.
const std::vector<std::string> ROUTES = {"/", "/langgraph-hello-world", "/test-telemetry", "/raise-error"};

std::filesystem::path default_redoc_bundle() {
    if (auto v = velk::getenv("VELK_REDOC_BUNDLE"); v && !v->empty()) return *v;
#ifdef VELK_REDOC_BUNDLE_PATH
    return VELK_REDOC_BUNDLE_PATH;
#else
    return {};
#endif
}

// The page ReDoc renders the API reference on; the bundle comes from this server.
std::string redoc_page() {
    return std::string("<!DOCTYPE html>\n<html>\n<head>\n<title>") + APP_TITLE +
           " - ReDoc</title>\n<meta charset=\"utf-8\"/>\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<style>body { margin: 0; padding: 0; }</style>\n</head>\n<body>\n"
           "<noscript>ReDoc requires Javascript to function. Please enable it to browse the documentation."
           "</noscript>\n<redoc spec-url=\"/openapi.json\"></redoc>\n"
           "<script src=\"/docs/redoc.standalone.js\"></script>\n</body>\n</html>\n";
}

struct RouteDoc {
    const char* path;
    const char* operation;  // the handler's name
    const char* summary;
    const char* tag;
};

constexpr RouteDoc ROUTE_DOCS[] = {
    {"/", "index", "Index", "Root"},
    {"/langgraph-hello-world", "langgraph_hello_world", "Langgraph Hello World", "LangGraph"},
    {"/test-telemetry", "test_telemetry", "Test Telemetry", "Root"},
    {"/raise-error", "raise_error", "Raise Error", "Root"},
};

// The OpenAPI document of the four routes, as "/docs" reads it.
json::object openapi_document() {
    json::object paths;
    for (const auto& r : ROUTE_DOCS) {
        json::object get{
            {"tags", json::array{r.tag}},
            {"summary", r.summary},
            {"operationId", std::string(r.operation) + "_get"},
            {"responses",
             {{"200",
               {{"description", "Successful Response"},
                {"content", {{"application/json", {{"schema", json::object{}}}}}}}}}},
        };
        paths[r.path] = json::object{{"get", std::move(get)}};
    }
    return json::object{
        {"openapi", "3.1.0"},
        {"info", {{"title", APP_TITLE}, {"description", APP_DESCRIPTION}, {"version", APP_VERSION}}},
        {"paths", std::move(paths)},
    };
}

// An error escaping a route goes to the telemetry client, when one runs, as an unhandled
// error would; the server then answers 500.
velk::http::Handler reported(velk::http::Handler handler) {
    return [handler = std::move(handler)](ServerRequest& req,
                                          ServerResponse& res) -> boost::asio::awaitable<void> {
        std::exception_ptr error;
        try {
            co_await handler(req, res);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) co_return;
        // Under the request's transaction when its tracing runs (it is then sent once).
        velk::trace::Key key = &(co_await velk::trace::this_coro_key());
        qira_core::telemetry::capture_exception(error, velk::trace::current(key));
        std::rethrow_exception(error);
    };
}

boost::asio::awaitable<void> index_route(ServerRequest&, ServerResponse& res) {
    const Settings& s = settings();
    json::object body;
    if (s.USE_OPENTELEMETRY) {
        body["message"] = "Application running with Sentry + OpenTelemetry.";
        body["telemetry_mode"] = "Sentry with OpenTelemetry";
    } else {
        body["message"] = "Application running with Sentry only (no OpenTelemetry).";
        body["telemetry_mode"] = "Sentry only";
    }
    body["environment"] = s.SENTRY_ENVIRONMENT;
    res.json(200, body);
    co_return;
}

// The hello_world_langgraph example's run, as that program does it: a new model and agent on
// each call; an error reaches the caller, the lines written so far stay written.
boost::asio::awaitable<void> langgraph_example(std::ostream& out) {
    const char* query = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";

    velk_agents::agent::LangGraphAgent::Options options;
    options.model = openai_chat_model();
    options.tools = {velk_agents::examples::tools::langchain_arithmetic_tools::add_numbers()};
    auto agent = velk_agents::agent::LangGraphAgent::make(
        "LangGraphArithmeticAgent",
        "You are a helpful assistant that can add two numbers using the add_numbers tool.",
        std::move(options));

    out << "--- Agent: " << agent->name << " ---\n";
    out << "Query: " << query << "\n";
    out << "\nRunning arun...\n" << std::flush;
    auto run = agent->arun(query, on_thread("lgraph_arith_example_arun"));
    const boost::json::object result = co_await std::move(run);
    out << "[arun] Final Response: " << output_of(result) << "\n";
    out << "--- End of LangGraph Example ---\n" << std::flush;
}


boost::asio::awaitable<void> langgraph_hello_world(ServerRequest&, ServerResponse& res) {
    // The example writes into this request's own buffer, so nothing else that the process
    // writes meanwhile ends up in the answer.
    std::ostringstream captured;
    co_await langgraph_example(captured);
    res.json(200, json::object{{"output", captured.str()}});
}

boost::asio::awaitable<void> test_telemetry(ServerRequest&, ServerResponse& res) {
    json::object body;
    body["message"] = "Telemetry test endpoint called.";
    body["using_opentelemetry"] = settings().USE_OPENTELEMETRY;
    body["check"] = "Check your Sentry dashboard for traces.";
    res.json(200, body);
    co_return;
}

boost::asio::awaitable<void> raise_error(ServerRequest&, ServerResponse&) {
    throw velk::RuntimeError("This is a test error for Sentry!");
    co_return;
}

std::vector<std::string> minimal_environment() {
    std::vector<std::string> out;
    for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"})
        if (auto v = velk::getenv(name)) out.push_back(std::string(name) + "=" + *v);
    return out;
}

// Creates and configures the application: "/static" (when the folder exists), the
// telemetry set-up, the four routes, "/docs" with its bundle and "/openapi.json".
std::unique_ptr<velk::http::Server> create_app(unsigned short port) {
    velk::http::ServerOptions server_options;
    server_options.host = "127.0.0.1";
    server_options.port = port;
    auto app = std::make_unique<velk::http::Server>(server_options);

    std::error_code ec;
    if (std::filesystem::is_directory("static", ec)) app->static_files("/static/", "static");

    velk_agents::sentry::setup_telemetry(app.get());

    app->route("GET", "/", reported(index_route));
    app->route("GET", "/langgraph-hello-world", reported(langgraph_hello_world));
    app->route("GET", "/test-telemetry", reported(test_telemetry));
    app->route("GET", "/raise-error", reported(raise_error));

    app->route("GET", "/openapi.json",
               [](ServerRequest&, ServerResponse& res) -> boost::asio::awaitable<void> {
                   res.json(200, openapi_document());
                   co_return;
               });
    app->route("GET", "/docs", [](ServerRequest&, ServerResponse& res) -> boost::asio::awaitable<void> {
        res.text(200, redoc_page(), "text/html; charset=utf-8");
        co_return;
    });
    const std::filesystem::path bundle = default_redoc_bundle();
    app->route("GET", "/docs/redoc.standalone.js",
               [bundle](ServerRequest&, ServerResponse& res) -> boost::asio::awaitable<void> {
                   std::ifstream in(bundle, std::ios::binary);
                   if (!in) {
                       res.text(404, "ReDoc bundle not installed\n");
                       co_return;
                   }
                   std::ostringstream body;
                   body << in.rdbuf();
                   res.text(200, body.str(), "application/javascript; charset=utf-8");
               });
    return app;
}

// The outcome of one child process.
struct CommandResult {
    int exit_status = -1;  // -1 when killed or not ended normally
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs `argv` (argv[0] looked up on PATH) as a child process, never through a shell, with a
// minimal environment, capturing both output streams; killed when it runs longer than
// `timeout`. Throws velk::RuntimeError when it cannot be started.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    if (argv.empty()) throw velk::ValueError("run_command needs a program");
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw velk::RuntimeError("cannot make a pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw velk::RuntimeError("cannot make a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args_store = argv;
    std::vector<char*> args;
    for (auto& a : args_store) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_store = minimal_environment();
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The calling thread may block SIGINT/SIGTERM (a serving program's threads do): the
    // command starts with an empty mask and the default dispositions.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawnp looks the program up on the PATH of the calling process.
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args_store[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw velk::RuntimeError("cannot start " + argv[0] + ": " + std::strerror(rc));
    }

    CommandResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out[0], POLLIN, 0});
        if (err_open) fds.push_back({err[0], POLLIN, 0});
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
        for (const auto& p : fds) {
            if (!p.revents) continue;
            char buf[4096];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            const bool is_out = p.fd == out[0];
            if (n <= 0) {
                (is_out ? out_open : err_open) = false;
                continue;
            }
            (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    // A child that closed its output early still gets no more than the time limit.
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exit_status = !result.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Fetches all endpoints from the server: "curl -i <base_url><path>" for each route in
// order, its standard output logged at info level; a failure to run curl is logged with
// the path alone, and the next route follows.
void fetch_endpoints(const std::string& base_url,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    for (const auto& path : ROUTES) {
        try {
            // The exit status is not looked at: a server that does not answer gives an
            // empty record.
            const CommandResult r = run_command({"curl", "-i", base_url + path}, timeout);
            logger().info(r.out);
        } catch (const std::exception& e) {
            logger().error("Error fetching " + path + ": " + e.what());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Serves the telemetry example application and calls each of its routes once.",
                 "hello_world_sentry"};
    int port = 8000;
    cli.add_option("--port", port, "Port to bind the server to.")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        cli.exit(e);
        return 2;  // a usage error, as every example program reports it
    }
    try {
        // The telemetry settings are read first, as importing the set-up does: that loads
        // `.env`, whose provider settings then decide between offline and a real model.
        velk_agents::sentry::telemetry_settings();
        auto offline = velk_examples::OfflineModel::start(velk_examples::Provider::openai,
                                                          velk_examples::offline_scripts::ARITHMETIC);
        auto app = create_app(static_cast<unsigned short>(port));
        app->start();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        fetch_endpoints(app->base_url());
        // The server goes before the scripted model it may still be talking to.
        app->stop();
        app.reset();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
