/*
 * Exercises the connector against a fake platform: paging, the shape of its results, and its
 * limits on pages, bytes and time. A call to execute_endpoint gathers pages by cursor or by page
 * number and returns an object with "0", "data" and "meta". Failures during a call come back as
 * the same shape with an added "error" text, while missing settings throw at construction. Several
 * tests also check that the key appears neither in that error text nor in the log.
 */
#include "velk_agents/tools/qira_connector.hpp"

#include "fake_platform/fake_platform.hpp"
#include "log_capture.hpp"

#include "qira_connectors/connector.hpp"
#include "velk/errors.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

namespace json = boost::json;
using velk::testing::FakePlatformServer;
using velk::testing::FakeResponse;
using velk_agents::tools::QIRAConnector;

const std::string KEY = "sk-platform-key-42";

// Builds one platform answer. Without a meta argument the "meta" member is left out rather than
// set to null, which the connector handles as a case of its own.
json::value page(const char* data, const char* meta = nullptr) {
    json::object o{{"data", json::parse(data)}};
    if (meta) o["meta"] = json::parse(meta);
    return o;
}

struct PlatformConnector : ::testing::Test {
    void SetUp() override { qira_connectors::set_default_backoff(std::chrono::milliseconds(0)); }
    // Pages are answered in the given order, one per request, and the last one repeats when more
    // requests come.
    void script(std::vector<json::value> pages) {
        std::vector<FakeResponse> r;
        for (auto& p : pages) r.push_back(FakeResponse{.body = p});
        platform.script("POST /github/list_projects", r);
    }
    // Gives the request bodies in order of arrival, so the size is the number of requests and each
    // entry shows the paging fields sent.
    std::vector<json::value> bodies() {
        std::vector<json::value> out;
        for (auto& r : platform.requests("POST /github/list_projects")) out.push_back(r.body);
        return out;
    }
    // Builds a new connector for each call, so nothing carries over between runs. The cursor flag
    // selects cursor paging, and false selects page numbers.
    json::object run(json::value input = json::object{{"org", "acme"}}, bool cursor = true) {
        QIRAConnector c(platform.base_url(), KEY);
        return c.execute_endpoint("github", "list_projects", input, 3, cursor);
    }
    FakePlatformServer platform;
};

TEST_F(PlatformConnector, ConstructionNeedsBothSettings) {
    // Each row lacks one of the two settings. An empty text and an absent value are refused alike,
    // with the same message.
    for (auto [base, key] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"http://127.0.0.1:1", ""}, {"http://127.0.0.1:1", std::nullopt}, {"", "k"}, {std::nullopt, "k"}}) {
        try {
            QIRAConnector c(base, key);
            FAIL();
        } catch (const velk::ValueError& e) {
            EXPECT_STREQ(e.what(), "QIRA_API_BASE_URL and QIRA_API_KEY must be provided");
        }
    }
}

TEST_F(PlatformConnector, SinglePageAndCursorPagination) {
    script({page("[1, 2]", R"({"has_next": false})")});
    // The member "0" is filled with an empty object when the platform sends none, so callers can
    // read all three members.
    EXPECT_EQ(run(), json::parse(R"({"0": {}, "data": [1, 2], "meta": {"has_next": false}})"));
    EXPECT_EQ(bodies().size(), 1u);

    platform.clear_requests();
    script({page("[1]", R"({"has_next": true, "forwards_cursor": "c1"})"), page("[2, 3]", R"({"has_next": false})")});
    json::value input = json::object{{"org", "acme"}, {"cursor", "start"}};
    // The copy shows that the connector does not write the next cursor into the caller's input.
    // The second request replaces "start" with "c1" and keeps "org".
    json::value before = input;
    auto result = run(input);
    // The data of both pages is joined in order, while the meta is that of the last page.
    EXPECT_EQ(result, json::parse(R"({"0": {}, "data": [1, 2, 3], "meta": {"has_next": false}})"));
    EXPECT_EQ(input, before);
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], before);
    EXPECT_EQ(sent[1], json::parse(R"({"org": "acme", "cursor": "c1"})"));
}

TEST_F(PlatformConnector, PaginationEndings) {
    struct Case {
        const char* name;
        std::vector<json::value> pages;
        std::size_t requests;
        const char* result;
    };
    // Another page is requested when the meta has both has_next and a cursor, which may be a
    // number such as 2. Missing data becomes an empty list if there is a meta and an empty object
    // if there is none. A page without meta ends the paging and its data replaces what was
    // gathered, so [1] followed by [9] gives [9].
    std::vector<Case> cases = {
        {"has_next without cursor", {page("[1]", R"({"has_next": true})")}, 1,
         R"({"0": {}, "data": [1], "meta": {"has_next": true}})"},
        {"later empty page", {page("[1]", R"({"has_next": true, "forwards_cursor": 2})"), page("[]", R"({"m": 2})")}, 2,
         R"({"0": {}, "data": [1], "meta": {"m": 2}})"},
        {"no data but meta", {json::parse(R"({"meta": {"has_next": false}})")}, 1,
         R"({"0": {}, "data": [], "meta": {"has_next": false}})"},
        {"no meta keeps data whole", {json::parse(R"({"data": {"k": "v"}, "0": {"z": 1}})")}, 1,
         R"({"0": {"z": 1}, "data": {"k": "v"}, "meta": {}})"},
        {"nothing at all", {json::object{}}, 1, R"({"0": {}, "data": {}, "meta": {}})"},
        {"last page without meta", {page("[1]", R"({"has_next": true, "forwards_cursor": "a"})"), page("[9]")}, 2,
         R"({"0": {}, "data": [9], "meta": {}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.clear_requests();
        script(c.pages);
        EXPECT_EQ(run(), json::parse(c.result));
        EXPECT_EQ(bodies().size(), c.requests);
    }
}

TEST_F(PlatformConnector, PagePagination) {
    // The input names no page, so the first request carries none and counts as page 1. The
    // following requests ask for 2 and 3.
    script({page("[1]", R"({"has_next": true})"), page("[2]", R"({"has_next": true})"),
            page("[3]", R"({"has_next": false})")});
    auto result = run(json::object{{"q", 1}}, false);
    EXPECT_EQ(result.at("data"), json::parse("[1, 2, 3]"));
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].as_object().contains("page"));
    EXPECT_EQ(sent[1].at("page"), 2);
    EXPECT_EQ(sent[2].at("page"), 3);

    platform.clear_requests();
    script({page("[1]", R"({"has_next": true})"), page("[2]", R"({"has_next": false})")});
    // A starting page given by the caller is sent as it is and counted up from there, so 5 is
    // followed by 6.
    run(json::object{{"page", 5}}, false);
    sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("page"), 5);
    EXPECT_EQ(sent[1].at("page"), 6);

    platform.clear_requests();
    // Input that is not an object gives an error result before anything is sent.
    auto bad = run(json::value("not a mapping"), false);
    EXPECT_TRUE(bad.contains("error"));
    EXPECT_TRUE(bodies().empty());
}

TEST_F(PlatformConnector, BadPlatformsGiveTheErrorResult) {
    velk_test::ScopedCapture cap("velk_agents.tools.qira_connector");
    struct Case {
        const char* name;
        std::vector<FakeResponse> responses;
        const char* error_part;
    };
    // Used alone, this answer repeats, so the second request, sent with cursor "c", is told to go
    // on with "c" again. The connector must notice that, or it would loop over the same page.
    FakeResponse first{.body = page("[1]", R"({"has_next": true, "forwards_cursor": "c"})")};
    std::vector<Case> cases = {
        {"repeated cursor", {first}, "repeated a cursor"},
        {"data not a list", {FakeResponse{.body = page(R"({"a": 1})", R"({"has_next": false})")}}, "not a list"},
        {"data a text", {FakeResponse{.body = page(R"("abc")", R"({"has_next": true})")}}, "not a list"},
        {"401 echoing the key", {FakeResponse{.status = 401, .raw = R"({"error": "bad key {api_key}"})", .echo_key = true}},
         "HTTP 401"},
        {"429", {FakeResponse{.status = 429}}, "HTTP 429"},
        {"500 on second page", {first, FakeResponse{.status = 500}}, "HTTP 500"},
        {"garbage", {FakeResponse{.raw = "garbage"}}, "invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.script("POST /github/list_projects", c.responses);
        auto result = run();
        ASSERT_TRUE(result.contains("error")) << json::serialize(result);
        std::string error(result.at("error").as_string());
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_EQ(error.find(KEY), std::string::npos);
        // Data gathered before the failure is discarded. In the case with a 500 on the second page
        // the first page had already given [1], yet the result is an empty list.
        EXPECT_EQ(result.at("data"), json::array{});
        EXPECT_EQ(result.at("meta"), json::object{});
        EXPECT_EQ(result.at("0"), json::object{});
    }
    // Every failure was logged naming the endpoint, and no line carries the key.
    auto errors = cap.handler().messages(velk::logging::ERROR);
    // One error line is expected for each failed call, however many requests that call made.
    EXPECT_EQ(errors.size(), cases.size());
    for (const auto& line : cap.handler().lines()) {
        EXPECT_EQ(line.message.find(KEY), std::string::npos) << line.message;
    }
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(errors[0].rfind("Error fetching data from list_projects: ", 0), 0u);
    EXPECT_EQ(cap.handler().messages(velk::logging::INFO).front(), "Executing endpoint: list_projects");
}

TEST_F(PlatformConnector, EndlessHasNextStopsAtThePageCap) {
    // Page pagination over a platform that always says there is more.
    platform.script("POST /github/list_projects", {FakeResponse{.body = page("[1]", R"({"has_next": true})")}});
    QIRAConnector c(platform.base_url(), KEY);
    // A low limit keeps the test short. The platform always promises more, so the connector sends
    // 20 requests and then gives up instead of sending another.
    c.options.max_pages = 20;
    auto result = c.execute_endpoint("github", "list_projects", json::object{}, 1, false);
    ASSERT_TRUE(result.contains("error"));
    EXPECT_NE(std::string(result.at("error").as_string()).find("after 20 pages"), std::string::npos);
    EXPECT_EQ(platform.requests().size(), 20u);
}

TEST_F(PlatformConnector, DownPlatformGivesTheErrorResult) {
    // With no server expected on this port the connection fails, and that too must come back as an
    // error result, not as an exception.
    QIRAConnector c("http://127.0.0.1:" + std::to_string(velk::testing::unused_port()), KEY);
    auto result = c.execute_endpoint("github", "list_projects", json::object{});
    ASSERT_TRUE(result.contains("error"));
    EXPECT_EQ(std::string(result.at("error").as_string()).find(KEY), std::string::npos);
}

// A key of `n` characters that looks like a real one: no run of it appears in ordinary text.
std::string long_key(std::size_t n) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string k = "sk-";
    // The fixed starting value 11 gives the same key in every run, so failures can be repeated.
    // Unsigned arithmetic wraps around without undefined behaviour. The higher bits are used
    // because the low bits of such a generator repeat quickly, and 62 is the number of characters
    // in the alphabet.
    for (unsigned x = 11; k.size() < n;) {
        x = x * 1103515245u + 12345u;
        k += alphabet[(x >> 16) % 62];
    }
    return k;
}

// True when `text` holds any run of 8 characters of `key`.
bool holds_part_of(const std::string& text, const std::string& key) {
    // Adding to i instead of subtracting from the size avoids unsigned wrap-around for keys
    // shorter than 8, which simply give false. A key of 300 characters has 293 such runs, from
    // index 0 to 292.
    for (std::size_t i = 0; i + 8 <= key.size(); ++i)
        if (text.find(key.substr(i, 8)) != std::string::npos) return true;
    return false;
}

TEST_F(PlatformConnector, KeysCrossingTheCutReachNeitherTheErrorResultNorTheLog) {
    const std::string key = long_key(300);
    struct Case {
        const char* name;
        bool wrong_key;
        FakeResponse answer;
    };
    // The long key, or the 190 characters before it, can make a shortened error text end in the
    // middle of the key. A search for the whole key would miss the piece left over, which is why
    // the checks look for runs of 8 characters. In the first case the peer produces the refusal
    // itself, so the answer stays empty.
    std::vector<Case> cases = {
        {"a long key echoed in a 401", true, {}},
        {"190 characters, then the key", false,
         FakeResponse{.status = 400, .body = json::object{{"error", std::string(190, 'e') + "{api_key}"}}, .echo_key = true}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own for each case keeps the key demanded in the first from affecting the
        // second.
        FakePlatformServer peer;
        if (c.wrong_key) peer.require_key("another-key");
        else peer.script("POST /github/list_projects", {c.answer});
        velk_test::ScopedCapture cap("velk_agents.tools.qira_connector");
        QIRAConnector connector(peer.base_url(), key);
        auto result = connector.execute_endpoint("github", "list_projects", json::object{}, 1);
        ASSERT_TRUE(result.contains("error"));
        std::string error(result.at("error").as_string());
        EXPECT_FALSE(holds_part_of(error, key)) << error;
        // The mask shows that the key was replaced in the text, not that the platform's message
        // was merely left out.
        EXPECT_NE(error.find("***"), std::string::npos) << error;
        auto errors = cap.handler().messages(velk::logging::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_FALSE(holds_part_of(errors[0], key)) << errors[0];
    }
}

TEST_F(PlatformConnector, GatheredBytesAreCapped) {
    // Every page is about 20 KB and another always follows; the cap allows about three.
    json::array items;
    for (int i = 0; i < 200; ++i) items.push_back(json::value(std::string(90, 'x')));
    json::object big{{"data", items}, {"meta", json::object{{"has_next", true}}}};
    platform.script("POST /github/list_projects", {FakeResponse{.body = big}});
    platform.script("POST /github/endless", {FakeResponse{.raw = std::string(8192, ' '), .endless = true}});
    // The limit is 65536 bytes, the number the error text must name.
    QIRAConnector c(platform.base_url(), KEY, {.max_bytes = 64 * 1024});
    auto result = c.execute_endpoint("github", "list_projects", json::object{}, 1, false);
    ASSERT_TRUE(result.contains("error")) << "pages fetched: " << bodies().size();
    EXPECT_NE(std::string(result.at("error").as_string()).find("65536 bytes"), std::string::npos) << json::serialize(result);
    EXPECT_EQ(result.at("data"), json::array{});
    // Each of the 200 items takes 93 bytes with its quotes and comma, so a page holds about 18600.
    // Three pages come to 55800 and still fit, while the fourth would bring 74400, so no more than
    // four requests are expected.
    EXPECT_LE(bodies().size(), 4u);

    // One page whose body never ends is read only up to the cap.
    auto endless = c.execute_endpoint("github", "endless", json::object{}, 3);
    ASSERT_TRUE(endless.contains("error"));
    EXPECT_NE(std::string(endless.at("error").as_string()).find("65536 bytes"), std::string::npos) << json::serialize(endless);
    // Reaching the byte limit is final: a single request was sent and not repeated.
    EXPECT_EQ(platform.requests("POST /github/endless").size(), 1u);
}

TEST_F(PlatformConnector, EveryRequestEndsWithinTheDeadline) {
    using std::chrono::milliseconds;
    // The body trickles out in steps of 40 ms, so the connection never stays quiet for the 1000 ms
    // timeout. It is the 300 ms deadline for the whole request that has to end it.
    platform.script("POST /github/list_projects",
                    {FakeResponse{.raw = R"({"data": [1, 2, 3], "meta": {"has_next": false}})", .drip_ms = 40}});
    QIRAConnector c(platform.base_url(), KEY,
                    {.client = {.timeout = milliseconds(1000), .deadline = milliseconds(300)}});
    auto start = std::chrono::steady_clock::now();
    auto result = c.execute_endpoint("github", "list_projects", json::object{}, 3);
    // The bound leaves room for a slow machine but is below 900 ms, the time three requests of 300
    // ms would need. The steady clock is not affected by changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(800));
    ASSERT_TRUE(result.contains("error")) << json::serialize(result);
    EXPECT_NE(std::string(result.at("error").as_string()).find("within 300 ms"), std::string::npos) << json::serialize(result);
}

TEST_F(PlatformConnector, APageNumberPastTheLargestIntegerGivesTheErrorResult) {
    platform.script("POST /github/list_projects", {FakeResponse{.body = page("[1]", R"({"has_next": true})")}});
    const auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        // Kept as a JSON value because the cases need two number kinds: a signed 64-bit integer
        // and an unsigned one too large for it.
        json::value page;
        std::size_t requests;
    };
    // In the first case the largest page is sent once, and the step to the next number is refused
    // because it would overflow. The second value is one more than a signed 64-bit integer can
    // hold, so it is refused before any request.
    std::vector<Case> cases = {
        {"the largest page, then one more", json::value(max), 1},
        {"a page past the largest", json::value(static_cast<std::uint64_t>(max) + 1), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.clear_requests();
        auto result = run(json::object{{"page", c.page}}, false);
        ASSERT_TRUE(result.contains("error")) << "requests: " << bodies().size();
        EXPECT_NE(std::string(result.at("error").as_string()).find("page"), std::string::npos) << json::serialize(result);
        EXPECT_EQ(bodies().size(), c.requests);
    }
}

}  // namespace
