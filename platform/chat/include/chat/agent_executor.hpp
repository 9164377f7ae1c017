#pragma once
/// @file
/// @brief The classic agent loop: a planning agent proposes actions, the executor runs
/// them as tool calls and hands the steps back, until the agent finishes or a limit stops
/// the run.

#include "chat/agent_types.hpp"
#include "chat/callbacks.hpp"
#include "chat/config.hpp"
#include "chat/tools.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk::chat {

/// What one planning call decides: actions to run, or the run's answer.
using AgentDecision = std::variant<std::vector<AgentAction>, AgentFinish>;

/// The text of a forced stop.
inline constexpr const char* AGENT_STOPPED_TEXT = "Agent stopped due to iteration limit or time limit.";

/// A model reply the agent could not read. With `send_to_llm` the observation and the
/// model's output go back to the model in the error step.
class OutputParserException : public velk::ValueError {
public:
    explicit OutputParserException(const std::string& error, std::optional<std::string> observation = std::nullopt,
                                   std::optional<std::string> llm_output = std::nullopt, bool send_to_llm = false)
        : velk::ValueError(error), observation(std::move(observation)), llm_output(std::move(llm_output)),
          send_to_llm(send_to_llm) {}
    const char* kind() const noexcept override { return "OutputParserException"; }
    std::optional<std::string> observation;
    std::optional<std::string> llm_output;
    bool send_to_llm = false;
};

/// @brief A planning agent.
class BaseAgent {
public:
    virtual ~BaseAgent() = default;

    virtual std::string class_name() const { return "BaseAgent"; }
    /// True for agents that may plan several actions at once.
    virtual bool is_multi_action() const noexcept = 0;

    virtual std::vector<std::string> input_keys() const { return {"input"}; }
    virtual std::vector<std::string> return_values() const { return {"output"}; }

    /// The next actions or the answer, given the steps so far and the run's inputs.
    /// @par Errors `OutputParserException` for a reply it cannot read.
    virtual boost::asio::awaitable<AgentDecision> aplan(std::vector<AgentStep> intermediate_steps, Callbacks callbacks,
                                                        boost::json::object inputs) = 0;
    /// @par Errors `velk::NotImplementedError` unless overridden.
    virtual AgentDecision plan(const std::vector<AgentStep>& intermediate_steps, Callbacks callbacks,
                               const boost::json::object& inputs);

    /// Names of the tools the agent may plan; none accepts any tool set.
    virtual std::optional<std::vector<std::string>> get_allowed_tools() const { return std::nullopt; }

    /// The answer when a limit stops the run: "force" gives `AGENT_STOPPED_TEXT`.
    /// @par Errors `velk::ValueError` "Got unsupported early_stopping_method `<m>`".
    virtual AgentFinish return_stopped_response(const std::string& early_stopping_method,
                                                const std::vector<AgentStep>& intermediate_steps,
                                                const boost::json::object& inputs);

    /// Further named arguments for every tool run; a new mapping per call.
    virtual RunKwargs tool_run_logging_kwargs() const { return {}; }
};

class BaseSingleActionAgent : public BaseAgent {
public:
    bool is_multi_action() const noexcept override { return false; }
};

class BaseMultiActionAgent : public BaseAgent {
public:
    bool is_multi_action() const noexcept override { return true; }
};

/// How a parsing failure of the agent is handled: false raises, true answers the agent
/// "Invalid or incomplete response", a text answers that text, a function its result.
using ParsingErrorHandler = std::variant<bool, std::string, std::function<std::string(const OutputParserException&)>>;

struct AgentExecutorOptions {
    std::shared_ptr<BaseAgent> agent;
    std::vector<ToolPtr> tools;
    bool return_intermediate_steps = false;
    /// None for no limit.
    std::optional<int> max_iterations = 15;
    /// Seconds; none for no limit. The limit cancels the step in flight.
    std::optional<double> max_execution_time;
    std::string early_stopping_method = "force";
    ParsingErrorHandler handle_parsing_errors = false;
    bool verbose = false;
    Callbacks callbacks;
};

using NameToToolMap = std::vector<std::pair<std::string, ToolPtr>>;
using ColorMapping = std::map<std::string, std::string>;

/// @brief Runs an agent in the plan / act loop.
///
/// Each iteration awaits the agent's `aplan` with every step so far; the actions of a plan
/// run side by side and their steps come back in plan order. The run ends with the agent's
/// finish, with a single action of a return-direct tool (its observation is the answer), or
/// with the agent's stopped response once `max_iterations` plans were made or
/// `max_execution_time` passed.
/// @par Errors
/// `velk::ValueError` at construction for a return-direct tool given to a multi-action
/// agent or tools other than the agent allows. A tool's error ends the run unchanged.
/// @par Cancellation
/// Cancelling the caller cancels the step in flight and ends the run with the cancellation.
class AgentExecutor : public std::enable_shared_from_this<AgentExecutor> {
public:
    explicit AgentExecutor(AgentExecutorOptions options);
    virtual ~AgentExecutor() = default;

    virtual std::string class_name() const { return "AgentExecutor"; }

    /// Runs the loop: the result holds the inputs and the agent's return values (and
    /// "intermediate_steps" as [action, observation] pairs when asked for).
    boost::asio::awaitable<boost::json::object> ainvoke(boost::json::object inputs, RunnableConfig config = {});
    /// `ainvoke` on a fresh loop of the calling thread.
    boost::json::object invoke(boost::json::object inputs, RunnableConfig config = {});

    /// The steps of the last finished run.
    const std::vector<AgentStep>& last_intermediate_steps() const noexcept { return last_steps_; }

    const std::shared_ptr<BaseAgent>& agent() const noexcept { return options_.agent; }
    const std::vector<ToolPtr>& tools() const noexcept { return options_.tools; }
    std::optional<int> max_iterations() const noexcept { return options_.max_iterations; }
    std::optional<double> max_execution_time() const noexcept { return options_.max_execution_time; }
    bool verbose() const noexcept { return options_.verbose; }
    const ParsingErrorHandler& handle_parsing_errors() const noexcept { return options_.handle_parsing_errors; }
    const std::string& early_stopping_method() const noexcept { return options_.early_stopping_method; }

    /// Runs one action: the found tool's `arun`, or `InvalidTool` for an unknown name.
    /// @par Lifetimes
    /// The operation is lazy and may start after the caller's arguments are gone, so it
    /// takes them by value.
    virtual boost::asio::awaitable<AgentStep> _aperform_agent_action(
        NameToToolMap name_to_tool_map, ColorMapping color_mapping, AgentAction agent_action,
        std::shared_ptr<AsyncCallbackManagerForChainRun> run_manager);
    /// The synchronous twin; runs the tool's `run`.
    virtual AgentStep _perform_agent_action(const NameToToolMap& name_to_tool_map, const ColorMapping& color_mapping,
                                            const AgentAction& agent_action,
                                            std::shared_ptr<CallbackManagerForChainRun> run_manager);

protected:
    /// The agent the loop drives (`_action_agent`).
    BaseAgent& action_agent() const { return *options_.agent; }

private:
    struct Loop;
    AgentExecutorOptions options_;
    std::vector<AgentStep> last_steps_;
};

/// Colours per tool name for verbose logs, green left out for the agent's own lines.
ColorMapping get_color_mapping(const std::vector<std::string>& items, const std::vector<std::string>& excluded = {"green"});

}  // namespace velk::chat
