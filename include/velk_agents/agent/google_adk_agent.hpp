#pragma once
/// @file
/// @brief `GoogleADKAgent`: the agent contract on the agent-development kit, with the A2A
/// tool that forwards a query to a remote agent.

#include "velk_agents/agent/base_agent.hpp"

#include <adk/adk.hpp>
#include <chat/tools.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk_agents::agent {

/// The temperature of every ADK agent this module builds.
inline constexpr double MODEL_TEMPERATURE = 0.2;

/// Placeholder sign-in address, used when a credential request names no authorisation
/// address (by the ADK agent and by its A2A executor).
inline constexpr std::string_view DEFAULT_AUTH_URL = "https://accounts.google.com/o/oauth2/v2/auth";

/// The argument record of `A2ATool`: the single required text `query`.
velk::chat::SchemaPtr A2AToolInput();

/// @brief A chat-layer tool bound to one remote A2A agent: `_run` sends the query with the
/// connector's blocking call and returns its whole result mapping (the eight keys
/// "status", "task_state", "content", "task_id", "context_id", "final", "artifacts",
/// "metadata").
///
/// Awaited (as the ADK runs its tools), `_arun` awaits the connector's `asend_to_agent` on
/// the caller's loop: the call holds no thread while the remote agent works, and a
/// cancellation (a cancelled task, a server's stop) closes the connection at once.
class A2ATool : public velk::chat::BaseTool {
public:
    /// @throws velk::ValidationError "1 validation error for A2ATool\nagent_card\n  Field
    ///         required [type=missing]" without a card.
    explicit A2ATool(std::optional<velk::a2a::AgentCard> agent_card);

    std::string class_name() const override { return "A2ATool"; }
    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) override;
    boost::asio::awaitable<velk::chat::ToolOutput> _arun(
        boost::json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager,
        velk::chat::RunnableConfig config) override;

    velk::a2a::AgentCard agent_card;
};

/// An ADK tool that offers an `A2ATool` for the card: named after the card (unchanged),
/// described by `BaseAgent::format_agent_description`.
std::shared_ptr<velk::adk::LangchainTool> create_a2a_tool(const velk::a2a::AgentCard& agent_card);

class GoogleADKAgent;

/// @brief A tool given to the ADK agent: a ready ADK tool, a named function (made into a
/// function tool), or any other value, which is refused.
using AdkToolArg = std::variant<velk::adk::ToolPtr, velk::adk::FunctionPtr, boost::json::value>;

/// @brief The optional constructor arguments of `GoogleADKAgent`.
struct GoogleADKAgentOptions {
    std::optional<std::vector<AdkToolArg>> tools;
    /// Absent or empty: the instruction.
    std::optional<std::string> description;
    /// Kept within 1..10; a value that is not a number is a type error.
    boost::json::value max_iterations = 3;
    /// Sub-agents (one level).
    std::optional<std::vector<std::shared_ptr<GoogleADKAgent>>> agents;
    ConfigArg config;
    std::optional<boost::json::object> tool_configs;
    boost::json::object kwargs;
};

/// @brief What entering the run environment gives: the runner, the session id and user
/// id used, and the query as the user's message.
struct AdkRunEnvironment {
    std::shared_ptr<velk::adk::Runner> runner;
    std::string session_id;
    std::string user_id;
    velk::adk::Content user_message;
};

/// @brief An agent that leaves the conversation and tool execution to an ADK `LlmAgent`
/// holding its tools, one level of sub-agents, remote A2A agents (as tools) and MCP tools;
/// every query runs through a `Runner` over the agent's in-memory session service.
///
/// Run keywords: "session_id" (a fresh UUID when it tests false), "user_id"
/// ("default_user") and "app_name" ("velk_agents_app"). Sessions live as long as the agent.
///
/// @par Errors
/// Construction: `velk::ValueError` "Unsupported tool type: <type>" and "Failed to
/// initialize ADK agent: <error>". The runs never let an ordinary failure escape: the
/// one-shot runs return a failure result, the streams end with one error item.
/// Cancellation passes through.
/// @par Thread safety
/// An agent may be served on several event loops at once: the session service is locked,
/// and so are the ADK agent's model and an MCP load's rebuild. Registrations
/// (`register_a2a_agents`, `add_mcp_server`) belong before serving.
/// @par Lifetimes
/// Every awaitable operation and stream holds the agent from the call on, so the caller
/// may drop its reference before the operation first runs.
/// @par Cancellation
/// A cancelled consumer of `arun_a2a_stream` receives the "canceled" item, reading with
/// `next()` or `for_each`; its next read raises the cancellation.
class GoogleADKAgent : public BaseAgent {
public:
    /// @throws as the class documentation says.
    static std::shared_ptr<GoogleADKAgent> create(std::string name, std::string instruction, std::string model,
                                                  GoogleADKAgentOptions options = {}) {
        return BaseAgent::create<GoogleADKAgent>(std::move(name), std::move(instruction), std::move(model),
                                                 std::move(options));
    }

    std::string class_name() const override { return "GoogleADKAgent"; }
    bool is_instance_of(std::string_view name_of_class) const override {
        return name_of_class == "GoogleADKAgent" || BaseAgent::is_instance_of(name_of_class);
    }

    /// The ADK model name ("gemini-2.0-flash"), handed to the ADK unchanged.
    std::string model;
    int max_iterations = 3;
    /// The tools given; after construction ADK tools only (registrations append to it).
    std::vector<AdkToolArg> tools;
    std::vector<std::shared_ptr<GoogleADKAgent>> agents;
    std::shared_ptr<velk::adk::InMemorySessionService> session_service;
    /// The ADK agent of the last successful build (an `LlmAgent`); null until the first one.
    std::shared_ptr<velk::adk::BaseAgent> adk_native_agent;

    // ---- construction and tools
    /// @throws velk::ValueError "Unsupported tool type: <type name>".
    velk::adk::ToolPtr _process_tool(AdkToolArg& tool);
    std::vector<velk::adk::ToolPtr> _setup_tools();
    /// @throws velk::ValueError "Failed to initialize ADK agent: <error>" carrying the cause;
    ///         the previous ADK agent stays.
    void _load_agent();

    // ---- registrations
    void register_a2a_agents(std::vector<velk::a2a::AgentCard> agent_cards) override;
    /// @throws velk::ValueError "MCP configuration must not be empty or None",
    ///         "Configuration for server '<name>' must be a dictionary"; velk::KeyError
    ///         "Server '<name>' already exists in MCP configuration".
    void add_mcp_server(boost::json::object mcp_config) override;
    /// Loads the tools of the recorded MCP servers, adds those whose names are new, and
    /// rebuilds the ADK agent.
    /// @throws velk::ValueError "Failed to load tools from MCP servers: <error>".
    boost::asio::awaitable<void> _register_mcp_tools();

    // ---- runs
    boost::asio::awaitable<std::shared_ptr<velk::adk::InvocationContext>> _create_invocation_context(
        std::string query, std::string session_id);
    /// Enters the run environment (leaving it does nothing).
    /// @throws velk::ValueError "ADK Native agent not initialized."; the errors of the MCP load.
    boost::asio::awaitable<AdkRunEnvironment> _prepare_run_environment(
        std::string query, std::optional<std::string> session_id_override = std::nullopt,
        std::optional<std::string> user_id_override = std::nullopt,
        std::optional<std::string> app_name_override = std::nullopt, std::string log_prefix = "Processing");
    boost::asio::awaitable<boost::json::object> _arun(std::string query, boost::json::object kwargs = {});
    /// @throws velk::RuntimeError "Agent '<name>': Error in synchronous 'run'. Original: <e>".
    boost::json::object run(std::string query, boost::json::object kwargs = {}) override;
    boost::asio::awaitable<boost::json::object> arun(std::string query, boost::json::object kwargs = {}) override;

    // ---- streams
    velk::AsyncStream<std::string> _process_adk_events(velk::AsyncStream<velk::adk::Event> adk_event_iterator);
    /// Text pieces (JSON strings) of the events, then at most one error text.
    velk::AsyncStream<boost::json::value> arun_stream(std::string query, boost::json::object kwargs = {}) override;
    bool offers_a2a_stream() const noexcept override { return true; }
    /// Status items {"status", "content"}; the session id is `configurable`'s "thread_id".
    velk::AsyncStream<A2AStreamItem> arun_a2a_stream(std::string query, A2AStreamOptions options = {}) override;

    // ---- event readers
    std::string _extract_text_from_event(const velk::adk::Event& event) const;
    std::vector<boost::json::object> _extract_tool_calls_from_event(const velk::adk::Event& event) const;
    std::vector<boost::json::object> _extract_tool_responses_from_event(const velk::adk::Event& event) const;
    bool _check_event_requires_auth(const velk::adk::Event& event) const;
    /// The value under "oauth2" / "auth_uri", as stored; none when a level is missing or
    /// not a mapping.
    std::optional<boost::json::value> _get_oauth_uri_from_credential(const boost::json::value& credential) const;
    std::optional<boost::json::value> _get_auth_uri_from_config(const boost::json::value& auth_config) const;
    /// The first non-empty text address of a credential request, else `DEFAULT_AUTH_URL`.
    std::string _extract_auth_url_from_event(const velk::adk::Event& event) const;

protected:
    friend class BaseAgent;  // `create` runs the post-construction steps
    GoogleADKAgent(std::string name, std::string instruction, std::string model, GoogleADKAgentOptions options);
    void post_construct() override;

    /// The ADK tools of the recorded MCP servers (a new `GoogleADKMCPClient` per call). The
    /// client is made before this returns: an error in making it is thrown here, not by
    /// the returned operation.
    virtual boost::asio::awaitable<std::vector<velk::adk::ToolPtr>> load_mcp_tools();

private:
    std::shared_ptr<GoogleADKAgent> shared_adk();
    // The bodies of the awaitable operations, which hold the agent while these run.
    boost::asio::awaitable<void> _register_mcp_tools_body(boost::asio::awaitable<std::vector<velk::adk::ToolPtr>> load);
    boost::asio::awaitable<std::shared_ptr<velk::adk::InvocationContext>> _create_invocation_context_body(
        std::string query, std::string session_id);
    boost::asio::awaitable<AdkRunEnvironment> _prepare_run_environment_body(
        std::string query, std::optional<std::string> session_id_override, std::optional<std::string> user_id_override,
        std::optional<std::string> app_name_override, std::string log_prefix);
    boost::asio::awaitable<boost::json::object> _arun_body(std::string query, boost::json::object kwargs);
    /// The ADK agent the next runner is built with, and the tool list, may be replaced by a
    /// run on another loop (an MCP load); both are read and written under this lock.
    mutable std::mutex agent_lock_;

    std::optional<GoogleADKAgentOptions> pending_adk_;
    std::string given_model_;
};

}  // namespace velk_agents::agent
