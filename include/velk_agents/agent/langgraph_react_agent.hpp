#pragma once
/// @file
/// @brief `LangGraphReactAgent`: the reasoning-and-acting agent on a state graph, and its
/// aliases `LangGraphAgent` and `LangChainAgent`.
///
/// The graph alternates a model node ("agent", one model call per visit) and a tool node
/// ("tools", the requested calls one after another) until the model asks for no tool, or
/// the step budget's last step is reached. The tool node keeps what the model sees (tool
/// messages) apart from what the user receives (artifacts, references), resolves each
/// tool's configuration from the agent's `tool_configs` and the request metadata, and sums
/// the token usage of the step.

#include "velk_agents/agent/base_langgraph_agent.hpp"
#include "velk_agents/utils/reference_helper.hpp"

#include <chat/messages.hpp>
#include <chat/tools.hpp>
#include <graph/config.hpp>
#include <graph/state.hpp>
#include <graph/state_graph.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velk_agents::agent {

inline constexpr std::string_view DEFAULT_INSTRUCTION =
    "You are a helpful assistant. Use the available tools to help answer questions.";
/// The tool flag that opts a tool into reference collection.
inline constexpr std::string_view SAVE_OUTPUT_HISTORY = "save_output_history";
/// The tool operation that turns one output of the tool into references.
inline constexpr std::string_view FORMAT_AGENT_REFERENCE = "_format_agent_reference";

/// @brief The outcome of one executed tool call.
///
/// A result is made with all five fields: no constructor leaves some out, so a producer
/// cannot forget one. (The empty record exists only because Asio's `co_spawn` makes one
/// for the completion of a call that failed; it is never a result.)
struct ToolCallResult {
    ToolCallResult() = default;
    ToolCallResult(velk::graph::Messages messages, boost::json::array artifacts, boost::json::object metadata_delta,
                   utils::References references, std::optional<boost::json::object> step_usage)
        : messages(std::move(messages)),
          artifacts(std::move(artifacts)),
          metadata_delta(std::move(metadata_delta)),
          references(std::move(references)),
          step_usage(std::move(step_usage)) {}

    /// The tool messages made from the call's output.
    velk::graph::Messages messages;
    /// The artifact payloads the call produced.
    boost::json::array artifacts;
    /// The metadata updates the call's output carries.
    boost::json::object metadata_delta;
    /// References from the tool's hooks (non-chunk items are dropped by the state's reducer).
    utils::References references;
    /// The call's token usage.
    std::optional<boost::json::object> step_usage;

    /// Equal when all five fields are; messages compare by their JSON form.
    bool operator==(const ToolCallResult& other) const;
};

/// @brief The ReAct graph state: "messages" (message merge), "is_last_step" and
/// "remaining_steps" (managed by the graph), "event_emitter" (a run-scoped object),
/// "artifacts" (replaced), "references" (chunks appended; held as chunk records),
/// "metadata" (replaced) and "total_usage" (summed).
velk::graph::StateSchema ReactAgentState();

/// Constructor arguments of the ReAct agent (`BaseLangGraphAgentOptions` plus sub-agents).
struct LangGraphReactAgentOptions {
    std::optional<std::string> description;
    ModelArg model;
    std::optional<std::vector<velk::chat::ToolPtr>> tools;
    /// Sub-agents, registered as delegation tools once the agent is built (the graph is
    /// then compiled a second time).
    std::optional<std::vector<std::shared_ptr<AgentInterface>>> agents;
    std::optional<std::string> thread_id_key = "thread_id";
    /// The model node's emitter when a run gives none.
    std::shared_ptr<velk_core::EventEmitter> event_emitter;
    /// None: `ReactAgentState()`.
    std::optional<velk::graph::StateSchema> state_schema;
    velk::graph::Checkpointer checkpointer;
    ConfigArg config;
    std::optional<boost::json::object> tool_configs;
    boost::json::object kwargs;
};

/// The tools of one tool-node visit by name.
using ToolMap = std::map<std::string, velk::chat::ToolPtr, std::less<>>;

/// @brief The reasoning-and-acting agent.
///
/// Build with `LangGraphReactAgent::make(name, instruction, options)` (or
/// `BaseAgent::create<LangGraphReactAgent>(...)`).
///
/// @par Failures
/// A tool the model names that the agent lacks, and an ordinary failure of a tool, become
/// the tool's answer text ("Error: Tool '<name>' not found.", "Error executing tool
/// '<name>': <message>"); the loop goes on. Cancellation passes through.
/// @par Lifetimes
/// The node coroutines (`agent_node`, `tool_node_logic`, `_run_single_tool_call` and the
/// two model paths) take their arguments by reference: keep them alive until the returned
/// awaitable has completed (the graph awaits them at once). Called from outside, each holds
/// the agent until it completes; the graph's nodes hold it by plain pointer (the agent owns
/// its graph, and a run holds the agent).
/// @par Metadata across tool steps
/// A tools step whose calls return metadata merges it over the state's metadata (the new
/// keys win), so the request metadata and per-tool settings still reach later tool calls.
class LangGraphReactAgent : public BaseLangGraphAgent {
public:
    using Options = LangGraphReactAgentOptions;

    static std::shared_ptr<LangGraphReactAgent> make(std::string name,
                                                     std::string instruction = std::string(DEFAULT_INSTRUCTION),
                                                     Options options = {});

    std::string class_name() const override { return "LangGraphReactAgent"; }
    bool is_instance_of(std::string_view name_of_class) const override {
        return name_of_class == "LangGraphReactAgent" || BaseLangGraphAgent::is_instance_of(name_of_class);
    }

    // ---- the hooks
    std::shared_ptr<velk::graph::CompiledStateGraph> define_graph(velk::graph::StateGraph& graph_builder) override;
    /// {"messages": earlier messages + a new human message, "event_emitter", "artifacts": [],
    /// "metadata"}.
    /// @throws velk::TypeError "Unsupported input type for LangGraphReactAgent: <type>"
    velk::graph::State _prepare_graph_input(const boost::json::value& input_data, const RunKwargs& kwargs) override;
    boost::json::value _format_graph_output(const velk::graph::State& final_state_result) override;

    /// The stop rule after the model node: "tools" or the end marker.
    std::string should_continue(const velk::graph::State& state) const;

    // ---- the model node
    /// @throws velk::ValueError "Agent '<name>': No valid LMInvoker or LangChain model
    ///         configured for ReAct agent node." when the agent has neither.
    boost::asio::awaitable<velk::graph::State> agent_node(const velk::graph::State& state,
                                                          const velk::graph::RunnableConfig& config);
    boost::asio::awaitable<velk::graph::State> _handle_lm_invoker_call(velk::graph::Messages current_messages,
                                                                       const velk::graph::State& state,
                                                                       const velk::graph::RunnableConfig& _config);
    boost::asio::awaitable<velk::graph::State> _handle_langchain_model_call(velk::graph::Messages current_messages,
                                                                            const velk::graph::State& _state,
                                                                            const velk::graph::RunnableConfig& config);

    // ---- the tool node
    boost::asio::awaitable<velk::graph::State> tool_node_logic(const velk::graph::State& state,
                                                               const velk::graph::RunnableConfig& config);
    /// An empty id is a valid id, and an empty name is a tool that is not found ("Error:
    /// Tool '' not found."): neither stops the run.
    boost::asio::awaitable<ToolCallResult> _run_single_tool_call(const ToolMap& tool_map,
                                                                 const velk::chat::ToolCall& tool_call,
                                                                 const velk::graph::RunnableConfig& config,
                                                                 const velk::graph::State& state,
                                                                 const boost::json::array& pending_artifacts);

    // ---- output normalisation
    std::tuple<velk::graph::Messages, boost::json::array, boost::json::object> _process_command_tool_output(
        const velk::graph::Command& tool_output, const velk::chat::ToolCall& tool_call, double execution_time) const;
    std::pair<velk::graph::Messages, boost::json::array> _process_simple_tool_output(
        const std::string& agent_result_text, const velk::chat::ToolCall& tool_call, double execution_time) const;
    /// Older tools' {"result", "artifacts"} mapping; any other value (a number, a list,
    /// null) is answered with its text form and no artifacts.
    [[deprecated("Use _process_command_tool_output instead")]]
    std::pair<velk::graph::Messages, boost::json::array> _process_legacy_tool_output(
        const boost::json::value& tool_output, const velk::chat::ToolCall& tool_call, double execution_time,
        const boost::json::array& pending_artifacts) const;
    void _add_usage_metadata_to_tool_message(velk::graph::Messages& messages,
                                             const std::optional<boost::json::object>& usage_metadata) const;
    std::optional<boost::json::object> _process_tool_usage(
        const std::vector<std::optional<boost::json::object>>& total_tools_token_usage) const;
    utils::References _extract_references_from_tool(velk::chat::BaseTool& tool,
                                                    const velk::chat::ToolOutput& tool_output) const;
    /// (text for the model, the pending list with the output's artifacts appended).
    std::pair<std::string, boost::json::array> _handle_tool_artifacts(const velk::chat::ToolOutput& tool_output,
                                                                      boost::json::array pending_artifacts) const;

    // ---- per-tool metadata
    velk::graph::RunnableConfig _create_tool_config(const velk::graph::RunnableConfig* base_config,
                                                    const velk::graph::State& state,
                                                    std::optional<std::string> tool_name = std::nullopt) const;
    boost::json::object _resolve_tool_metadata(const std::string& tool_name, const boost::json::value* metadata) const;
    void _apply_agent_defaults(boost::json::object& effective_metadata, const std::string& tool_name) const;
    void _apply_global_metadata(boost::json::object& effective_metadata, const boost::json::value* metadata) const;
    void _apply_per_tool_metadata(boost::json::object& effective_metadata, const std::string& tool_name,
                                  const boost::json::value* metadata) const;
    boost::json::object _sanitize_tool_names_map(const boost::json::object& tools_map) const;

protected:
    friend class BaseAgent;  // its create() runs the post-construction steps
    LangGraphReactAgent(std::string name, std::string instruction, Options options = {});
    void post_construct() override;

private:
    static BaseLangGraphAgentOptions base_options(Options& options);
    std::shared_ptr<LangGraphReactAgent> shared_react();

    // The bodies of the node operations; the public ones hold the agent around them, the
    // graph's nodes call them directly.
    boost::asio::awaitable<velk::graph::State> agent_node_body(const velk::graph::State& state,
                                                               const velk::graph::RunnableConfig& config);
    boost::asio::awaitable<velk::graph::State> _handle_lm_invoker_call_body(velk::graph::Messages current_messages,
                                                                            const velk::graph::State& state);
    boost::asio::awaitable<velk::graph::State> _handle_langchain_model_call_body(
        velk::graph::Messages current_messages, const velk::graph::RunnableConfig& config);
    boost::asio::awaitable<velk::graph::State> tool_node_logic_body(const velk::graph::State& state,
                                                                    const velk::graph::RunnableConfig& config);
    boost::asio::awaitable<ToolCallResult> _run_single_tool_call_body(const ToolMap& tool_map,
                                                                      const velk::chat::ToolCall& tool_call,
                                                                      const velk::graph::RunnableConfig& config,
                                                                      const velk::graph::State& state,
                                                                      const boost::json::array& pending_artifacts);
    std::vector<std::shared_ptr<AgentInterface>> pending_agents_;
};

/// @brief `LangGraphReactAgent` under its own class name.
class LangGraphAgent : public LangGraphReactAgent {
public:
    static std::shared_ptr<LangGraphAgent> make(std::string name,
                                                std::string instruction = std::string(DEFAULT_INSTRUCTION),
                                                Options options = {});
    std::string class_name() const override { return "LangGraphAgent"; }
    bool is_instance_of(std::string_view name_of_class) const override {
        return name_of_class == "LangGraphAgent" || LangGraphReactAgent::is_instance_of(name_of_class);
    }

protected:
    using LangGraphReactAgent::LangGraphReactAgent;
};

/// @brief `LangGraphReactAgent` under its own class name.
class LangChainAgent : public LangGraphReactAgent {
public:
    static std::shared_ptr<LangChainAgent> make(std::string name,
                                                std::string instruction = std::string(DEFAULT_INSTRUCTION),
                                                Options options = {});
    std::string class_name() const override { return "LangChainAgent"; }
    bool is_instance_of(std::string_view name_of_class) const override {
        return name_of_class == "LangChainAgent" || LangGraphReactAgent::is_instance_of(name_of_class);
    }

protected:
    using LangGraphReactAgent::LangGraphReactAgent;
};

}  // namespace velk_agents::agent
