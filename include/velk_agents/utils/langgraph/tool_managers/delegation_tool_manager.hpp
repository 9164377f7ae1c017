#pragma once
/// @file
/// @brief `DelegationToolManager`: one "delegate_to_<name>" tool per local sub-agent. The
/// tool streams the sub-agent, forwards its tool activity into the calling graph's custom
/// stream and answers with the sub-agent's final answer, carrying its artifacts, metadata,
/// token usage and references up in a graph command.

#include "velk_agents/agent/interface.hpp"
#include "velk_agents/utils/langgraph/tool_managers/base_tool_manager.hpp"

#include <chat/tools.hpp>
#include <graph/command.hpp>
#include <graph/config.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_agents::utils::langgraph::tool_managers {

inline constexpr std::string_view RESULT_KEY = "result";
inline constexpr std::string_view ARTIFACTS_KEY = "artifacts";
inline constexpr std::string_view METADATA_KEY = "metadata";
inline constexpr std::string_view REFERENCES_KEY = "references";
inline constexpr std::string_view OUTPUT_KEY = "output";
/// Key prefixes of a sub-agent's metadata that belong to the graph runtime's bookkeeping.
inline constexpr std::string_view METADATA_INTERNAL_PREFIXES[] = {"langgraph_"};
/// Whole keys of a sub-agent's metadata that belong to the graph runtime's bookkeeping.
inline constexpr std::string_view METADATA_INTERNAL_KEYS[] = {"thread_id", "checkpoint_ns"};
/// The operation whose presence makes a delegation tool stream the sub-agent.
inline constexpr std::string_view AGENT_RUN_A2A_STREAMING_METHOD = "arun_a2a_stream";

using AgentPtr = std::shared_ptr<agent::AgentInterface>;

class DelegationToolManager;

/// @brief The streaming delegation tool of one sub-agent: one required text argument
/// `query`, asynchronous only.
///
/// A call takes the running graph's stream writer (outside its guard: a call outside a
/// running graph fails with the graph layer's error), then streams the sub-agent under a
/// fresh thread id (or awaits its `arun`, when it has no A2A stream) and answers through
/// the manager's response handling. The whole sub-agent run is awaited on the caller's
/// loop: it holds no worker thread.
/// @par Errors
/// Ordinary failures of the sub-agent, the forwarding and the formatting become the text
/// "Error calling agent <name>: <error>", after a notice written to the stream writer.
/// @par Cancellation
/// Passes through; the sub-agent's stream (or run) is closed where it stands.
/// @par Lifetimes
/// Holds the agent; holds the manager weakly (the manager holds its tools), falling back to
/// a plain manager's handling once the manager is gone.
class DelegationTool : public velk::chat::BaseTool {
public:
    DelegationTool(AgentPtr agent, std::weak_ptr<const DelegationToolManager> manager);

    const AgentPtr agent;

    std::string class_name() const override { return "StructuredTool"; }

    /// The tool's body for one query.
    boost::asio::awaitable<velk::chat::ToolOutput> delegate_to_agent(std::string query,
                                                                    velk::chat::RunnableConfig config);

    boost::asio::awaitable<velk::chat::ToolOutput> _arun(
        boost::json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager,
        velk::chat::RunnableConfig config) override;

private:
    std::shared_ptr<const DelegationToolManager> manager() const;
    std::weak_ptr<const DelegationToolManager> manager_;
};

/// @brief Turns local sub-agents into delegation tools.
///
/// Held by `shared_ptr` (`std::make_shared<DelegationToolManager>()`): its tools find it
/// through a weak reference.
class DelegationToolManager : public ToolManagerOf<AgentPtr>,
                              public std::enable_shared_from_this<DelegationToolManager> {
public:
    DelegationToolManager() = default;

    /// The agents of the latest registration, in the given order.
    std::vector<AgentPtr> registered_agents;

    /// Replaces both lists, makes one streaming tool per agent and logs
    /// "DelegationToolManager: Created <n> streaming delegation tools for <m> agents".
    std::vector<velk::chat::ToolPtr>& register_resources(std::vector<AgentPtr> agents) override;
    std::vector<std::string> get_resource_names() const override;
    std::string class_name() const override { return "DelegationToolManager"; }

    // ---- tools
    virtual velk::chat::ToolPtr _create_delegation_tool_streaming(const AgentPtr& agent) const;
    /// The older tool, which forwards nothing: `run` of the tool runs the agent through its
    /// `run` on the calling thread; awaited, it awaits the agent's `arun` on the caller's
    /// loop instead, holding no worker thread.
    virtual velk::chat::ToolPtr _create_delegation_tool(const AgentPtr& agent) const;

    // ---- one call
    /// {"configurable": {<agent's thread_id_key>: "delegation_to_<name>_<8 hex>"}} for an agent
    /// with a thread key, {} otherwise.
    virtual boost::json::object _get_configurable_kwargs(const agent::AgentInterface& agent) const;
    /// Reads the sub-agent's whole stream, forwarding its tool events; the last final item
    /// (as JSON), or null when none came.
    /// @throws velk::RuntimeError carrying the content of a status item "failed",
    ///         "canceled", "rejected" or "auth_required" (for the last, its sign-in prompt
    ///         and address) when the stream ended without a final item after it.
    virtual boost::asio::awaitable<boost::json::value> _handle_delegation_streaming(
        AgentPtr agent, std::string query, boost::json::object configurable_kwargs,
        velk::graph::StreamWriter writer) const;
    /// "is_final" when truthy, else whether "status" equals "completed".
    virtual bool _is_delegation_chunk_final(const boost::json::object& chunk) const;
    virtual void _forward_sub_agent_chunk(const boost::json::object& chunk, const velk::graph::StreamWriter& writer) const;
    /// The member named by "event_type" (its text form), or none.
    virtual std::optional<types::A2AStreamEventType> _extract_event_type(const boost::json::object& chunk) const;
    virtual void _forward_tool_call_event(const boost::json::object& chunk, const velk::graph::StreamWriter& writer) const;
    virtual void _forward_tool_result_event(const boost::json::object& chunk,
                                            const velk::graph::StreamWriter& writer) const;
    /// "Processing with tools: " and the called tools' names joined by ", ".
    virtual std::string _create_tool_call_message(const boost::json::object& tool_info) const;

    // ---- results and errors
    /// {"output", "full_final_state": {"artifacts", "references", "metadata", "total_usage"}}.
    virtual boost::json::object _format_final_chunk_sub_agent_output(const boost::json::value& final_result) const;
    /// "[<name>] <answer>", or a command carrying the extras, or the text form of `result`
    /// when building either fails.
    virtual velk::chat::ToolOutput _handle_delegation_response_with_extras(const std::string& agent_name,
                                                                          const boost::json::value& result) const;
    virtual std::optional<boost::json::object> _extract_metadata_from_agent_response(
        const boost::json::value& result) const;
    /// Drops the runtime's bookkeeping keys, keeping the order of the others.
    virtual boost::json::object _filter_metadata(const boost::json::object& metadata) const;
    /// "Error calling agent <name>: <error>", logged with the error attached.
    virtual std::string _handle_delegation_error(const std::string& agent_name, std::exception_ptr exception) const;
    /// Writes the notice "Error in <name>: <error>" as a status update (never an error
    /// event: a sub-agent's failure is the tool's result, not the caller's failure). Never
    /// fails.
    virtual void _notify_error_via_writer(const velk::graph::StreamWriter& writer, const std::string& agent_name,
                                          std::exception_ptr exception) const;
    /// The answer text of an agent result: "output" when present, else the not-found text.
    virtual std::string _handle_delegation_response(const std::string& agent_name,
                                                    const boost::json::value& result) const;

private:
    /// This manager when held by `shared_ptr`, else a plain one (the handling is stateless).
    std::shared_ptr<const DelegationToolManager> shared_from_this_or_plain() const;
};

}  // namespace velk_agents::utils::langgraph::tool_managers
