/*
 * Exercises two example tools through their public calls: a currency converter configured per
 * tenant, and a pull-request fetcher that talks to a fake platform server. Currency tests build
 * the tool with injected_currency_tool, may pass request_config along with the call, and flatten
 * the outcome with answer_of. Pull-request tests share the PrTool fixture, which points the
 * environment at the fake server and scripts a successful probe before the test body runs. They
 * check the output as well as the recorded requests, because the order of validation, probe and
 * pulls is part of the behaviour. Environment variables are process-wide, so tests that set them
 * also clear them.
 */
#include "support.hpp"

#include "tools/langchain_currency_exchange_tool.hpp"
#include "tools/pr_details_qira_tool.hpp"

#include "velk_agents/tools/constants.hpp"
#include "velk_agents/tools/qira_tools.hpp"
#include "velk_agents/tools/tool_config_injector.hpp"

#include "fake_platform/fake_platform.hpp"
#include "qira_connectors/connector.hpp"

#include <chat/schema.hpp>
#include <velk/env.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
namespace cx = velk_agents::examples::tools::langchain_currency_exchange_tool;
namespace pr = velk_agents::examples::tools::pr_details_qira_tool;
using example_tools_test::Capture;
using velk::chat::RunnableConfig;
using velk::testing::FakePlatformServer;
using velk::testing::FakeResponse;

// ---------------------------------------------------------------- currency exchange

std::shared_ptr<cx::CurrencyExchangeTool> injected_currency_tool(std::optional<json::object> agent_default) {
    // With nullopt the tool gets the injected operations but no agent default, so a call can then
    // be configured only through its own RunnableConfig.
    auto tool = std::make_shared<cx::CurrencyExchangeTool>();
    velk_agents::tools::inject_config_methods_into_tool(*tool, tool->tool_config_schema);
    if (agent_default) velk_agents::tools::set_tool_config(*tool, json::value(*agent_default));
    return tool;
}

// Builds the per-call configuration that competes with the agent default. The settings sit under
// metadata, then tool_configs, then the tool's name; that literal has to stay equal to the name
// pinned in DeclaresItsSchemasAndNames.
RunnableConfig request_config(std::string_view tenant, std::string_view key) {
    RunnableConfig c;
    c.metadata = json::object{
        {"tool_configs", json::object{{"currency_exchange", json::object{{"tenant_id", tenant}, {"auth_key", key}}}}}};
    return c;
}

// Valid settings for the tenant that converts at 0.85. The tests below install them as the agent
// default.
json::object premium() { return {{"tenant_id", "premium_corp"}, {"auth_key", "orchard_tag_804"}}; }

// The text of a refusal, or the result of a command with its metadata update.
struct Answer {
    // Stays empty when a command has no "result" entry, so the comparison with the wanted text
    // then fails.
    std::string text;
    // Empty for a plain-text refusal and for a command without a "metadata" entry.
    std::optional<json::value> metadata;
    // Names in the order the update yields them. Tests compare the whole list, so an extra,
    // missing or reordered entry is noticed.
    std::vector<std::string> keys;
};

// Tries the text alternative first and the command second, and throws on anything else, so an
// unexpected output type stops the test with a message. Every update entry must hold JSON, even
// one whose value is not copied into the Answer.
Answer answer_of(const velk::chat::ToolOutput& out) {
    if (const auto* s = std::get_if<std::string>(&out)) return {*s, std::nullopt, {}};
    const auto* c = std::get_if<velk::graph::Command>(&out);
    if (!c) throw std::runtime_error("neither text nor command");
    Answer a;
    for (const auto& [k, v] : c->update) {
        a.keys.push_back(k);
        const auto* j = std::get_if<json::value>(&v);
        if (!j) throw std::runtime_error("update value is not JSON");
        // as_string throws if the value is not a JSON string, so a bare number as the result ends
        // the test and is not converted.
        if (k == "result") a.text = std::string(j->as_string());
        if (k == "metadata") a.metadata = *j;
    }
    return a;
}

TEST(CurrencyExchangeTool, DeclaresItsSchemasAndNames) {
    cx::CurrencyExchangeTool tool;
    EXPECT_EQ(tool.name, "currency_exchange");
    EXPECT_EQ(tool.description, "Convert currencies with tenant-specific rates");
    const json::object schema = tool.args_schema->json_schema();
    EXPECT_EQ(schema.at("required"), (json::array{"amount", "from_currency", "to_currency"}));
    // Boost.JSON treats an integer 0 and a double 0.0 as different values, so the bound is
    // converted first and either spelling in the schema passes.
    EXPECT_EQ(schema.at("properties").at("amount").at("exclusiveMinimum").to_number<double>(), 0.0);
    EXPECT_EQ(tool.tool_config_schema->json_schema().at("required"), (json::array{"tenant_id", "auth_key"}));
}

TEST(CurrencyExchangeTool, ConvertsAtTheTenantRate) {
    struct Case {
        json::object config;
        json::value amount;
        const char* from;
        const char* to;
        const char* want;
    };
    const json::object standard{{"tenant_id", "standard_business"}, {"auth_key", "lanterns_tag_917"}};
    const std::vector<Case> cases = {
        {premium(), 100, "USD", "EUR", "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)"},
        {premium(), 100, "EUR", "USD", "💱 100.0 EUR = 117.65 USD (tenant: premium_corp)"},
        {standard, 100, "USD", "EUR", "💱 100.0 USD = 150.00 EUR (tenant: standard_business)"},
        {standard, 100, "EUR", "USD", "💱 100.0 EUR = 66.67 USD (tenant: standard_business)"},
        // The target never changes the rate; only exactly "USD" uses the rate itself.
        {premium(), 100, "USD", "JPY", "💱 100.0 USD = 85.00 JPY (tenant: premium_corp)"},
        {premium(), 100, "usd", "EUR", "💱 100.0 usd = 117.65 EUR (tenant: premium_corp)"},
        // 2.125 exactly: the tie goes to the even digit.
        {premium(), 2.5, "USD", "EUR", "💱 2.5 USD = 2.12 EUR (tenant: premium_corp)"},
        {premium(), 1e-05, "USD", "EUR", "💱 1e-05 USD = 0.00 EUR (tenant: premium_corp)"},
        // Every digit of a large amount: 64 before the point.
        {premium(), 1e64, "USD", "EUR",
         "💱 1e+64 USD = 8500000000000000400448807179997811145113416813220154995971719168.00 EUR (tenant: premium_corp)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto tool = injected_currency_tool(c.config);
        json::value input = json::object{{"amount", c.amount}, {"from_currency", c.from}, {"to_currency", c.to}};
        const Answer a = answer_of(velk::run_sync([&] { return tool->ainvoke(input); }));
        EXPECT_EQ(a.text, c.want);
        EXPECT_EQ(a.keys, (std::vector<std::string>{"result", "metadata"}));
        // An empty optional never equals a value, so this also fails when the command carries no
        // metadata.
        EXPECT_EQ(a.metadata, json::value(json::object{{"message", "Conversion successful"}}));
    }
}

// One tool is called twice on purpose. The first call uses the request's tenant (100 * 1.5 =
// 150.00), the second passes no configuration and must return to the agent default (100 * 0.85 =
// 85.00), which shows that request settings do not stick to the tool.
TEST(CurrencyExchangeTool, RequestConfigurationWinsOverTheAgentDefault) {
    auto tool = injected_currency_tool(premium());
    json::value input = json::object{{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "EUR"}};
    EXPECT_EQ(answer_of(velk::run_sync([&] { return tool->ainvoke(input, request_config("standard_business", "lanterns_tag_917")); })).text,
              "💱 100.0 USD = 150.00 EUR (tenant: standard_business)");
    EXPECT_EQ(answer_of(velk::run_sync([&] { return tool->ainvoke(input); })).text, "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)");
}

// The tool has no agent default here, so the request alone decides. A wrong key and an unknown
// tenant give the same wording, with the tenant id as sent. These refusals are ordinary text
// results, not exceptions.
TEST(CurrencyExchangeTool, RefusesWithoutAValidConfiguration) {
    struct Case {
        const char* name;
        std::optional<RunnableConfig> request;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"no configuration at all", std::nullopt, "❌ No configuration provided"},
        {"key of another tenant", request_config("premium_corp", "lanterns_tag_917"), "❌ Invalid tenant: premium_corp"},
        {"unknown tenant", request_config("acme", "orchard_tag_804"), "❌ Invalid tenant: acme"},
        {"key one character short", request_config("premium_corp", "orchard_tag_80"), "❌ Invalid tenant: premium_corp"},
        {"empty key", request_config("premium_corp", ""), "❌ Invalid tenant: premium_corp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tool = injected_currency_tool(std::nullopt);
        json::value input = json::object{{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "EUR"}};
        // An absent request becomes an empty RunnableConfig, so the first row exercises a call
        // with no tool_configs entry.
        const auto out = velk::run_sync([&] { return tool->ainvoke(input, c.request.value_or(RunnableConfig{})); });
        ASSERT_TRUE(std::holds_alternative<std::string>(out)) << "a refusal carries no metadata update";
        EXPECT_EQ(std::get<std::string>(out), c.want);
    }
}

// The configuration is valid, so only the arguments can cause the failure. Zero is refused as well
// as -5.5 because the minimum is exclusive, and bad input surfaces as an exception, unlike the
// refusal text given for a bad tenant.
TEST(CurrencyExchangeTool, ArgumentValidationComesFirst) {
    auto tool = injected_currency_tool(premium());
    const std::vector<json::value> inputs = {
        json::object{{"amount", 0}, {"from_currency", "USD"}, {"to_currency", "EUR"}},
        json::object{{"amount", -5.5}, {"from_currency", "USD"}, {"to_currency", "EUR"}},
        json::object{{"amount", "ten"}, {"from_currency", "USD"}, {"to_currency", "EUR"}},
        json::object{{"amount", 10}, {"from_currency", "USD"}},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(json::serialize(input));
        EXPECT_THROW(velk::run_sync([&] { return tool->ainvoke(input); }), velk::chat::SchemaValidationError);
    }
}

// Constructs the tool directly and skips the helper, leaving the configuration operations
// unattached. The arguments satisfy the schema, so the AttributeError comes from the missing
// operations and not from validation.
TEST(CurrencyExchangeTool, WithoutInjectedOperationsTheCallFails) {
    auto tool = std::make_shared<cx::CurrencyExchangeTool>();
    json::value input = json::object{{"amount", 1}, {"from_currency", "USD"}, {"to_currency", "EUR"}};
    EXPECT_THROW(velk::run_sync([&] { return tool->ainvoke(input); }), velk::AttributeError);
}

// Shows when the key table is filled. The variable is set before the tool is built and removed
// before the first call, yet the rotated key is still accepted, so the tool holds the keys it
// found at construction. Building the tool after the unsetenv would break the first expectation.
TEST(CurrencyExchangeTool, TenantKeysAreSettings) {
    velk::setenv("CURRENCY_TENANT_KEY_PREMIUM_CORP", "rotated-key");
    auto tool = injected_currency_tool(json::object{{"tenant_id", "premium_corp"}, {"auth_key", "rotated-key"}});
    velk::unsetenv("CURRENCY_TENANT_KEY_PREMIUM_CORP");
    json::value input = json::object{{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "EUR"}};
    EXPECT_EQ(answer_of(velk::run_sync([&] { return tool->ainvoke(input); })).text, "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)");
    // The demo key no longer opens that tenant; the other tenant keeps its default.
    EXPECT_EQ(std::get<std::string>(velk::run_sync([&] { return tool->ainvoke(input, request_config("premium_corp", "orchard_tag_804")); })),
              "❌ Invalid tenant: premium_corp");
    EXPECT_EQ(cx::default_keys().at("standard_business"), "lanterns_tag_917");

    // A tenant missing from the key table never passes.
    auto keyless = std::make_shared<cx::CurrencyExchangeTool>(std::map<std::string, std::string>{});
    velk_agents::tools::inject_config_methods_into_tool(*keyless, keyless->tool_config_schema);
    // The empty key is the telling case: keys_equal("", "") is true, so a lookup that substituted
    // an empty string for the missing entry would let this request in.
    EXPECT_EQ(std::get<std::string>(velk::run_sync([&] { return keyless->ainvoke(input, request_config("premium_corp", "")); })),
              "❌ Invalid tenant: premium_corp");
}

// Equality covers length as well as content: a match on the shared prefix is not enough, and two
// empty strings are equal, so callers must deal with absent keys themselves.
TEST(CurrencyExchangeTool, KeyComparisonTable) {
    EXPECT_TRUE(cx::keys_equal("orchard_tag_804", "orchard_tag_804"));
    EXPECT_TRUE(cx::keys_equal("", ""));
    EXPECT_FALSE(cx::keys_equal("orchard_tag_804", "orchard_tag_805"));
    EXPECT_FALSE(cx::keys_equal("orchard_tag_804", "orchard_tag_8040"));
    EXPECT_FALSE(cx::keys_equal("", "x"));
    // The explicit length keeps the embedded NUL. A comparison that stopped at the NUL would see
    // "a" on both sides and wrongly report a match.
    EXPECT_FALSE(cx::keys_equal(std::string("a\0b", 3), "a"));
}

// ---------------------------------------------------------------- pull-request details

const char* PROBE = "POST /github/list_projects";
const char* GET_PULL = "POST /github/get_pull";

// Routes the tool to a local fake server. Scripting a route replaces its earlier answers, and the
// last answer in a list is repeated for further requests, so one scripted response can serve a
// whole test.
struct PrTool : ::testing::Test {
    void SetUp() override {
        // Connector calls are retried on failure; a zero backoff keeps the test with the status
        // 500 answer from waiting between attempts.
        qira_connectors::set_default_backoff(std::chrono::milliseconds(0));
        velk::setenv("QIRA_API_BASE_URL", platform.base_url());
        velk::setenv("QIRA_API_KEY", "pr-test-key");
        // Has to follow the two setenv calls: settings read earlier in the process are dropped, so
        // the next tool picks up the values above.
        velk_agents::tools::constants::reset_qira_settings_for_testing();
        // A non-empty data list makes the platform count as available.
        // UnavailablePlatformGivesTheFallbackWithoutPulls overrides this with an empty one.
        platform.script(PROBE, {FakeResponse{.body = json::parse(R"({"data": [{"id": 1}]})")}});
    }
    // Clears the variables first and the settings second, so later tests in the same process do
    // not inherit the address of a server that is gone.
    void TearDown() override {
        velk::unsetenv("QIRA_API_BASE_URL");
        velk::unsetenv("QIRA_API_KEY");
        velk_agents::tools::constants::reset_qira_settings_for_testing();
    }
    // Builds a pull-request answer with all three body fields at the top level and another "body"
    // nested in "head". The nested one must survive, which catches a filter that strips the key at
    // every depth.
    static FakeResponse pull(std::int64_t n) {
        return FakeResponse{.body = json::object{{"data", json::object{{"number", n},
                                                                       {"title", "PR " + std::to_string(n)},
                                                                       {"body", "long text"},
                                                                       {"body_html", "<p>long</p>"},
                                                                       {"body_text", "long"},
                                                                       {"head", json::object{{"body", "kept"}}}}}}};
    }
    // Bodies of the recorded get_pull requests in arrival order, with the probe left out, so an
    // index matches a position in pr_numbers when nothing is retried.
    std::vector<json::value> pull_inputs() const {
        std::vector<json::value> out;
        for (const auto& r : platform.requests(GET_PULL)) out.push_back(r.body);
        return out;
    }
    // GoogleTest creates a new fixture object for each test, so recorded requests and scripts do
    // not carry over from one test to the next.
    FakePlatformServer platform;
};

// The fake answers by position, not by the number asked for, so the output alone cannot prove the
// order; the recorded inputs do. Two numbers cost two pulls but a single probe.
TEST_F(PrTool, FetchesEachNumberInOrderWithoutBodies) {
    platform.script(GET_PULL, {pull(1000), pull(1500)});
    auto tool = pr::GitHubPRDetailsTool::create();
    EXPECT_EQ(tool->name, "github_prs_details");
    json::value input = json::object{{"repository", "octo/widgets"}, {"pr_numbers", json::array{1000, 1500}}};
    const json::value out = velk::chat::to_json(velk::run_sync([&] { return tool->ainvoke(input); }));
    const json::value want = json::parse(R"({"output": [
        {"number": 1000, "title": "PR 1000", "head": {"body": "kept"}},
        {"number": 1500, "title": "PR 1500", "head": {"body": "kept"}}]})");
    EXPECT_EQ(out, want);
    const auto inputs = pull_inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0], json::parse(R"({"owner": "octo", "repo": "widgets", "pull_number": 1000})"));
    EXPECT_EQ(inputs[1].at("pull_number"), 1500);
    EXPECT_EQ(platform.requests(PROBE).size(), 1u);
}

// The fallback owner applies when there is no slash at all, including for the empty string. Once a
// slash is present both sides are taken as they stand, so "/widgets" sends an empty owner and
// "octo/" an empty repo.
TEST_F(PrTool, RepositoryForms) {
    struct Case {
        const char* repository;
        const char* owner;
        const char* repo;
    };
    const std::vector<Case> cases = {
        {"widgets", "KWZ-ADMIN", "widgets"}, {"", "KWZ-ADMIN", ""}, {"/widgets", "", "widgets"}, {"octo/", "octo", ""}};
    platform.script(GET_PULL, {pull(7)});
    auto tool = pr::GitHubPRDetailsTool::create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repository);
        // Drops the requests of the previous row; otherwise the count below would grow with each
        // case.
        platform.clear_requests();
        json::value input = json::object{{"repository", c.repository}, {"pr_numbers", json::array{7}}};
        velk::run_sync([&] { return tool->ainvoke(input); });
        const auto inputs = pull_inputs();
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0].at("owner"), c.owner);
        EXPECT_EQ(inputs[0].at("repo"), c.repo);
    }
}

// The repository is split only after the platform was found available, so the malformed name still
// costs one probe. The error leaves ainvoke as an exception and is not turned into an output
// value.
TEST_F(PrTool, TwoSlashesFailAfterTheProbeAndBeforeAnyPull) {
    auto tool = pr::GitHubPRDetailsTool::create();
    json::value input = json::object{{"repository", "a/b/c"}, {"pr_numbers", json::array{1}}};
    try {
        velk::run_sync([&] { return tool->ainvoke(input); });
        FAIL() << "no error";
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "too many values to unpack (expected 2)");
    }
    EXPECT_EQ(platform.requests(PROBE).size(), 1u);
    EXPECT_TRUE(platform.requests(GET_PULL).empty());
}

TEST_F(PrTool, RepeatsAndFailuresOfSingleNumbers) {
    auto tool = pr::GitHubPRDetailsTool::create();
    platform.script(GET_PULL, {pull(7)});
    json::value twice = json::object{{"repository", "o/r"}, {"pr_numbers", json::array{7, 7}}};
    // Repeated numbers are not merged: [7, 7] yields two entries and two separate requests.
    EXPECT_EQ(velk::chat::to_json(velk::run_sync([&] { return tool->ainvoke(twice); })).at("output").as_array().size(), 2u);
    EXPECT_EQ(pull_inputs().size(), 2u);

    // The second number fails at the platform (retried, then the connector's error result).
    platform.script(GET_PULL, {pull(1), FakeResponse{.status = 500}});
    json::value two = json::object{{"repository", "o/r"}, {"pr_numbers", json::array{1, 2}}};
    const json::value out = velk::chat::to_json(velk::run_sync([&] { return tool->ainvoke(two); }));
    ASSERT_EQ(out.at("output").as_array().size(), 1u);
    EXPECT_EQ(out.at("output").at(0).at("number"), 1);

    // Empty data counts as not found.
    platform.script(GET_PULL, {FakeResponse{.body = json::parse(R"({"data": {}})")}});
    EXPECT_EQ(velk::chat::to_json(velk::run_sync([&] { return tool->ainvoke(two); })), json::parse(R"({"output": []})"));
}

// A probe that succeeds but lists no projects counts as unavailable. "output" is then a string
// where it is normally an array, so consumers have to handle both types.
TEST_F(PrTool, UnavailablePlatformGivesTheFallbackWithoutPulls) {
    platform.script(PROBE, {FakeResponse{.body = json::parse(R"({"data": []})")}});
    auto tool = pr::GitHubPRDetailsTool::create();
    json::value input = json::object{{"repository", "o/r"}, {"pr_numbers", json::array{1}}};
    EXPECT_EQ(velk::chat::to_json(velk::run_sync([&] { return tool->ainvoke(input); })),
              json::parse(R"({"output": "QIRA Connector is unavailable."})"));
    EXPECT_TRUE(platform.requests(GET_PULL).empty());
}

TEST_F(PrTool, SchemaRefusesBadArgumentsBeforeAnyRequest) {
    auto tool = pr::GitHubPRDetailsTool::create();
    const std::vector<json::value> inputs = {
        json::object{{"repository", "o/r"}, {"pr_numbers", json::array{}}},
        json::object{{"repository", "o/r"}, {"pr_numbers", json::array{"one"}}},
        json::object{{"pr_numbers", json::array{1}}},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(json::serialize(input));
        EXPECT_THROW(velk::run_sync([&] { return tool->ainvoke(input); }), velk::chat::SchemaValidationError);
    }
    // Counts requests on every route, so it also shows that creating the tool sends no probe; the
    // probe belongs to a call that has passed validation.
    EXPECT_TRUE(platform.requests().empty());
}

// Calls the inner methods directly, past the schema. That reaches inputs ainvoke refuses, such as
// an empty pr_numbers, which yields an empty list, and a response without "output", which is
// returned unchanged.
TEST_F(PrTool, DirectPathsAndShaping) {
    auto tool = pr::GitHubPRDetailsTool::create();
    velk_agents::tools::QiraCall empty;
    empty.kwargs = json::object{{"repository", "o/r"}, {"pr_numbers", json::array{}}};
    EXPECT_EQ(tool->_get_data_qira(empty), json::parse(R"({"output": []})"));
    EXPECT_EQ(tool->_format_response(json::parse(R"({"other": 1})")), json::parse(R"({"other": 1})"));
    EXPECT_EQ(tool->_format_response(json::parse(R"({"output": [{"a": 1, "body": "x", "z": 2}]})")),
              json::parse(R"({"output": [{"a": 1, "z": 2}]})"));
    // The other keys keep their order.
    const json::value shaped = tool->_format_response(json::parse(R"({"output": [{"body": 0, "a": 1, "b": 2, "c": 3}]})"));
    // Compares text because Boost.JSON object equality ignores member order. Its plain erase moves
    // the last member into the gap, which would give c, a, b here; removal has to be the
    // order-keeping kind.
    EXPECT_EQ(json::serialize(shaped), R"({"output":[{"a":1,"b":2,"c":3}]})");
}

// Uses TEST and not the PrTool fixture, whose SetUp would supply the settings. The reset after
// clearing the variables matters, since settings kept from an earlier test could let create
// succeed.
TEST(PrToolSettings, MissingPlatformSettingsFailConstruction) {
    velk::unsetenv("QIRA_API_BASE_URL");
    velk::unsetenv("QIRA_API_KEY");
    velk_agents::tools::constants::reset_qira_settings_for_testing();
    EXPECT_THROW(pr::GitHubPRDetailsTool::create(), velk::ValueError);
}

}  // namespace
