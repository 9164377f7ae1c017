#include "qira_connectors/connector.hpp"
#include "qira_connectors/tool_generator.hpp"

#include "fake_platform/fake_platform.hpp"

#include "velk/run_sync.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace json = boost::json;
using namespace qira_connectors;
using velk::testing::FakePlatformServer;
using velk::testing::FakeResponse;

const std::string KEY = "sk-qira-secret-123";

struct QiraClient : ::testing::Test {
    void SetUp() override { set_default_backoff(std::chrono::milliseconds(0)); }
    FakePlatformServer platform;
};

TEST_F(QiraClient, PostsParametersWithTheKeyInOneHeader) {
    platform.script("POST /github/list_projects", {FakeResponse{.body = json::parse(R"({"data": [1], "meta": {}})")}});
    QiraConnector client(platform.base_url(), KEY);
    auto [page, facts] = client.execute("github", "list_projects", 3, json::object{{"organization", "acme"}});
    EXPECT_EQ(page, json::parse(R"({"data": [1], "meta": {}})").as_object());
    EXPECT_EQ(facts.at("status"), 200);
    auto reqs = platform.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/github/list_projects");
    EXPECT_EQ(reqs[0].headers.get("X-Api-Key"), KEY);
    EXPECT_EQ(reqs[0].body, (json::object{{"organization", "acme"}}));
    EXPECT_EQ(reqs[0].target.find(KEY), std::string::npos);
}

TEST_F(QiraClient, NamesAreOneEncodedSegmentAndDotNamesAreRefused) {
    struct Case {
        std::string action, endpoint, target;
    };
    std::vector<Case> cases = {
        {"github", "get_weekly_commit_count ", "/github/get_weekly_commit_count%20"},
        {"a/b", "c", "/a%2Fb/c"},
        {"github", "../modules", "/github/..%2Fmodules"},
        {"caf\xc3\xa9", "x y", "/caf%C3%A9/x%20y"},
    };
    QiraConnector client(platform.base_url() + "/api", KEY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        platform.clear_requests();
        EXPECT_THROW(client.execute(c.action, c.endpoint, 1, json::object{}), QiraError);  // unscripted: 404
        auto reqs = platform.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, "/api" + c.target);
    }
    for (std::string bad : {"", ".", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(client.execute(bad, "x", 1, json::object{}), velk::ValueError);
        EXPECT_THROW(client.execute("github", bad, 1, json::object{}), velk::ValueError);
    }
    EXPECT_THROW(client.execute("github", "x", 1, json::value("not a mapping")), velk::TypeError);
    EXPECT_THROW(QiraConnector("http://user:pw@127.0.0.1:1", KEY), velk::ValueError);
    EXPECT_THROW(QiraConnector("ftp://127.0.0.1", KEY), velk::ValueError);
}

TEST_F(QiraClient, RetriesTransientFailuresUpToMaxAttempts) {
    struct Case {
        int status;
        bool retried;
    };
    for (const auto& c : std::vector<Case>{{429, true}, {500, true}, {503, true}, {401, false}, {404, false}, {400, false}}) {
        SCOPED_TRACE(c.status);
        platform.clear_requests();
        FakeResponse fail{.status = c.status, .body = json::object{{"error", "nope"}}};
        FakeResponse ok{.body = json::object{{"data", json::array{1}}}};
        platform.script("POST /x/y", {fail, fail, ok});
        QiraConnector client(platform.base_url(), KEY);
        if (c.retried) {
            auto [page, facts] = client.execute("x", "y", 3, json::object{});
            EXPECT_EQ(facts.at("attempts"), 3);
            EXPECT_EQ(platform.requests().size(), 3u);
            platform.script("POST /x/y", {fail});
            try {
                client.execute("x", "y", 2, json::object{});
                FAIL();
            } catch (const QiraError& e) {
                EXPECT_EQ(e.status(), c.status);
                EXPECT_NE(std::string(e.what()).find("after 2 attempts"), std::string::npos) << e.what();
            }
        } else {
            try {
                client.execute("x", "y", 3, json::object{});
                FAIL();
            } catch (const QiraError& e) {
                EXPECT_EQ(e.status(), c.status);
                EXPECT_NE(std::string(e.what()).find("HTTP " + std::to_string(c.status)), std::string::npos);
            }
            EXPECT_EQ(platform.requests().size(), 1u);
        }
    }
}

TEST_F(QiraClient, DownGarbageAndHangingPlatformsFailWithinBounds) {
    unsigned short dead = velk::testing::unused_port();
    QiraConnector down("http://127.0.0.1:" + std::to_string(dead), KEY);
    EXPECT_THROW(down.execute("a", "b", 3, json::object{}), QiraError);

    platform.script("POST /a/garbage", {FakeResponse{.raw = "<html>oops"}});
    platform.script("POST /a/list", {FakeResponse{.body = json::array{1, 2}}});
    QiraConnector client(platform.base_url(), KEY);
    EXPECT_THROW(client.execute("a", "garbage", 1, json::object{}), QiraError);
    EXPECT_THROW(client.execute("a", "list", 1, json::object{}), QiraError);

    platform.script("POST /a/slow", {FakeResponse{.delay_ms = 2000}});
    QiraConnector impatient(platform.base_url(), KEY, ConnectorOptions{.timeout = std::chrono::milliseconds(200)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(impatient.execute("a", "slow", 2, json::object{}), QiraError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(QiraClient, EchoedKeyNeverReachesErrorTexts) {
    platform.require_key("the-right-key");
    QiraConnector client(platform.base_url(), KEY);
    try {
        client.execute("a", "b", 1, json::object{});
        FAIL();
    } catch (const QiraError& e) {
        std::string text = e.what();
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(text.find(KEY), std::string::npos) << text;
        EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
    platform.require_key(KEY);
    platform.script("POST /a/raw", {FakeResponse{.status = 500, .raw = "internal: key={api_key}", .echo_key = true}});
    try {
        client.execute("a", "raw", 2, json::object{});
        FAIL();
    } catch (const QiraError& e) {
        EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
    }
}

TEST_F(QiraClient, RedirectsAreNotFollowed) {
    FakePlatformServer other;
    other.script("POST /a/b", {FakeResponse{.body = json::object{{"data", json::array{1}}}}});
    platform.script("POST /a/b", {FakeResponse{.status = 307, .headers = {{"Location", other.base_url() + "/a/b"}}}});
    QiraConnector client(platform.base_url(), KEY);
    EXPECT_THROW(client.execute("a", "b", 3, json::object{}), QiraError);
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(QiraClient, ModulesAndToolDescriptions) {
    platform.script("GET /modules", {FakeResponse{.body = json::parse(R"(["github", "twitter"])")}});
    QiraConnector client(platform.base_url(), KEY);
    EXPECT_EQ(client.get_available_modules(), (std::vector<std::string>{"github", "twitter"}));
    platform.script("GET /modules", {FakeResponse{.body = json::parse(R"({"modules": ["google"]})")}});
    EXPECT_EQ(client.get_available_modules(), std::vector<std::string>{"google"});
    auto reqs = platform.requests("GET /modules");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].headers.get("X-Api-Key"), KEY);

    QiraConnector keyless(platform.base_url(), std::nullopt);
    platform.clear_requests();
    keyless.get_available_modules();
    EXPECT_FALSE(platform.requests()[0].headers.get("X-Api-Key"));
}

TEST_F(QiraClient, GeneratedToolsValidateArgumentsAndCallTheirEndpoint) {
    platform.script("GET /twitter/tools", {FakeResponse{.body = json::parse(R"({"tools": [
        {"name": "tweet_search", "description": "Search tweets", "action": "twitter", "endpoint": "tweet_search",
         "parameters": {"type": "object", "properties": {"query": {"type": "string"}, "limit": {"type": "integer"}},
                        "required": ["query"]}},
        {"name": "broken", "endpoint": ".."},
        {"description": "no name", "endpoint": "x"},
        {"name": "bad_schema", "endpoint": "y", "parameters": {"type": "array"}}
    ]})")}});
    platform.script("POST /twitter/tweet_search", {FakeResponse{.body = json::parse(R"({"data": [{"id": 1}]})")}});
    QIRAConnectorToolGenerator gen(platform.base_url(), KEY, "twitter");
    auto tools = gen.generate_tools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]->name, "tweet_search");
    EXPECT_EQ(tools[0]->description, "Search tweets");
    auto out = velk::run_sync([&] { return tools[0]->arun(json::object{{"query", "cats"}}); });
    EXPECT_EQ(velk::chat::to_json(out), json::parse(R"({"data": [{"id": 1}]})"));
    auto reqs = platform.requests("POST /twitter/tweet_search");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, (json::object{{"query", "cats"}}));
    // Arguments that fail the described schema never reach the platform.
    EXPECT_THROW(velk::run_sync([&] { return tools[0]->arun(json::object{{"limit", 3}}); }), velk::ValidationError);
    EXPECT_THROW(velk::run_sync([&] { return tools[0]->arun(json::object{{"query", "x"}, {"limit", "many"}}); }),
                 velk::ValidationError);
    EXPECT_EQ(platform.requests("POST /twitter/tweet_search").size(), 1u);
}

}  // namespace
