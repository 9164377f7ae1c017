#pragma once
/// @file
/// @brief `NestedAgentTool`: a whole agent offered as a tool.

#include "velk_agents/tools/base.hpp"
#include "velk_agents/types/agent_protocol.hpp"

#include <any>
#include <memory>
#include <optional>
#include <string>

namespace velk::logging {
class Logger;
}

namespace velk_agents::tools {

/// @brief Settings of a nested-agent tool.
struct NestedAgentToolOptions {
    /// The tool's name; by default derived from the agent's name.
    std::optional<std::string> name;
    /// The tool's description; by default the agent's.
    std::optional<std::string> description;
    bool return_direct = false;
};

/// @brief Wraps an agent: the tool is named after it, takes one argument "query", and
/// runs by awaiting the agent's `arun`.
///
/// The agent's "response" (else "output", else the text form of its whole result) is the
/// tool's output; its "steps" are appended to the agent's own step log. A failure of the
/// agent becomes the output "Error in <tool name>: <error>"; cancellation passes through.
///
/// The event emitter handed to the agent is the input's "event_emitter" when the call
/// carries one, else the one the caller put into the run context (the agent executor does),
/// so events of a nested agent reach the executor's emitter.
///
/// @par Thread safety
/// Runs on the caller's loop; several runs may be in flight, each appending its step
/// texts in one piece once its agent has answered.
class NestedAgentTool : public BaseTool {
public:
    using Options = NestedAgentToolOptions;

    /// @par Errors `velk::ValueError` for a null agent.
    static std::shared_ptr<NestedAgentTool> create(std::shared_ptr<types::AgentProtocol> nested_agent,
                                                   Options options = {});
    NestedAgentTool(std::shared_ptr<types::AgentProtocol> nested_agent, Options options);

    std::string class_name() const override { return "NestedAgentTool"; }

    const std::shared_ptr<types::AgentProtocol>& nested_agent() const noexcept { return nested_agent_; }
    /// The tool's logger "NestedAgentTool.<name at construction>"; null logs nothing.
    velk::logging::Logger* logger = nullptr;

    /// The argument schema: one required text "query".
    static velk::chat::SchemaPtr args_schema_type();

    /// The tool name for an agent name: ASCII only, lower case, runs of other characters
    /// as one "_", "_" stripped at both ends ("Research Agent!" -> "research_agent").
    static std::string derive_name(const std::string& agent_name);

    bool _has_cached_components() const;
    void _cache_components_from_agent();
    const std::optional<std::any>& cached_llm() const noexcept { return cached_llm_; }
    const std::optional<std::any>& cached_tools() const noexcept { return cached_tools_; }

    /// The output for one agent result.
    velk::chat::ToolOutput _process_agent_result(const boost::json::value& result);

    using BaseTool::_arun;
    using BaseTool::_run;
    /// Named arguments: "query" (required text), "event_emitter" (ignored as JSON: the
    /// emitter comes from the run context), every other entry goes to the agent.
    boost::asio::awaitable<velk::chat::ToolOutput> _arun(ToolArgs args) override;
    /// Refuses: "Tool <name> does not support sync execution. Please use the '_arun' method."
    velk::chat::ToolOutput _run(ToolArgs args) override;

private:
    std::shared_ptr<types::AgentProtocol> nested_agent_;
    std::optional<std::any> cached_llm_;
    std::optional<std::any> cached_tools_;
};

}  // namespace velk_agents::tools
