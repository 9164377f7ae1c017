/*
 * Runs an agent loop in which a language model picks tools and an executor calls them.
 * VELKMultiActionAgent turns the instruction, memory, input and earlier steps into a prompt,
 * invokes the model, and turns its answer into either tool actions or a finish. AgentExecutor
 * builds that agent, hands it to the velk::chat base class, and overrides how one action is
 * carried out. The observation of each action becomes a step, which the next prompt shows to the
 * model. Only the asynchronous path works: the synchronous planning and action methods log a
 * warning and throw.
 */
#include "velk_agents/executor/agent_executor.hpp"

#include "velk_agents/tools/nested_agent_tool.hpp"

#include "velk/errors.hpp"
#include "velk/text.hpp"
#include "velk/utf8.hpp"
#include "velk_core/constants.hpp"
#include "velk_core/utils/logger_manager.hpp"

namespace velk_agents::executor {

namespace asio = boost::asio;
namespace json = boost::json;
using velk::chat::AgentAction;
using velk::chat::AgentDecision;
using velk::chat::AgentFinish;
using velk::chat::AgentStep;
using velk::chat::ToolOutput;
using velk_inference::MultimodalPrompt;
using velk_inference::PromptContent;
using velk_inference::PromptRole;

namespace {

velk::logging::Logger& log() {
    static velk::logging::Logger& l = velk_core::utils::LoggerManager().get_logger("velk_agents.executor.agent_executor");
    return l;
}

// The return after the switch covers a value outside the three enumerators, which is then shown as
// a user role.
const char* role_name(PromptRole r) {
    switch (r) {
        case PromptRole::SYSTEM: return "PromptRole.SYSTEM";
        case PromptRole::USER: return "PromptRole.USER";
        case PromptRole::ASSISTANT: return "PromptRole.ASSISTANT";
    }
    return "PromptRole.USER";
}

// Renders one prompt item for the debug logs in a Python-like notation. The alternatives are tried
// in turn, and the final std::get throws std::bad_variant_access if the item is not a JSON value
// either.
std::string content_text(const PromptContent& c) {
    if (auto* s = std::get_if<std::string>(&c)) return velk::py_repr_str(*s);
    if (auto* t = std::get_if<velk_inference::ToolCall>(&c))
        return "ToolCall(id=" + velk::py_repr_str(t->id) + ", name=" + velk::py_repr_str(t->name) +
               ", args=" + velk::py_repr(t->args) + ")";
    if (auto* r = std::get_if<velk_inference::ToolResult>(&c))
        return "ToolResult(id=" + velk::py_repr_str(r->id) + ", output=" + velk::py_repr(r->output) + ")";
    return velk::py_repr(std::get<json::value>(c));
}

std::string prompt_text(const MultimodalPrompt& prompt) {
    std::string out = "[";
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        if (i) out += ", ";
        out += "(" + std::string(role_name(prompt[i].first)) + ", [";
        for (std::size_t j = 0; j < prompt[i].second.size(); ++j) {
            if (j) out += ", ";
            out += content_text(prompt[i].second[j]);
        }
        out += "])";
    }
    return out + "]";
}

std::string output_text(const velk_inference::MultimodalOutput& o) {
    // Plain text is returned as it is, without the quoting that a response inside an LMOutput
    // gets.
    if (auto* s = std::get_if<std::string>(&o)) return *s;
    const auto& lm = std::get<velk_inference::LMOutput>(o);
    std::string calls = "[";
    for (std::size_t i = 0; i < lm.tool_calls.size(); ++i) {
        if (i) calls += ", ";
        calls += content_text(lm.tool_calls[i]);
    }
    return "LMOutput(response=" + velk::py_repr_str(lm.response) + ", tool_calls=" + calls + "])";
}

// Returns a pointer into the map, so the result is valid only while that map lives. An entry with
// the right name but a null tool is passed over, and the caller then treats the tool as unknown.
const velk::chat::ToolPtr* find_tool(const velk::chat::NameToToolMap& map, const std::string& name) {
    for (const auto& [n, t] : map)
        if (n == name && t) return &t;
    return nullptr;
}

// Copies each field rather than moving it, because the AgentExecutor constructor still reads
// event_emitter from the same options afterwards. The planning agent and the base executor get the
// same tools, so a tool offered by one can be found by the other. A null invoker or tool makes
// this throw before the base executor is built.
velk::chat::AgentExecutorOptions base_options(AgentExecutorOptions& o) {
    velk::chat::AgentExecutorOptions b;
    b.agent = std::make_shared<VELKMultiActionAgent>(o.instruction, o.invoker,
                                                     std::vector<velk::chat::ToolPtr>(o.tools.begin(), o.tools.end()),
                                                     o.event_emitter, o.prompt_memory);
    b.tools = o.tools;
    b.max_iterations = o.max_iterations;
    b.max_execution_time = o.max_execution_time;
    b.verbose = o.verbose;
    b.handle_parsing_errors = o.handle_parsing_errors;
    b.return_intermediate_steps = o.return_intermediate_steps;
    b.early_stopping_method = o.early_stopping_method;
    b.callbacks = o.callbacks;
    return b;
}

}  // namespace

// --- planning agent --------------------------------------------------------------------

VELKMultiActionAgent::VELKMultiActionAgent(std::string instruction_, std::shared_ptr<velk_inference::BaseLMInvoker> invoker_,
                                           std::vector<velk::chat::ToolPtr> tools_,
                                           std::shared_ptr<velk_core::EventEmitter> event_emitter_,
                                           std::optional<MultimodalPrompt> prompt_memory_)
    : instruction(std::move(instruction_)), invoker(std::move(invoker_)), tools(std::move(tools_)),
      event_emitter(std::move(event_emitter_)), prompt_memory(std::move(prompt_memory_)) {
    // Checked once here because aplan and get_allowed_tools dereference these pointers without
    // testing them.
    if (!invoker) throw velk::ValueError("invoker: Field required");
    for (const auto& t : tools)
        if (!t) throw velk::ValueError("tools: Input should be a valid tool");
}

AgentDecision VELKMultiActionAgent::plan(const std::vector<AgentStep>&, velk::chat::Callbacks, const json::object&) {
    log().warning("VELKMultiActionAgent synchronous 'plan' method was called but is not implemented. Use 'aplan' instead.");
    throw velk::NotImplementedError("Synchronous planning is not implemented. Please use the 'aplan' method.");
}

// Always returns a list, in the order of the tools; an agent without tools gives an empty list,
// not an empty optional.
std::optional<std::vector<std::string>> VELKMultiActionAgent::get_allowed_tools() const {
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t->name);
    return names;
}

AgentFinish VELKMultiActionAgent::return_stopped_response(const std::string& early_stopping_method,
                                                          const std::vector<AgentStep>&, const json::object&) {
    // "force" is the only method supported here; other values throw. The finish carries the fixed
    // stop text as its output, and the same text plus a newline as its log.
    if (early_stopping_method == "force")
        return AgentFinish{json::object{{"output", velk::chat::AGENT_STOPPED_TEXT}},
                           std::string(velk::chat::AGENT_STOPPED_TEXT) + "\n"};
    throw velk::ValueError("Got unsupported early_stopping_method `" + early_stopping_method + "`");
}

MultimodalPrompt VELKMultiActionAgent::_create_prompt(const std::vector<AgentStep>& intermediate_steps,
                                                      const json::object& inputs) const {
    MultimodalPrompt prompt;
    // The order is part of the conversation: instruction, remembered turns, current input, then
    // the steps so far, oldest first.
    prompt.emplace_back(PromptRole::SYSTEM, std::vector<PromptContent>{instruction});
    if (prompt_memory)
        for (const auto& entry : *prompt_memory) prompt.push_back(entry);
    // Without an "input" key no user turn is added. A string is sent as text, and a value of
    // another kind stays JSON.
    if (const auto* input = inputs.if_contains("input")) {
        PromptContent c = input->is_string() ? PromptContent(std::string(input->get_string())) : PromptContent(*input);
        prompt.emplace_back(PromptRole::USER, std::vector<PromptContent>{std::move(c)});
    }
    for (std::size_t i = 0; i < intermediate_steps.size(); ++i) {
        const AgentStep& step = intermediate_steps[i];
        // The index keeps ids distinct when one tool is called repeatedly: two steps with "search"
        // give "call_search_0" and "call_search_1". The call and its result below must carry the
        // same id, since that is what pairs them.
        std::string id = "call_" + step.action.tool + "_" + std::to_string(i);
        // Call arguments must be an object, so a bare input such as "cats" is wrapped as {"query":
        // "cats"}.
        json::object args = step.action.tool_input.is_object() ? step.action.tool_input.get_object()
                                                               : json::object{{"query", step.action.tool_input}};
        velk_inference::ToolCall call{id, step.action.tool, std::move(args)};
        // Each step adds two turns, the assistant's call and then a user turn with the result, so
        // three steps add six entries.
        prompt.emplace_back(PromptRole::ASSISTANT, std::vector<PromptContent>{std::move(call)});
        velk_inference::ToolResult result{id, velk::chat::to_json(step.observation)};
        prompt.emplace_back(PromptRole::USER, std::vector<PromptContent>{std::move(result)});
    }
    return prompt;
}

asio::awaitable<AgentDecision> VELKMultiActionAgent::aplan(std::vector<AgentStep> intermediate_steps,
                                                           velk::chat::Callbacks, json::object inputs) {
    MultimodalPrompt prompt = _create_prompt(intermediate_steps, inputs);
    // Has to come before the invocation, which moves the prompt away.
    log().debug("Prompt messages for VELKMultiActionAgent aplan: " + prompt_text(prompt));
    std::optional<velk_inference::LMOutput> output;
    std::exception_ptr unreadable;
    try {
        velk_inference::LMOutput out = co_await invoker->invoke(std::move(prompt), event_emitter);
        output.emplace(std::move(out));
    } catch (const velk_inference::InvokerError& e) {
        // Only an unreadable answer is converted to a parsing failure; other invoker errors, and
        // exceptions of other types, leave aplan unchanged.
        if (e.reason() != velk_inference::InvokerError::Reason::invalid_response) throw;
        unreadable = std::current_exception();
    }
    if (unreadable) {
        // The model's answer could not be read: that is an output parsing failure of this
        // agent, which the loop's handle_parsing_errors deals with.
        velk::chat::OutputParserException parse_error(velk::error_text(unreadable));
        throw parse_error;
    }
    velk_inference::MultimodalOutput response = std::move(*output);
    AgentDecision decision = co_await _parse_response(std::move(response));
    co_return decision;
}

asio::awaitable<std::optional<std::vector<AgentAction>>> VELKMultiActionAgent::_handle_tool_calls(
    std::vector<velk_inference::ToolCall> tool_calls) {
    // An empty optional tells _parse_response that the model asked for no tool, which makes its
    // answer a finish.
    if (tool_calls.empty()) co_return std::nullopt;
    std::vector<AgentAction> actions;
    for (const auto& call : tool_calls) {
        json::object tool_input = call.args;
        std::string action_log = "Invoking: `" + call.name + "` with `" + velk::py_str(tool_input) + "`\n";
        // The action's log wraps the message in extra newlines, while the event below carries the
        // message without them. Events are awaited one by one in call order, before the decision
        // is returned, so they precede the run of the tools they announce.
        actions.push_back(AgentAction{call.name, tool_input, "\n" + action_log + "\n"});
        if (event_emitter) {
            json::value value(action_log);
            co_await event_emitter->emit(std::move(value), velk_core::EventLevel::INFO, velk_core::EventType::DATA);
        }
    }
    co_return actions;
}

asio::awaitable<AgentDecision> VELKMultiActionAgent::_parse_response(velk_inference::MultimodalOutput response) {
    log().debug("Response from LM Invoker in VELKMultiActionAgent: " + output_text(response));
    // A plain string is a final answer. aplan always passes an LMOutput, so its answers take the
    // path below.
    if (auto* text = std::get_if<std::string>(&response)) co_return AgentFinish{json::object{{"output", *text}}, *text};
    auto& lm = std::get<velk_inference::LMOutput>(response);
    auto actions = co_await _handle_tool_calls(lm.tool_calls);
    // Tool calls take precedence: when the model returns both text and calls, the decision holds
    // only the actions, and the text appears just in the debug log.
    if (actions && !actions->empty()) co_return std::move(*actions);
    co_return AgentFinish{json::object{{"output", lm.response}}, lm.response};
}

// --- executor --------------------------------------------------------------------------

std::string loggable_observation(const std::string& text) {
    std::size_t n = velk::utf8_length(text);
    if (n <= MAX_LOGGED_OBSERVATION) return text;
    return velk::utf8_cut(text, MAX_LOGGED_OBSERVATION) + "... [" + std::to_string(n - MAX_LOGGED_OBSERVATION) +
           " more characters]";
}

std::shared_ptr<AgentExecutor> AgentExecutor::create(AgentExecutorOptions options) {
    return std::make_shared<AgentExecutor>(std::move(options));
}

// The base class is initialised first, from copies of the options, so event_emitter is still
// intact for the member after it.
AgentExecutor::AgentExecutor(AgentExecutorOptions options)
    : velk::chat::AgentExecutor(base_options(options)), event_emitter_(options.event_emitter) {}

// Gives a null pointer if the base executor's agent is of another type, so callers must test the
// result.
std::shared_ptr<VELKMultiActionAgent> AgentExecutor::planning_agent() const {
    return std::dynamic_pointer_cast<VELKMultiActionAgent>(agent());
}

// Returns the input unchanged. It is awaited just before the tool runs, and its result goes to the
// tool alone: the step and the callbacks keep the original action.
asio::awaitable<json::value> AgentExecutor::_preprocess_tool_input(json::value tool_input) { co_return tool_input; }

// Returns the output unchanged. It is awaited before logging and before the step is built, so its
// result is what the log and later prompts show.
asio::awaitable<ToolOutput> AgentExecutor::_postprocess_tool_output(ToolOutput tool_output) { co_return tool_output; }

// Reports the action, runs the requested tool and returns the action with its observation.
// Parameters are taken by value so that they live in the coroutine frame across each suspension;
// the pointer from find_tool relies on this.
asio::awaitable<AgentStep> AgentExecutor::_aperform_agent_action(
    velk::chat::NameToToolMap name_to_tool_map, velk::chat::ColorMapping color_mapping, AgentAction agent_action,
    std::shared_ptr<velk::chat::AsyncCallbackManagerForChainRun> run_manager) {
    if (run_manager) {
        // A copy is reported because the original is still needed for the lookup, the input and
        // the final step.
        AgentAction reported = agent_action;
        std::optional<std::string> green = std::string("green");
        co_await run_manager->on_agent_action(std::move(reported), verbose(), green);
    }
    const velk::chat::ToolPtr* found = find_tool(name_to_tool_map, agent_action.tool);
    velk::chat::ToolRunOptions run;
    run.kwargs = action_agent().tool_run_logging_kwargs();
    run.verbose = verbose();
    if (found) {
        velk::chat::ToolPtr tool = *found;
        if (tool->return_direct) run.kwargs["llm_prefix"] = std::string();
        // Only nested agent tools receive the emitter, which lets their events join this run's
        // stream; other tools do not see the extra argument.
        if (dynamic_cast<tools::NestedAgentTool*>(tool.get())) run.kwargs["event_emitter"] = event_emitter_;
        json::value input = co_await _preprocess_tool_input(agent_action.tool_input);
        // A tool missing from the colour mapping runs with the default colour; find avoids adding
        // an entry.
        if (auto c = color_mapping.find(agent_action.tool); c != color_mapping.end()) run.color = c->second;
        // Child callbacks tie the tool's run to this chain run; without a run manager the tool
        // runs with empty callbacks.
        run.callbacks = run_manager ? run_manager->get_child() : velk::chat::Callbacks{};
        ToolOutput observation = co_await tool->arun(std::move(input), std::move(run));
        observation = co_await _postprocess_tool_output(std::move(observation));
        log().info("Tool " + tool->name + " responded: " + loggable_observation(velk::chat::to_text(observation)));
        co_return AgentStep{agent_action, std::move(observation)};
    }
    // An unknown tool name is not an error. InvalidTool receives the requested name and the
    // available ones, and its answer becomes an ordinary observation, so the model can choose
    // again on its next turn. The input and output hooks are not applied on this path.
    json::array names;
    for (const auto& [n, t] : name_to_tool_map) names.push_back(json::value(n));
    json::value invalid_input = json::object{{"requested_tool_name", agent_action.tool}, {"available_tool_names", names}};
    auto invalid = std::make_shared<velk::chat::InvalidTool>();
    run.callbacks = run_manager ? run_manager->get_child() : velk::chat::Callbacks{};
    ToolOutput observation = co_await invalid->arun(std::move(invalid_input), std::move(run));
    log().warning("Invalid tool requested: " + agent_action.tool + ". Observation: " + velk::chat::to_text(observation));
    co_return AgentStep{agent_action, std::move(observation)};
}

AgentStep AgentExecutor::_perform_agent_action(const velk::chat::NameToToolMap&, const velk::chat::ColorMapping&,
                                               const AgentAction&, std::shared_ptr<velk::chat::CallbackManagerForChainRun>) {
    log().warning(
        "AgentExecutor synchronous '_perform_agent_action' was called but is not implemented. Use "
        "'_aperform_agent_action' instead.");
    throw velk::NotImplementedError(
        "Synchronous agent action execution is not implemented. Please use the '_aperform_agent_action' method.");
}

}  // namespace velk_agents::executor
