// The base agent's set-up steps, executor table, MCP registration, discovery without
// addresses and the card description, each through a small test-only agent class.

#include "../foundations/log_capture.hpp"

#include "velk_agents/a2a/server/google_adk_executor.hpp"
#include "velk_agents/a2a/server/langgraph_executor.hpp"
#include "velk_agents/agent/base_agent.hpp"

#include "velk_inference/lm_invoker/lm_invoker.hpp"

#include <chat/tools.hpp>
#include <velk/errors.hpp>

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using velk_agents::agent::AgentConfig;
using velk_agents::agent::BaseAgent;
using velk_agents::agent::BaseAgentConfig;
using velk_agents::agent::BaseAgentOptions;
using velk_agents::agent::OtherModel;

// A concrete agent whose class name is chosen per test, so the executor table can be
// exercised without the real flavours.
class NamedAgent : public BaseAgent {
public:
    // Returns the name passed to the constructor, so a test can pose as a flavour that the
    // executor table knows.
    std::string class_name() const override { return name_of_class_; }
    // Imitates a class hierarchy by text: the chosen name and the chosen base both count, and
    // anything else is left to the real BaseAgent.
    bool is_instance_of(std::string_view n) const override {
        return n == base_of_class_ || n == name_of_class_ || BaseAgent::is_instance_of(n);
    }
    json::object run(std::string, json::object) override { not_implemented("run"); }
    boost::asio::awaitable<json::object> arun(std::string, json::object) override { not_implemented("arun"); }
    velk::AsyncStream<json::value> arun_stream(std::string, json::object) override { not_implemented("arun_stream"); }
    void register_a2a_agents(std::vector<velk::a2a::AgentCard>) override { not_implemented("register_a2a_agents"); }

protected:
    // The name "agent" and the instruction "do things" are fixed here, and tests look for both in
    // log lines and in the description. BaseAgent is constructed before the two text members, so
    // set-up that needs class_name() has to run after the constructor.
    NamedAgent(std::string cls, std::string base, BaseAgentOptions options)
        : BaseAgent("agent", "do things", std::move(options)), name_of_class_(std::move(cls)), base_of_class_(std::move(base)) {}

private:
    std::string name_of_class_;
    std::string base_of_class_;
};

// Goes through BaseAgent::create because the constructor is protected. The defaults give an agent
// with no model, tools or configuration.
std::shared_ptr<NamedAgent> make(BaseAgentOptions options = {}, std::string cls = "NamedAgent", std::string base = "") {
    return BaseAgent::create<NamedAgent>(std::move(cls), std::move(base), std::move(options));
}

// A minimal tool that tests pass around and count; none of them runs its function.
velk::chat::ToolPtr some_tool() {
    velk::chat::StructuredTool::Options o;
    o.name = "lookup";
    o.description = "Looks up";
    o.func = [](const json::object&, const velk::chat::RunnableConfig&) { return velk::chat::ToolOutput{}; };
    return velk::chat::StructuredTool::from_function(std::move(o));
}

TEST(BaseAgentConfigProcessing, NormalisesEachKindOfConfiguration) {
    auto plain = make();
    // Without options there is no configuration object at all, not an empty one.
    EXPECT_EQ(plain->config, nullptr);
    EXPECT_TRUE(plain->tools.empty());
    EXPECT_TRUE(plain->mcp_config.empty());
    EXPECT_TRUE(plain->tool_configs.empty());
    // With no description given, the instruction serves as the description.
    EXPECT_EQ(plain->description, "do things");
    EXPECT_EQ(plain->model_provider(), "unknown");
    EXPECT_EQ(plain->name_preprocessor->provider, "unknown");

    std::vector<velk::chat::ToolPtr> tools{some_tool()};
    BaseAgentOptions with_tools;
    with_tools.tools = tools;
    auto a = make(with_tools);
    ASSERT_NE(a->config, nullptr);
    // Tools alone are enough to create a configuration, which then carries them.
    EXPECT_EQ(a->config->class_name(), "AgentConfig");
    ASSERT_TRUE(a->config->tools);
    // Compares pointers: the configuration holds the same tool object, not a copy of it.
    EXPECT_EQ(a->config->tools->front(), tools.front());
    EXPECT_EQ(a->tools, tools);

    BaseAgentOptions mapping;
    json::object h{{"temperature", 0.5}};
    json::object given{{"lm_hyperparameters", h}, {"team", "blue"}};
    mapping.config = json::value(given);
    auto m = make(mapping);
    auto* mc = dynamic_cast<AgentConfig*>(m->config.get());
    ASSERT_NE(mc, nullptr);
    // With lm_hyperparameters given alone, its value moves to default_hyperparameters and the
    // original field is cleared. The temperature of 0.5 is therefore found under the other name.
    EXPECT_EQ(mc->default_hyperparameters, h);
    EXPECT_FALSE(mc->lm_hyperparameters);
    // A key that is no known field is kept in `extra` instead of being rejected.
    EXPECT_EQ(mc->extra.at("team"), "blue");
    EXPECT_TRUE(given.contains("lm_hyperparameters"));

    BaseAgentOptions both;
    both.config = json::value(json::object{{"lm_hyperparameters", h}, {"default_hyperparameters", {{"top_p", 1}}}});
    auto b = make(both);
    auto* bc = dynamic_cast<AgentConfig*>(b->config.get());
    ASSERT_NE(bc, nullptr);
    // When both fields are given nothing moves: the temperature stays in one and top_p in the
    // other.
    EXPECT_EQ(bc->lm_hyperparameters, h);
    EXPECT_EQ(bc->default_hyperparameters, (json::object{{"top_p", 1}}));

    auto record = std::make_shared<BaseAgentConfig>();
    BaseAgentOptions rec;
    rec.config = record;
    rec.tools = tools;
    auto r = make(rec);
    // A configuration passed as an object is used as it is. The tools are written into the
    // caller's own record, so sharing one record between agents also shares that change.
    EXPECT_EQ(r->config, record);
    ASSERT_TRUE(record->tools);
    EXPECT_EQ(record->tools->size(), 1u);
}

TEST(BaseAgentInvokerSetUp, BuildsTheInvokerConfiguration) {
    auto agent = make();
    // Without a configuration the result has a single entry, output_analytics, switched on.
    auto none = agent->_finalize_lm_invoker_config({}, nullptr);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(*none.find_json("output_analytics"), true);

    AgentConfig cfg = AgentConfig::model_validate(json::object{{"lm_name", "n"},
                                                                {"lm_api_key", "k"},
                                                                {"lm_base_url", "http://x"},
                                                                {"lm_hyperparameters", {{"temperature", 1}}},
                                                                {"default_hyperparameters", {{"temperature", 0}}},
                                                                {"lm_retry_config", {{"max_retries", 2}}},
                                                                {"output_analytics", false},
                                                                {"team", "blue"}});
    auto out = agent->_finalize_lm_invoker_config({some_tool()}, &cfg);
    // The agent's own fields must not reach the invoker under their old names; their values come
    // back under the names checked below.
    for (const auto& field : velk_agents::agent::LM_EXCLUDE_FIELDS()) EXPECT_FALSE(out.contains(field)) << field;
    // lm_hyperparameters wins over default_hyperparameters: 1 replaces 0.
    EXPECT_EQ(*out.find_json("default_hyperparameters"), (json::object{{"temperature", 1}}));
    // An explicit false survives; the default of true applies only when nothing was set.
    EXPECT_EQ(*out.find_json("output_analytics"), false);
    // Unknown keys are passed through to the invoker.
    EXPECT_EQ(*out.find_json("team"), "blue");
    // The JSON mapping has become a typed retry object by now; std::get would throw if it were
    // still JSON.
    auto retry = std::get<velk_inference::LMInvokerConfig::RetryConfigPtr>(*out.find("retry_config"));
    EXPECT_EQ(retry->max_retries, 2);
    EXPECT_EQ(std::get<velk_inference::LMInvokerConfig::Tools>(*out.find("tools")).size(), 1u);

    AgentConfig bare;
    auto d = agent->_finalize_lm_invoker_config({}, &bare);
    auto default_retry = std::get<velk_inference::LMInvokerConfig::RetryConfigPtr>(*d.find("retry_config"));
    // The default is one shared object, not a fresh copy per agent, so a change made through this
    // pointer would show up wherever the default is in use.
    EXPECT_EQ(default_retry, velk_agents::agent::DEFAULT_RETRY_CONFIG());
    EXPECT_EQ(default_retry->max_retries, 5);
    EXPECT_EQ(default_retry->timeout, 240.0);
}

TEST(BaseAgentInvokerSetUp, CustomProviderIdentifiers) {
    auto agent = make();
    AgentConfig cfg;
    cfg.lm_base_url = "http://localhost:8000/v1";
    cfg.lm_api_key = "sk-custom";
    // "openai-compatible/my-model" has no address of its own, so lm_base_url supplies the path of
    // the model identifier and lm_api_key the credentials.
    auto [id, creds, conf] = agent->_setup_lm_invoker_param(std::string("openai-compatible/my-model"), {}, &cfg);
    ASSERT_TRUE(std::holds_alternative<velk_inference::ModelId>(id));
    const auto& mid = std::get<velk_inference::ModelId>(id);
    EXPECT_EQ(mid.provider, velk_inference::ModelProvider::OPENAI_COMPATIBLE);
    EXPECT_EQ(mid.name, "my-model");
    EXPECT_EQ(mid.path, "http://localhost:8000/v1");
    EXPECT_EQ(creds, "sk-custom");

    // A parseable identifier keeps its own path; the base URL is not read.
    auto [id2, c2, conf2] =
        agent->_setup_lm_invoker_param(std::string("azure-openai/https://res.example.com:dep"), {}, &cfg);
    const auto& mid2 = std::get<velk_inference::ModelId>(id2);
    EXPECT_EQ(mid2.provider, velk_inference::ModelProvider::AZURE_OPENAI);
    // The text after the provider divides at the colon before "dep"; the one in "https:" stays
    // part of the path.
    EXPECT_EQ(mid2.path, "https://res.example.com");
    EXPECT_EQ(mid2.name, "dep");

    // Another letter case is no custom prefix: the text is handed on unchanged.
    auto [id3, c3, conf3] = agent->_setup_lm_invoker_param(std::string("OpenAI-Compatible/x"), {}, &cfg);
    // The identifier is still a plain string here, not a ModelId, yet the credentials are taken
    // from the configuration all the same.
    EXPECT_EQ(std::get<std::string>(id3), "OpenAI-Compatible/x");
    EXPECT_EQ(c3, "sk-custom");

    BaseAgentConfig plain;
    // "azure-openai/x" contains no address, and the plain base configuration given here does not
    // make up for it.
    EXPECT_THROW(agent->_setup_lm_invoker_param(std::string("azure-openai/x"), {}, &plain), velk::ValueError);
}

TEST(BaseAgentInvokerSetUp, ModelKindsAndTheirProviders) {
    // Stays open for the whole test, so both debug snapshots below read from the same capture.
    velk_test::ScopedCapture capture("velk_agents.agent.base_agent");
    BaseAgentOptions built;
    built.model = std::string("openai/gpt-4o");
    built.config = json::value(json::object{{"lm_api_key", "sk-x"}});
    auto a = make(built);
    ASSERT_NE(a->lm_invoker, nullptr);
    EXPECT_EQ(a->lm_invoker->class_name(), "OpenAILMInvoker");
    // A model given as text is used up in building the invoker, and the model member stays empty.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(a->model));

    BaseAgentOptions given;
    given.model = a->lm_invoker;
    auto b = make(given);
    // The invoker is shared between both agents, not rebuilt, and the provider is read from it.
    EXPECT_EQ(b->lm_invoker, a->lm_invoker);
    EXPECT_EQ(b->name_preprocessor->provider, "openai");
    auto debug = capture.debug();
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Agent 'agent': Using provided LM Invoker: OpenAILMInvoker"),
              debug.end());

    struct Case {
        std::string cls;
        std::string provider;
    };
    // The provider is derived from the class name. "GoogleOpenAIMix" fits two providers and yields
    // "openai", so OpenAI takes precedence over Google. A name that fits none gives "unknown".
    for (const Case& c : std::vector<Case>{{"ChatOpenAI", "openai"},
                                           {"ChatVertexAI", "google"},
                                           {"GoogleOpenAIMix", "openai"},
                                           {"ChatAnthropic", "anthropic"},
                                           {"Plain", "unknown"}}) {
        SCOPED_TRACE(c.cls);
        BaseAgentOptions o;
        // No model object is needed, since the class name is what these checks depend on.
        o.model = OtherModel{nullptr, c.cls};
        auto agent = make(o);
        EXPECT_EQ(agent->lm_invoker, nullptr);
        EXPECT_EQ(agent->model_provider(), c.provider);
        EXPECT_EQ(agent->name_preprocessor->provider, c.provider);
    }
    auto debug2 = capture.debug();
    EXPECT_NE(std::find(debug2.begin(), debug2.end(), "Agent 'agent': Using provided model of type: <class 'Plain'>"),
              debug2.end());

    auto agent = make();
    // "Gemini-1.5-pro" maps to google without a slash and despite its capital. Otherwise the part
    // before the slash is returned in its own letter case, so "OpenAI/gpt-4o" gives "OpenAI".
    // Without a slash the whole text comes back, as for "llama3".
    for (const auto& [text, provider] : std::vector<std::pair<std::string, std::string>>{
             {"Gemini-1.5-pro", "google"}, {"google/x", "google"}, {"openai/gpt-4o", "openai"},
             {"OpenAI/gpt-4o", "OpenAI"}, {"llama3", "llama3"}, {"/x", ""}}) {
        EXPECT_EQ(agent->_detect_provider_from_string(text), provider) << text;
    }
}

TEST(BaseAgentServing, ExecutorTableByExactClassName) {
    namespace server = velk_agents::a2a::server;
    // Three class names share one executor type.
    for (const char* cls : {"LangGraphReactAgent", "LangGraphAgent", "LangChainAgent"}) {
        SCOPED_TRACE(cls);
        auto agent = make({}, cls, "BaseLangGraphAgent");
        auto app = agent->to_a2a(velk::a2a::AgentCard{});
        // The cast gives null for another executor type, so this checks which one was chosen and
        // not merely that there is one.
        EXPECT_NE(std::dynamic_pointer_cast<server::LangGraphA2AExecutor>(app.request_handler->agent_executor()), nullptr);
    }
    auto adk = make({}, "GoogleADKAgent", "GoogleADKAgent");
    auto extra = std::vector<velk_agents::agent::A2AWebApplication::Route>{
        {"GET", "/health", [](velk::http::ServerRequest&, velk::http::ServerResponse& r) -> boost::asio::awaitable<void> {
             r.text(200, "ok");
             co_return;
         }}};
    velk_agents::agent::ToA2AOptions options;
    options.routes = extra;
    auto app = adk->to_a2a(velk::a2a::AgentCard{}, options);
    EXPECT_NE(std::dynamic_pointer_cast<server::GoogleADKExecutor>(app.request_handler->agent_executor()), nullptr);
    // An application without extra routes supplies the baseline, so the test does not depend on
    // how many routes are built in.
    auto plain_routes = adk->to_a2a(velk::a2a::AgentCard{}).routes;
    ASSERT_EQ(app.routes.size(), plain_routes.size() + 1);
    // Extra routes are appended after the built-in ones.
    EXPECT_EQ(app.routes.back().path, "/health");

    // A subclass with a name of its own is not served by its parent's executor.
    auto sub = make({}, "MyReactAgent", "BaseLangGraphAgent");
    try {
        sub->to_a2a(velk::a2a::AgentCard{});
        ADD_FAILURE() << "no error";
    } catch (const velk::KeyError& e) {
        EXPECT_STREQ(e.what(), "'MyReactAgent'");
    }
}

TEST(BaseAgentServing, AddMcpServerChecksEveryServerFirst) {
    auto agent = make();
    struct Case {
        json::object config;
        std::string error;
    };
    // Puts one valid server in place, so the duplicate cases have something to collide with and a
    // rejected call can be told from one that cleared the map.
    agent->add_mcp_server({{"one", {{"url", "http://x"}}}});
    // The second case pairs a valid "two" with an invalid "three" to show that nothing is stored
    // when one entry fails. The last reuses "one" with an invalid value, and the duplicate is what
    // gets reported, so that check comes first.
    const std::vector<Case> cases = {
        {{}, "MCP configuration must not be empty or None"},
        {{{"two", {{"command", "x"}}}, {"three", "text"}}, "Configuration for server 'three' must be a dictionary"},
        {{{"four", json::object{}}}, "Configuration for server 'four' must not be empty"},
        {{{"one", "also invalid"}}, "Server 'one' already exists in MCP configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            agent->add_mcp_server(c.config);
            ADD_FAILURE() << "no error";
        } catch (const velk::Error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // Still one server after each rejected call: an update is applied whole or not at all.
        EXPECT_EQ(agent->mcp_config.size(), 1u);
    }
    EXPECT_THROW(agent->add_mcp_server({{"one", {{"x", 1}}}}), velk::KeyError);
    // Would fail as a duplicate if the rejected call above had left "two" behind. The unfamiliar
    // key "unused" is accepted and stored unchanged.
    agent->add_mcp_server({{"two", {{"unused", 1}}}, {"three", {{"command", "c"}}}});
    EXPECT_EQ(agent->mcp_config.size(), 3u);
    EXPECT_EQ(agent->mcp_config.at("two"), (json::object{{"unused", 1}}));
}

TEST(BaseAgentRemote, DiscoveryWithoutAddressesLogsOnlyTheDebugLine) {
    // Variant 0 passes no configuration, variant 1 a default one and variant 2 one with an empty
    // address list. They must behave alike.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        velk_test::ScopedCapture capture("velk_agents.agent.base_agent");
        std::optional<velk_agents::agent::A2AClientConfig> config;
        if (variant > 0) config.emplace();
        if (variant == 2) config->discovery_urls = std::vector<std::string>{};
        EXPECT_TRUE(BaseAgent::discover_agents(config).empty());
        auto lines = capture.handler().lines();
        // Exactly one line, so the summary of discovered agents is not logged when there was
        // nothing to search.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "No discovery URLs configured");
        EXPECT_EQ(lines[0].level, velk::logging::DEBUG);
    }
}

TEST(BaseAgentRemote, FormatsTheCardDescription) {
    velk::a2a::AgentCard card;
    card.description = "D";
    // Without skills the description comes back alone, with no "Skills:" heading.
    EXPECT_EQ(BaseAgent::format_agent_description(card), "D");
    card.skills.push_back(velk::a2a::AgentSkill{
        .id = "s", .name = "s", .description = "x", .tags = {"t1", "t2"}, .examples = std::vector<std::string>{"e"}});
    // A blank line separates the description from the skills; tags follow in brackets and examples
    // are indented beneath their skill.
    EXPECT_EQ(BaseAgent::format_agent_description(card), "D\n\nSkills:\n\u2022 s: x (Tags: t1, t2)\n  Examples:\n    - e");
    // Empties the optional parts in turn. The blank line stays even when the description is empty,
    // while empty tags and an empty example list leave no trace in the text.
    card.description.clear();
    card.skills[0].tags.clear();
    card.skills[0].examples = std::vector<std::string>{};
    card.skills.push_back(velk::a2a::AgentSkill{.id = "b", .name = "b", .description = "y", .tags = {},
                                                .examples = std::vector<std::string>{"p", "q"}});
    EXPECT_EQ(BaseAgent::format_agent_description(card),
              "\n\nSkills:\n\u2022 s: x\n\u2022 b: y\n  Examples:\n    - p\n    - q");
}

}  // namespace
