/*
 * Pins how model ids and provider names are parsed, how retry settings are validated and turned
 * into delays, and how an API key is taken out of error text. Accepted ids run through a table
 * where each is parsed, compared field by field and written back to text; rejected ones sit in a
 * list where each must throw. The error type is part of the contract: a bad id or provider name
 * gives ValueError, a bad retry mapping gives ValidationError. The tests share no state, so their
 * order does not matter.
 */
#include "velk_inference/schema.hpp"
#include "velk_core/utils/retry.hpp"
#include "velk_inference/lm_invoker/errors.hpp"

#include <velk/errors.hpp>

#include <gtest/gtest.h>

namespace {

using velk_inference::ModelId;
using velk_inference::ModelProvider;

struct IdCase {
    std::string text;
    ModelProvider provider;
    std::string name;
    // Empty for plain providers; for endpoint providers it is the URL before the splitting colon,
    // port included.
    std::optional<std::string> path;
};

TEST(ModelIdTest, ParseTable) {
    const std::vector<IdCase> cases = {
        {"openai/gpt-4o", ModelProvider::OPENAI, "gpt-4o", std::nullopt},
        {"anthropic/claude-3-5-sonnet-latest", ModelProvider::ANTHROPIC, "claude-3-5-sonnet-latest", std::nullopt},
        {"google/gemini-2.5-flash", ModelProvider::GOOGLE, "gemini-2.5-flash", std::nullopt},
        // The rest of a plain provider's id is the model name, "/" and ":" included.
        {"openai/ft:gpt-4o:org/x", ModelProvider::OPENAI, "ft:gpt-4o:org/x", std::nullopt},
        // Endpoint providers: split at the last ":" that is neither the scheme's nor the port's.
        {"openai-compatible/http://localhost:8000/v1:llama3", ModelProvider::OPENAI_COMPATIBLE, "llama3",
         "http://localhost:8000/v1"},
        {"openai-compatible/https://api.deepinfra.com/v1/openai:deepseek-ai/DeepSeek-V3",
         ModelProvider::OPENAI_COMPATIBLE, "deepseek-ai/DeepSeek-V3", "https://api.deepinfra.com/v1/openai"},
        {"openai-compatible/http://localhost:8000:qwen", ModelProvider::OPENAI_COMPATIBLE, "qwen",
         "http://localhost:8000"},
        {"openai-compatible/http://localhost:8000:8000", ModelProvider::OPENAI_COMPATIBLE, "8000",
         "http://localhost:8000"},
        {"openai-compatible/http://[::1]:8080/v1:m", ModelProvider::OPENAI_COMPATIBLE, "m", "http://[::1]:8080/v1"},
        {"openai-compatible/http://h/v1:qwen:7b", ModelProvider::OPENAI_COMPATIBLE, "7b", "http://h/v1:qwen"},
        {"azure-openai/https://res.openai.azure.com:gpt-4o", ModelProvider::AZURE_OPENAI, "gpt-4o",
         "https://res.openai.azure.com"},
    };
    for (const auto& c : cases) {
        // The EXPECT checks do not stop the loop, so the trace tells which id a failure belongs
        // to.
        SCOPED_TRACE(c.text);
        auto id = ModelId::from_string(c.text);
        EXPECT_EQ(id.provider, c.provider);
        EXPECT_EQ(id.name, c.name);
        EXPECT_EQ(id.path, c.path);
        EXPECT_EQ(id.to_string(), c.text);
        EXPECT_EQ(ModelId::from_string(id.to_string()), id);
    }
}

TEST(ModelIdTest, InvalidIdentifiersAreValueErrors) {
    for (std::string text : {"gpt-4o", "", "unknown/model", "OpenAI/gpt-4o", "openai/", "openai-compatible/Qwen/Qwen3",
                             "openai-compatible/http://localhost:8000", "openai-compatible/http://h/v1:",
                             "azure-openai/:gpt", "/gpt-4o"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ModelId::from_string(text), velk::ValueError);
    }
}

TEST(ModelProviderTest, MembersValuesAndRepr) {
    EXPECT_EQ(ModelProvider::OPENAI.value(), "openai");
    EXPECT_EQ(ModelProvider::OPENAI_COMPATIBLE.value(), "openai-compatible");
    EXPECT_EQ(ModelProvider::AZURE_OPENAI.value(), "azure-openai");
    EXPECT_EQ(ModelProvider::parse("anthropic"), ModelProvider::ANTHROPIC);
    // Provider names are case-sensitive.
    EXPECT_THROW(ModelProvider::parse("Google"), velk::ValueError);
    EXPECT_EQ(ModelProvider::GOOGLE.repr(), "ModelProvider.GOOGLE");
    EXPECT_NE(ModelProvider::OPENAI, ModelProvider::OPENAI_COMPATIBLE);
    // Adding a provider breaks this count on purpose of the table above: the five members are
    // those its rows use.
    EXPECT_EQ(ModelProvider::members().size(), 5u);
}

TEST(RetryConfigTest, FromMappingAndRules) {
    auto c = velk_core::utils::RetryConfig::from_mapping(
        boost::json::object{{"max_retries", 2}, {"timeout", 5}, {"jitter", false}});
    EXPECT_EQ(c.max_retries, 2);
    EXPECT_DOUBLE_EQ(*c.timeout, 5.0);
    EXPECT_FALSE(c.jitter);
    // A whole number written as a double is accepted; 1.5 below is not.
    EXPECT_EQ(velk_core::utils::RetryConfig::from_mapping({{"max_retries", 2.0}}).max_retries, 2);
    // An explicit null leaves the timeout unset, whereas 0 is rejected.
    EXPECT_FALSE(velk_core::utils::RetryConfig::from_mapping({{"timeout", nullptr}}).timeout);
    // One bad entry per object, so a missing throw points to a single rule.
    for (auto bad : {boost::json::object{{"max_retries", -1}}, boost::json::object{{"max_retries", 1.5}},
                     boost::json::object{{"max_retries", "3"}}, boost::json::object{{"timeout", 0}},
                     boost::json::object{{"base_delay", "x"}}, boost::json::object{{"unknown", 1}}}) {
        SCOPED_TRACE(boost::json::serialize(bad));
        EXPECT_THROW(velk_core::utils::RetryConfig::from_mapping(bad), velk::ValidationError);
    }
    velk_core::utils::RetryConfig d;
    d.base_delay = 1.0;
    d.max_delay = 3.0;
    // Attempts count from 1, and a base_delay of 1.0 comes back as 1000.
    EXPECT_EQ(d.delay_for(1).count(), 1000);
    EXPECT_EQ(d.delay_for(2).count(), 2000);
    EXPECT_EQ(d.delay_for(3).count(), 3000);
    // A high attempt number must still end at the 3.0 cap, not overflow past it.
    EXPECT_EQ(d.delay_for(40).count(), 3000);
}

TEST(RedactSecretTest, RemovesKeyAndItsFragments) {
    using velk_inference::lm_invoker::redact_secret;
    const std::string key = "sk-proj-AbCdEf1234567890";
    EXPECT_EQ(redact_secret("Incorrect API key provided: " + key + ".", key), "Incorrect API key provided: ***.");
    auto masked = redact_secret("key sk-pro****7890 and 1234567890 rejected", key);
    // The key's tail must go even when it stands apart from the full key.
    EXPECT_EQ(masked.find("1234567890"), std::string::npos);
    EXPECT_EQ(redact_secret("nothing here", key), "nothing here");
    // An empty key matches at every position in a plain search, so it must leave the text as it
    // is.
    EXPECT_EQ(redact_secret("x", ""), "x");
}

}  // namespace
