/*
 * Checks how an API key is found for a model given as text, as a ModelId or as some other type. A
 * non-empty explicit key wins; otherwise the provider selects an environment variable, and for
 * OpenAI-compatible models a keyword in the endpoint address can select a vendor's variable
 * instead. The fixture first clears the variables, tests then layer ScopedEnv guards on top, and
 * LogCapture collects what the manager logs. Both results and log lines are compared, so rewording
 * a message breaks these tests.
 */
#include "support.hpp"

#include "velk_agents/credentials/manager.hpp"

#include <gtest/gtest.h>

namespace {

using agent_core_test::LogCapture;
using agent_core_test::ScopedEnv;
using velk_agents::credentials::CredentialsManager;
using velk_agents::credentials::ModelArg;
using velk_agents::credentials::OtherModel;
using velk_inference::ModelId;
using velk_inference::ModelProvider;

// Must equal the name the manager logs under, or the captures stay empty and the log checks fail.
const char* kLogger = "velk_agents.credentials.manager";

// Every variable the manager may read, cleared for a test and set as it asks.
class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Passing nullopt unsets a variable, so keys present on the machine running the tests
        // cannot change the results.
        for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "AZURE_OPENAI_API_KEY", "OPENAI_COMPATIBLE_API_KEY",
                              "DEEPSEEK_API_KEY", "GROQ_DEEPSEEK_API_KEY", "DEEPINFRA_API_KEY", "TOGETHER_API_KEY",
                              "GOOGLE_API_KEY"})
            envs_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    void set(const std::string& name, const std::string& value) {
        envs_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    // Guards live as long as the test. Holding them by pointer lets the vector grow without moving
    // or destroying a guard.
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

TEST_F(CredentialsTest, ExplicitKeyWinsAndEmptyCountsAsNone) {
    set("OPENAI_API_KEY", "env-key");
    {
        LogCapture logs(kLogger);
        EXPECT_EQ(CredentialsManager::get_credentials("openai/gpt-4o", std::string("explicit")), "explicit");
        // Exactly one record shows that the environment lookup, which logs lines of its own, was
        // not reached. ASSERT stops the test before records()[0] is read from an empty list.
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].level, velk::logging::DEBUG);
        EXPECT_EQ(logs.records()[0].message, "Using explicitly provided credentials.");
    }
    // An empty explicit key is treated as not given, so the lookup goes on to the environment and
    // finds env-key.
    EXPECT_EQ(CredentialsManager::get_credentials("openai/gpt-4o", std::string("")), "env-key");
    // An explicit key also wins for a model of another kind.
    EXPECT_EQ(CredentialsManager::get_credentials(OtherModel{"<class 'dict'>"}, std::string("k")), "k");
}

struct EnvCase {
    std::string label;
    ModelArg model;
    std::vector<std::pair<std::string, std::string>> env;
    // nullopt means that no key is found; an empty string is not used for that.
    std::optional<std::string> expected;
    std::string expected_line;  // a line that must be logged
};

TEST_F(CredentialsTest, EnvironmentLookupTable) {
    const std::vector<EnvCase> cases = {
        {"openai text", std::string("openai/gpt-4o"), {{"OPENAI_API_KEY", "sk-o"}}, "sk-o",
         "Using credentials for openai from environment variable 'OPENAI_API_KEY'."},
        {"anthropic id", ModelId{ModelProvider::ANTHROPIC, "claude", std::nullopt}, {{"ANTHROPIC_API_KEY", "sk-a"}},
         "sk-a", "Using credentials for anthropic from environment variable 'ANTHROPIC_API_KEY'."},
        {"azure text", std::string("azure-openai/https://r.openai.azure.com:gpt-4o"), {{"AZURE_OPENAI_API_KEY", "sk-az-val"}},
         "sk-az-val", "Using credentials for azure-openai from environment variable 'AZURE_OPENAI_API_KEY'."},
        {"groq path", std::string("openai-compatible/https://api.groq.com/openai/v1:llama"),
         {{"GROQ_DEEPSEEK_API_KEY", "sk-groq-val"}, {"OPENAI_COMPATIBLE_API_KEY", "sk-generic-val"}}, "sk-groq-val",
         "Using credentials for openai-compatible from environment variable 'GROQ_DEEPSEEK_API_KEY'."},
        {"table order beats position", ModelId{ModelProvider::OPENAI_COMPATIBLE, "m", "https://deepinfra.deepseek.x/v1"},
         {{"DEEPSEEK_API_KEY", "sk-ds-val"}, {"DEEPINFRA_API_KEY", "sk-di-val"}}, "sk-ds-val",
         "Using credentials for openai-compatible from environment variable 'DEEPSEEK_API_KEY'."},
        {"capitalised keyword matches nothing", ModelId{ModelProvider::OPENAI_COMPATIBLE, "m", "https://Together.ai/v1"},
         {{"TOGETHER_API_KEY", "sk-t-val"}, {"OPENAI_COMPATIBLE_API_KEY", "sk-generic-val"}}, "sk-generic-val",
         "Using credentials for openai-compatible from environment variable 'OPENAI_COMPATIBLE_API_KEY'."},
        {"vendor variable unset: no fallback", ModelId{ModelProvider::OPENAI_COMPATIBLE, "m", "https://api.together.xyz"},
         {{"OPENAI_COMPATIBLE_API_KEY", "sk-generic-val"}}, std::nullopt,
         "Environment variable 'TOGETHER_API_KEY' not found for openai-compatible."},
        {"empty value counts as unset", std::string("openai/gpt-4o"), {{"OPENAI_API_KEY", ""}}, std::nullopt,
         "Environment variable 'OPENAI_API_KEY' not found for openai."},
        // A compatible identifier without an endpoint address reads the generic variable.
        {"null path", ModelId{ModelProvider::OPENAI_COMPATIBLE, "m", std::nullopt},
         {{"OPENAI_COMPATIBLE_API_KEY", "sk-generic-val"}}, "sk-generic-val",
         "Using credentials for openai-compatible from environment variable 'OPENAI_COMPATIBLE_API_KEY'."},
        {"unparsable text", std::string("gpt-4o"), {{"OPENAI_API_KEY", "sk-o"}}, std::nullopt,
         "Could not parse provider from model string: gpt-4o"},
        {"other type", OtherModel{"<class 'dict'>"}, {{"OPENAI_API_KEY", "sk-o"}}, std::nullopt,
         "Unexpected model type: <class 'dict'>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // These guards must end with each row. An earlier row sets TOGETHER_API_KEY, and the later
        // row without a fallback only works if that variable is unset again.
        std::vector<std::unique_ptr<ScopedEnv>> local;
        for (const auto& [k, v] : c.env) local.push_back(std::make_unique<ScopedEnv>(k, v));
        // A new capture for each row keeps a line logged by an earlier row from satisfying this
        // one.
        LogCapture logs(kLogger);
        EXPECT_EQ(CredentialsManager::get_credentials(c.model), c.expected);
        auto messages = logs.messages();
        // Searches for the line instead of counting records, because a lookup may log more than
        // one.
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.expected_line), messages.end()) << logs.all_text();
        // No key value ever reaches a log line.
        for (const auto& [k, v] : c.env)
            if (!v.empty()) {
                // Empty values are skipped above because find("") matches at position 0 and would
                // fail every time. For the same reason a value in the table must not be a piece of
                // text that legitimately appears in a log line.
                EXPECT_EQ(logs.all_text().find(v), std::string::npos);
            }
    }
}

TEST_F(CredentialsTest, ProviderWithoutMappingLogsTwiceAndGivesNone) {
    set("GOOGLE_API_KEY", "gk");
    LogCapture logs(kLogger);
    // GOOGLE_API_KEY is set, yet the result is none: google parses as a provider but has no entry
    // in the variable map.
    EXPECT_EQ(CredentialsManager::get_credentials("google/gemini-2.5-flash"), std::nullopt);
    const std::string line =
        "Provider 'google' identified, but no known environment variable mapping in CredentialsManager.";
    // The same line is expected twice for one call, so removing either log statement has to be
    // matched here.
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[0].message, line);
    EXPECT_EQ(logs.records()[1].message, line);
    EXPECT_EQ(logs.records()[0].level, velk::logging::INFO);
}

TEST_F(CredentialsTest, EnvironmentIsReadAtEveryCall) {
    // The first call misses and the second must see the new value, so neither a miss nor a key may
    // be cached between calls.
    EXPECT_EQ(CredentialsManager::get_credentials("openai/gpt-4o"), std::nullopt);
    set("OPENAI_API_KEY", "later");
    EXPECT_EQ(CredentialsManager::get_credentials("openai/gpt-4o"), "later");
}

TEST(CredentialsTables, TablesInOrder) {
    const auto& m = CredentialsManager::_ENV_VAR_MAP();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].first, ModelProvider::OPENAI);
    EXPECT_EQ(m[3].second, "OPENAI_COMPATIBLE_API_KEY");
    const auto& v = CredentialsManager::_ENV_VAR_MAP_OPENAI_COMPATIBLE();
    std::vector<std::string> keywords;
    for (const auto& [k, var] : v) keywords.push_back(k);
    // The order is part of the behaviour, since the first matching keyword wins; a new vendor's
    // position matters for addresses that contain two keywords.
    EXPECT_EQ(keywords, (std::vector<std::string>{"deepseek", "groq", "deepinfra", "together"}));
    auto [p, path] = CredentialsManager::_extract_provider(std::string("openai-compatible/http://h:1/v1:m"));
    EXPECT_EQ(p, ModelProvider::OPENAI_COMPATIBLE);
    EXPECT_EQ(path, "http://h:1/v1");
}

}  // namespace
