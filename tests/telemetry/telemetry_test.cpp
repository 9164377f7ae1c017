#include "velk_agents/agent/langgraph_react_agent.hpp"
#include "velk_agents/sentry.hpp"

#include "fake_platform/envelope_receiver.hpp"
#include "log_capture.hpp"
#include "../support/loopback.hpp"

#include "qira_core/telemetry/telemetry.hpp"
#include "velk/env.hpp"
#include "velk/errors.hpp"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// A forked child holds copies of the parent's threads' memory, which no thread of its own
// frees: the leak check at its exit would report them, though they are not leaks.
namespace {
bool in_forked_child = false;
}
extern "C" int __lsan_is_turned_off() { return in_forked_child ? 1 : 0; }
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace {

namespace json = boost::json;
namespace tm = qira_core::telemetry;
using velk::testing::EnvelopeReceiver;

TEST(Dsn, ParsesAndRefusesWithoutShowingTheKey) {
    auto d = tm::Dsn::parse("https://abc123@o1.ingest.example.com/prefix/4501");
    EXPECT_EQ(d.public_key, "abc123");
    EXPECT_EQ(d.host, "o1.ingest.example.com");
    EXPECT_EQ(d.port, 443);
    EXPECT_EQ(d.project_id, "4501");
    EXPECT_EQ(d.envelope_url(), "https://o1.ingest.example.com/prefix/api/4501/envelope/");
    auto s = tm::Dsn::parse("http://pub:topsecret@127.0.0.1:9000/7");
    EXPECT_EQ(s.secret_key, "topsecret");
    EXPECT_EQ(s.envelope_url(), "http://127.0.0.1:9000/api/7/envelope/");
    EXPECT_NE(s.auth_header("c").find("sentry_key=pub"), std::string::npos);
    for (std::string bad : {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://k@h", "https://k@h/",
                            "https://k@h:99999/1", "https://topsecret@:80/1", "https://topsecret@h/1/..%2F"}) {
        SCOPED_TRACE(bad);
        try {
            tm::Dsn::parse(bad);
            FAIL();
        } catch (const velk::ValueError& e) {
            std::string text = e.what();
            EXPECT_EQ(text.rfind("Invalid DSN: ", 0), 0u);
            EXPECT_EQ(text.find("topsecret"), std::string::npos);
        }
    }
}

struct Client : ::testing::Test {
    EnvelopeReceiver receiver;
    tm::ClientOptions opts() {
        tm::ClientOptions o;
        o.environment = "test";
        o.release = "svc@1.0+2";
        o.timeout = std::chrono::milliseconds(500);
        return o;
    }
};

TEST_F(Client, SendsMaskedEnvelopesInTheBackground) {
    tm::TelemetryClient client(tm::Dsn::parse(receiver.dsn("pubkey")), opts());
    client.capture_event(json::object{{"level", "error"},
                                      {"extra", json::object{{"api_key", "sk-live-1"}, {"password", "hunter2"},
                                                             {"city", "Paris"}}}});
    client.capture_exception(std::make_exception_ptr(velk::KeyError("'x'")));
    ASSERT_TRUE(client.flush(std::chrono::milliseconds(3000)));
    ASSERT_EQ(receiver.wait_for(2, 2000), 2u);
    auto envs = receiver.envelopes();
    EXPECT_EQ(envs[0].target, "/api/42/envelope/");
    auto auth = envs[0].headers.get("X-Sentry-Auth");
    ASSERT_TRUE(auth);
    EXPECT_NE(auth->find("sentry_key=pubkey"), std::string::npos);
    EXPECT_EQ(envs[0].body.find("sk-live-1"), std::string::npos);
    EXPECT_EQ(envs[0].body.find("hunter2"), std::string::npos);
    ASSERT_EQ(envs[0].payloads.size(), 1u);
    const auto& extra = envs[0].payloads[0].at("extra").as_object();
    EXPECT_EQ(extra.at("api_key"), "***");
    EXPECT_EQ(extra.at("city"), "Paris");
    EXPECT_EQ(envs[0].payloads[0].at("environment"), "test");
    EXPECT_EQ(envs[0].payloads[0].at("release"), "svc@1.0+2");
    EXPECT_EQ(envs[0].item_headers[0].at("type"), "event");
    const auto& exc = envs[1].payloads[0].at("exception").at("values").as_array()[0];
    EXPECT_EQ(exc.at("type"), "KeyError");
    EXPECT_EQ(client.sent(), 2u);
}

TEST_F(Client, Honours429AndSurvivesHangingOrRefusingReceivers) {
    receiver.answer(429, "60");
    tm::TelemetryClient client(tm::Dsn::parse(receiver.dsn()), opts());
    client.capture_message("first");
    ASSERT_TRUE(client.flush(std::chrono::milliseconds(3000)));
    client.capture_message("second");  // inside the pause: dropped without a request
    ASSERT_TRUE(client.flush(std::chrono::milliseconds(3000)));
    EXPECT_EQ(receiver.envelopes().size(), 1u);
    EXPECT_EQ(client.dropped(), 2u);

    EnvelopeReceiver hanging;
    hanging.delay(5000);
    auto start = std::chrono::steady_clock::now();
    {
        tm::TelemetryClient slow(tm::Dsn::parse(hanging.dsn()), opts());
        slow.capture_message("stuck");
        EXPECT_FALSE(slow.flush(std::chrono::milliseconds(100)));
    }  // destruction is bounded by the post's time-out
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));

    unsigned short dead;
    {
        EnvelopeReceiver gone;
        dead = gone.port();
    }
    tm::TelemetryClient refused(tm::Dsn::parse("http://k@127.0.0.1:" + std::to_string(dead) + "/1"), opts());
    refused.capture_message("nobody");
    ASSERT_TRUE(refused.flush(std::chrono::milliseconds(3000)));
    EXPECT_EQ(refused.dropped(), 1u);
}

// Many events at once go in batches on one kept connection: every one arrives, in the
// order captured, and a transaction written by the tracer parses like any other event.
TEST_F(Client, ABurstArrivesWholeAndInOrder) {
    auto o = opts();
    o.queue_capacity = 200;
    tm::TelemetryClient client(tm::Dsn::parse(receiver.dsn()), o);
    for (int i = 0; i < 75; ++i) client.capture_message("m" + std::to_string(i));
    client.capture_transaction_text("0123456789abcdef0123456789abcdef", "GET /x",
                                    R"("transaction":"GET /x","start_timestamp":1,"timestamp":2,"spans":[])");
    ASSERT_TRUE(client.flush(std::chrono::milliseconds(5000)));
    auto envs = receiver.envelopes();
    ASSERT_EQ(envs.size(), 76u);
    for (int i = 0; i < 75; ++i)
        EXPECT_EQ(envs[i].payloads[0].at("message").at("formatted").as_string(), "m" + std::to_string(i));
    const auto& tx = envs[75].payloads.at(0);
    EXPECT_EQ(tx.at("type"), "transaction");
    EXPECT_EQ(tx.at("environment"), "test");
    EXPECT_EQ(tx.at("release"), "svc@1.0+2");
    EXPECT_EQ(envs[75].item_headers.at(0).at("type"), "transaction");
    EXPECT_EQ(client.sent(), 76u);
    EXPECT_EQ(client.dropped(), 0u);
    // "sent_at" is this moment in UTC, to the millisecond.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char today[16];
    std::strftime(today, sizeof today, "%Y-%m-%dT", &tm);
    const std::string sent_at(envs[75].header.at("sent_at").as_string());
    EXPECT_EQ(sent_at.rfind(today, 0), 0u) << sent_at;
    EXPECT_EQ(sent_at.size(), 24u) << sent_at;
    EXPECT_EQ(sent_at.back(), 'Z');
}

TEST_F(Client, BoundedQueueDropsTheOldest) {
    receiver.delay(300);
    auto o = opts();
    o.queue_capacity = 2;
    tm::TelemetryClient client(tm::Dsn::parse(receiver.dsn()), o);
    for (int i = 0; i < 6; ++i) client.capture_message("m" + std::to_string(i));
    ASSERT_TRUE(client.flush(std::chrono::milliseconds(5000)));
    auto envs = receiver.envelopes();
    // At most one in flight plus two queued got through; the newest always did.
    EXPECT_LE(envs.size(), 3u);
    EXPECT_EQ(client.dropped() + envs.size(), 6u);
    EXPECT_EQ(envs.back().payloads[0].at("message").at("formatted"), "m5");
}

/// A receiver that takes the envelope and answers it with a body that comes one byte at a
/// time, 20 ms apart: a peer that never lets a read time out but never finishes either.
class DripReceiver {
public:
    DripReceiver() {
        listener_ = velk_test::loopback_listener(16, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~DripReceiver() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string dsn() const { return "http://k@127.0.0.1:" + std::to_string(port_) + "/1"; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        std::vector<std::thread> drips;
        while (!stop_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            ++connections_;
            drips.emplace_back([this, fd] {
                char buf[4096];
                ::recv(fd, buf, sizeof buf, 0);  // the request (its rest is never looked at)
                // The header at once, then the body a byte at a time.
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n";
                ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                for (char c : std::string(4000, 'x')) {
                    if (stop_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                ::close(fd);
            });
        }
        for (auto& t : drips) t.join();
    }
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(BoundedShutdown, ADrippingReceiverHoldsNeitherAPostNorShutdownNorExit) {
    DripReceiver drip;
    {
        // One post is bounded as a whole by the client's timeout, not per read.
        tm::ClientOptions o;
        o.timeout = std::chrono::milliseconds(500);
        tm::TelemetryClient client(tm::Dsn::parse(drip.dsn()), o);
        client.capture_message("slow");
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.flush(std::chrono::milliseconds(5000)));
        EXPECT_LT(seconds_since(start), 2.0);
        EXPECT_EQ(client.dropped(), 1u);
    }
    // shutdown_telemetry(500 ms) and the process's exit, in a child process of its own: the
    // process-wide client has the default post timeout there, so only the shutdown's own
    // bound can end it in time.
    auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
#if defined(__SANITIZE_ADDRESS__)
        in_forked_child = true;
#endif
        tm::SentryConfig sc;
        sc.dsn = drip.dsn();
        tm::TelemetryConfig config;
        config.sentry_config = sc;
        tm::init_telemetry(config);
        for (int i = 0; i < 3; ++i) tm::current_client()->capture_message("m" + std::to_string(i));
        auto begun = std::chrono::steady_clock::now();
        tm::shutdown_telemetry(std::chrono::milliseconds(500));
        // Exit status 3 when the shutdown itself overran its bound.
        std::exit(seconds_since(begun) < 1.5 ? 0 : 3);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0 && seconds_since(start) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double took = seconds_since(start);
    if (took >= 30) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_LT(took, 3.0) << "shutdown and exit took " << took << " s";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(drip.connections(), 1);
}

/// The telemetry settings and the process-wide client, isolated per test.
struct Setup : ::testing::Test {
    void SetUp() override {
        for (const char* v : {"SENTRY_DSN", "SENTRY_ENVIRONMENT", "SENTRY_PROJECT", "VERSION_NUMBER", "BUILD_NUMBER",
                              "USE_OPENTELEMETRY"})
            velk::unsetenv(v);
        velk_agents::sentry::reset_telemetry_settings_for_testing();
        tm::shutdown_telemetry();
        tm::QIRAFunctionsInstrumentor::reset_for_testing();
    }
    void TearDown() override { SetUp(); }
    EnvelopeReceiver receiver;
};

TEST_F(Setup, NoDsnOnlyWarns) {
    velk_test::ScopedCapture cap("velk_agents.sentry.sentry");
    for (std::optional<std::string> dsn : {std::optional<std::string>(), std::optional<std::string>("")}) {
        if (dsn) velk::setenv("SENTRY_DSN", *dsn);
        velk_agents::sentry::reset_telemetry_settings_for_testing();
        velk_agents::sentry::setup_telemetry(nullptr);
    }
    EXPECT_EQ(cap.warnings(), (std::vector<std::string>{"Warning: SENTRY_DSN not set. Sentry will not be enabled.",
                                                        "Warning: SENTRY_DSN not set. Sentry will not be enabled."}));
    EXPECT_EQ(tm::current_client(), nullptr);
    EXPECT_TRUE(tm::QIRAFunctionsInstrumentor::instrumented().empty());
    EXPECT_EQ(receiver.envelopes().size(), 0u);
}

TEST_F(Setup, SettingsAndRelease) {
    const auto& d = velk_agents::sentry::telemetry_settings();
    EXPECT_EQ(d.SENTRY_ENVIRONMENT, "development");
    EXPECT_EQ(d.release(), "None@0.0.0+0");
    EXPECT_TRUE(d.USE_OPENTELEMETRY);
    struct Case {
        const char* value;
        bool on;
    };
    for (auto c : std::vector<Case>{{"TRUE", true}, {"tRuE", true}, {"1", false}, {"yes", false}, {"", false},
                                    {" true", false}, {"false", false}}) {
        SCOPED_TRACE(c.value);
        velk::setenv("USE_OPENTELEMETRY", c.value);
        velk_agents::sentry::reset_telemetry_settings_for_testing();
        EXPECT_EQ(velk_agents::sentry::telemetry_settings().USE_OPENTELEMETRY, c.on);
    }
    velk::setenv("SENTRY_PROJECT", "svc");
    velk::setenv("VERSION_NUMBER", "1.4.2");
    velk::setenv("BUILD_NUMBER", "57");
    velk::setenv("SENTRY_ENVIRONMENT", "");
    velk_agents::sentry::reset_telemetry_settings_for_testing();
    EXPECT_EQ(velk_agents::sentry::telemetry_settings().release(), "svc@1.4.2+57");
    EXPECT_EQ(velk_agents::sentry::telemetry_settings().SENTRY_ENVIRONMENT, "");
    EXPECT_EQ(velk_agents::sentry::traces_sampler(), 1.0);
}

TEST_F(Setup, DotEnvIsLoadedBeforeTheSettingsAreRead) {
    auto dir = std::filesystem::temp_directory_path() / ("velk_dotenv_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    { std::ofstream(".env") << "SENTRY_PROJECT=from-dotenv\n"; }
    velk_agents::sentry::reset_telemetry_settings_for_testing();
    std::string release = velk_agents::sentry::telemetry_settings().release();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
    velk::unsetenv("SENTRY_PROJECT");
    EXPECT_EQ(release, "from-dotenv@0.0.0+0");
}

TEST_F(Setup, InitializesOnceInstrumentsAndTracesSpans) {
    velk::setenv("SENTRY_DSN", receiver.dsn("setupkey"));
    velk::setenv("SENTRY_ENVIRONMENT", "staging");
    velk_agents::sentry::reset_telemetry_settings_for_testing();
    velk_test::ScopedCapture cap("velk_agents.sentry.sentry");
    velk_agents::sentry::setup_telemetry(nullptr);
    auto client = tm::current_client();
    ASSERT_NE(client, nullptr);
    auto methods = tm::QIRAFunctionsInstrumentor::instrumented();
    velk_agents::sentry::setup_telemetry(nullptr);
    EXPECT_EQ(tm::current_client(), client);  // the same client
    EXPECT_EQ(tm::QIRAFunctionsInstrumentor::instrumented(), methods);
    EXPECT_EQ(cap.handler().messages(velk::logging::INFO).front(),
              "Telemetry initialized with OpenTelemetry for environment: staging");
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.front(), "BaseAgent.run");
    for (const auto& m : methods) EXPECT_EQ(m.find("._"), std::string::npos) << m;

    // Real instrumented operations, one that succeeds and one that fails, each a
    // transaction of its own; their arguments never leave.
    velk::a2a::AgentCard card;
    card.name = "card";
    card.description = "secret-argument-value";
    EXPECT_EQ(velk_agents::agent::BaseAgent::format_agent_description(card), "secret-argument-value");
    auto agent = velk_agents::agent::LangGraphAgent::make("Plain", "Answer.");
    EXPECT_THROW(agent->add_mcp_server({}), velk::ValueError);
    ASSERT_TRUE(client->flush(std::chrono::milliseconds(3000)));
    const json::object* ok = nullptr;
    const json::object* failed = nullptr;
    const json::object* error = nullptr;
    auto envs = receiver.envelopes();
    for (const auto& e : envs) {
        const auto& payload = e.payloads.at(0);
        if (e.item_headers.at(0).at("type") == "event") error = &payload;
        else if (payload.at("transaction") == "BaseAgent.format_agent_description") ok = &payload;
        else if (payload.at("transaction") == "LangGraphAgent.add_mcp_server") failed = &payload;
        EXPECT_EQ(e.body.find("secret-argument-value"), std::string::npos);
    }
    ASSERT_TRUE(ok && failed && error) << envs.size() << " envelopes";
    EXPECT_EQ(ok->at("type"), "transaction");
    EXPECT_EQ(ok->at("contexts").at("trace").at("status"), "ok");
    EXPECT_EQ(ok->at("contexts").at("trace").at("op"), "function");
    EXPECT_GE(ok->at("timestamp").as_double(), ok->at("start_timestamp").as_double());
    EXPECT_EQ(ok->at("environment"), "staging");
    EXPECT_EQ(failed->at("contexts").at("trace").at("status"), "internal_error");
    EXPECT_EQ(failed->at("tags").at("exception.type"), "ValueError");
    // The error went out as an error event under the failed operation's trace.
    EXPECT_EQ(error->at("exception").at("values").at(0).at("type"), "ValueError");
    EXPECT_EQ(error->at("exception").at("values").at(0).at("value"), "MCP configuration must not be empty or None");
    EXPECT_EQ(error->at("contexts").at("trace").at("trace_id"), failed->at("contexts").at("trace").at("trace_id"));
}

// The sampler is asked with each transaction's name, and what it answers 0 for goes out
// as nothing, spans and all.
TEST_F(Setup, TheSamplerDecidesEachTransactionByItsName) {
    std::vector<std::string> asked;
    tm::SentryConfig sc;
    sc.dsn = receiver.dsn("samplerkey");
    sc.traces_sampler = [&asked](const json::object& context) {
        const std::string name(context.at("transaction_context").at("name").as_string());
        asked.push_back(name);
        return name.starts_with("skip") ? 0.0 : 1.0;
    };
    tm::TelemetryConfig config;
    config.sentry_config = sc;
    tm::init_telemetry(config);
    for (const char* name : {"keep one", "skip this", "keep two"}) {
        auto root = tm::Span::start(name, "function");
        auto child = tm::Span::start("inner", "function", root.context());
        EXPECT_EQ(child.recording(), !std::string(name).starts_with("skip")) << name;
    }
    ASSERT_TRUE(tm::current_client()->flush(std::chrono::seconds(5)));
    EXPECT_EQ(asked, (std::vector<std::string>{"keep one", "skip this", "keep two"}));
    std::vector<std::string> sent;
    for (const auto& e : receiver.envelopes()) sent.emplace_back(e.payloads.at(0).at("transaction").as_string());
    EXPECT_EQ(sent, (std::vector<std::string>{"keep one", "keep two"}));
}

TEST_F(Setup, MalformedDsnIsLoggedNotRaised) {
    velk::setenv("SENTRY_DSN", "https://leakykey@/nothing");
    velk::setenv("USE_OPENTELEMETRY", "false");
    velk_agents::sentry::reset_telemetry_settings_for_testing();
    velk_test::ScopedCapture cap("velk_agents.sentry.sentry");
    velk_agents::sentry::setup_telemetry(nullptr);
    auto errors = cap.handler().messages(velk::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to initialize telemetry with Sentry only: Invalid DSN: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[0].find("leakykey"), std::string::npos);
    EXPECT_TRUE(cap.handler().messages(velk::logging::INFO).empty());
    // The instrumentation still ran.
    EXPECT_FALSE(tm::QIRAFunctionsInstrumentor::instrumented().empty());
    EXPECT_EQ(tm::current_client(), nullptr);
}

TEST(GetAllMethods, PublicOperationsInOrderOncePerClass) {
    velk_agents::sentry::ClassInfo c{"K", {"a", "_hidden", "b", "__init__"}};
    EXPECT_EQ(velk_agents::sentry::get_all_methods(c), (std::vector<std::string>{"K.a", "K.b"}));
    const auto& classes = velk_agents::sentry::CLASSES_TO_INSTRUMENT();
    ASSERT_EQ(classes.size(), 4u);
    EXPECT_EQ(classes[0].name, "BaseAgent");
    EXPECT_EQ(classes[3].name, "GoogleADKAgent");
}

}  // namespace
