/*
 * Drives the connector client and its tool generator against fake platform servers on loopback. A
 * test scripts answers per method and path, makes a call through execute or a generated tool, and
 * then checks both what the caller gets and which requests the server recorded. The recorded
 * requests carry much of the proof: they show how often a call was retried, how names were encoded
 * and that refused input was never sent. Script a path before calling it, since an unscripted one
 * answers 404, and clear the requests before counting those of a new case.
 */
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

// GoogleTest builds a new fixture object for each test, so scripts and recorded requests do not
// pass from one test to the next. The zero backoff lets tests with several attempts run without
// pauses between them, which the time limits below count on.
struct QiraClient : ::testing::Test {
    void SetUp() override { set_default_backoff(std::chrono::milliseconds(0)); }
    FakePlatformServer platform;
};

TEST_F(QiraClient, PostsParametersWithTheKeyInOneHeader) {
    platform.script("POST /github/list_projects", {FakeResponse{.body = json::parse(R"({"data": [1], "meta": {}})")}});
    QiraConnector client(platform.base_url(), KEY);
    // The third argument is the highest number of attempts, not of retries. The result is a pair:
    // the decoded answer, and facts about the call such as status, attempts and bytes.
    auto [page, facts] = client.execute("github", "list_projects", 3, json::object{{"organization", "acme"}});
    EXPECT_EQ(page, json::parse(R"({"data": [1], "meta": {}})").as_object());
    EXPECT_EQ(facts.at("status"), 200);
    auto reqs = platform.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/github/list_projects");
    EXPECT_EQ(reqs[0].headers.get("X-Api-Key"), KEY);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside them would split the macro argument.
    EXPECT_EQ(reqs[0].body, (json::object{{"organization", "acme"}}));
    // The key travels in the header only; a key in the target could end up wherever URLs are
    // written down.
    EXPECT_EQ(reqs[0].target.find(KEY), std::string::npos);
}

TEST_F(QiraClient, NamesAreOneEncodedSegmentAndDotNamesAreRefused) {
    struct Case {
        std::string action, endpoint, target;
    };
    // Each name has to stay one path segment, so a slash inside it becomes %2F and cannot add a
    // level. Escaping works on UTF-8 bytes, which turns the one letter é into %C3%A9, and a
    // trailing space is kept as %20 and not trimmed.
    std::vector<Case> cases = {
        {"github", "get_weekly_commit_count ", "/github/get_weekly_commit_count%20"},
        {"a/b", "c", "/a%2Fb/c"},
        {"github", "../modules", "/github/..%2Fmodules"},
        {"caf\xc3\xa9", "x y", "/caf%C3%A9/x%20y"},
    };
    // The path of the base URL is kept in front of the encoded names, so every target below has to
    // start with /api.
    QiraConnector client(platform.base_url() + "/api", KEY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        platform.clear_requests();
        EXPECT_THROW(client.execute(c.action, c.endpoint, 1, json::object{}), QiraError);  // unscripted: 404
        auto reqs = platform.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, "/api" + c.target);
    }
    // Encoding cannot help with these names: dots are left as they are, as the "../modules" case
    // shows, and a segment made of one or two dots has a special meaning in a URL path. An empty
    // name would leave an empty segment. Both positions are checked, since action and endpoint
    // each form a segment.
    for (std::string bad : {"", ".", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(client.execute(bad, "x", 1, json::object{}), velk::ValueError);
        EXPECT_THROW(client.execute("github", bad, 1, json::object{}), velk::ValueError);
    }
    EXPECT_THROW(client.execute("github", "x", 1, json::value("not a mapping")), velk::TypeError);
    // The constructor itself refuses a base URL with a user and password in it, or with a scheme
    // such as ftp, so no client exists that could send a request there.
    EXPECT_THROW(QiraConnector("http://user:pw@127.0.0.1:1", KEY), velk::ValueError);
    EXPECT_THROW(QiraConnector("ftp://127.0.0.1", KEY), velk::ValueError);
}

// The retried statuses here are 429, 500 and 503; with 400, 401 and 404 the first answer is final.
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
        // Answers are served in order, so a retried status succeeds on the third attempt. For the
        // other statuses the same script is a trap: a client that wrongly retried would reach the
        // good answer and run into FAIL.
        platform.script("POST /x/y", {fail, fail, ok});
        QiraConnector client(platform.base_url(), KEY);
        if (c.retried) {
            auto [page, facts] = client.execute("x", "y", 3, json::object{});
            EXPECT_EQ(facts.at("attempts"), 3);
            EXPECT_EQ(platform.requests().size(), 3u);
            // Now a single failing answer is scripted, and it has to serve both attempts for the
            // call to end with this status. The error then names the number of attempts used.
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
            // Three attempts were allowed, so a single request proves that the status itself ended
            // the call.
            EXPECT_EQ(platform.requests().size(), 1u);
        }
    }
}

TEST_F(QiraClient, DownGarbageAndHangingPlatformsFailWithinBounds) {
    // Nothing is expected to listen on this port, so the connection fails and the caller gets a
    // QiraError, the same type as for a bad answer.
    unsigned short dead = velk::testing::unused_port();
    QiraConnector down("http://127.0.0.1:" + std::to_string(dead), KEY);
    EXPECT_THROW(down.execute("a", "b", 3, json::object{}), QiraError);

    platform.script("POST /a/garbage", {FakeResponse{.raw = "<html>oops"}});
    // Valid JSON is not enough: an answer whose top level is an array is refused, because a page
    // is an object.
    platform.script("POST /a/list", {FakeResponse{.body = json::array{1, 2}}});
    QiraConnector client(platform.base_url(), KEY);
    EXPECT_THROW(client.execute("a", "garbage", 1, json::object{}), QiraError);
    EXPECT_THROW(client.execute("a", "list", 1, json::object{}), QiraError);

    platform.script("POST /a/slow", {FakeResponse{.delay_ms = 2000}});
    QiraConnector impatient(platform.base_url(), KEY, ConnectorOptions{.timeout = std::chrono::milliseconds(200)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(impatient.execute("a", "slow", 2, json::object{}), QiraError);
    // Two attempts of 200 ms each, without backoff, take about 400 ms. The limit lies below the
    // 2000 ms delay of the answer, so a client that waited for it would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(QiraClient, EchoedKeyNeverReachesErrorTexts) {
    // The platform now expects another key, so it answers 401 with a text that repeats the key it
    // was sent. The mask *** has to stand in its place.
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
    // The client's own key has to be accepted from here on, or the call would end in another 401
    // before it reached the scripted 500, whose body is not JSON.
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
    // The second server would answer with success, so following the redirect would show twice: the
    // call would not throw, and this server would have recorded a request. A 307 asks for the same
    // method and body again, which would hand the caller's parameters to another host.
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
    // The list of modules may come as a bare array or as an object with a modules key; both give
    // the same kind of result.
    platform.script("GET /modules", {FakeResponse{.body = json::parse(R"({"modules": ["google"]})")}});
    EXPECT_EQ(client.get_available_modules(), std::vector<std::string>{"google"});
    auto reqs = platform.requests("GET /modules");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].headers.get("X-Api-Key"), KEY);

    QiraConnector keyless(platform.base_url(), std::nullopt);
    // The earlier requests carried a key. Without this clearing, index 0 below would be one of
    // them and not the request of the keyless client.
    platform.clear_requests();
    keyless.get_available_modules();
    EXPECT_FALSE(platform.requests()[0].headers.get("X-Api-Key"));
}

TEST_F(QiraClient, GeneratedToolsValidateArgumentsAndCallTheirEndpoint) {
    // Only the first of the four entries can become a tool. The others have an endpoint of "..",
    // no name, or parameters that are not an object schema; they are skipped without an exception,
    // so one bad entry does not cost the caller the good ones.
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
    // The body holds just the argument that was given: the optional limit is not filled in.
    EXPECT_EQ(reqs[0].body, (json::object{{"query", "cats"}}));
    // Arguments that fail the described schema never reach the platform.
    EXPECT_THROW(velk::run_sync([&] { return tools[0]->arun(json::object{{"limit", 3}}); }), velk::ValidationError);
    EXPECT_THROW(velk::run_sync([&] { return tools[0]->arun(json::object{{"query", "x"}, {"limit", "many"}}); }),
                 velk::ValidationError);
    // The count is still the 1 of the valid call, so both bad calls, one without the required
    // query and one with a text as limit, ended before a request was made.
    EXPECT_EQ(platform.requests("POST /twitter/tweet_search").size(), 1u);
}

// A key of `n` characters that looks like a real one: no run of it appears in ordinary text.
std::string long_key(std::size_t n, unsigned seed) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string k = "sk-";
    // The "sk-" counts towards n, so 297 characters are drawn for a key of 300. Unsigned
    // arithmetic wraps by definition, which makes the same seed give the same key on every run.
    for (unsigned x = seed; k.size() < n;) {
        x = x * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat after short
        // cycles. 62 is the number of letters and digits, so the terminating null of the array is
        // never picked.
        k += alphabet[(x >> 16) % 62];
    }
    return k;
}

// The first run of 8 characters of `key` that `text` holds, or "" when none does.
std::string key_fragment(const std::string& text, const std::string& key) {
    // Written as i + 8 <= size, because size - 8 would wrap to a huge number for a shorter key;
    // such a key simply yields "". A key of 300 characters has 293 runs to look for.
    for (std::size_t i = 0; i + 8 <= key.size(); ++i)
        if (text.find(key.substr(i, 8)) != std::string::npos) return key.substr(i, 8);
    return "";
}

// Error texts are shortened, and a key that lies across the cut is the hard case: a search for the
// whole key after the cut would miss the piece that is left. Hence a key of 300 characters, and
// filler of different lengths in front of it.
TEST_F(QiraClient, NoPartOfAnEchoedKeySurvivesTheCutOfTheErrorText) {
    const std::string key = long_key(300, 7);
    struct Case {
        const char* name;
        FakeResponse answer;
        bool wrong_key = false;  // the platform refuses the key and echoes it
    };
    std::vector<Case> cases = {
        {"a 300-character key echoed in a 401", {}, true},
        {"190 characters of text before the key",
         FakeResponse{.status = 400, .body = json::object{{"error", std::string(190, 'x') + "{api_key}"}}, .echo_key = true}},
        {"the key in a nested message",
         FakeResponse{.status = 403,
                      .body = json::parse(R"({"error": {"message": "denied for key '{api_key}', try again"}})"),
                      .echo_key = true}},
        {"the key in a JSON field that is not read, crossing the cut",
         FakeResponse{.status = 422, .body = json::object{{"info", std::string(170, 'i')}, {"token", "{api_key}"}},
                      .echo_key = true}},
        {"the key in a body that is not JSON",
         FakeResponse{.status = 500, .raw = std::string(150, '.') + " key={api_key} end", .echo_key = true}},
    };
    // Each case gets its own server, so the required key of the first case cannot affect the later
    // ones. When wrong_key is set, the answer stored in the case is not used.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatformServer peer;
        if (c.wrong_key) peer.require_key("the-right-key");
        else peer.script("POST /a/b", {c.answer});
        QiraConnector client(peer.base_url(), key);
        try {
            client.execute("a", "b", 1, json::object{});
            ADD_FAILURE() << "the call succeeded";
        } catch (const QiraError& e) {
            std::string text = e.what();
            EXPECT_EQ(key_fragment(text, key), "") << text;
            // The mask has to be in the shortened text too, so a text that merely ended before the
            // key would not pass.
            EXPECT_NE(text.find("***"), std::string::npos) << text;
        }
    }
    // A key that JSON escapes is found in its escaped form too.
    const std::string odd_key = "sk-\"quoted\\slash\"-" + long_key(60, 3);
    FakePlatformServer peer;
    peer.script("POST /a/b", {FakeResponse{.status = 401, .body = json::object{{"n", 1}, {"t", "{api_key}"}},
                                           .echo_key = true}});
    QiraConnector client(peer.base_url(), odd_key);
    try {
        client.execute("a", "b", 1, json::object{});
        FAIL();
    } catch (const QiraError& e) {
        // The first 18 characters are the part with the quotes and the backslash. What follows is
        // letters, digits and a hyphen, which JSON does not escape, so a leaked piece would be
        // found in either form.
        EXPECT_EQ(key_fragment(e.what(), odd_key.substr(18)), "") << e.what();
    }
}

TEST_F(QiraClient, EachCallEndsWithinItsDeadlineRetriesIncluded) {
    using std::chrono::milliseconds;
    const std::string page = R"({"data": [1, 2, 3], "meta": {}, "padding": "................"})";
    struct Case {
        const char* name;
        FakeResponse answer;
        ConnectorOptions options;
    };
    // Each read gets an answer well within `timeout`, so only the deadline can end the call.
    std::vector<Case> cases = {
        {"a platform that drips its answer", FakeResponse{.raw = page, .drip_ms = 40},
         ConnectorOptions{.timeout = milliseconds(1000), .deadline = milliseconds(400)}},
        {"a platform whose answer never ends", FakeResponse{.raw = page, .drip_ms = 5, .endless = true},
         ConnectorOptions{.timeout = milliseconds(1000), .deadline = milliseconds(400)}},
        {"a platform that answers each attempt after the read time-out",
         FakeResponse{.raw = page, .delay_ms = 700},
         ConnectorOptions{.timeout = milliseconds(300), .deadline = milliseconds(500)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatformServer peer;
        peer.script("POST /a/b", {c.answer});
        QiraConnector client(peer.base_url(), KEY, c.options);
        auto start = std::chrono::steady_clock::now();
        try {
            client.execute("a", "b", 3, json::object{});
            ADD_FAILURE() << "the call succeeded";
        } catch (const QiraError& e) {
            // The message has to name the deadline, which tells this failure apart from a read
            // time-out.
            EXPECT_NE(std::string(e.what()).find("within " + std::to_string(c.options.deadline.count()) + " ms"),
                      std::string::npos)
                << e.what();
        }
        // The margin of 400 ms allows for a slow machine. For the first two cases the limit is 800
        // ms, still below their read time-out of 1000 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.options.deadline + milliseconds(400));
    }
}

TEST_F(QiraClient, AnAnswerLargerThanTheBodyCapFails) {
    FakePlatformServer peer;
    // The spaces are legal JSON whitespace, so this body of 4109 bytes would parse; the cap of
    // 2048 is the only reason to refuse it.
    peer.script("POST /a/huge", {FakeResponse{.raw = "{\"data\": [" + std::string(4096, ' ') + "1]}"}});
    // This answer has no end, so the size has to be checked while the body is being read; a check
    // after the last byte would never run.
    peer.script("POST /a/endless", {FakeResponse{.raw = std::string(4096, ' '), .endless = true}});
    QiraConnector client(peer.base_url(), KEY, ConnectorOptions{.max_body = 2048});
    for (const char* endpoint : {"huge", "endless"}) {
        SCOPED_TRACE(endpoint);
        peer.clear_requests();
        try {
            client.execute("a", endpoint, 3, json::object{});
            ADD_FAILURE() << "the call succeeded";
        } catch (const QiraError& e) {
            EXPECT_NE(std::string(e.what()).find("larger than 2048 bytes"), std::string::npos) << e.what();
        }
        EXPECT_EQ(peer.requests().size(), 1u) << "a body over the cap is not retried";
    }
    // The same client, with the same cap, still works after the two refused bodies.
    peer.script("POST /a/small", {FakeResponse{.raw = R"({"data": [1]})"}});
    auto [page, facts] = client.execute("a", "small", 1, json::object{});
    // The 13 bytes are those of the body as it was sent, with the space after the colon; written
    // again without that space it would have 12.
    EXPECT_EQ(facts.at("bytes"), 13);
}

TEST_F(QiraClient, GeneratedToolsEndWithinTheDeadline) {
    // The list of tools comes as a bare array here, while the earlier test wraps it in an object
    // with a tools key. Only the answer to the tool call drips, so generating the tools is not
    // slowed down.
    platform.script("GET /twitter/tools", {FakeResponse{.body = json::parse(R"([
        {"name": "tweet_search", "action": "twitter", "endpoint": "tweet_search",
         "parameters": {"type": "object", "properties": {"query": {"type": "string"}}}}])")}});
    platform.script("POST /twitter/tweet_search", {FakeResponse{.raw = R"({"data": [{"id": 1}]})", .drip_ms = 60}});
    QIRAConnectorToolGenerator gen(platform.base_url(), KEY, "twitter",
                                   ConnectorOptions{.timeout = std::chrono::milliseconds(1000),
                                                    .deadline = std::chrono::milliseconds(300)});
    auto tools = gen.generate_tools();
    ASSERT_EQ(tools.size(), 1u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(velk::run_sync([&] { return tools[0]->arun(json::object{{"query", "cats"}}); }), QiraError);
    // The limit of 800 ms lies above the 300 ms deadline but below the read time-out of 1000 ms,
    // so it holds only if the generator's options reach the calls its tools make.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
}

}  // namespace
