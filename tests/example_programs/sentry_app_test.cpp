// The telemetry web application, run as a process: the program's own run (four curl calls,
// logged), and the application's routes, reached while a stand-in curl holds the program.

#include "program_runner.hpp"

#include "fake_platform/envelope_check.hpp"
#include "fake_platform/envelope_receiver.hpp"
#include "offline_scripts.hpp"
#include "scripted_model/scripted_model.hpp"

#include <http/client.hpp>
#include <velk/env.hpp>
#include <velk/run_sync.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <sys/stat.h>

namespace {

namespace json = boost::json;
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
        velk::testing::Script::from_json(json::parse(velk_examples::offline_scripts::ARITHMETIC)));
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

// ---------------------------------------------------------------- the application's routes

// The HTTP answer that one logged record holds: status code and JSON body.
int status_of(const std::string& answer) { return std::stoi(answer.substr(answer.find(' ') + 1, 3)); }
json::value body_of(const std::string& answer) { return json::parse(answer.substr(answer.find("\r\n\r\n") + 4)); }

// The logged answers of one program run: its four curl answers, in route order.
std::vector<std::string> logged_answers(const Result& r) { return starting_with(log_messages(r.err), "HTTP/1.1 "); }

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

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// @brief The program with a stand-in `curl` first on its PATH, so that a test reaches the
// program's live server with requests of its own.
//
// The stand-in's first call writes the address it was given to a file and waits until the
// test lets the program go on; every call then ends at once with no output (the program
// logs empty answers). The program runs on a free port, in the background.
class HeldProgram {
public:
    explicit HeldProgram(RunOptions options = {}) {
        static std::atomic<int> count{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("velk_held_curl_" + std::to_string(::getpid()) + "_" + std::to_string(count++));
        std::filesystem::create_directories(dir_);
        const std::string calls = (dir_ / "calls").string(), go = (dir_ / "go").string();
        {
            std::ofstream script(dir_ / "curl");
            script << "#!/bin/sh\n"
                   << "echo \"$2\" >> '" << calls << "'\n"
                   << "while [ ! -e '" << go << "' ]; do sleep 0.05; done\n";
        }
        ::chmod((dir_ / "curl").c_str(), 0755);
        options.args = {"--port", "0"};
        options.env["PATH"] = dir_.string() + ":" + velk::getenv("PATH").value_or("/usr/bin:/bin");
        run_ = std::async(std::launch::async, [options] { return run_program("hello_world_sentry", options); });
        // Held once the stand-in got the first address: "http://127.0.0.1:<port>/".
        for (int waited = 0; waited < 600; ++waited) {
            const std::string first = slurp(calls);
            if (first.ends_with("/\n")) {
                base_url = first.substr(0, first.size() - 2);
                return;
            }
            if (run_.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
        }
    }
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;
    ~HeldProgram() {
        if (run_.valid()) finish();
        std::filesystem::remove_all(dir_);
    }

    /// Lets the program call the rest of its routes and end; its run.
    Result finish() {
        std::ofstream(dir_ / "go") << "";
        return run_.get();
    }

    /// The served address while held; empty when the program never got to its first call.
    std::string base_url;

private:
    std::filesystem::path dir_;
    std::future<Result> run_;
};

TEST(TelemetryApp, TheModeFollowsUseOpenTelemetry) {
    struct Case {
        std::optional<std::string> use_opentelemetry;
        bool on;
    };
    const std::vector<Case> cases = {{std::nullopt, true}, {"true", true}, {"TRUE", true}, {"False", false},
                                     {"yes", false},       {"1", false}};
    // One program run per case, side by side.
    std::vector<std::future<Result>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [c] {
            return run_program("hello_world_sentry", {.args = {"--port", "0"},
                                                      .env = {{"SENTRY_DSN", std::nullopt},
                                                              {"SENTRY_ENVIRONMENT", std::nullopt},
                                                              {"USE_OPENTELEMETRY", c.use_opentelemetry}}});
        }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.use_opentelemetry.value_or("(unset)"));
        const Result r = runs[i].get();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto answers = logged_answers(r);
        ASSERT_EQ(answers.size(), 4u) << r.err;
        ASSERT_EQ(status_of(answers[0]), 200);
        EXPECT_EQ(body_of(answers[0]),
                  (json::object{{"message", c.on ? "Application running with Sentry + OpenTelemetry."
                                                 : "Application running with Sentry only (no OpenTelemetry)."},
                                {"telemetry_mode", c.on ? "Sentry with OpenTelemetry" : "Sentry only"},
                                {"environment", "development"}}));
        EXPECT_EQ(body_of(answers[2]).at("using_opentelemetry"), json::value(c.on));
    }
}

TEST(TelemetryApp, EachExampleRunAnswersItsOwnOutput) {
    const std::string requests = requests_file("sentry_runs");
    HeldProgram program({.env = {{"SENTRY_DSN", std::nullopt}, {"VELK_EXAMPLE_MODEL_REQUESTS", requests}}});
    ASSERT_FALSE(program.base_url.empty());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const Get answer = get(program.base_url + "/langgraph-hello-world");
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(json::parse(answer.body), (json::object{{"output", EXAMPLE_OUTPUT}}));
    }
    const Result r = program.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The program's own scripted model answered both runs.
    EXPECT_FALSE(read_requests(requests).empty()) << r.err;
}

TEST(TelemetryApp, ARaisedErrorIsAnswered500AndReported) {
    velk::testing::EnvelopeReceiver receiver;
    const Result r = run_program("hello_world_sentry", {.args = {"--port", "0"},
                                                        .env = {{"SENTRY_DSN", receiver.dsn()},
                                                                {"USE_OPENTELEMETRY", "false"}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto answers = logged_answers(r);
    ASSERT_EQ(answers.size(), 4u) << r.err;
    const std::string& answer = answers[3];
    EXPECT_EQ(status_of(answer), 500) << answer;
    // The error's text stays out of the answer.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n")).find("This is a test error for Sentry!"), std::string::npos)
        << answer;
    ASSERT_GE(receiver.wait_for(1, 5000), 1u);
    std::string all;
    for (const auto& e : receiver.envelopes()) all += e.body;
    EXPECT_NE(all.find("This is a test error for Sentry!"), std::string::npos) << all;
}

TEST(TelemetryApp, EachRequestIsOneTransactionNamedByMethodAndRoute) {
    velk::testing::EnvelopeReceiver receiver;
    const Result r = run_program("hello_world_sentry", {.args = {"--port", "0"},
                                                        .env = {{"SENTRY_DSN", receiver.dsn()},
                                                                {"USE_OPENTELEMETRY", std::nullopt}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<int> statuses;
    for (const auto& answer : logged_answers(r)) statuses.push_back(status_of(answer));
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 500}));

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

TEST(TelemetryApp, StaticFilesOnlyWithTheFolderAndNeverOutsideIt) {
    const auto root = std::filesystem::temp_directory_path() / ("velk_sentry_static_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "static");
    std::filesystem::create_directories(root / "elsewhere");
    std::ofstream(root / "static" / "hello.txt") << "hello from static\n";
    std::ofstream(root / "secret.txt") << "secret\n";

    {
        // Started where no "static" folder is.
        HeldProgram without({.env = {{"SENTRY_DSN", std::nullopt}}, .cwd = root / "elsewhere"});
        ASSERT_FALSE(without.base_url.empty());
        EXPECT_EQ(get(without.base_url + "/static/hello.txt").status, 404);
    }

    HeldProgram with({.env = {{"SENTRY_DSN", std::nullopt}}, .cwd = root});
    ASSERT_FALSE(with.base_url.empty());
    const Get file = get(with.base_url + "/static/hello.txt");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "hello from static\n");
    for (const char* escape : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt"}) {
        SCOPED_TRACE(escape);
        const Get refused = get(with.base_url + escape);
        EXPECT_NE(refused.status, 200);
        EXPECT_EQ(refused.body.find("secret"), std::string::npos);
    }
    EXPECT_EQ(with.finish().exit_code, 0);
    std::filesystem::remove_all(root);
}

TEST(TelemetryApp, DocsIsTheReDocPageOfTheFourRoutes) {
    const auto bundle = std::filesystem::temp_directory_path() / ("velk_redoc_" + std::to_string(::getpid()) + ".js");
    std::ofstream(bundle) << "/* a bundle */\n";
    HeldProgram program({.env = {{"SENTRY_DSN", std::nullopt}, {"VELK_REDOC_BUNDLE", bundle.string()}}});
    ASSERT_FALSE(program.base_url.empty());
    const std::string& base = program.base_url;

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
    EXPECT_EQ(program.finish().exit_code, 0);
    std::filesystem::remove(bundle);
}

// The page as a browser shows it: ReDoc, loaded from this server, renders the reference of
// the four routes. Needs Debian's chromium and the npm `redoc` package (scripts/setup.sh).
TEST(TelemetryApp, DocsRendersInAHeadlessBrowser) {
    const std::string chromium = "/usr/bin/chromium";
    std::string bundle = velk::getenv("VELK_REDOC_BUNDLE").value_or("");
    if (bundle.empty()) bundle = VELK_SOURCE_DIR "/node_modules/redoc/bundles/redoc.standalone.js";
    if (!std::filesystem::exists(chromium) || !std::filesystem::exists(bundle))
        GTEST_SKIP() << "needs " << chromium << " and " << bundle << " (scripts/setup.sh installs both)";
    HeldProgram program({.env = {{"SENTRY_DSN", std::nullopt}, {"VELK_REDOC_BUNDLE", bundle}}});
    ASSERT_FALSE(program.base_url.empty());
    // Within the minute the program waits for its held curl call.
    const Result r = run_executable(chromium, {.args = {"--headless", "--no-sandbox", "--disable-gpu",
                                                        "--virtual-time-budget=10000", "--dump-dom",
                                                        program.base_url + "/docs"},
                                               .timeout = std::chrono::seconds(50)});
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Rendered by the script, so only there once the bundle ran and read /openapi.json.
    for (const char* shown : {"Download OpenAPI specification", "This is a simple FastAPI app to test Sentry with Open Telemetry.",
                              "Langgraph Hello World", "Test Telemetry", "Raise Error", "/langgraph-hello-world"}) {
        SCOPED_TRACE(shown);
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out.substr(0, 2000);
    }
}

}  // namespace
