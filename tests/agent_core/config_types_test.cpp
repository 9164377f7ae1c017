/*
 * Checks how configuration records are read from JSON by model_validate and written back by
 * model_dump, with DumpOptions filtering the result. Declared fields come out first in a fixed
 * order; open records then append undeclared keys, while the closed A2AClientConfig drops them.
 * Agent configs dump to a ConfigMapping instead of plain JSON, since they also carry live pointers
 * to tools and a retry config. Input of the wrong type must raise a ValidationError that names the
 * field.
 */
#include "velk_agents/agent/types.hpp"

#include <velk/errors.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace velk_agents::agent;

// The two overloads let the same order checks run on both kinds of dump.
std::vector<std::string> keys_of(const ConfigMapping& m) { return m.keys(); }
std::vector<std::string> keys_of(const json::object& o) {
    std::vector<std::string> out;
    // Boost.JSON iterates an object in insertion order but ignores order when comparing objects,
    // so order has to be checked through this key list.
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
}

TEST(StreamModeTest, MembersAreTheirTexts) {
    EXPECT_EQ(StreamMode::VALUES, std::string_view("values"));
    EXPECT_EQ(StreamMode::CUSTOM, std::string_view("custom"));
    EXPECT_EQ(StreamMode::parse("custom"), StreamMode::CUSTOM);
    // Parsing is case-sensitive: the capitalised form throws instead of being folded to values.
    EXPECT_THROW(StreamMode::parse("Values"), velk::ValueError);
    EXPECT_EQ(json::value_from(StreamMode::VALUES), json::value("values"));
}

TEST(HttpxClientOptionsTest, DefaultsDumpsAndOpenness) {
    EXPECT_EQ(HttpxClientOptions{}.model_dump({.exclude_none = true}), (json::object{{"timeout", 30.0}}));
    // An explicit null replaces the default of 30.0 with no timeout. The plain dump keeps it as
    // null, and exclude_none then leaves an empty object.
    auto none = HttpxClientOptions::model_validate(json::object{{"timeout", nullptr}});
    EXPECT_TRUE(none.model_dump({.exclude_none = true}).empty());
    EXPECT_EQ(none.model_dump(), (json::object{{"timeout", nullptr}}));

    // The undeclared verify stands first in the input yet comes out after timeout, and the integer
    // 5 is stored as the double 5.0.
    auto whole = HttpxClientOptions::model_validate(json::object{{"verify", false}, {"timeout", 5}});
    ASSERT_TRUE(whole.timeout);
    EXPECT_DOUBLE_EQ(*whole.timeout, 5.0);
    auto dump = whole.model_dump({.exclude_none = true});
    EXPECT_EQ(keys_of(dump), (std::vector<std::string>{"timeout", "verify"}));
    EXPECT_EQ(dump.at("verify"), json::value(false));
}

TEST(HttpxClientOptionsTest, WrongTypeNamesFieldNotValue) {
    try {
        HttpxClientOptions::model_validate(json::object{{"timeout", "secret-ish-value"}});
        FAIL() << "expected a validation error";
    } catch (const velk::ValidationError& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("timeout"), std::string::npos);
        EXPECT_NE(text.find("valid number"), std::string::npos);
        // The rejected input may be a secret, so the message must not quote it.
        EXPECT_EQ(text.find("secret-ish-value"), std::string::npos);
    }
}

TEST(A2AClientConfigTest, FreshDefaultsClosedRecord) {
    A2AClientConfig a, b;
    velk::a2a::AgentCard card;
    card.name = "helper";
    a.known_agents["helper"] = card;
    // This write would show up in b if default options were one shared object instead of a fresh
    // one for each record.
    a.httpx_client_options->timeout = 1.0;
    EXPECT_TRUE(b.known_agents.empty());
    EXPECT_DOUBLE_EQ(*b.httpx_client_options->timeout, 30.0);

    // With httpx_client_options absent from the input, the nested default is still built and
    // dumped as a timeout of 30.0.
    auto c = A2AClientConfig::model_validate(
        json::object{{"discovery_urls", json::array{"http://127.0.0.1:1"}}, {"unknown_key", 1}});
    auto dump = c.model_dump();
    EXPECT_EQ(keys_of(dump), (std::vector<std::string>{"discovery_urls", "known_agents", "httpx_client_options"}));
    EXPECT_FALSE(dump.contains("unknown_key"));
    EXPECT_EQ(dump.at("httpx_client_options"), (json::object{{"timeout", 30.0}}));
    // An unset discovery_urls is null rather than an empty list, which is why exclude_none removes
    // it.
    EXPECT_EQ(A2AClientConfig{}.model_dump({.exclude_none = true}).contains("discovery_urls"), false);
}

TEST(A2AClientConfigTest, FieldTypeErrors) {
    // The inputs go wrong at different depths: the field itself, an element inside it, or a field
    // of the nested record. For the nested record the inner name timeout is expected, and true is
    // refused there because a boolean does not count as a number.
    const std::vector<std::pair<json::object, std::string>> cases = {
        {{{"known_agents", json::array{}}}, "known_agents"},
        {{{"known_agents", json::object{{"x", 5}}}}, "known_agents"},
        {{{"discovery_urls", "http://one"}}, "discovery_urls"},
        {{{"discovery_urls", json::array{1}}}, "discovery_urls"},
        {{{"httpx_client_options", 3}}, "httpx_client_options"},
        {{{"httpx_client_options", json::object{{"timeout", true}}}}, "timeout"},
    };
    for (const auto& [values, field] : cases) {
        SCOPED_TRACE(json::serialize(values));
        try {
            A2AClientConfig::model_validate(values);
            // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave
            // the test at once.
            ADD_FAILURE() << "expected a validation error";
        } catch (const velk::ValidationError& e) {
            EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
        }
    }
    // Null is a legal value here and means no options at all, unlike a missing key, which gives
    // the defaults.
    auto ok = A2AClientConfig::model_validate(json::object{{"httpx_client_options", nullptr}});
    EXPECT_FALSE(ok.httpx_client_options);
}

TEST(AgentConfigTest, DumpOrderExtrasAndExclusions) {
    auto c = AgentConfig::model_validate(json::object{{"custom", "kept"},
                                                      {"lm_name", "gpt-4o"},
                                                      {"lm_api_key", "sk-secret"},
                                                      {"default_hyperparameters", json::object{{"temperature", 0.1}}},
                                                      {"lm_retry_config", json::object{{"max_retries", 2}}}});
    auto all = c.model_dump();
    EXPECT_EQ(keys_of(all), (std::vector<std::string>{"tools", "default_hyperparameters", "lm_name",
                                                      "lm_hyperparameters", "lm_provider", "lm_base_url",
                                                      "lm_api_key", "lm_retry_config", "custom"}));
    ASSERT_TRUE(c.lm_retry_config);
    EXPECT_EQ(c.lm_retry_config->max_retries, 2);
    // The dump shares the retry config object with the record instead of copying it, so a change
    // made through one is visible in the other.
    auto rc = std::get<ConfigMapping::RetryConfigPtr>(*all.find("lm_retry_config"));
    EXPECT_EQ(rc.get(), c.lm_retry_config.get());

    DumpOptions opts;
    opts.exclude_none = true;
    opts.exclude = {"lm_name", "lm_hyperparameters", "lm_provider", "lm_base_url", "lm_api_key", "lm_retry_config"};
    auto invoker = c.model_dump(opts);
    // Of the nine keys above, exclude removes six and exclude_none removes the unset tools, which
    // leaves these two.
    EXPECT_EQ(keys_of(invoker), (std::vector<std::string>{"default_hyperparameters", "custom"}));
    EXPECT_EQ(*invoker.find_json("custom"), json::value("kept"));

    // The same undeclared value is dropped by the closed record.
    auto closed = A2AClientConfig::model_validate(json::object{{"custom", "kept"}});
    EXPECT_FALSE(closed.model_dump().contains("custom"));
}

TEST(AgentConfigTest, IsABaseAgentConfigHoldingTools) {
    auto tool = std::make_shared<velk::chat::BaseTool>("t", "a tool");
    // Held through the base pointer on purpose: class_name must still report the derived type.
    std::shared_ptr<BaseAgentConfig> base = std::make_shared<AgentConfig>();
    base->tools = std::vector<velk::chat::ToolPtr>{tool};
    EXPECT_EQ(base->class_name(), "AgentConfig");
    ASSERT_NE(dynamic_cast<AgentConfig*>(base.get()), nullptr);
    auto dump = base->model_dump({.exclude_none = true});
    ASSERT_EQ(dump.keys().front(), "tools");
    // Comparing addresses shows that the dump hands on the very same tool object, not a copy.
    EXPECT_EQ(std::get<ConfigMapping::Tools>(*dump.find("tools")).front().get(), tool.get());
    EXPECT_EQ(BaseAgentConfig{}.class_name(), "BaseAgentConfig");
}

TEST(AgentConfigTest, WrongTypesNameFieldNeverValue) {
    const std::vector<std::pair<json::object, std::string>> cases = {
        {{{"lm_api_key", 12345}}, "lm_api_key"},
        {{{"lm_hyperparameters", "x"}}, "lm_hyperparameters"},
        {{{"default_hyperparameters", json::array{}}}, "default_hyperparameters"},
        {{{"lm_retry_config", "sk-leak-me"}}, "lm_retry_config"},
        {{{"lm_retry_config", json::object{{"max_retries", "sk-leak-me"}}}}, "max_retries"},
        {{{"tools", json::array{"not a tool"}}}, "tools"},
        {{{"lm_base_url", json::array{}}}, "lm_base_url"},
    };
    for (const auto& [values, field] : cases) {
        // The trace prints the whole input when a check fails, so the key values in the table have
        // to stay invented ones.
        SCOPED_TRACE(json::serialize(values));
        try {
            AgentConfig::model_validate(values);
            ADD_FAILURE() << "expected a validation error";
        } catch (const velk::ValidationError& e) {
            std::string text = e.what();
            EXPECT_NE(text.find(field), std::string::npos) << text;
            EXPECT_EQ(text.find("sk-leak-me"), std::string::npos) << text;
            EXPECT_EQ(text.find("12345"), std::string::npos) << text;
        }
    }
    // The base record is open as well: other is kept, while the null tools is accepted and then
    // dropped by exclude_none.
    auto base = BaseAgentConfig::model_validate(json::object{{"other", 1}, {"tools", nullptr}});
    EXPECT_EQ(base.model_dump({.exclude_none = true}).keys(), (std::vector<std::string>{"other"}));
}

}  // namespace
