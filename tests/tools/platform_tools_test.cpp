/*
 * Runs the platform-backed tools against a fake server and counts the requests they send. The
 * fixture writes the fake's address into the environment and then resets the cached settings and
 * tool lists, in that order, so that each test reads its own server. The base tool tests follow a
 * run from the availability probe to either the platform path or the fallback. The generated tool
 * tests follow a lookup from the module list through the app's tool list to the stored result. The
 * last test needs no server and checks the interface's own refusals.
 */
#include "velk_agents/tools/base_qira_tools.hpp"
#include "velk_agents/tools/constants.hpp"
#include "velk_agents/tools/qira_tools.hpp"

#include "fake_platform/fake_platform.hpp"
#include "log_capture.hpp"

#include "qira_connectors/connector.hpp"
#include "velk/env.hpp"
#include "velk/errors.hpp"
#include "velk/run_sync.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

namespace json = boost::json;
using velk::testing::FakePlatformServer;
using velk::testing::FakeResponse;
using namespace velk_agents::tools;

const std::string KEY = "sk-tools-key";
// The request the availability check sends. Scripts and recorded requests are both looked up by
// this method-and-path text.
const char* PROBE = "POST /github/list_projects";

/// The platform settings point at the fake for the test's lifetime.
struct PlatformEnv : ::testing::Test {
    void SetUp() override {
        // Retries then follow one another without a pause, so the tests that exhaust their
        // attempts stay fast.
        qira_connectors::set_default_backoff(std::chrono::milliseconds(0));
        velk::setenv("QIRA_API_BASE_URL", platform.base_url());
        velk::setenv("QIRA_API_KEY", KEY);
        // Settings are read once, so without this reset a test could keep the address of an
        // earlier test's fake. The variables must already be set when the settings are next read.
        constants::reset_qira_settings_for_testing();
        reset_qira_tools_for_testing();
    }
    void TearDown() override {
        velk::unsetenv("QIRA_API_BASE_URL");
        velk::unsetenv("QIRA_API_KEY");
        // The fake is destroyed after TearDown, so its address must not stay behind in the cached
        // settings.
        constants::reset_qira_settings_for_testing();
        reset_qira_tools_for_testing();
    }
    // Takes the JSON text of the "data" member alone. "[1]" makes the platform count as available,
    // while an empty list would send the tool to its fallback.
    void probe_answers(const char* data) {
        platform.script(PROBE, {FakeResponse{.body = json::object{{"data", json::parse(data)}}}});
    }
    FakePlatformServer platform;
};

using PlatformTool = PlatformEnv;

TEST_F(PlatformTool, ProbeChoosesThePath) {
    auto tool = BaseQiraTool::create<BaseQiraTool>();
    struct Case {
        std::vector<FakeResponse> probe;
        const char* output;
    };
    // Availability needs a non-empty data list. An empty list and a 401 lead to the same fallback
    // text, so a refused probe does not surface as an exception.
    std::vector<Case> cases = {
        {{FakeResponse{.body = json::parse(R"({"data": [{"id": 1}]})")}}, "QIRA base tool worked!"},
        {{FakeResponse{.body = json::parse(R"({"data": []})")}}, "QIRA Connector is unavailable."},
        {{FakeResponse{.status = 401}}, "QIRA Connector is unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // Earlier requests are dropped so that reqs[0] below is this case's own probe.
        platform.clear_requests();
        platform.script(PROBE, c.probe);
        EXPECT_EQ(tool->_run(QiraCall{}), (json::object{{"output", c.output}}));
        auto reqs = platform.requests(PROBE);
        ASSERT_GE(reqs.size(), 1u);
        // The probe sends an organization of its own, although the call carries no arguments.
        EXPECT_EQ(reqs[0].body, (json::object{{"organization", "KWZ-ADMIN"}}));
    }
    // Two runs, two probes; a changed result does not change the next one.
    platform.clear_requests();
    probe_answers("[1]");
    json::value first = tool->_run(QiraCall{});
    // The returned value is altered on purpose. If runs shared one result object, the next run
    // would answer "changed".
    first.as_object()["output"] = "changed";
    EXPECT_EQ(tool->_run(QiraCall{}).at("output"), "QIRA base tool worked!");
    EXPECT_EQ(platform.requests(PROBE).size(), 2u);
}

TEST_F(PlatformTool, NoConnectorUnsetConnectorAndMissingSettings) {
    auto tool = BaseQiraTool::create<BaseQiraTool>();
    // A connector set to null means there is none, so the run falls back without sending a
    // request. That differs from a connector that was never set, which throws below.
    tool->_qira_connector = nullptr;
    EXPECT_EQ(tool->_run(QiraCall{}).at("output"), "QIRA Connector is unavailable.");
    EXPECT_TRUE(platform.requests().empty());

    struct Unset : BaseQiraTool {
        void _init_qira_connector() override {}
    };
    // The override has to take effect during create for the connector to stay unset. A virtual
    // call made from the base constructor would not reach it.
    auto unset = BaseQiraTool::create<Unset>();
    EXPECT_THROW(unset->_run(QiraCall{}), velk::AttributeError);

    velk::unsetenv("QIRA_API_KEY");
    // Without the reset the cached key would still be used. The missing key shows up when the tool
    // is created, not at its first run.
    constants::reset_qira_settings_for_testing();
    EXPECT_THROW(BaseQiraTool::create<BaseQiraTool>(), velk::ValueError);
}

TEST_F(PlatformTool, ArunHandsTheSyncManagerAndArgumentsDown) {
    struct Recording : BaseQiraTool {
        std::vector<QiraCall> seen;
        json::value _get_data_fallback(QiraCall call) override {
            seen.push_back(call);
            return "fallback";
        }
        // Forces the fallback path without a probe, so the recorded call is exactly what _arun
        // handed down.
        bool _check_qira_availability() override { return false; }
    };
    auto tool = BaseQiraTool::create<Recording>();
    auto manager = std::make_shared<velk::chat::AsyncCallbackManagerForToolRun>(velk::chat::Callbacks{}, "run-1",
                                                                                 std::nullopt);
    QiraCall call{.args = {1, "two"}, .kwargs = json::object{{"k", true}}};
    // The tool gets an asynchronous manager, and the fallback receives one with the same run id,
    // "run-1". The positional and keyword arguments arrive unchanged.
    json::value out = velk::run_sync([&] { return tool->_arun(manager, call); });
    EXPECT_EQ(out, "fallback");
    ASSERT_EQ(tool->seen.size(), 1u);
    EXPECT_EQ(tool->seen[0].args, (std::vector<json::value>{1, "two"}));
    EXPECT_EQ(tool->seen[0].kwargs, (json::object{{"k", true}}));
    ASSERT_NE(tool->seen[0].run_manager, nullptr);
    EXPECT_EQ(tool->seen[0].run_manager->run_id(), "run-1");
    // Without a run manager a silent one stands in.
    velk::run_sync([&] { return tool->_arun(nullptr, QiraCall{}); });
    ASSERT_EQ(tool->seen.size(), 2u);
    EXPECT_NE(tool->seen[1].run_manager, nullptr);
}

TEST_F(PlatformTool, AsAChatToolThroughTheToolRunner) {
    // Supplies just the fetching and the formatting. The probe and the choice of path come from
    // the base classes, and the tool runner's arguments arrive as call.kwargs.
    struct Projects : QiraLangchainTool {
        Projects() : QiraLangchainTool("projects", "Lists projects") {}
        json::value _get_data_qira(QiraCall call) override {
            json::object r = (*_qira_connector)->execute_endpoint("github", "list_projects", call.kwargs);
            return r.at("data");
        }
        json::value _format_response(json::value data) override { return json::string("projects: " + json::serialize(data)); }
    };
    auto tool = BaseQiraTool::create<Projects>();
    // One answer serves both requests, since the probe and the tool's own call go to the same
    // endpoint and the last scripted answer repeats. The first request is the probe, and the
    // second carries the caller's organization.
    probe_answers("[\"p1\"]");
    auto out = velk::run_sync([&] { return tool->arun(json::object{{"organization", "acme"}}); });
    EXPECT_EQ(velk::chat::to_text(out), "projects: [\"p1\"]");
    auto reqs = platform.requests(PROBE);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, (json::object{{"organization", "acme"}}));
}

using GeneratedTools = PlatformEnv;

json::value twitter_tools() {
    return json::parse(R"([{"name": "tweet_search", "description": "Search", "action": "twitter",
        "endpoint": "tweet_search", "parameters": {"type": "object", "properties": {"query": {"type": "string"}},
        "required": ["query"]}}])");
}

TEST_F(GeneratedTools, FirstLookupListsGeneratesAndStores) {
    // Asking for the size, contains or get looks at what is stored and sends nothing. Listing and
    // generation start with the index operator.
    EXPECT_EQ(QIRA_AUTOMATED_TOOLS().size(), 0u);
    EXPECT_FALSE(QIRA_AUTOMATED_TOOLS().contains("twitter"));
    EXPECT_EQ(QIRA_AUTOMATED_TOOLS().get("twitter"), nullptr);
    EXPECT_TRUE(platform.requests().empty());

    platform.script("GET /modules", {FakeResponse{.body = json::parse(R"(["github", "twitter"])")}});
    platform.script("GET /twitter/tools", {FakeResponse{.body = twitter_tools()}});
    auto tools = QIRA_AUTOMATED_TOOLS()["twitter"];
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0]->name, "tweet_search");
    auto again = QIRA_AUTOMATED_TOOLS()["twitter"];
    EXPECT_EQ(again, tools);  // the very stored list
    EXPECT_EQ(platform.requests("GET /modules").size(), 1u);
    EXPECT_EQ(platform.requests("GET /twitter/tools").size(), 1u);

    // Exact keys; an app the platform does not list is refused without generation.
    for (std::string app : {"Twitter", "google_docs"}) {
        try {
            QIRA_AUTOMATED_TOOLS()[app];
            FAIL();
        } catch (const velk::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid app name: " + app);
        }
    }
    // Both refusals were decided from the module list already fetched, so the count stays at one.
    EXPECT_EQ(platform.requests("GET /modules").size(), 1u);
}

TEST_F(GeneratedTools, ListingRetriesAndMemoisesEvenAnEmptyList) {
    velk_test::ScopedCapture cap("velk_agents.tools.qira_tools");
    FakeResponse empty{.body = json::array{}};
    // Two empty listings cost two attempts and two warnings. The third one succeeds, so no error
    // is logged.
    platform.script("GET /modules", {empty, empty, FakeResponse{.body = json::parse(R"(["github"])")}});
    EXPECT_EQ(get_qira_modules(), std::vector<std::string>{"github"});
    EXPECT_EQ(cap.warnings(), (std::vector<std::string>{
                                  "Failed to get QIRA available modules, retrying... (attempt 1 / 3)",
                                  "Failed to get QIRA available modules, retrying... (attempt 2 / 3)"}));
    EXPECT_TRUE(cap.handler().messages(velk::logging::ERROR).empty());
    // Equal addresses show that both calls return a reference to the same stored list.
    EXPECT_EQ(&get_qira_modules(), &get_qira_modules());

    // Forgets the list so that the next call has to ask again. The capture stays active, but it
    // holds no error lines yet.
    reset_qira_tools_for_testing();
    platform.clear_requests();
    platform.script("GET /modules", {empty});
    EXPECT_TRUE(get_qira_modules().empty());
    EXPECT_EQ(cap.handler().messages(velk::logging::ERROR),
              std::vector<std::string>{"Failed to get QIRA available modules after maximum retries"});
    // The empty list was remembered as the answer, so "github" is refused as unknown. The three
    // requests counted below are the ones from the exhausted listing.
    EXPECT_THROW(QIRA_AUTOMATED_TOOLS()["github"], velk::ValueError);
    EXPECT_EQ(platform.requests("GET /modules").size(), 3u);  // no further listing
}

TEST_F(GeneratedTools, EmptyGenerationIsNotStoredAndErrorsPassThrough) {
    velk_test::ScopedCapture cap("velk_agents.tools.qira_tools");
    platform.script("GET /modules", {FakeResponse{.body = json::parse(R"(["twitter", "github"])")}});
    platform.script("GET /twitter/tools", {FakeResponse{.body = json::array{}}});
    // An empty result comes back as an empty list, not as null, but it is not stored. The next
    // lookup therefore spends three more requests, giving 6 in total.
    auto tools = QIRA_AUTOMATED_TOOLS()["twitter"];
    EXPECT_TRUE(tools->empty());
    EXPECT_FALSE(QIRA_AUTOMATED_TOOLS().contains("twitter"));
    EXPECT_EQ(platform.requests("GET /twitter/tools").size(), 3u);
    EXPECT_EQ(cap.warnings().size(), 3u);
    EXPECT_EQ(cap.warnings()[2], "Failed to create QIRA tools, retrying... (attempt 3 / 3)");
    QIRA_AUTOMATED_TOOLS()["twitter"];
    EXPECT_EQ(platform.requests("GET /twitter/tools").size(), 6u);

    platform.script("GET /github/tools", {FakeResponse{.status = 401}});
    // An error from the platform passes through to the caller instead of turning into an empty
    // list, and nothing is stored for the app.
    EXPECT_THROW(QIRA_AUTOMATED_TOOLS()["github"], qira_connectors::QiraError);
    EXPECT_FALSE(QIRA_AUTOMATED_TOOLS().contains("github"));
}

TEST_F(GeneratedTools, ConcurrentLookupsGenerateOnce) {
    platform.script("GET /modules", {FakeResponse{.body = json::parse(R"(["twitter"])")}});
    // The 50 ms delay keeps the first generation running while the other threads arrive. Without
    // shared locking they would be likely to send requests of their own.
    platform.script("GET /twitter/tools", {FakeResponse{.body = twitter_tools(), .delay_ms = 50}});
    std::vector<std::shared_ptr<ToolList>> got(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it. Each thread writes its own slot,
    // and the slots are read after the joins, so the vector needs no lock.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = QIRA_AUTOMATED_TOOLS()["twitter"]; });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(platform.requests("GET /modules").size(), 1u);
    EXPECT_EQ(platform.requests("GET /twitter/tools").size(), 1u);
}

TEST(QiraInterface, TheInterfacesOwnBodiesRefuseWithTheirTexts) {
    // Each override calls the interface's own body, as a subclass may.
    struct CallsTheInterface : QiraToolInterface {
        void _init_qira_connector() override { QiraToolInterface::_init_qira_connector(); }
        bool _check_qira_availability() override { return QiraToolInterface::_check_qira_availability(); }
        json::value _get_data_qira(QiraCall c) override { return QiraToolInterface::_get_data_qira(std::move(c)); }
        json::value _get_data_fallback(QiraCall c) override { return QiraToolInterface::_get_data_fallback(std::move(c)); }
        json::value _get_data(QiraCall c) override { return QiraToolInterface::_get_data(std::move(c)); }
        json::value _format_response(json::value d) override { return QiraToolInterface::_format_response(std::move(d)); }
    } tool;
    // Each body is paired with its own name because the message starts with that name. The lambdas
    // refer to the local tool, which outlives them.
    std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"_init_qira_connector", [&] { tool._init_qira_connector(); }},
        {"_check_qira_availability", [&] { tool._check_qira_availability(); }},
        {"_get_data_qira", [&] { tool._get_data_qira({}); }},
        {"_get_data_fallback", [&] { tool._get_data_fallback({}); }},
        {"_get_data", [&] { tool._get_data({}); }},
        {"_format_response", [&] { tool._format_response(json::value(1)); }},
    };
    for (const auto& [op, call] : cases) {
        SCOPED_TRACE(op);
        try {
            call();
            FAIL();
        } catch (const velk::NotImplementedError& e) {
            EXPECT_EQ(std::string(e.what()), op + " must be implemented by subclasses");
        }
    }
}

}  // namespace
