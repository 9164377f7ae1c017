#pragma once
/// @file
/// @brief Base class for LangGraph-based agent implementations.

#include "velk_agents/agent/base_agent.hpp"
#include "velk_agents/agent/interface.hpp"
#include "velk_agents/types/a2a_events.hpp"
#include "velk_agents/utils/reference_helper.hpp"

#include "velk_core/event/event_emitter.hpp"

#include <chat/messages.hpp>
#include <chat/tools.hpp>
#include <graph/config.hpp>
#include <graph/state.hpp>
#include <graph/state_graph.hpp>

#include <velk/async_stream.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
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

namespace velk_agents::utils::langgraph::tool_managers {
class A2AToolManager;
class DelegationToolManager;
}  // namespace velk_agents::utils::langgraph::tool_managers

namespace velk_agents::agent {

/// @brief The named arguments of one run or stream of a graph-based agent.
///
/// JSON arguments sit in `values` ("configurable": the run configuration, "metadata": the
/// request metadata, and any other); the two that are objects have members of their own.
/// Every argument reaches `_prepare_graph_input` and `_create_graph_config` unchanged.
struct RunKwargs {
    RunKwargs() = default;
    RunKwargs(boost::json::object json_values) : values(std::move(json_values)) {}  // NOLINT: implicit on purpose

    boost::json::object values;
    /// The "event_emitter" argument; none when not given.
    std::shared_ptr<velk_core::EventEmitter> event_emitter;
    /// The "messages" argument (earlier messages of the conversation); none when not given.
    std::optional<velk::graph::Messages> messages;
    /// The caller's own run configuration, shared with the run: read in place of
    /// "configurable" in `values`, and a thread id the run makes is written into it, so
    /// that the caller can continue that thread. None: "configurable" in `values` is used.
    std::shared_ptr<boost::json::object> configurable;

    /// True when the argument `key` was given ("event_emitter" and "messages" included).
    bool contains(std::string_view key) const noexcept;
    /// The JSON argument `key`, or null when not given.
    const boost::json::value* find(std::string_view key) const noexcept;
};

/// @brief Constructor arguments of a graph-based agent.
struct BaseLangGraphAgentOptions {
    /// Absent or empty: the instruction.
    std::optional<std::string> description;
    /// A model identifier, an invoker or a chat model (see `BaseAgent`).
    ModelArg model;
    /// The regular tools (not A2A, delegation or MCP tools).
    std::optional<std::vector<velk::chat::ToolPtr>> tools;
    /// The graph state schema; none gives `DefaultAgentState` (only "messages").
    std::optional<velk::graph::StateSchema> state_schema;
    /// Key of the run configuration under which the thread id travels; none for no key.
    std::optional<std::string> thread_id_key = "thread_id";
    /// Stored for subclasses (the text streams make an emitter of their own).
    std::shared_ptr<velk_core::EventEmitter> event_emitter;
    /// Stored for subclasses, which compile their graph with it.
    velk::graph::Checkpointer checkpointer;
    ConfigArg config;
    std::optional<boost::json::object> tool_configs;
    /// Further named arguments: handed to `BaseAgent`, which ignores them.
    boost::json::object kwargs;

    /// The arguments `BaseAgent` takes, with a new list of the tools.
    BaseAgentOptions base_options() const;
};

/// A final graph state of any shape: a state mapping, a list (of messages or values), or
/// another value.
using StateListItem = std::variant<velk::graph::MessagePtr, boost::json::value>;
using FinalStateResult = std::variant<velk::graph::State, std::vector<StateListItem>, boost::json::value>;

/// Lists the tools of the agent's MCP servers; stands in for the MCP client of a
/// registration (empty: a new client over the agent's `mcp_config`).
using MCPToolLister = std::function<boost::asio::awaitable<std::vector<velk::chat::ToolPtr>>()>;

/// @brief Base class for LangGraph-based agents with unified tool approach.
///
/// Provides graph compilation and execution, state schema management, mapping between user
/// inputs and graph states, event emission, tool resolution, A2A communication, agent
/// delegation and MCP server integration through tools, and output extraction from various
/// state shapes. Every instance holds three tool collections: `regular_tools` (the tools
/// given at construction), `mcp_tools` (tools retrieved from MCP servers) and
/// `resolved_tools` (all tools the graph is built with: regular, A2A, delegation, MCP, in
/// that order).
///
/// Subclasses must implement `define_graph`, `_prepare_graph_input` and
/// `_format_graph_output`, and are built with `BaseAgent::create<Subclass>(...)`: the
/// constructor records the arguments; `post_construct` then resolves the tools and compiles
/// the graph through the subclass's `define_graph` (a subclass that overrides
/// `post_construct` calls this class's first).
///
/// @par Graph nodes and lifetimes
/// Runs, streams and every other awaitable operation hold the agent from the call on, so
/// the caller may drop its reference before the operation first runs. Graph nodes must not hold the agent by
/// `shared_ptr` (the agent holds its graph): capture `this` or a `weak_ptr`.
/// @par Thread safety
/// One agent belongs to one event loop (runs, streams and registrations run there).
class BaseLangGraphAgent : public BaseAgent {
public:
    using Options = BaseLangGraphAgentOptions;

    std::string class_name() const override { return "BaseLangGraphAgent"; }
    bool is_instance_of(std::string_view name_of_class) const override {
        return name_of_class == "BaseLangGraphAgent" || BaseAgent::is_instance_of(name_of_class);
    }

    // ---- state set at construction
    std::optional<velk::graph::StateSchema> state_schema;
    std::shared_ptr<velk_core::EventEmitter> event_emitter;
    velk::graph::Checkpointer checkpointer;
    std::shared_ptr<utils::langgraph::tool_managers::A2AToolManager> a2a_tool_manager;
    std::shared_ptr<utils::langgraph::tool_managers::DelegationToolManager> delegation_tool_manager;
    std::vector<velk::chat::ToolPtr> regular_tools;
    std::vector<velk::chat::ToolPtr> mcp_tools;
    std::vector<velk::chat::ToolPtr> resolved_tools;
    /// The graph every run and stream uses; replaced only after a successful compile.
    std::shared_ptr<velk::graph::CompiledStateGraph> _compiled_graph;

    std::optional<std::string> thread_id_key() const override { return thread_id_key_; }
    void set_thread_id_key(std::optional<std::string> key) { thread_id_key_ = std::move(key); }

    // ---- construction and the tool set
    virtual std::vector<velk::chat::ToolPtr> _resolve_and_validate_tools();
    virtual void _configure_injected_tool(const velk::chat::ToolPtr& tool);
    virtual bool _should_auto_inject_config(const velk::chat::BaseTool& tool) const;
    virtual void _auto_inject_config_capabilities(const velk::chat::ToolPtr& tool);
    virtual void _apply_agent_config_to_tool(const velk::chat::ToolPtr& tool);
    /// The entry of `tool_configs` under `tool_name`; none when absent or null.
    virtual std::optional<boost::json::value> _get_agent_config_for_tool(const std::string& tool_name) const;
    virtual void _sanitize_tool_names();

    // ---- graph building and the hooks
    /// @throws velk::RuntimeError "Failed to build LangGraph for agent '<name>': <error>"
    virtual std::shared_ptr<velk::graph::CompiledStateGraph> _build_and_compile_graph();
    /// Adds the nodes and edges to a fresh builder over the state schema; returns it compiled.
    virtual std::shared_ptr<velk::graph::CompiledStateGraph> define_graph(velk::graph::StateGraph& graph_builder) = 0;
    /// The initial graph state of one run.
    virtual velk::graph::State _prepare_graph_input(const boost::json::value& input_data, const RunKwargs& kwargs) = 0;
    /// The value a run returns under "output".
    virtual boost::json::value _format_graph_output(const velk::graph::State& final_state_result) = 0;

    // ---- run input and output helpers
    /// The "metadata" argument as given (null included), else an empty mapping.
    virtual boost::json::value _extract_metadata_from_kwargs(const RunKwargs& kwargs) const;
    virtual std::optional<boost::json::value> _extract_output_from_dict_state(const velk::graph::State& dict_state) const;
    virtual std::optional<boost::json::value> _extract_output_from_list_state(
        const std::vector<StateListItem>& list_state) const;
    /// The answer of a final state, or "Error: Could not extract output from agent's final state.".
    virtual boost::json::value _extract_output_from_final_state(const FinalStateResult& final_state_result) const;

    // ---- capabilities and rebuilding
    void register_a2a_agents(std::vector<velk::a2a::AgentCard> agent_cards) override;
    virtual void register_delegation_agents(std::vector<std::shared_ptr<AgentInterface>> agents);
    /// `rebuild_graph` none recompiles, as true does.
    virtual void update_regular_tools(std::vector<velk::chat::ToolPtr> new_tools,
                                      std::optional<bool> rebuild_graph = std::nullopt);
    virtual void _rebuild_resolved_tools();
    /// @throws velk::RuntimeError "Failed to rebuild graph for agent '<name>': <error>"
    virtual void _rebuild_graph();

    // ---- runs and chunk streams
    boost::json::object run(std::string query, boost::json::object kwargs = {}) override;
    /// @throws velk::RuntimeError "Agent '<name>': Error in sync 'run'. Original: <error>"
    virtual boost::json::object run(boost::json::value query, RunKwargs kwargs);
    boost::asio::awaitable<boost::json::object> arun(std::string query, boost::json::object kwargs = {}) override;
    /// {"output", "full_final_state"}: the final state in its JSON form (messages as records).
    virtual boost::asio::awaitable<boost::json::object> arun(boost::json::value query, RunKwargs kwargs);
    /// The run without MCP registration.
    /// @throws velk::RuntimeError "Agent '<name>': Graph execution failed: <error>"
    virtual boost::asio::awaitable<boost::json::object> _arun(boost::json::value query, RunKwargs kwargs);
    virtual velk::AsyncStream<boost::json::value> _stream_with_lm_invoker(boost::json::value query, RunKwargs kwargs);
    /// {"configurable": ...} with a thread id under `thread_id_key` (a new UUID written into
    /// `kwargs`, and into the caller's shared `configurable` when given, when missing), or
    /// an empty configuration.
    /// @throws velk::TypeError when "configurable" is given but is not a mapping.
    virtual velk::graph::RunnableConfig _create_graph_config(RunKwargs& kwargs) const;
    virtual std::optional<boost::json::value> _process_langgraph_event(const velk::graph::StreamEvent& event) const;
    /// False only for a status update whose content is blank.
    /// @throws velk::TypeError for an item that is not a mapping.
    virtual bool _should_yield_a2a_event(const boost::json::value& event_data) const;
    bool _should_yield_a2a_event(const types::A2AEvent& event_data) const;
    virtual velk::AsyncStream<boost::json::value> _stream_with_langgraph(boost::json::value query, RunKwargs kwargs);
    velk::AsyncStream<boost::json::value> arun_stream(std::string query, boost::json::object kwargs = {}) override;
    virtual velk::AsyncStream<boost::json::value> arun_stream(boost::json::value query, RunKwargs kwargs);
    virtual velk::AsyncStream<boost::json::value> _arun_stream(boost::json::value query, RunKwargs kwargs);

    // ---- MCP servers
    void add_mcp_server(boost::json::object mcp_config) override;
    /// Lists the MCP servers' tools, adds those whose names are free and rebuilds the graph.
    /// Registrations of one agent never interleave.
    /// @throws velk::RuntimeError "Failed to register MCP tools: <error>"; a ValueError unchanged.
    virtual boost::asio::awaitable<void> _register_mcp_tools(MCPToolLister client = {});

    // ---- the A2A event stream
    bool offers_a2a_stream() const noexcept override { return true; }
    velk::AsyncStream<A2AStreamItem> arun_a2a_stream(std::string query, A2AStreamOptions options = {}) override;
    virtual velk::AsyncStream<A2AStreamItem> arun_a2a_stream(boost::json::value query, RunKwargs kwargs);
    virtual std::string _get_tool_processing_content(const std::vector<std::string>& tool_names) const;
    /// (event or none, final).
    virtual std::pair<std::optional<types::A2AEvent>, bool> _parse_a2a_stream_message(
        const velk::graph::MessagePtr& message) const;
    virtual types::A2AEvent _create_tool_call_event(const velk::chat::AIMessage& message) const;
    virtual types::A2AEvent _create_tool_result_event(const velk::chat::ToolMessage& message) const;
    virtual std::pair<types::A2AEvent, bool> _create_ai_message_event(const velk::chat::AIMessage& message) const;
    virtual void _process_artifacts(const velk::graph::State& item, boost::json::array& pending_artifacts,
                                    std::set<std::string>& seen_artifact_hashes) const;
    /// (events to yield, a final event was met, new processed message count).
    virtual std::tuple<std::vector<types::A2AEvent>, bool, std::size_t> _process_a2a_stream_item(
        const velk::graph::State& item, boost::json::array& pending_artifacts, std::set<std::string>& seen_artifact_hashes,
        std::size_t processed_message_count) const;
    virtual void _enhance_event_with_context(types::A2AEvent& event_data, const velk::graph::State& stream_item,
                                             boost::json::array& pending_artifacts, const utils::References& references,
                                             bool is_final) const;
    virtual void _merge_event_metadata(types::A2AEvent& event_data, const velk::graph::State& stream_item) const;
    virtual void _attach_pending_artifacts(types::A2AEvent& event_data, boost::json::array& pending_artifacts) const;
    virtual void _attach_references_to_final_event(types::A2AEvent& event_data,
                                                   const utils::References& references) const;
    virtual velk::AsyncStream<A2AStreamItem> _arun_a2a_stream(boost::json::value query, RunKwargs kwargs);
    virtual types::A2AEvent _create_completion_event(const boost::json::array& pending_artifacts,
                                                     const velk::graph::State& final_state) const;

    /// The JSON form of a graph state: JSON values as they are, message lists as records.
    static boost::json::object state_to_json(const velk::graph::State& state);

protected:
    BaseLangGraphAgent(std::string name, std::string instruction, BaseLangGraphAgentOptions options = {});

    /// Stores the managers, resolves the regular tools and compiles the graph.
    void post_construct() override;

    std::shared_ptr<BaseLangGraphAgent> shared_self();

    /// The lister of a registration made without a client: a new MCP client over
    /// `mcp_config`.
    virtual MCPToolLister _default_mcp_lister();

public:
    /// Internal: keeps the MCP registrations of one agent one after the other.
    struct McpGate;

private:
    // The bodies of `arun`, `_arun` and `_register_mcp_tools`, which hold the agent while
    // these run.
    boost::asio::awaitable<boost::json::object> arun_body(boost::json::value query, RunKwargs kwargs);
    boost::asio::awaitable<boost::json::object> _arun_body(boost::json::value query, RunKwargs kwargs);
    boost::asio::awaitable<void> _register_mcp_tools_body(MCPToolLister client);

    std::optional<std::string> thread_id_key_;
    std::shared_ptr<McpGate> mcp_gate_;
};

}  // namespace velk_agents::agent
