/*
 * Runs an agent in a loop: ask it for a decision, carry out the actions it names, add the
 * resulting steps to the history and ask again, until it finishes, a return-direct tool answers or
 * a limit stops it. `Loop::run` frames this with the chain callbacks and the time limit, `iterate`
 * repeats the step, and `take_next_step` does one round, including turning parsing errors into
 * steps the agent can read. Tool calls of one round go through `_aperform_agent_action`. The step
 * history is shared by all these stages and also feeds the stopped answer and the intermediate
 * steps of the result.
 */
#include "chat/agent_executor.hpp"

#include "graph/gather.hpp"

#include "velk/errors.hpp"
#include "velk/run_sync.hpp"
#include "velk/text.hpp"

#include <chrono>
#include <cmath>
#include <set>

namespace velk::chat {

namespace asio = boost::asio;
namespace json = boost::json;

// Agents that only plan asynchronously can leave this as it is; the loop below calls `aplan` only.
AgentDecision BaseAgent::plan(const std::vector<AgentStep>&, Callbacks, const json::object&) {
    throw velk::NotImplementedError(class_name() + " does not support synchronous planning.");
}

// Gives the answer of a run that a limit stopped. Only "force" is known here, and it ignores the
// steps and inputs; another method name is an error unless a subclass handles it.
AgentFinish BaseAgent::return_stopped_response(const std::string& early_stopping_method, const std::vector<AgentStep>&,
                                               const json::object&) {
    if (early_stopping_method == "force") return AgentFinish{json::object{{"output", AGENT_STOPPED_TEXT}}, ""};
    throw velk::ValueError("Got unsupported early_stopping_method `" + early_stopping_method + "`");
}

// Hands out the colours left after the exclusions in turn. With "blue" excluded, five items get
// yellow, pink, green, red and yellow again.
ColorMapping get_color_mapping(const std::vector<std::string>& items, const std::vector<std::string>& excluded) {
    static const std::vector<std::string> all = {"blue", "yellow", "pink", "green", "red"};
    std::vector<std::string> colors;
    for (const auto& c : all)
        if (std::find(excluded.begin(), excluded.end(), c) == excluded.end()) colors.push_back(c);
    ColorMapping out;
    // Without this return, the modulo below would divide by zero when every colour is excluded.
    if (colors.empty()) return out;
    for (std::size_t i = 0; i < items.size(); ++i) out[items[i]] = colors[i % colors.size()];
    return out;
}

namespace {

json::array names_json(const std::vector<std::string>& names) { return json::array(names.begin(), names.end()); }

// Searches in order and returns a pointer into the map, valid only while the map lives unchanged;
// null means that no tool has this name.
const ToolPtr* find_tool(const NameToToolMap& map, const std::string& name) {
    for (const auto& [n, t] : map)
        if (n == name) return &t;
    return nullptr;
}

Callbacks child_of(const std::shared_ptr<AsyncCallbackManagerForChainRun>& rm) { return rm ? rm->get_child() : Callbacks{}; }

// A run's time limit on the clock. One of about 290 years or more is past what the clock
// counts in nanoseconds, so converting it would overflow: it is no limit at all (infinity
// included). NaN, which no elapsed time reaches, and a limit of zero or less have passed
// at once.
std::optional<std::chrono::steady_clock::duration> clock_limit(double seconds) {
    using Duration = std::chrono::steady_clock::duration;
    if (std::isnan(seconds) || seconds <= 0) return Duration::zero();
    // 9.2e9 seconds are 9.2e18 nanoseconds, just under the signed 64-bit maximum of about
    // 9.223e18.
    if (seconds >= 9.2e9) return std::nullopt;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Rejects a bad setup at construction, so the loop can use the agent and the tools without null
// checks.
AgentExecutor::AgentExecutor(AgentExecutorOptions options) : options_(std::move(options)) {
    if (!options_.agent) throw velk::ValueError("AgentExecutor needs an agent");
    std::vector<std::string> names;
    for (const auto& t : options_.tools) {
        if (!t) throw velk::ValueError("AgentExecutor got a null tool");
        names.push_back(t->name);
    }
    if (auto allowed = options_.agent->get_allowed_tools()) {
        // Compared as sets, so neither order nor repeated names matter: allowed [a, b] matches
        // provided [b, a].
        std::set<std::string> a(allowed->begin(), allowed->end()), b(names.begin(), names.end());
        if (a != b)
            throw velk::ValueError("Allowed tools (" + velk::py_repr(names_json(*allowed)) +
                                   ") different than provided tools (" + velk::py_repr(names_json(names)) + ")");
    }
    // One round of a multi-action agent can yield several observations, so no single one could
    // stand as the final answer.
    if (options_.agent->is_multi_action())
        for (const auto& t : options_.tools)
            if (t->return_direct)
                throw velk::ValueError("Tools that have `return_direct=True` are not allowed in multi-action agents");
}

// Runs one action and pairs it with its observation. The parameters are taken by value so that
// they live in the coroutine's frame across each suspension, whatever happens to the caller's
// copies. Errors thrown by the tool are not caught here and end the run.
asio::awaitable<AgentStep> AgentExecutor::_aperform_agent_action(NameToToolMap name_to_tool_map,
                                                                 ColorMapping color_mapping, AgentAction agent_action,
                                                                 std::shared_ptr<AsyncCallbackManagerForChainRun> run_manager) {
    if (run_manager) {
        // The callback consumes its argument, while the action is still needed for the look-up and
        // the returned step.
        AgentAction reported = agent_action;
        std::optional<std::string> green = std::string("green");
        co_await run_manager->on_agent_action(std::move(reported), options_.verbose, green);
    }
    ToolRunOptions run;
    run.verbose = options_.verbose;
    // The tool run is told to the chain run's children, or to nobody when there is no manager.
    run.callbacks = child_of(run_manager);
    run.kwargs = action_agent().tool_run_logging_kwargs();
    if (const ToolPtr* tool = find_tool(name_to_tool_map, agent_action.tool)) {
        if ((*tool)->return_direct) run.kwargs["llm_prefix"] = std::string();
        auto color = color_mapping.find(agent_action.tool);
        if (color != color_mapping.end()) run.color = color->second;
        // Holds its own reference to the tool for the whole call.
        ToolPtr t = *tool;
        json::value input = agent_action.tool_input;
        ToolOutput observation = co_await t->arun(std::move(input), std::move(run));
        co_return AgentStep{agent_action, std::move(observation)};
    }
    // An unknown tool name does not fail the run. `InvalidTool` is given the requested name and
    // the available ones, and its answer becomes the observation, which lets the agent choose
    // again.
    json::array names;
    for (const auto& [n, t] : name_to_tool_map) names.push_back(json::value(n));
    json::object invalid{{"requested_tool_name", agent_action.tool}, {"available_tool_names", std::move(names)}};
    auto tool = std::make_shared<InvalidTool>();
    json::value input = std::move(invalid);
    ToolOutput observation = co_await tool->arun(std::move(input), std::move(run));
    co_return AgentStep{agent_action, std::move(observation)};
}

// Blocking counterpart of `_aperform_agent_action`, with the same look-up, options and fallback
// for unknown names. Nothing suspends here, so references are enough for the parameters.
AgentStep AgentExecutor::_perform_agent_action(const NameToToolMap& name_to_tool_map, const ColorMapping& color_mapping,
                                               const AgentAction& agent_action,
                                               std::shared_ptr<CallbackManagerForChainRun> run_manager) {
    if (run_manager) run_manager->on_agent_action(agent_action, options_.verbose, std::string("green"));
    ToolRunOptions run;
    run.verbose = options_.verbose;
    run.callbacks = run_manager ? run_manager->get_child() : Callbacks{};
    run.kwargs = action_agent().tool_run_logging_kwargs();
    if (const ToolPtr* tool = find_tool(name_to_tool_map, agent_action.tool)) {
        if ((*tool)->return_direct) run.kwargs["llm_prefix"] = std::string();
        auto color = color_mapping.find(agent_action.tool);
        if (color != color_mapping.end()) run.color = color->second;
        return AgentStep{agent_action, (*tool)->run(agent_action.tool_input, std::move(run))};
    }
    json::array names;
    for (const auto& [n, t] : name_to_tool_map) names.push_back(json::value(n));
    auto tool = std::make_shared<InvalidTool>();
    json::value input = json::object{{"requested_tool_name", agent_action.tool}, {"available_tool_names", std::move(names)}};
    return AgentStep{agent_action, tool->run(std::move(input), std::move(run))};
}

// The stages of a run as static coroutines. They take the executor as a shared pointer, so it
// stays alive while a run is suspended.
struct AgentExecutor::Loop {
    using StepResult = std::variant<AgentFinish, std::vector<AgentStep>>;

    // One round: plan, then act. The result is either the agent's finish or the steps of this
    // round, which the caller has to add to the history. The reference parameters must outlive the
    // await; `run` keeps them in its own frame.
    static asio::awaitable<StepResult> take_next_step(std::shared_ptr<AgentExecutor> self, const NameToToolMap& tools,
                                                      const ColorMapping& colors, const json::object& inputs,
                                                      const std::vector<AgentStep>& steps,
                                                      std::shared_ptr<AsyncCallbackManagerForChainRun> rm) {
        BaseAgent& agent = self->action_agent();
        std::optional<AgentDecision> decision;
        // The error is carried out of the catch block because `co_await` is not allowed inside a
        // handler, and the answer to it awaits a tool.
        std::optional<OutputParserException> parse_error;
        try {
            std::vector<AgentStep> so_far = steps;
            json::object in = inputs;
            Callbacks child = child_of(rm);
            AgentDecision d = co_await agent.aplan(std::move(so_far), std::move(child), std::move(in));
            decision.emplace(std::move(d));
        } catch (const OutputParserException& e) {
            parse_error.emplace(e);
        }
        if (parse_error) {
            const auto& handler = self->options_.handle_parsing_errors;
            const auto* flag = std::get_if<bool>(&handler);
            // With the handler set to false, a parsing error ends the run; the original exception
            // travels along as the cause.
            if (flag && !*flag)
                throw velk::ValueError(
                    "An output parsing error occurred. In order to pass this error back to the agent and have it try "
                    "again, pass `handle_parsing_errors=True` to the AgentExecutor. This is the error: " +
                        std::string(parse_error->what()),
                    std::make_exception_ptr(*parse_error));
            std::string text = parse_error->what();
            std::string observation;
            if (flag) {
                // An error marked for the model supplies both the observation and the raw model
                // output as the log. Otherwise the agent gets only a fixed sentence, and the log
                // keeps the error text.
                if (parse_error->send_to_llm) {
                    observation = parse_error->observation.value_or("None");
                    text = parse_error->llm_output.value_or("None");
                } else {
                    observation = "Invalid or incomplete response";
                }
            } else if (const auto* s = std::get_if<std::string>(&handler)) {
                observation = *s;
            } else {
                // The third form of the handler is a function that builds the observation from the
                // error; what it throws ends the run.
                observation = std::get<std::function<std::string(const OutputParserException&)>>(handler)(*parse_error);
            }
            // The parsing error is recorded as an ordinary step under a made-up tool name.
            // `ExceptionTool` gives the observation back, so the agent sees its mistake in the
            // history at the next planning call.
            AgentAction action{"_Exception", json::value(observation), text};
            ToolRunOptions run;
            run.verbose = self->options_.verbose;
            run.callbacks = child_of(rm);
            run.kwargs = agent.tool_run_logging_kwargs();
            auto tool = std::make_shared<ExceptionTool>();
            json::value input = action.tool_input;
            ToolOutput obs = co_await tool->arun(std::move(input), std::move(run));
            std::vector<AgentStep> out;
            out.push_back(AgentStep{std::move(action), std::move(obs)});
            co_return StepResult{std::move(out)};
        }
        if (auto* finish = std::get_if<AgentFinish>(&*decision)) co_return StepResult{std::move(*finish)};
        auto& actions = std::get<std::vector<AgentAction>>(*decision);
        std::vector<std::function<asio::awaitable<AgentStep>()>> ops;
        // Each operation copies its action but refers to the tools and colours, which is sound
        // because `gather` is awaited here, before those maps can go away.
        for (const auto& a : actions)
            ops.push_back([self, &tools, &colors, a, rm]() { return self->_aperform_agent_action(tools, colors, a, rm); });
        std::vector<AgentStep> done = co_await graph::gather<AgentStep>(std::move(ops));
        co_return StepResult{std::move(done)};
    }

    // Turns a step into the final answer when its tool is marked return-direct; a step whose name
    // matches no provided tool gives none. The observation is stored under the agent's first
    // return value, or "output" if it names none: with ["answer"] the result is {"answer":
    // observation}.
    static std::optional<AgentFinish> tool_return(const AgentExecutor& self, const AgentStep& step) {
        for (const auto& t : self.options_.tools) {
            if (t->name != step.action.tool) continue;
            if (!t->return_direct) return std::nullopt;
            auto keys = self.options_.agent->return_values();
            std::string key = keys.empty() ? "output" : keys.front();
            return AgentFinish{json::object{{key, to_json(step.observation)}}, ""};
        }
        return std::nullopt;
    }

    /// The iterations; none when a limit stopped them.
    static asio::awaitable<std::optional<AgentFinish>> iterate(std::shared_ptr<AgentExecutor> self, const NameToToolMap& tools,
                                                               const ColorMapping& colors, const json::object& inputs,
                                                               std::vector<AgentStep>& steps,
                                                               std::shared_ptr<AsyncCallbackManagerForChainRun> rm) {
        const auto start = std::chrono::steady_clock::now();
        int iterations = 0;
        double elapsed = 0;
        // The limits are checked between rounds only, so a round that has begun is not cut short
        // here; `run` adds a timeout for that. With `max_iterations` 2, rounds start at counts 0
        // and 1 and the third check stops. A limit of 0 stops before any planning.
        auto should_continue = [&] {
            if (self->options_.max_iterations && iterations >= *self->options_.max_iterations) return false;
            if (self->options_.max_execution_time && elapsed >= *self->options_.max_execution_time) return false;
            return true;
        };
        while (should_continue()) {
            StepResult next = co_await take_next_step(self, tools, colors, inputs, steps, rm);
            if (auto* finish = std::get_if<AgentFinish>(&next)) co_return std::move(*finish);
            auto& new_steps = std::get<std::vector<AgentStep>>(next);
            // Steps are copied rather than moved because `tool_return` still reads the new ones
            // below.
            for (auto& s : new_steps) steps.push_back(s);
            // A direct return needs exactly one step in the round. It comes after the history is
            // extended, so the step also appears among the intermediate steps.
            if (new_steps.size() == 1)
                if (auto direct = tool_return(*self, new_steps.front())) co_return direct;
            ++iterations;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        co_return std::nullopt;
    }

    // A whole run from start report to merged result. After the start has been reported, a run
    // ends with the finish and end reports, with an error report, or, on cancellation, with no
    // closing report.
    static asio::awaitable<json::object> run(std::shared_ptr<AgentExecutor> self, json::object inputs, RunnableConfig config) {
        // The executor's own handlers come first, followed by those of this call.
        Callbacks handlers = self->options_.callbacks;
        for (const auto& h : config.callbacks) handlers.push_back(h);
        AsyncCallbackManager manager(handlers);
        std::string chain_name = self->class_name();
        auto rm = co_await manager.on_chain_start(chain_name, inputs);

        NameToToolMap tools;
        std::vector<std::string> names;
        for (const auto& t : self->options_.tools) {
            bool replaced = false;
            for (auto& entry : tools)
                if (entry.first == t->name) {
                    // A repeated name keeps its first position but takes the later tool, so names
                    // in the map, and thus in the colours, stay unique.
                    entry.second = t;
                    replaced = true;
                }
            if (!replaced) {
                tools.emplace_back(t->name, t);
                names.push_back(t->name);
            }
        }
        ColorMapping colors = get_color_mapping(names);
        // The history lives outside the iterations, so steps completed before a timeout are still
        // there for the stopped answer.
        auto steps = std::make_shared<std::vector<AgentStep>>();

        std::optional<AgentFinish> finish;
        std::exception_ptr failure;
        try {
            std::optional<std::chrono::steady_clock::duration> limit;
            if (self->options_.max_execution_time) limit = clock_limit(*self->options_.max_execution_time);
            if (limit) {
                std::function<asio::awaitable<std::optional<AgentFinish>>()> op = [self, &tools, &colors, &inputs, steps, rm]() {
                    return iterate(self, tools, colors, inputs, *steps, rm);
                };
                auto r = co_await graph::with_timeout<std::optional<AgentFinish>>(std::move(op), *limit);
                // Two levels of optional: an empty `r` means that no result came in time, an empty
                // inner value that `iterate` stopped at a limit. Both leave `finish` unset and
                // lead to the stopped response below.
                if (r) finish = std::move(*r);
            } else {
                finish = co_await iterate(self, tools, colors, inputs, *steps, rm);
            }
            if (!finish)
                finish = self->options_.agent->return_stopped_response(self->options_.early_stopping_method, *steps, inputs);
        } catch (...) {
            // Kept for after the handler, since reporting the error needs `co_await`. The stopped
            // response is built inside the try, so an unsupported stopping method is reported like
            // other failures.
            failure = std::current_exception();
        }
        if (failure) {
            // Cancellation is passed on without being reported as a chain error.
            if (!velk::is_cancellation(failure)) co_await rm->on_chain_error(failure);
            std::rethrow_exception(failure);
        }
        AgentFinish done = std::move(*finish);
        std::optional<std::string> green = std::string("green");
        // The callback gets a copy because `done` supplies the outputs next.
        AgentFinish reported = done;
        co_await rm->on_agent_finish(std::move(reported), self->options_.verbose, green);
        json::object outputs = done.return_values;
        if (self->options_.return_intermediate_steps) {
            json::array list;
            // Each step becomes a pair [action, observation] in JSON form.
            for (const auto& s : *steps) list.push_back(json::array{s.action.to_json(), to_json(s.observation)});
            outputs["intermediate_steps"] = std::move(list);
        }
        json::object copy = outputs;
        co_await rm->on_chain_end(std::move(copy));
        // Set only when a run succeeds; a failed or cancelled one leaves the steps of the previous
        // success.
        self->last_steps_ = *steps;
        // Outputs win over inputs of the same name: {"q": 1, "output": "x"} with output "y" gives
        // {"q": 1, "output": "y"}.
        json::object result = inputs;
        for (auto& [k, v] : outputs) result[k] = v;
        co_return result;
    }
};

asio::awaitable<json::object> AgentExecutor::ainvoke(json::object inputs, RunnableConfig config) {
    // `shared_from_this` requires the executor to be owned by a shared pointer and throws
    // `std::bad_weak_ptr` otherwise.
    return Loop::run(shared_from_this(), std::move(inputs), std::move(config));
}

// Drives the same coroutine as `ainvoke`, so limits, callbacks and results follow the same rules.
json::object AgentExecutor::invoke(json::object inputs, RunnableConfig config) {
    auto self = shared_from_this();
    return velk::run_sync([&] { return Loop::run(self, inputs, config); });
}

}  // namespace velk::chat
