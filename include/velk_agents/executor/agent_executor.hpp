#pragma once
/// @file
/// @brief The multi-action planning agent `VELKMultiActionAgent` and `AgentExecutor`,
/// which runs it in the classic plan / act loop.

#include <chat/agent_executor.hpp>

#include "velk_core/event/event_emitter.hpp"
#include "velk_inference/lm_invoker/lm_invoker.hpp"
#include "velk_inference/schema/prompt.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk_agents::executor {

/// Longest observation text (code points) an INFO line of a tool response shows; longer
/// ones are cut and marked, so a tool that answers megabytes does not flood the log.
inline constexpr std::size_t MAX_LOGGED_OBSERVATION = 2000;

/// @brief The planning agent: one prompt and one invoker call per step.
///
/// The prompt holds the instruction (system entry), the prompt memory, the user's "input"
/// and, for every earlier step i, the tool call "call_<tool>_<i>" (assistant entry) and
/// its result (user entry). An answer with tool calls gives one action per call, each
/// announced as a DATA event at INFO on the event emitter; an answer without gives the
/// finish {"output": <text>}.
///
/// An answer the invoker could not read (tool call arguments that are not a JSON object,
/// a body that is not the provider's format) is raised as `OutputParserException`, so the
/// loop's `handle_parsing_errors` decides what happens; other invoker failures pass out
/// unchanged.
class VELKMultiActionAgent : public velk::chat::BaseMultiActionAgent {
public:
    VELKMultiActionAgent(std::string instruction, std::shared_ptr<velk_inference::BaseLMInvoker> invoker,
                         std::vector<velk::chat::ToolPtr> tools,
                         std::shared_ptr<velk_core::EventEmitter> event_emitter = nullptr,
                         std::optional<velk_inference::MultimodalPrompt> prompt_memory = std::nullopt);

    std::string class_name() const override { return "VELKMultiActionAgent"; }

    std::string instruction;
    std::shared_ptr<velk_inference::BaseLMInvoker> invoker;
    std::vector<velk::chat::ToolPtr> tools;
    std::shared_ptr<velk_core::EventEmitter> event_emitter;
    std::vector<std::string> input_keys_arg{"input"};
    std::vector<std::string> return_keys_arg{"output"};
    std::optional<velk_inference::MultimodalPrompt> prompt_memory;

    std::vector<std::string> input_keys() const override { return input_keys_arg; }
    std::vector<std::string> return_values() const override { return return_keys_arg; }

    /// Refuses: "Synchronous planning is not implemented. Please use the 'aplan' method."
    velk::chat::AgentDecision plan(const std::vector<velk::chat::AgentStep>& intermediate_steps,
                                   velk::chat::Callbacks callbacks, const boost::json::object& inputs) override;
    boost::asio::awaitable<velk::chat::AgentDecision> aplan(std::vector<velk::chat::AgentStep> intermediate_steps,
                                                            velk::chat::Callbacks callbacks,
                                                            boost::json::object inputs) override;
    /// The tools' names in order, duplicates included.
    std::optional<std::vector<std::string>> get_allowed_tools() const override;
    /// "force": {"output": "Agent stopped due to iteration limit or time limit."}.
    /// @par Errors `velk::ValueError` "Got unsupported early_stopping_method `<m>`".
    velk::chat::AgentFinish return_stopped_response(const std::string& early_stopping_method,
                                                    const std::vector<velk::chat::AgentStep>& intermediate_steps,
                                                    const boost::json::object& inputs) override;
    /// A new empty mapping on every call.
    velk::chat::RunKwargs tool_run_logging_kwargs() const override { return {}; }

    velk_inference::MultimodalPrompt _create_prompt(const std::vector<velk::chat::AgentStep>& intermediate_steps,
                                                    const boost::json::object& inputs) const;
    /// None for no tool calls.
    boost::asio::awaitable<std::optional<std::vector<velk::chat::AgentAction>>> _handle_tool_calls(
        std::vector<velk_inference::ToolCall> tool_calls);
    boost::asio::awaitable<velk::chat::AgentDecision> _parse_response(velk_inference::MultimodalOutput response);
};

/// @brief Settings of an `AgentExecutor`.
struct AgentExecutorOptions {
    std::string instruction;
    std::shared_ptr<velk_inference::BaseLMInvoker> invoker;
    std::vector<velk::chat::ToolPtr> tools;
    std::optional<int> max_iterations = 15;
    /// Seconds; the limit cancels the step in flight.
    std::optional<double> max_execution_time;
    bool verbose = false;
    /// Handed to the planning agent and to nested-agent tools.
    std::shared_ptr<velk_core::EventEmitter> event_emitter;
    velk::chat::ParsingErrorHandler handle_parsing_errors = true;
    std::optional<velk_inference::MultimodalPrompt> prompt_memory;
    // Further settings of the loop.
    bool return_intermediate_steps = false;
    std::string early_stopping_method = "force";
    velk::chat::Callbacks callbacks;
};

/// @brief Runs a `VELKMultiActionAgent` in the plan / act loop.
///
/// One planned action: reported to the run's callbacks, the tool found by name (or
/// `InvalidTool` for a name the executor does not have), its input passed through
/// `_preprocess_tool_input`, run by `arun` with the run arguments ("llm_prefix" for a
/// return-direct tool, "event_emitter" for a `NestedAgentTool`), its output through
/// `_postprocess_tool_output`, and one log line. Runs start through `ainvoke`.
/// @par Errors
/// `velk::ValueError` at construction for a tool with `return_direct` (multi-action agents
/// allow none). A failure of a tool or hook ends the run unchanged.
class AgentExecutor : public velk::chat::AgentExecutor {
public:
    static std::shared_ptr<AgentExecutor> create(AgentExecutorOptions options);
    explicit AgentExecutor(AgentExecutorOptions options);

    std::string class_name() const override { return "AgentExecutor"; }

    const std::shared_ptr<velk_core::EventEmitter>& event_emitter() const noexcept { return event_emitter_; }
    /// The planning agent this executor built.
    std::shared_ptr<VELKMultiActionAgent> planning_agent() const;

    /// Takes its arguments by value: the operation is lazy and may start after the caller's
    /// arguments are gone.
    boost::asio::awaitable<velk::chat::AgentStep> _aperform_agent_action(
        velk::chat::NameToToolMap name_to_tool_map, velk::chat::ColorMapping color_mapping,
        velk::chat::AgentAction agent_action,
        std::shared_ptr<velk::chat::AsyncCallbackManagerForChainRun> run_manager) override;
    /// Refuses: "Synchronous agent action execution is not implemented. Please use the
    /// '_aperform_agent_action' method."
    velk::chat::AgentStep _perform_agent_action(const velk::chat::NameToToolMap& name_to_tool_map,
                                                const velk::chat::ColorMapping& color_mapping,
                                                const velk::chat::AgentAction& agent_action,
                                                std::shared_ptr<velk::chat::CallbackManagerForChainRun> run_manager) override;

    /// The input of a found tool; unchanged by default.
    virtual boost::asio::awaitable<boost::json::value> _preprocess_tool_input(boost::json::value tool_input);
    /// The output of a found tool; unchanged by default.
    virtual boost::asio::awaitable<velk::chat::ToolOutput> _postprocess_tool_output(velk::chat::ToolOutput tool_output);

private:
    std::shared_ptr<velk_core::EventEmitter> event_emitter_;
};

/// The text of an observation for a log line, cut to `MAX_LOGGED_OBSERVATION` code points.
std::string loggable_observation(const std::string& text);

}  // namespace velk_agents::executor
