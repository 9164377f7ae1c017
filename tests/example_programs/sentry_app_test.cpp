// The telemetry web application: the program's own run (four curl calls, logged), and the
// application's routes in this process.

#include "program_runner.hpp"

#include "fake_platform/envelope_check.hpp"
#include "fake_platform/envelope_receiver.hpp"
#include "langgraph_examples.hpp"
#include "offline_model.hpp"
#include "sentry_app.hpp"
#include "scripted_model/scripted_model.hpp"

#include "velk_agents/sentry/sentry.hpp"

#include <http/client.hpp>
#include <http/server.hpp>
#include <qira_core/telemetry/telemetry.hpp>
#include <velk/env.hpp>
#include <velk/run_sync.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>

#include <filesystem>
#include <fstream>

namespace {

namespace json = boost::json;
namespace app = velk_examples::hello_world_sentry;
using namespace example_programs_test;

const std::string EXAMPLE_OUTPUT =
    "--- Agent: LangGraphArithmeticAgent ---\n"
    "Query: What is the sum of 23 and 47? And then add 10 to that, then add 5 more.\n"
    "\n"
    "Running arun...\n"
    "[arun] Final Response: 23 + 47 = 70, 70 + 10 = 80, and 80 + 5 = 85. The answer is 85.\n"
    "--- End of LangGraph Example ---\n";

// The messages of the program's log records, in order (one JSON record per line, colour
// codes around it and its message when the logger adds them).
std::vector<std::string> log_messages(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        for (auto at = line.find('\x1b'); at != std::string::npos; at = line.find('\x1b', at)) {
            const auto m = line.find('m', at);
            line.erase(at, m == std::string::npos ? std::string::npos : m - at + 1);
        }
        boost::system::error_code ec;
        json::value record = json::parse(line, ec);
        if (ec || !record.is_object() || !record.as_object().contains("message")) continue;
        out.emplace_back(record.at("message").as_string());
    }
    return out;
}

std::vector<std::string> starting_with(const std::vector<std::string>& messages, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.starts_with(prefix)) out.push_back(m);
    return out;
}

TEST(TelemetryProgram, CallsEachRouteOnceAndLogsTheRawAnswers) {
    const Result r = run_program("hello_world_sentry", {.args = {"--port", "0"},
                                                        .env = {{"SENTRY_DSN", std::nullopt},
                                                                {"USE_OPENTELEMETRY", std::nullopt},
                                                                {"SENTRY_ENVIRONMENT", "staging"}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto messages = log_messages(r.err);
    EXPECT_FALSE(starting_with(messages, "Warning: SENTRY_DSN not set. Sentry will not be enabled.").empty()) << r.err;
    const auto answers = starting_with(messages, "HTTP/1.1 ");
    ASSERT_EQ(answers.size(), 4u) << r.err;

    const auto body = [](const std::string& answer) { return json::parse(answer.substr(answer.find("\r\n\r\n") + 4)); };
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 ")) << answers[0];
    EXPECT_EQ(body(answers[0]), json::parse(R"({"message": "Application running with Sentry + OpenTelemetry.",
        "telemetry_mode": "Sentry with OpenTelemetry", "environment": "staging"})"));
    EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 200 ")) << answers[1];
    EXPECT_EQ(body(answers[1]), (json::object{{"output", EXAMPLE_OUTPUT}}));
    EXPECT_EQ(body(answers[2]), json::parse(R"({"message": "Telemetry test endpoint called.",
        "using_opentelemetry": true, "check": "Check your Sentry dashboard for traces."})"));
    // The last record holds the failed route's whole answer: status line and headers too.
    EXPECT_TRUE(answers[3].starts_with("HTTP/1.1 500 ")) << answers[3];
    EXPECT_NE(answers[3].find("\r\nContent-Type: "), std::string::npos) << answers[3];
    // The example's lines went into the answer, not onto the program's own output.
    EXPECT_EQ(r.out.find("--- Agent: "), std::string::npos) << r.out;
}

TEST(TelemetryProgram, WithoutCurlEachPathLogsItsError) {
    const std::string empty_dir = std::filesystem::temp_directory_path() / ("velk_no_curl_" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty_dir);
    const Result r = run_program("hello_world_sentry", {.args = {"--port", "0"}, .env = {{"PATH", empty_dir}}});
    std::filesystem::remove_all(empty_dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto errors = starting_with(log_messages(r.err), "Error fetching ");
    ASSERT_EQ(errors.size(), 4u) << r.err;
    const std::vector<std::string> paths = {"/", "/langgraph-hello-world", "/test-telemetry", "/raise-error"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        // The path alone, never the whole address.
        EXPECT_TRUE(errors[i].starts_with("Error fetching " + paths[i] + ": cannot start curl")) << errors[i];
    }
}

TEST(TelemetryProgram, ReadsDotEnvBeforeItChoosesOfflineMode) {
    // The provider settings stand only in the working directory's .env: the program must
    // take them (the model server they name answers the example) instead of starting its
    // own scripted model.
    velk::testing::ScriptedModelServer model(
        velk::testing::Script::from_json(json::parse(velk_examples::langgraph_example_script())));
    model.start();
    const auto dir = std::filesystem::temp_directory_path() / ("velk_sentry_dotenv_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / ".env") << "OPENAI_BASE_URL=" << model.base_url() << "/v1\nOPENAI_API_KEY=from-dotenv\n";
    }
    const Result r = run_program("hello_world_sentry", {.args = {"--port", "0"}, .cwd = dir});
    std::filesystem::remove_all(dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto requests = model.requests();
    ASSERT_FALSE(requests.empty()) << r.err;
    EXPECT_EQ(requests.front().headers.get("Authorization").value_or(""), "Bearer from-dotenv");
}

// ---------------------------------------------------------------- the application in this process

struct Get {
    int status = 0;
    std::string content_type;
    std::string body;
};

Get get(const std::string& url) {
    return velk::run_sync([&]() -> boost::asio::awaitable<Get> {
        velk::http::Request request;
        request.url = url;
        const velk::http::Response response = co_await velk::http::fetch(std::move(request));
        co_return Get{response.status, response.header("Content-Type").value_or(""), response.body};
    });
}

class TelemetryApp : public ::testing::Test {
protected:
    void SetUp() override { app::reset_settings_for_testing(); }
    void TearDown() override {
        if (server_) server_->stop();
        for (const auto& [name, value] : saved_) {
            if (value) velk::setenv(name, *value);
            else velk::unsetenv(name);
        }
        app::reset_settings_for_testing();
        velk_agents::sentry::reset_telemetry_settings_for_testing();
    }
    void env(const std::string& name, std::optional<std::string> value) {
        if (!saved_.count(name)) saved_[name] = velk::getenv(name);
        if (value) velk::setenv(name, *value);
        else velk::unsetenv(name);
    }
    std::string start(app::AppOptions options = {}) {
        options.port = 0;
        server_ = app::create_app(options);
        server_->start();
        return server_->base_url();
    }
    std::unique_ptr<velk::http::Server> server_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(TelemetryApp, TheModeFollowsUseOpenTelemetry) {
    struct Case {
        std::optional<std::string> use_opentelemetry;
        bool on;
    };
    const std::vector<Case> cases = {{std::nullopt, true}, {"true", true}, {"TRUE", true}, {"False", false},
                                     {"yes", false},       {"1", false}};
    env("SENTRY_DSN", std::nullopt);
    env("SENTRY_ENVIRONMENT", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.use_opentelemetry.value_or("(unset)"));
        env("USE_OPENTELEMETRY", c.use_opentelemetry);
        app::reset_settings_for_testing();
        const std::string base = start();
        const Get index = get(base + "/");
        ASSERT_EQ(index.status, 200);
        EXPECT_EQ(json::parse(index.body),
                  (json::object{{"message", c.on ? "Application running with Sentry + OpenTelemetry."
                                                 : "Application running with Sentry only (no OpenTelemetry)."},
                                {"telemetry_mode", c.on ? "Sentry with OpenTelemetry" : "Sentry only"},
                                {"environment", "development"}}));
        EXPECT_EQ(json::parse(get(base + "/test-telemetry").body).at("using_opentelemetry"), json::value(c.on));
        server_->stop();
    }
}

TEST_F(TelemetryApp, EachExampleRunAnswersItsOwnOutput) {
    env("SENTRY_DSN", std::nullopt);
    auto model = velk_examples::OfflineModel::start(velk_examples::Provider::openai,
                                                    velk_examples::langgraph_example_script());
    ASSERT_TRUE(model.offline() || velk::getenv("OPENAI_API_KEY"));
    const std::string base = start();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const Get answer = get(base + "/langgraph-hello-world");
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(json::parse(answer.body), (json::object{{"output", EXAMPLE_OUTPUT}}));
    }
}

TEST_F(TelemetryApp, ARaisedErrorIsAnswered500AndReported) {
    velk::testing::EnvelopeReceiver receiver;
    env("SENTRY_DSN", receiver.dsn());
    env("USE_OPENTELEMETRY", "false");
    velk_agents::sentry::reset_telemetry_settings_for_testing();
    const std::string base = start();
    const Get answer = get(base + "/raise-error");
    EXPECT_EQ(answer.status, 500);
    // The error's text stays out of the answer.
    EXPECT_EQ(answer.body.find("This is a test error for Sentry!"), std::string::npos) << answer.body;
    qira_core::telemetry::shutdown_telemetry();
    ASSERT_GE(receiver.wait_for(1, 5000), 1u);
    std::string all;
    for (const auto& e : receiver.envelopes()) all += e.body;
    EXPECT_NE(all.find("This is a test error for Sentry!"), std::string::npos) << all;
}

TEST_F(TelemetryApp, EachRequestIsOneTransactionNamedByMethodAndRoute) {
    velk::testing::EnvelopeReceiver receiver;
    env("SENTRY_DSN", receiver.dsn());
    env("USE_OPENTELEMETRY", std::nullopt);
    // Always the scripted model: an earlier test's model server may still be named here.
    env("OPENAI_BASE_URL", std::nullopt);
    env("OPENAI_API_KEY", std::nullopt);
    velk_agents::sentry::reset_telemetry_settings_for_testing();
    auto model = velk_examples::OfflineModel::start(velk_examples::Provider::openai,
                                                    velk_examples::langgraph_example_script());
    const std::string base = start();
    std::vector<int> statuses;
    for (const auto& route : app::ROUTES()) statuses.push_back(get(base + route).status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 500}));
    server_->stop();
    qira_core::telemetry::shutdown_telemetry(std::chrono::seconds(5));

    const telemetry_test::Parsed parsed = telemetry_test::parse(receiver);
    ASSERT_TRUE(parsed.problems.empty()) << parsed.problems;
    std::map<std::string, const json::object*> requests;
    for (const auto* t : parsed.transactions()) {
        if (t->at("op") != "http.server") continue;
        const std::string name(t->at("transaction").as_string());
        EXPECT_FALSE(requests.count(name)) << "twice: " << name;
        requests[name] = t;
    }
    struct Want {
        const char* name;
        const char* status;
        int code;
    };
    const Want wants[] = {{"GET /", "ok", 200},
                          {"GET /langgraph-hello-world", "ok", 200},
                          {"GET /test-telemetry", "ok", 200},
                          {"GET /raise-error", "internal_error", 500}};
    ASSERT_EQ(requests.size(), 4u) << parsed.all;
    for (const auto& w : wants) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(requests.count(w.name));
        const auto& t = *requests[w.name];
        EXPECT_EQ(t.at("status"), w.status);
        EXPECT_EQ(t.at("http_status"), w.code);
        EXPECT_EQ(t.at("source"), "route");
    }
    // The example's agent run is part of its request.
    telemetry_test::expect_span(*requests["GET /langgraph-hello-world"],
                                {"LangGraphAgent.arun", "GET /langgraph-hello-world", "ok", "LangGraphArithmeticAgent"});
    // The raised error goes out once, under its request's trace.
    const auto& failed_trace = requests["GET /raise-error"]->at("trace_id");
    std::size_t reported = 0;
    for (const auto* e : parsed.errors())
        if (e->at("exception_value") == "This is a test error for Sentry!") {
            ++reported;
            EXPECT_EQ(e->at("trace_id"), failed_trace);
            EXPECT_EQ(e->at("exception_type"), "RuntimeError");
        }
    EXPECT_EQ(reported, 1u) << parsed.all;
}

TEST_F(TelemetryApp, StaticFilesOnlyWithTheFolderAndNeverOutsideIt) {
    env("SENTRY_DSN", std::nullopt);
    const auto root = std::filesystem::temp_directory_path() / ("velk_sentry_static_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "static");
    std::ofstream(root / "static" / "hello.txt") << "hello from static\n";
    std::ofstream(root / "secret.txt") << "secret\n";

    const std::string without = start({.static_dir = root / "missing"});
    EXPECT_EQ(get(without + "/static/hello.txt").status, 404);
    server_->stop();

    const std::string with = start({.static_dir = root / "static"});
    const Get file = get(with + "/static/hello.txt");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "hello from static\n");
    for (const char* escape : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt"}) {
        SCOPED_TRACE(escape);
        const Get refused = get(with + escape);
        EXPECT_NE(refused.status, 200);
        EXPECT_EQ(refused.body.find("secret"), std::string::npos);
    }
    std::filesystem::remove_all(root);
}

TEST_F(TelemetryApp, DocsIsTheReDocPageOfTheFourRoutes) {
    env("SENTRY_DSN", std::nullopt);
    const auto bundle = std::filesystem::temp_directory_path() / ("velk_redoc_" + std::to_string(::getpid()) + ".js");
    std::ofstream(bundle) << "/* a bundle */\n";
    const std::string base = start({.redoc_bundle = bundle});

    const Get docs = get(base + "/docs");
    ASSERT_EQ(docs.status, 200);
    EXPECT_TRUE(docs.content_type.starts_with("text/html")) << docs.content_type;
    EXPECT_NE(docs.body.find("<redoc spec-url=\"/openapi.json\"></redoc>"), std::string::npos) << docs.body;
    // Everything the page loads comes from this server.
    EXPECT_NE(docs.body.find("<script src=\"/docs/redoc.standalone.js\"></script>"), std::string::npos);
    EXPECT_EQ(docs.body.find("https://"), std::string::npos) << docs.body;
    EXPECT_EQ(get(base + "/docs/redoc.standalone.js").body, "/* a bundle */\n");
    // ReDoc only: no Swagger UI page.
    EXPECT_EQ(docs.body.find("swagger"), std::string::npos);

    const json::value document = json::parse(get(base + "/openapi.json").body);
    EXPECT_EQ(document.at("info"), json::parse(R"({"title": "Qira SDK - Sentry with Open Telemetry",
        "description": "This is a simple FastAPI app to test Sentry with Open Telemetry.", "version": "0.0.1"})"));
    std::vector<std::pair<std::string, std::string>> routes;
    for (const auto& [path, item] : document.at("paths").as_object())
        routes.emplace_back(path, std::string(item.at("get").at("tags").at(0).as_string()));
    EXPECT_EQ(routes, (std::vector<std::pair<std::string, std::string>>{
                          {"/", "Root"}, {"/langgraph-hello-world", "LangGraph"}, {"/test-telemetry", "Root"},
                          {"/raise-error", "Root"}}));
    std::filesystem::remove(bundle);
}

// The page as a browser shows it: ReDoc, loaded from this server, renders the reference of
// the four routes. Needs Debian's chromium and the npm `redoc` package (scripts/setup.sh).
TEST_F(TelemetryApp, DocsRendersInAHeadlessBrowser) {
    env("SENTRY_DSN", std::nullopt);
    const std::string chromium = "/usr/bin/chromium";
    std::string bundle = velk::getenv("VELK_REDOC_BUNDLE").value_or("");
    if (bundle.empty()) bundle = VELK_SOURCE_DIR "/node_modules/redoc/bundles/redoc.standalone.js";
    if (!std::filesystem::exists(chromium) || !std::filesystem::exists(bundle))
        GTEST_SKIP() << "needs " << chromium << " and " << bundle << " (scripts/setup.sh installs both)";
    const std::string base = start({.redoc_bundle = bundle});
    const app::CommandResult r = app::run_command(
        {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--virtual-time-budget=10000", "--dump-dom",
         base + "/docs"},
        std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Rendered by the script, so only there once the bundle ran and read /openapi.json.
    for (const char* shown : {"Download OpenAPI specification", "This is a simple FastAPI app to test Sentry with Open Telemetry.",
                              "Langgraph Hello World", "Test Telemetry", "Raise Error", "/langgraph-hello-world"}) {
        SCOPED_TRACE(shown);
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out.substr(0, 2000);
    }
}

}  // namespace
