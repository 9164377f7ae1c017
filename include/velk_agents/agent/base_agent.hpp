#pragma once
/// @file
/// @brief `BaseAgent`: what every agent flavour shares: configuration normalisation, the
/// language-model invoker set-up, the provider and its name sanitiser, serving over A2A,
/// MCP server registration, and discovering and calling remote A2A agents.

#include "velk_agents/agent/interface.hpp"
#include "velk_agents/agent/types.hpp"
#include "velk_agents/utils/a2a_connector.hpp"
#include "velk_agents/utils/name_preprocessor/name_preprocessor.hpp"

#include "velk_core/utils/retry.hpp"
#include "velk_inference/lm_invoker/invoker_config.hpp"
#include "velk_inference/schema/model_id.hpp"

#include <a2a/server/application.hpp>
#include <a2a/server/request_handler.hpp>
#include <a2a/server/task_store.hpp>
#include <a2a/types.hpp>
#include <chat/tools.hpp>
#include <http/server.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace velk::chat {
class BaseChatModel;
}

namespace velk_agents::a2a::server {
class BaseA2AExecutor;
}

namespace velk_agents::agent {

using InvokerPtr = std::shared_ptr<velk_inference::lm_invoker::BaseLMInvoker>;
using ChatModelPtr = std::shared_ptr<velk::chat::BaseChatModel>;
using RetryConfigPtr = std::shared_ptr<const velk_core::utils::RetryConfig>;

/// @brief A model object of a kind the base agent does not know: kept as it is, with the
/// unqualified name of its class (provider detection reads it).
struct OtherModel {
    std::shared_ptr<void> object;
    std::string class_name;
};

/// @brief The `model` argument: nothing, a ready invoker, a model identifier (text or
/// `ModelId`), a chat model, or any other object.
using ModelArg = std::variant<std::monostate, InvokerPtr, std::string, velk_inference::ModelId, ChatModelPtr, OtherModel>;

/// @brief The `config` argument: nothing, a configuration record (kept and changed in
/// place), or a JSON value. A JSON object is a mapping of named field values; null is
/// nothing; any other JSON value is refused with the type error naming its type.
using ConfigArg = std::variant<std::monostate, std::shared_ptr<BaseAgentConfig>, boost::json::value>;

/// A model identifier as handed to the builder: parsed, or text.
using ModelIdArg = std::variant<velk_inference::ModelId, std::string>;

/// @brief The optional constructor arguments of every agent.
struct BaseAgentOptions {
    /// Absent or empty: the instruction.
    std::optional<std::string> description;
    ModelArg model;
    /// The agent's tools; absent or empty gives an empty list.
    std::optional<std::vector<velk::chat::ToolPtr>> tools;
    ConfigArg config;
    /// Default per-tool configurations; absent or empty gives an empty mapping.
    std::optional<boost::json::object> tool_configs;
    /// Further named options: passed to the contract, which ignores them.
    boost::json::object kwargs;
};

/// @brief Named options of `to_a2a`.
struct ToA2AOptions {
    /// Present (even null): used as the task store; absent: a new in-memory store.
    std::optional<std::shared_ptr<velk::a2a::server::TaskStore>> task_store;
    /// Used as given when set (one handler: serve it with one thread); the task store
    /// option then has no effect on it. Unset, each event loop of the server gets an
    /// executor and a request handler of its own over the one task store.
    std::shared_ptr<velk::a2a::server::DefaultRequestHandler> request_handler;
    /// Extra routes, served after the A2A routes.
    std::optional<std::vector<velk::a2a::server::A2AStarletteApplication::Route>> routes;
    /// Any other named option: accepted and ignored.
    boost::json::object kwargs;
};

/// @brief The web application `to_a2a` builds: the A2A routes (agent card and JSON-RPC)
/// followed by the caller's routes.
///
/// @par Lifetimes
/// It holds the request handler, which holds the executor, which holds the agent.
struct A2AWebApplication {
    using Route = velk::a2a::server::A2AStarletteApplication::Route;

    std::vector<Route> routes;
    /// The request handler (with one handler per event loop: the first one made; all of
    /// them share its task store).
    std::shared_ptr<velk::a2a::server::DefaultRequestHandler> request_handler;
    /// Run on each loop of the server at its shutdown: cancels the loop's runs, so that
    /// `stop()` ends within its grace whatever a run waits on (a model call, a remote agent).
    std::function<void()> loop_shutdown_hook;

    /// Adds the routes, and `loop_shutdown_hook`, to a server of the caller's (before it
    /// starts).
    void add_routes(velk::http::Server& server) const;
    /// A server with the routes, not started yet (127.0.0.1, port 0 unless given).
    std::unique_ptr<velk::http::Server> build(velk::http::ServerOptions options = {}) const;
};

/// Makes the executor that serves an agent.
using ExecutorFactory =
    std::function<std::shared_ptr<velk_agents::a2a::server::BaseA2AExecutor>(std::shared_ptr<AgentInterface>)>;

/// Identifier prefix to provider, in lookup order: "openai-compatible/", "azure-openai/".
const std::vector<std::pair<std::string, velk_inference::ModelProvider>>& CUSTOM_PROVIDERS();
/// Retries 5, timeout 240 s; the same object for every agent that uses the default.
const RetryConfigPtr& DEFAULT_RETRY_CONFIG();
/// The six language-model fields of `AgentConfig`, never handed to the invoker builder.
const std::set<std::string, std::less<>>& LM_EXCLUDE_FIELDS();
inline constexpr std::string_view OUTPUT_ANALYTICS_KEY = "output_analytics";
/// Agent class name to the executor that serves it, matched by exact name:
/// LangGraphReactAgent, LangGraphAgent, LangChainAgent, GoogleADKAgent.
const std::vector<std::pair<std::string, ExecutorFactory>>& AGENT_EXECUTOR_MAPPING();

/// "<class 'Name'>".
std::string type_repr(std::string_view class_name);

/// @brief The common base of every agent flavour.
///
/// Built in two phases: the protected constructor only records its arguments; `create`
/// then runs the set-up steps through the object (so a flavour's overrides of
/// `_process_config`, `_process_model_parameter`, `get_name_preprocessor` and the rest
/// take effect) and last the flavour's `post_construct`.
///
/// Set-up order: the configuration is normalised, the model processed (a model
/// identifier is built into an invoker at once; a failure there means no agent), the
/// contract's fields set, then tools, MCP configuration, tool configurations, and last
/// the name sanitiser chosen from the provider.
///
/// @par Thread safety
/// An agent is set up on one thread; the remote-agent calls share no state and may run
/// side by side.
class BaseAgent : public AgentInterface, public std::enable_shared_from_this<BaseAgent> {
public:
    /// Builds an agent of class `Agent` (whose constructor may be protected) and runs
    /// its set-up steps, then its `post_construct`.
    /// @throws velk::TypeError for a configuration of the wrong kind,
    ///         velk::ValidationError for a mapping the configuration record refuses,
    ///         velk::RuntimeError "Failed to build LM Invoker from model '<model>': ..."
    ///         when a model identifier cannot be built into an invoker.
    template <class Agent, class... Args>
    static std::shared_ptr<Agent> create(Args&&... args) {
        struct Access final : Agent {
            explicit Access(Args&&... a) : Agent(std::forward<Args>(a)...) {}
        };
        std::shared_ptr<Agent> agent = std::make_shared<Access>(std::forward<Args>(args)...);
        agent->BaseAgent::initialize();
        // Through the base, so that a flavour may keep its override protected.
        static_cast<BaseAgent&>(*agent).post_construct();
        return agent;
    }

    std::string class_name() const override { return "BaseAgent"; }
    bool is_instance_of(std::string_view name_of_class) const override {
        return name_of_class == "BaseAgent" || AgentInterface::is_instance_of(name_of_class);
    }

    /// The model object when no invoker was given or built (a chat model, any other
    /// object, or an identifier when no builder is available).
    ModelArg model;
    std::vector<velk::chat::ToolPtr> tools;
    boost::json::object tool_configs;
    std::shared_ptr<utils::name_preprocessor::NamePreprocessor> name_preprocessor;

    // ---- provider and sanitiser
    /// A new sanitiser facade for `model_provider()`.
    virtual std::shared_ptr<utils::name_preprocessor::NamePreprocessor> get_name_preprocessor() const;
    /// The invoker's provider text, else the provider read from `model`, else "unknown".
    virtual std::string model_provider() const;
    virtual std::string _detect_provider_from_model(const ModelArg& model) const;
    virtual std::string _detect_provider_from_string(std::string_view model_str) const;
    virtual std::string _detect_provider_from_class(std::string_view class_name) const;

    // ---- configuration and model
    /// @throws velk::TypeError "Config must be BaseAgentConfig, dict, or None, got <type>"
    virtual std::shared_ptr<BaseAgentConfig> _process_config(
        const ConfigArg& config, const std::optional<std::vector<velk::chat::ToolPtr>>& tools = std::nullopt);
    virtual std::optional<std::string> _extract_api_key_from_config(const BaseAgentConfig* config) const;
    virtual std::optional<std::string> _get_credentials(const ModelIdArg& model, const BaseAgentConfig* config) const;
    virtual RetryConfigPtr _extract_retry_config(const BaseAgentConfig* config, bool use_default = true) const;
    virtual std::optional<velk_inference::LMInvokerConfig> _update_config_with_tools(
        const std::vector<velk::chat::ToolPtr>& tools, const BaseAgentConfig* config = nullptr) const;
    virtual velk_inference::LMInvokerConfig _finalize_lm_invoker_config(const std::vector<velk::chat::ToolPtr>& tools,
                                                                        const BaseAgentConfig* config) const;
    /// (identifier, credentials, invoker configuration).
    /// @throws velk::ValueError "AgentConfig is required for model '<model>'" and
    ///         "lm_base_url in AgentConfig is required for model '<model>'" for the custom
    ///         providers.
    virtual std::tuple<ModelIdArg, std::optional<std::string>, velk_inference::LMInvokerConfig> _setup_lm_invoker_param(
        const ModelIdArg& model, const std::vector<velk::chat::ToolPtr>& tools, const BaseAgentConfig* config = nullptr);
    /// (invoker, model object).
    virtual std::pair<InvokerPtr, ModelArg> _process_model_parameter(const std::string& agent_name, const ModelArg& model,
                                                                     const std::vector<velk::chat::ToolPtr>& tools,
                                                                     const BaseAgentConfig* config = nullptr);

    // ---- serving and MCP
    /// A new web application serving this agent with the executor its class name maps to.
    /// @throws velk::KeyError carrying the class name when it is not in the table.
    virtual A2AWebApplication to_a2a(velk::a2a::AgentCard agent_card, ToA2AOptions options = {});
    /// Checks every server, then adds them all.
    /// @throws velk::ValueError "MCP configuration must not be empty or None",
    ///         "Configuration for server '<name>' must be a dictionary", "... must not be
    ///         empty"; velk::KeyError "Server '<name>' already exists in MCP configuration".
    void add_mcp_server(boost::json::object mcp_config) override;

    // ---- remote agents
    /// The cards served below each discovery address, in address order; an address that
    /// fails is logged and skipped. Blocking and sequential.
    /// @throws velk::TypeError for client options the HTTP client does not accept.
    static std::vector<velk::a2a::AgentCard> discover_agents(const std::optional<A2AClientConfig>& a2a_config,
                                                             boost::json::object kwargs = {});
    /// Blocking send; a runtime error of the connector becomes "Agent '<name>': Error in
    /// sync 'send_to_agent'. Original error: <error>", carrying it as its cause.
    utils::A2AClientChunk send_to_agent(velk::a2a::AgentCard agent_card, boost::json::value message,
                                        boost::json::object kwargs = {});
    boost::asio::awaitable<utils::A2AClientChunk> asend_to_agent(velk::a2a::AgentCard agent_card,
                                                                 boost::json::value message,
                                                                 boost::json::object kwargs = {});
    /// The connector's chunks as they arrive; nothing is sent before the first `next()`.
    velk::AsyncStream<utils::A2AClientChunk> astream_to_agent(velk::a2a::AgentCard agent_card,
                                                              boost::json::value message,
                                                              boost::json::object kwargs = {});
    /// The card's description and its skills as one text.
    static std::string format_agent_description(const velk::a2a::AgentCard& agent_card);

protected:
    BaseAgent(std::string name, std::string instruction, BaseAgentOptions options = {});

    /// A flavour's steps after the base set-up (building its graph and the like).
    virtual void post_construct() {}

private:
    void initialize();

    std::optional<BaseAgentOptions> pending_;
};

}  // namespace velk_agents::agent
