/*
 * Drives an agent whose behaviour is a compiled state graph: it gathers tools, has a subclass
 * define the graph over them, and runs that graph to a single result, a text stream or an event
 * stream. Tools from four sources are merged into one list, and a change to them normally leads to
 * a fresh graph that replaces the shared pointer. post_construct has to come before a registration
 * or a run, since it makes the tool managers and the first graph. Runs first list MCP tools when
 * servers are configured, then take their own pointer to the current graph. Streams wrap the graph
 * in a guard that turns ordinary errors into a last failure item and lets cancellation through.
 */
#include "velk_agents/agent/base_langgraph_agent.hpp"

#include "held.hpp"
#include "velk_agents/agent/operations.hpp"

#include "velk_agents/mcp/client/langchain.hpp"
#include "velk_agents/tools/tool_config_injector.hpp"
#include "velk_agents/utils/langgraph/tool_managers/a2a_tool_manager.hpp"
#include "velk_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "velk_agents/utils/logger_manager.hpp"
#include "velk_agents/utils/metadata_helper.hpp"
#include "velk_agents/utils/token_usage_helper.hpp"

#include "velk_core/event/event_handler.hpp"

#include <chat/add_messages.hpp>

#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/parked.hpp>
#include <velk/run_sync.hpp>
#include <velk/text.hpp>
#include <velk/truthy.hpp>
#include <velk/utf8.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <optional>
#include <type_traits>

namespace velk_agents::agent {

namespace asio = boost::asio;
namespace json = boost::json;
namespace tm = utils::langgraph::tool_managers;
using types::A2AEvent;
using types::A2AStreamEventType;
using velk::chat::AIMessage;
using velk::chat::ToolMessage;
using velk::chat::ToolPtr;
using velk::graph::State;

namespace {

// The reference is looked up on the first call and kept in a function-local static, so later calls
// skip the name lookup.
velk::logging::Logger& logger() {
    static auto& l = utils::LoggerManager().get_logger("velk_agents.agent.base_langgraph_agent");
    return l;
}

// Calls logger() while this translation unit's statics are initialised, so the logger is
// registered before an agent is made. The value itself is never read, hence maybe_unused.
[[maybe_unused]] const bool logger_made = (logger(), true);

// Logs with the exception attached to the record, so a handler gets the exception itself besides
// the message text.
void log_with(int level, const std::string& message, std::exception_ptr e) {
    velk::logging::LogOptions options;
    options.exception = std::move(e);
    logger().log(level, message, std::move(options));
}

}  // namespace

// A gate that lets one MCP registration of an agent run at a time. The agent, the registering
// coroutine and its GateHold each own it through a shared pointer, so it lives until the last of
// them lets go.
struct BaseLangGraphAgent::McpGate {
    // Read in the waiting loop and set right after it with no suspension in between, so another
    // coroutine on the same thread cannot slip in between check and set.
    bool busy = false;
    // Coroutines parked here test busy again after a wake; being woken does not by itself grant
    // the gate.
    velk::ParkedGroup waiting;
};

namespace {

/// Holds the gate for one registration; lets the next one in when it goes.
class GateHold {
public:
    explicit GateHold(std::shared_ptr<BaseLangGraphAgent::McpGate> gate) : gate_(std::move(gate)) {}
    // The flag is cleared before the wake, so a woken waiter finds the gate free. All waiters are
    // woken: the first to resume sets busy again and the others park once more.
    ~GateHold() {
        if (!gate_) return;
        gate_->busy = false;
        gate_->waiting.wake_all();
    }
    // A copy would release the gate a second time, possibly while another registration holds it.
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    std::shared_ptr<BaseLangGraphAgent::McpGate> gate_;
};

/// The background run of a text stream on the invoker path.
struct RunTask {
    // The timer serves as an event. With its expiry at the largest time point it does not fire on
    // its own; cancelling it is what wakes the waiter.
    explicit RunTask(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
    // Its slot is bound to the spawned run, so emitting on it asks that run to stop.
    asio::cancellation_signal signal;
    asio::steady_timer done;
    // Null when the run ended well. It is written before the timer is cancelled, so a woken waiter
    // can read it.
    std::exception_ptr error;
    // Cancelling a timer that nobody waits on leaves no trace, so this flag is what tells a late
    // waiter that the run is already over.
    bool finished = false;
};

// Returns once the run has ended, at once if it already has. The task is taken by value, so the
// timer and the flag outlive the suspension. The run's own error is not thrown here; callers look
// at task->error themselves.
asio::awaitable<void> wait_finished(std::shared_ptr<RunTask> task) {
    while (!task->finished) {
        // as_tuple hands the abort back as a value. Without it the cancel that announces the
        // finish would surface here as an exception.
        auto [ec] = co_await task->done.async_wait(asio::as_tuple(asio::deferred));
        (void)ec;
        // Tested before the cancellation state, so a run that finished just as the waiter was
        // cancelled still counts as finished.
        if (task->finished) break;
        // The wait is also aborted when the waiting coroutine itself is cancelled. The
        // cancellation state separates that case from another wake, which just waits again.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// Lets guard_stream tell at compile time whether an error handler returns its item directly or
// through a coroutine.
template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<asio::awaitable<T>> : std::true_type {};

/// The guard of a stream entry. Runs `body`; cancellation passes through unless
/// `on_cancel` (given the writer) returns true to end the stream quietly; an ordinary error
/// goes to `on_error` with its text, which logs it and gives the failure item to yield last
/// (none to yield nothing). `on_error` may be a coroutine, for clean-up that waits, and may
/// rethrow.
template <class Item, class Body, class OnError, class OnCancel>
asio::awaitable<void> guard_stream(typename velk::AsyncStream<Item>::Writer& out, Body body, OnError on_error,
                                   OnCancel on_cancel) {
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block, and both the error handler and the final yield may have to wait.
    std::exception_ptr failure;
    try {
        auto run = body();
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Cancellation is sorted out before any text is made, so it does not reach on_error or become
    // a failure item.
    if (velk::is_cancellation(failure)) {
        if (on_cancel(out)) co_return;
        std::rethrow_exception(failure);
    }
    const std::string text = velk::error_text(failure);
    std::optional<Item> item;
    // Only one branch is compiled for a given handler, so a plain handler needs no coroutine and a
    // waiting one is awaited before its item is used.
    if constexpr (is_awaitable<std::invoke_result_t<OnError&, const std::exception_ptr&, const std::string&>>::value) {
        auto handling = on_error(failure, text);
        item = co_await std::move(handling);
    } else {
        item = on_error(failure, text);
    }
    // The failure item goes through the same writer as the normal items, so the reader sees it
    // after everything already delivered, and then the stream ends normally.
    if (item) co_await out.yield(std::move(*item));
}

template <class Item, class Body, class OnError>
asio::awaitable<void> guard_stream(typename velk::AsyncStream<Item>::Writer& out, Body body, OnError on_error) {
    auto guarded = guard_stream<Item>(out, std::move(body), std::move(on_error),
                                      [](const typename velk::AsyncStream<Item>::Writer&) { return false; });
    co_await std::move(guarded);
}

/// Hands every item of `inner` on to `out`.
template <class Item>
asio::awaitable<void> forward_stream(velk::AsyncStream<Item>& inner, typename velk::AsyncStream<Item>::Writer& out) {
    // Each item is handed over before the next is asked for, so the inner stream is pulled no
    // faster than the reader accepts. An empty result marks its end; an exception from either side
    // leaves the loop unchanged.
    while (true) {
        auto next = inner.next();
        auto item = co_await std::move(next);
        if (!item) break;
        co_await out.yield(std::move(*item));
    }
}

// Missing references and a value that is not an array both give an empty list rather than an
// error.
utils::References references_of(const State& state) {
    utils::References refs;
    if (const auto* r = state.json("references"); r && r->is_array())
        for (const auto& item : r->get_array()) refs.push_back(utils::reference_item_from_json(item));
    return refs;
}

// The list holds pointers, so copying the vector alone would share the messages. Null entries stay
// as null, which keeps every message at its index.
velk::graph::Messages deep_copy(const velk::graph::Messages& messages) {
    velk::graph::Messages out;
    out.reserve(messages.size());
    for (const auto& m : messages) out.push_back(m ? m->clone() : m);
    return out;
}

// Message lists are cloned entry by entry; values of other kinds are handed to set as they are.
State deep_copy(const State& state) {
    State out;
    for (const auto& [key, value] : state) {
        if (const auto* msgs = std::get_if<velk::graph::Messages>(&value)) out.set(key, deep_copy(*msgs));
        else out.set(key, value);
    }
    return out;
}

/// A custom stream item as a stream item: an event when its type names one, else the mapping.
A2AStreamItem custom_item(const json::object& data) {
    // All three tests must hold before a conversion is tried: the key exists, is a string and
    // names a known event type. A mapping with an unknown type, say "progress_note" if no such
    // type exists, is passed on unchanged.
    if (const auto* t = data.if_contains("event_type"); t && t->is_string() && types::find_a2a_stream_event_type(t->get_string())) {
        try {
            return json::value_to<A2AEvent>(json::value(data));
        } catch (const velk::Error&) {
            // Fields of an unexpected shape: passed on as the mapping it is.
        }
    }
    return data;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Arguments

bool RunKwargs::contains(std::string_view key) const noexcept {
    // The emitter is answered from its typed field alone, even if values has a key of that name.
    // The two keys below fall through to values when their typed field is unset.
    if (key == "event_emitter") return static_cast<bool>(event_emitter);
    if (key == "messages" && messages) return true;
    if (key == "configurable" && configurable) return true;
    return values.contains(key);
}

// Looks in values only. A key held in a typed field can therefore be reported by contains and
// still give null here.
const json::value* RunKwargs::find(std::string_view key) const noexcept { return values.if_contains(key); }

// Copies the part of the options that the base class takes and leaves the rest in place. The
// constructor calls it while initialising the base, which comes before the members that move the
// remaining fields out.
BaseAgentOptions BaseLangGraphAgentOptions::base_options() const {
    BaseAgentOptions o;
    o.description = description;
    o.model = model;
    std::vector<ToolPtr> list;
    // An absent list and an empty one end the same way, as an empty list.
    if (tools && !tools->empty()) list = *tools;
    o.tools = std::move(list);
    o.config = config;
    o.tool_configs = tool_configs;
    o.kwargs = kwargs;
    return o;
}

// ---------------------------------------------------------------------------------------
// Construction

BaseLangGraphAgent::BaseLangGraphAgent(std::string agent_name, std::string agent_instruction,
                                       BaseLangGraphAgentOptions options)
    : BaseAgent(std::move(agent_name), std::move(agent_instruction), options.base_options()),
      state_schema(std::move(options.state_schema)),
      event_emitter(std::move(options.event_emitter)),
      checkpointer(std::move(options.checkpointer)),
      thread_id_key_(std::move(options.thread_id_key)),
      mcp_gate_(std::make_shared<McpGate>()) {}

// Needs the agent to be owned by a shared pointer already, so it cannot be used from the
// constructor. The cast is unchecked because the object is known to be of this class here.
std::shared_ptr<BaseLangGraphAgent> BaseLangGraphAgent::shared_self() {
    return std::static_pointer_cast<BaseLangGraphAgent>(shared_from_this());
}

// Separate from the constructor because building the graph calls define_graph, and an override in
// a subclass is not reached while the base is still being constructed. The managers come first, as
// later registrations use them without a null test. Until the last line succeeds there is no graph
// to run.
void BaseLangGraphAgent::post_construct() {
    a2a_tool_manager = std::make_shared<tm::A2AToolManager>();
    delegation_tool_manager = std::make_shared<tm::DelegationToolManager>();
    regular_tools = _resolve_and_validate_tools();
    // MCP tools start out empty and are listed when a run begins, so the first graph holds the
    // regular tools alone.
    mcp_tools.clear();
    resolved_tools = regular_tools;
    _compiled_graph = _build_and_compile_graph();
}

// Builds the list of usable regular tools from the configured ones. The result shares the tool
// objects with the input, so configuration applied here is visible to everyone else holding the
// same tool.
std::vector<ToolPtr> BaseLangGraphAgent::_resolve_and_validate_tools() {
    std::vector<ToolPtr> resolved;
    for (const auto& tool : tools) {
        if (!tool) {
            logger().warning("Agent '" + name + "': Tool None is not a LangChain BaseTool, skipping");
            continue;
        }
        // Happens before _sanitize_tool_names runs on this list, so the per-tool configuration is
        // looked up under the name the tool has at this moment.
        _configure_injected_tool(tool);
        resolved.push_back(tool);
    }
    logger().debug("Agent '" + name + "': Resolved " + std::to_string(resolved.size()) +
                   " regular tools for LangGraph");
    return resolved;
}

// Renames the tool objects themselves. As the source lists hold the same pointers, regular and MCP
// tools show the new name there too, which the name check in MCP registration builds on.
void BaseLangGraphAgent::_sanitize_tool_names() {
    for (auto& tool : resolved_tools)
        if (tool) tool->name = name_preprocessor->sanitize_tool_name(tool->name);
}

// Returns the new graph instead of storing it. Callers assign the result, so when this throws, the
// graph they had stays in place.
std::shared_ptr<velk::graph::CompiledStateGraph> BaseLangGraphAgent::_build_and_compile_graph() {
    _sanitize_tool_names();
    std::exception_ptr failure;
    try {
        // The lambda is called on the spot, which lets the builder be initialised from one of two
        // schemas without being default-constructed first.
        velk::graph::StateGraph builder = [&] {
            if (state_schema) return velk::graph::StateGraph(*state_schema);
            // DefaultAgentState: only the message list, merged by add_messages.
            velk::graph::StateSchema default_agent_state;
            // With add_messages as the merge rule, messages returned by a node are combined with
            // the existing list instead of replacing it.
            default_agent_state.field("messages", velk::chat::add_messages);
            return velk::graph::StateGraph(std::move(default_agent_state));
        }();
        // The subclass both fills in the builder and compiles it; what it returns is used as it
        // is.
        auto compiled = define_graph(builder);
        logger().info("Agent '" + name + "': Successfully compiled LangGraph with " +
                      std::to_string(resolved_tools.size()) + " total tools");
        return compiled;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation keeps its own type. Wrapped in a RuntimeError it would look like a failed build
    // to the callers.
    if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
    const std::string text = velk::error_text(failure);
    logger().error("Agent '" + name + "': Failed to build LangGraph: " + text);
    // The original exception travels along as the cause, while its text is repeated in the message
    // for those who only print that.
    throw velk::RuntimeError("Failed to build LangGraph for agent '" + name + "': " + text, failure);
}

// Must be overridden. Runs call it before their error handling starts, so this error reaches the
// caller without being wrapped as an execution failure.
velk::graph::State BaseLangGraphAgent::_prepare_graph_input(const json::value&, const RunKwargs&) {
    throw velk::NotImplementedError("Agent '" + name + "': Subclasses must implement _prepare_graph_input method");
}

// Must be overridden as well. _arun_body calls it inside its guarded part, so this error arrives
// there as "Graph execution failed".
json::value BaseLangGraphAgent::_format_graph_output(const State&) {
    throw velk::NotImplementedError("Agent '" + name + "': Subclasses must implement _format_graph_output method");
}

// Must be overridden too. The first call comes from post_construct, so a subclass without it fails
// there with "Failed to build LangGraph".
std::shared_ptr<velk::graph::CompiledStateGraph> BaseLangGraphAgent::define_graph(velk::graph::StateGraph&) {
    throw velk::NotImplementedError("Agent '" + name + "': Subclasses must implement define_graph method");
}

// ---------------------------------------------------------------------------------------
// Per-tool configuration

void BaseLangGraphAgent::_configure_injected_tool(const ToolPtr& tool) {
    // A tool that does not qualify skips both steps, so agent defaults from tool_configs are not
    // applied to it here either. For the others the capabilities go in before the defaults are
    // set.
    if (!_should_auto_inject_config(*tool)) return;
    _auto_inject_config_capabilities(tool);
    _apply_agent_config_to_tool(tool);
}

// Qualifies a tool that declares a tool_config_schema but has no config_schema yet; one that
// already has a config_schema is left alone.
bool BaseLangGraphAgent::_should_auto_inject_config(const velk::chat::BaseTool& tool) const {
    return tool.tool_config_schema != nullptr && tool.config_schema == nullptr;
}

// A failure is logged and swallowed, so the tool stays in the list and _apply_agent_config_to_tool
// still runs for it.
void BaseLangGraphAgent::_auto_inject_config_capabilities(const ToolPtr& tool) {
    try {
        // A separate copy of the pointer is moved into the call, so the tool keeps its own
        // tool_config_schema.
        velk::chat::SchemaPtr schema = tool->tool_config_schema;
        velk_agents::tools::inject_config_methods_into_tool(*tool, std::move(schema));
        logger().debug("Agent '" + name + "': Auto-injected config capabilities into tool '" + tool->name + "'");
    } catch (...) {
        auto e = std::current_exception();
        // A bare throw passes the cancellation on as it came; anything else ends in the warning
        // below.
        if (velk::is_cancellation(e)) throw;
        logger().warning("Agent '" + name + "': Failed to auto-inject config into tool '" + tool->name +
                         "': " + velk::error_text(e));
    }
}

// Sets the agent's defaults on one tool. Without an entry for the tool nothing is changed, and a
// failure costs only the defaults, not the tool.
void BaseLangGraphAgent::_apply_agent_config_to_tool(const ToolPtr& tool) {
    auto data = _get_agent_config_for_tool(tool->name);
    if (!data) return;
    try {
        velk_agents::tools::set_tool_config(*tool, *data);
        // The names of the fields only: defaults often carry keys.
        std::string fields;
        // Affects the log line only: a configuration that is not an object has been set all the
        // same, and its list of field names stays empty.
        if (data->is_object()) {
            for (const auto& [key, value] : data->get_object()) {
                if (!fields.empty()) fields += ", ";
                fields += std::string(key);
            }
        }
        logger().debug("Agent '" + name + "': Configured tool '" + tool->name + "' with agent defaults: " + fields);
    } catch (...) {
        auto e = std::current_exception();
        if (velk::is_cancellation(e)) throw;
        logger().warning("Agent '" + name + "': Failed to configure tool '" + tool->name + "': " + velk::error_text(e));
    }
}

// A missing entry and a null one both mean "no configuration". An empty object does count as one
// and is applied.
std::optional<json::value> BaseLangGraphAgent::_get_agent_config_for_tool(const std::string& tool_name) const {
    const auto* entry = tool_configs.if_contains(tool_name);
    if (!entry || entry->is_null()) return std::nullopt;
    return *entry;
}

// ---------------------------------------------------------------------------------------
// Run helpers

json::value BaseLangGraphAgent::_extract_metadata_from_kwargs(const RunKwargs& kwargs) const {
    // Whatever JSON kind was passed is returned, null included; the empty object stands in only
    // when the key is absent.
    if (const auto* m = kwargs.find("metadata")) return *m;
    return json::object{};
}

// Takes the answer from the last message if it can, then from a string under "output". Earlier
// messages are not searched.
std::optional<json::value> BaseLangGraphAgent::_extract_output_from_dict_state(const State& dict_state) const {
    if (const auto* messages = dict_state.messages("messages"); messages && !messages->empty()) {
        const auto& last = messages->back();
        if (auto ai = velk::chat::as<AIMessage>(last)) {
            // An AI message settles the result even when it says nothing: its empty content gives
            // "" and the "output" key is not consulted.
            if (velk::is_truthy(ai->content)) return ai->content;
            return json::value("");
        }
        // Any other kind of message counts with its raw content; a null content falls through to
        // the "output" key.
        if (last && !last->content.is_null()) return last->content;
    }
    if (const auto* output = dict_state.json("output"); output && output->is_string()) return *output;
    return std::nullopt;
}

// Judges the last entry alone. An AI message counts with any content that is not null, so an empty
// string is returned as it is; a plain JSON entry counts only if it is a string.
std::optional<json::value> BaseLangGraphAgent::_extract_output_from_list_state(
    const std::vector<StateListItem>& list_state) const {
    if (list_state.empty()) return std::nullopt;
    const auto& last = list_state.back();
    if (const auto* m = std::get_if<velk::graph::MessagePtr>(&last)) {
        if (auto ai = velk::chat::as<AIMessage>(*m); ai && !ai->content.is_null()) return ai->content;
        return std::nullopt;
    }
    const auto& v = std::get<json::value>(last);
    if (v.is_string()) return v;
    return std::nullopt;
}

// Chooses the extraction by the kind of state held: a full state, a list or a bare JSON value, of
// which only a string counts.
json::value BaseLangGraphAgent::_extract_output_from_final_state(const FinalStateResult& final_state_result) const {
    std::optional<json::value> found;
    if (const auto* s = std::get_if<State>(&final_state_result)) found = _extract_output_from_dict_state(*s);
    else if (const auto* l = std::get_if<std::vector<StateListItem>>(&final_state_result))
        found = _extract_output_from_list_state(*l);
    else if (const auto& v = std::get<json::value>(final_state_result); v.is_string())
        found = v;
    // The failure is reported as ordinary output text, not thrown, so a caller cannot tell it from
    // an answer by type.
    if (!found) return json::value("Error: Could not extract output from agent's final state.");
    return std::move(*found);
}

// Turns a state into plain JSON for the result of a run. A null message becomes a JSON null, so
// positions in the list match the state.
json::object BaseLangGraphAgent::state_to_json(const State& state) {
    json::object out;
    for (const auto& [key, value] : state) {
        if (const auto* v = std::get_if<json::value>(&value)) {
            out[key] = *v;
        } else if (std::holds_alternative<velk::graph::Messages>(value)) {
            json::array list;
            for (const auto& m : std::get<velk::graph::Messages>(value))
                list.push_back(m ? json::value(m->to_json()) : json::value(nullptr));
            out[key] = std::move(list);
        }
        // Other objects (an emitter a run carries) have no JSON form and stay out.
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Registration and rebuilding

void BaseLangGraphAgent::register_a2a_agents(std::vector<velk::a2a::AgentCard> agent_cards) {
    // When tracing gives an operation, the method calls itself inside it. The inner call passes
    // this line again and has to get none in order to reach the body. The other public entries are
    // built the same way.
    if (auto op = tracing::enter(this, "register_a2a_agents"))
        return op->call([&] { register_a2a_agents(std::move(agent_cards)); });
    // Leaves early so that an empty list does not cost a rebuild of the graph.
    if (agent_cards.empty()) {
        logger().info("Agent '" + name + "': No A2A agents to register");
        return;
    }
    // Counted before the move, since the size of a moved-from vector cannot be relied on.
    const std::size_t count = agent_cards.size();
    // The manager has to know the agents before the rebuild, which asks it for its tools.
    a2a_tool_manager->register_resources(std::move(agent_cards));
    logger().info("Agent '" + name + "': Registered " + std::to_string(count) + " A2A agents as tools");
    _rebuild_graph();
}

void BaseLangGraphAgent::register_delegation_agents(std::vector<std::shared_ptr<AgentInterface>> agents) {
    if (auto op = tracing::enter(this, "register_delegation_agents"))
        return op->call([&] { register_delegation_agents(std::move(agents)); });
    // As with A2A agents, an empty list changes nothing and triggers no rebuild.
    if (agents.empty()) {
        logger().info("Agent '" + name + "': No delegation agents to register");
        return;
    }
    const std::size_t count = agents.size();
    delegation_tool_manager->register_resources(std::move(agents));
    logger().info("Agent '" + name + "': Registered " + std::to_string(count) +
                  " delegation agents as streaming tools");
    _rebuild_graph();
}

// Replaces the whole set of regular tools; A2A, delegation and MCP tools are kept and merged in
// again. A failed rebuild is thrown on, with the new tool lists already stored and the earlier
// graph still in use.
void BaseLangGraphAgent::update_regular_tools(std::vector<ToolPtr> new_tools, std::optional<bool> rebuild_graph) {
    if (auto op = tracing::enter(this, "update_regular_tools"))
        return op->call([&] { update_regular_tools(std::move(new_tools), rebuild_graph); });
    logger().info("Agent '" + name + "': Updating regular tools from " + std::to_string(tools.size()) + " to " +
                  std::to_string(new_tools.size()));
    tools = std::move(new_tools);
    const std::size_t before = regular_tools.size();
    // Resolving again also applies configuration to the new tools and drops null entries, so the
    // count can be lower than the number passed in.
    regular_tools = _resolve_and_validate_tools();
    logger().debug("Agent '" + name + "': Regular tools changed from " + std::to_string(before) + " to " +
                   std::to_string(regular_tools.size()));
    _rebuild_resolved_tools();
    // An unset option means rebuild. With false the resolved list is already new while the
    // compiled graph still has the old tools, until something rebuilds it.
    if (!rebuild_graph.value_or(true)) return;
    try {
        logger().info("Agent '" + name + "': Rebuilding graph with updated tools");
        _compiled_graph = _build_and_compile_graph();
    } catch (...) {
        auto e = std::current_exception();
        if (!velk::is_cancellation(e))
            logger().error("Agent '" + name + "': Failed to rebuild graph after tool update: " + velk::error_text(e));
        // Thrown unchanged: the build has already wrapped its error with the agent's name.
        throw;
    }
}

// Starts again from the regular tools each time, so repeated calls do not pile up duplicates. The
// order is regular, A2A, delegation, MCP.
void BaseLangGraphAgent::_rebuild_resolved_tools() {
    resolved_tools = regular_tools;
    if (a2a_tool_manager) {
        // Kept in a local so that begin and end below belong to one and the same container.
        auto a2a = a2a_tool_manager->get_tools();
        resolved_tools.insert(resolved_tools.end(), a2a.begin(), a2a.end());
        logger().debug("Agent '" + name + "': Added " + std::to_string(a2a.size()) + " A2A tools");
    }
    if (delegation_tool_manager) {
        auto delegation = delegation_tool_manager->get_tools();
        resolved_tools.insert(resolved_tools.end(), delegation.begin(), delegation.end());
        logger().debug("Agent '" + name + "': Added " + std::to_string(delegation.size()) + " delegation tools");
    }
    if (!mcp_tools.empty()) {
        resolved_tools.insert(resolved_tools.end(), mcp_tools.begin(), mcp_tools.end());
        logger().debug("Agent '" + name + "': Added " + std::to_string(mcp_tools.size()) + " MCP tools");
    }
    logger().info("Agent '" + name + "': Rebuilt resolved tools: " + std::to_string(resolved_tools.size()) +
                  " total tools");
}

// Merges the tool lists and swaps in a new graph. Runs already under way hold their own pointer to
// the earlier graph and finish on it.
void BaseLangGraphAgent::_rebuild_graph() {
    std::exception_ptr failure;
    try {
        _rebuild_resolved_tools();
        // Assigned only when the build returns, so a failure leaves the previous graph usable,
        // although resolved_tools has been renewed by then.
        _compiled_graph = _build_and_compile_graph();
        logger().info("Agent '" + name + "': Successfully rebuilt graph");
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
    const std::string text = velk::error_text(failure);
    logger().error("Agent '" + name + "': Failed to rebuild graph: " + text);
    // A build error is wrapped twice by now, for example "Failed to rebuild graph for agent 'a':
    // Failed to build LangGraph for agent 'a': ...".
    throw velk::RuntimeError("Failed to rebuild graph for agent '" + name + "': " + text, failure);
}

// ---------------------------------------------------------------------------------------
// Runs

json::object BaseLangGraphAgent::run(std::string query, json::object kwargs) {
    return run(json::value(std::move(query)), RunKwargs(std::move(kwargs)));
}

// The blocking form of arun. Velk runtime errors, the one about a running loop included, are
// thrown again with the agent's name in front; other kinds leave as they are.
json::object BaseLangGraphAgent::run(json::value query, RunKwargs kwargs) {
    if (auto op = tracing::enter(this, "run")) return op->call([&] { return run(std::move(query), std::move(kwargs)); });
    try {
        // This call blocks its thread until the run ends, so from inside a running loop it would
        // hold up the very loop it was called on.
        if (velk::loop_running())
            throw velk::RuntimeError("run() cannot be called from a running event loop");
        auto self = shared_self();
        // Capturing by reference works because run_sync does not return before the run is over.
        // Arguments are passed as copies.
        return velk::run_sync([&] { return self->arun(query, kwargs); });
    } catch (const velk::RuntimeError& e) {
        throw velk::RuntimeError("Agent '" + name + "': Error in sync 'run'. Original: " + e.what(),
                                 std::current_exception());
    }
}

asio::awaitable<json::object> BaseLangGraphAgent::arun(std::string query, json::object kwargs) {
    return arun(json::value(std::move(query)), RunKwargs(std::move(kwargs)));
}

// An ordinary function, not a coroutine, so the owning pointer is taken at the moment of the call.
// It goes to held together with the body, which itself works through a bare this.
asio::awaitable<json::object> BaseLangGraphAgent::arun(json::value query, RunKwargs kwargs) {
    return detail::held(shared_self(), arun_body(std::move(query), std::move(kwargs)));
}

asio::awaitable<json::object> BaseLangGraphAgent::arun_body(json::value query, RunKwargs kwargs) {
    BaseLangGraphAgent* self = this;
    // The key belongs to the running coroutine, so it has to be awaited inside the body and cannot
    // be fetched in arun.
    velk::trace::Key key = &(co_await velk::trace::this_coro_key());
    if (auto op = tracing::enter(this, "arun", key)) {
        auto traced = op->await(arun(std::move(query), std::move(kwargs)));
        co_return co_await std::move(traced);
    }
    // Comes before _arun, which takes its pointer to the graph at the start; tools registered
    // later would be missing from this run.
    if (!self->mcp_config.empty()) {
        auto registration = self->_register_mcp_tools();
        co_await std::move(registration);
    }
    auto run = self->_arun(std::move(query), std::move(kwargs));
    json::object result = co_await std::move(run);
    co_return result;
}

asio::awaitable<json::object> BaseLangGraphAgent::_arun(json::value query, RunKwargs kwargs) {
    return detail::held(shared_self(), _arun_body(std::move(query), std::move(kwargs)));
}

asio::awaitable<json::object> BaseLangGraphAgent::_arun_body(json::value query, RunKwargs kwargs) {
    BaseLangGraphAgent* self = this;
    // Input is prepared before the configuration because _create_graph_config may add a thread id
    // to kwargs. Both sit outside the try, so bad arguments reach the caller with their own error
    // type.
    State input = self->_prepare_graph_input(query, kwargs);
    velk::graph::RunnableConfig config = self->_create_graph_config(kwargs);
    // A pointer of its own keeps this graph alive even if a registration swaps in another while
    // the run is suspended.
    auto graph = self->_compiled_graph;
    std::exception_ptr failure;
    json::object result;
    // Formatting the output is covered as well, so an error thrown by the subclass there is also
    // reported as a failed execution.
    try {
        auto invoke = graph->ainvoke(std::move(input), std::move(config));
        State final_state = co_await std::move(invoke);
        json::value output = self->_format_graph_output(final_state);
        result["output"] = std::move(output);
        result["full_final_state"] = state_to_json(final_state);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
        const std::string text = velk::error_text(failure);
        logger().error("Agent '" + self->name + "': Error during graph execution: " + text);
        throw velk::RuntimeError("Agent '" + self->name + "': Graph execution failed: " + text, failure);
    }
    co_return result;
}

// Builds the configuration for one run. The typed configurable wins over the entry of that name in
// values, where null counts as absent and any other kind than a mapping is a TypeError. kwargs is
// changed when a thread id is made up.
velk::graph::RunnableConfig BaseLangGraphAgent::_create_graph_config(RunKwargs& kwargs) const {
    json::object configurable;
    if (kwargs.configurable) {
        configurable = *kwargs.configurable;
    } else if (auto* given = kwargs.values.if_contains("configurable"); given && !given->is_null()) {
        if (!given->is_object())
            throw velk::TypeError("configurable must be a mapping, got '" + std::string(velk::py_type_name(*given)) + "'");
        configurable = given->get_object();
    }
    // Tests for the key, not its value, so an id given as null is kept. With the key "thread_id"
    // and no configurable at all, the run gets {"thread_id": <new uuid>} and the same object is
    // stored in kwargs.values.
    if (thread_id_key_ && !thread_id_key_->empty() && !configurable.contains(*thread_id_key_)) {
        configurable[*thread_id_key_] = velk::uuid4();
        // The caller's run configuration carries the new id on, so the caller can go on
        // with the thread.
        if (kwargs.configurable) (*kwargs.configurable)[*thread_id_key_] = configurable.at(*thread_id_key_);
        else kwargs.values["configurable"] = configurable;
    }
    velk::graph::RunnableConfig config;
    config.configurable = std::move(configurable);
    return config;
}

// ---------------------------------------------------------------------------------------
// Text streams

std::optional<json::value> BaseLangGraphAgent::_process_langgraph_event(const velk::graph::StreamEvent& event) const {
    // Chunks with empty content are dropped, so the reader gets only pieces that carry something.
    if (event.event == "on_chat_model_stream") {
        if (event.chunk && velk::is_truthy(event.chunk->content)) return event.chunk->content;
        return std::nullopt;
    }
    // A tool's output is sent as text inside an object, for example {"tool_output": "42"} for the
    // number 42, which lets the reader tell it from the model's own words. Empty outputs are
    // dropped.
    if (event.event == "on_tool_end") {
        const auto* output = event.data.if_contains("output");
        if (output && velk::is_truthy(*output)) return json::object{{"tool_output", velk::py_str(*output)}};
        return std::nullopt;
    }
    return std::nullopt;
}

// Streams the graph's own events, filtered by _process_langgraph_event. Errors while preparing the
// input or the configuration come before the guard and reach the reader as exceptions, not as an
// error item.
velk::AsyncStream<json::value> BaseLangGraphAgent::_stream_with_langgraph(json::value query, RunKwargs kwargs) {
    auto self = shared_self();
    return velk::AsyncStream<json::value>(
        [self, query = std::move(query), kwargs = std::move(kwargs)](
            velk::AsyncStream<json::value>::Writer out) mutable -> asio::awaitable<void> {
            State input = self->_prepare_graph_input(query, kwargs);
            velk::graph::RunnableConfig config = self->_create_graph_config(kwargs);
            auto graph = self->_compiled_graph;
            // Captures by reference hold up because these locals live in the enclosing coroutine's
            // frame, which waits for the guard to finish.
            auto body = [&]() -> asio::awaitable<void> {
                auto events = graph->astream_events(std::move(input), std::move(config), "v2");
                while (true) {
                    auto next = events.next();
                    auto event = co_await std::move(next);
                    if (!event) break;
                    if (auto chunk = self->_process_langgraph_event(*event)) {
                        json::value item = std::move(*chunk);
                        co_await out.yield(std::move(item));
                    }
                }
            };
            // The stream closes with an object such as {"error": "Streaming failed: timeout"} in
            // place of an exception.
            auto on_error = [&](const std::exception_ptr&, const std::string& text) -> std::optional<json::value> {
                logger().error("Agent '" + self->name + "': Error during graph streaming: " + text);
                return json::value(json::object{{"error", "Streaming failed: " + text}});
            };
            auto guarded = guard_stream<json::value>(out, body, on_error);
            co_await std::move(guarded);
        });
}

// Joins two coroutines: a background run that writes to an emitter, and this stream, which reads
// what the emitter's handler received. The emitter's close ends the reading, and the RunTask then
// tells how the run ended.
velk::AsyncStream<json::value> BaseLangGraphAgent::_stream_with_lm_invoker(json::value query, RunKwargs kwargs) {
    auto self = shared_self();
    return velk::AsyncStream<json::value>(
        [self, query = std::move(query), kwargs = std::move(kwargs)](
            velk::AsyncStream<json::value>::Writer out) mutable -> asio::awaitable<void> {
            auto handler = std::make_shared<velk_core::StreamEventHandler>(self->name + "_StreamHandler");
            auto emitter = std::make_shared<velk_core::EventEmitter>(
                std::vector<std::shared_ptr<velk_core::BaseEventHandler>>{handler});
            auto ex = co_await asio::this_coro::executor;
            // Shared between the stream and the completion handler, so it stays valid whichever of
            // them goes last.
            auto task = std::make_shared<RunTask>(ex);
            // The run: the full run (MCP registration included), then the emitter is closed
            // whatever the outcome, which ends the handler's stream.
            auto run_and_cleanup = [](std::shared_ptr<BaseLangGraphAgent> agent, json::value q, RunKwargs kw,
                                      std::shared_ptr<velk_core::EventEmitter> em) -> asio::awaitable<void> {
                std::exception_ptr failure;
                try {
                    // Thrown inside the try so that the emitter is still closed. The reader then
                    // sees its stream end and finds the error in the task, instead of waiting for
                    // items that do not come.
                    if (kw.event_emitter)
                        throw velk::TypeError("arun() got multiple values for keyword argument 'event_emitter'");
                    kw.event_emitter = em;
                    auto run = agent->arun(std::move(q), std::move(kw));
                    co_await std::move(run);
                } catch (...) {
                    failure = std::current_exception();
                }
                // After a cancellation the next co_await would throw at once and the emitter would
                // stay open. Switching that off lets close complete even for a cancelled run.
                co_await asio::this_coro::throw_if_cancelled(false);
                auto closing = em->close();
                co_await std::move(closing);
                // Delivered to the completion handler as its exception_ptr, from where it goes
                // into task->error.
                if (failure) std::rethrow_exception(failure);
            };
            velk::trace::Key key = &(co_await velk::trace::this_coro_key());
            // The run gets copies of the query and arguments and an owning pointer to the agent,
            // so it does not depend on this stream's frame.
            asio::co_spawn(ex, velk::trace::carry_if(velk::trace::current(key), run_and_cleanup(self, query, kwargs, emitter)),
                           asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr e) {
                               // The outcome is recorded before the timer is cancelled, so whoever
                               // wakes from the wait sees it complete.
                               task->finished = true;
                               task->error = std::move(e);
                               task->done.cancel();
                           }));
            auto body = [&]() -> asio::awaitable<void> {
                auto items = handler->stream();
                while (true) {
                    auto next = items.next();
                    auto item = co_await std::move(next);
                    if (!item) break;
                    // Each item is JSON text; text that does not parse throws here and takes the
                    // error path below.
                    json::value parsed = json::parse(*item);
                    if (!parsed.is_object())
                        throw velk::AttributeError("'" + std::string(velk::py_type_name(parsed)) + "' object has no attribute 'get'");
                    // A missing "value" becomes an empty string and is then filtered out like
                    // other empty values.
                    const auto* v = parsed.get_object().if_contains("value");
                    json::value value = v ? *v : json::value("");
                    // Lets through strings and objects that are not empty. {"value": "hi"} yields
                    // "hi", while {"value": 5} and {"value": ""} yield nothing.
                    if (velk::is_truthy(value) && (value.is_string() || value.is_object()))
                        co_await out.yield(std::move(value));
                }
                // The items end when the emitter is closed, which is shortly before the run itself
                // completes. Only after this wait is task->error settled.
                auto waiting = wait_finished(task);
                co_await std::move(waiting);
                // Thrown into the guard, so a failed run ends in the same error item as a failure
                // while reading.
                if (task->error) std::rethrow_exception(task->error);
            };
            auto on_error = [&](const std::exception_ptr&,
                                const std::string& text) -> asio::awaitable<std::optional<json::value>> {
                // Reading may have failed while the run goes on, so it is told to stop first.
                // Terminal is the kind of cancellation that a coroutine started by co_spawn
                // accepts by default.
                if (!task->finished) task->signal.emit(asio::cancellation_type::terminal);
                auto closing = emitter->close();
                co_await std::move(closing);
                try {
                    // The error item is sent after the run has ended, so the background work is
                    // over by the time the reader sees it.
                    auto waiting = wait_finished(task);
                    co_await std::move(waiting);
                } catch (...) {
                    // Errors of this wait give way to the original one. Cancellation with a closed
                    // writer is the exception: there is no reader left for an error item, so it
                    // goes on up.
                    if (velk::is_cancellation(std::current_exception()) && out.closed()) throw;
                }
                logger().error("Agent '" + self->name + "': Error during LM Invoker streaming: " + text);
                co_return json::value(json::object{{"error", "Streaming failed: " + text}});
            };
            // The consumer stopped reading: the run stops too, so nothing is left running
            // for a stream nobody reads.
            auto on_cancel = [&](const velk::AsyncStream<json::value>::Writer&) {
                if (!task->finished) task->signal.emit(asio::cancellation_type::terminal);
                // Returning false lets the guard throw the cancellation on. The handler is a plain
                // function and cannot wait, so it only sends the stop signal.
                return false;
            };
            auto guarded = guard_stream<json::value>(out, body, on_error, on_cancel);
            co_await std::move(guarded);
        });
}

velk::AsyncStream<json::value> BaseLangGraphAgent::arun_stream(std::string query, json::object kwargs) {
    return arun_stream(json::value(std::move(query)), RunKwargs(std::move(kwargs)));
}

// Registers MCP tools when configured, then passes on the stream chosen by _arun_stream.
velk::AsyncStream<json::value> BaseLangGraphAgent::arun_stream(json::value query, RunKwargs kwargs) {
    if (auto op = tracing::enter(this, "arun_stream"))
        return op->stream([&] { return arun_stream(std::move(query), std::move(kwargs)); });
    auto self = shared_self();
    return velk::AsyncStream<json::value>(
        [self, query = std::move(query), kwargs = std::move(kwargs)](
            velk::AsyncStream<json::value>::Writer out) mutable -> asio::awaitable<void> {
            // Done before _arun_stream, which picks up the current graph. On the invoker path arun
            // registers once more; the names are taken by then, so no tool is added twice.
            if (!self->mcp_config.empty()) {
                auto registration = self->_register_mcp_tools();
                co_await std::move(registration);
            }
            auto inner = self->_arun_stream(std::move(query), std::move(kwargs));
            auto forwarding = forward_stream(inner, out);
            co_await std::move(forwarding);
        });
}

velk::AsyncStream<json::value> BaseLangGraphAgent::_arun_stream(json::value query, RunKwargs kwargs) {
    // With an invoker, items come from events the run emits through its event emitter; without
    // one, from the graph's own event stream.
    if (lm_invoker) return _stream_with_lm_invoker(std::move(query), std::move(kwargs));
    return _stream_with_langgraph(std::move(query), std::move(kwargs));
}

// ---------------------------------------------------------------------------------------
// MCP servers

void BaseLangGraphAgent::add_mcp_server(json::object new_config) {
    if (auto op = tracing::enter(this, "add_mcp_server")) return op->call([&] { add_mcp_server(std::move(new_config)); });
    BaseAgent::add_mcp_server(std::move(new_config));
    // Rebuilds with the tools known so far. The new server's tools come in through
    // _register_mcp_tools, which the next run calls.
    _rebuild_graph();
}

asio::awaitable<void> BaseLangGraphAgent::_register_mcp_tools(MCPToolLister client) {
    return detail::held(shared_self(), _register_mcp_tools_body(std::move(client)));
}

asio::awaitable<void> BaseLangGraphAgent::_register_mcp_tools_body(MCPToolLister client) {
    BaseLangGraphAgent* self = this;
    // Without configured servers nothing happens, even if the caller passed a lister.
    if (self->mcp_config.empty()) co_return;
    if (!client) client = self->_default_mcp_lister();
    // One registration of this agent at a time: a second waits for the first to finish,
    // then finds its tools taken.
    auto gate = self->mcp_gate_;
    // A loop, because every waiter is woken at once and just one of them finds the gate free.
    while (gate->busy) {
        velk::ParkedGroup::Waiter w(gate->waiting);
        auto [ec] = co_await w.wait(asio::as_tuple(asio::deferred));
        // An abort can be a plain wake or the cancellation of this coroutine. Only the second is
        // thrown; the first goes back to test the gate.
        if (ec == asio::error::operation_aborted) {
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    gate->busy = true;
    // Made right after the flag is set, so the gate is released on every way out: normal end,
    // early return, error or cancellation.
    GateHold hold(gate);
    const std::string prefix = "Agent '" + self->name + "': ";
    std::exception_ptr failure;
    try {
        logger().debug(prefix + "Registering MCP tools.");
        auto listing_op = client();
        std::vector<ToolPtr> listing = co_await std::move(listing_op);
        // An empty listing is not an error. The tools and the graph stay as they are, and the next
        // run asks again.
        if (listing.empty()) {
            logger().warning("No tools retrieved from MCP server. No changes made to agent tools.");
            co_return;
        }
        logger().info(prefix + "Retrieved " + std::to_string(listing.size()) + " tools from MCP server.");
        // Holds the names already in use. They were sanitised when the graph was built, so the new
        // names are sanitised below before the comparison.
        std::set<std::string> taken;
        for (const auto& t : self->resolved_tools)
            if (t) taken.insert(t->name);
        std::vector<ToolPtr> added;
        for (const auto& tool : listing) {
            if (!tool) continue;
            // Serves the comparison only; the tool itself gets its new name when the graph is
            // rebuilt.
            std::string sanitized = self->name_preprocessor->sanitize_tool_name(tool->name);
            if (taken.count(sanitized)) {
                logger().warning(prefix + "MCP tool '" + tool->name + "' conflicts with an existing tool. Skipping.");
                continue;
            }
            // Adding the name at once also catches duplicates within the listing: of two tools
            // that sanitise to the same name, the first is kept.
            taken.insert(sanitized);
            added.push_back(tool);
        }
        // The graph is rebuilt only if something new came in, so repeated runs with the same
        // servers skip that cost.
        if (!added.empty()) {
            self->mcp_tools.insert(self->mcp_tools.end(), added.begin(), added.end());
            logger().info(prefix + "Added " + std::to_string(added.size()) + " new MCP tools to MCP collection.");
            self->_rebuild_graph();
        } else {
            logger().info(prefix +
                          "No new MCP tools were added (due to conflicts or empty initial list). Graph not rebuilt "
                          "via MCP registration.");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
    const std::string text = velk::error_text(failure);
    try {
        // Thrown again just to learn its type. A ValueError leaves as it is, so callers can
        // recognise it; the empty handler lets all others go on to be wrapped below.
        std::rethrow_exception(failure);
    } catch (const velk::ValueError&) {
        logger().error(prefix + "Value error during MCP tool registration: " + text);
        throw;
    } catch (...) {
    }
    log_with(velk::logging::ERROR, prefix + "Failed to register MCP tools: " + text, failure);
    throw velk::RuntimeError("Failed to register MCP tools: " + text, failure);
}

MCPToolLister BaseLangGraphAgent::_default_mcp_lister() {
    // Made here, outside the registration's guard: a configuration the client cannot read
    // fails the registration unchanged.
    auto client = std::make_shared<mcp::client::LangchainMCPClient>(mcp_config);
    // The closure shares ownership of the client. A coroutine lambda reads captures from the
    // closure object, so the lister has to outlive its awaitable; the registration ensures that by
    // keeping it as a parameter.
    return [client]() -> asio::awaitable<std::vector<ToolPtr>> {
        auto listing = client->get_tools();
        std::vector<ToolPtr> tools = co_await std::move(listing);
        co_return tools;
    };
}

// ---------------------------------------------------------------------------------------
// The A2A event stream

velk::AsyncStream<A2AStreamItem> BaseLangGraphAgent::arun_a2a_stream(std::string query, A2AStreamOptions options) {
    RunKwargs kwargs(std::move(options.extra));
    // Written after the extra arguments, so the dedicated options replace entries of the same name
    // in extra.
    if (options.configurable) kwargs.values["configurable"] = std::move(*options.configurable);
    if (options.metadata) kwargs.values["metadata"] = std::move(*options.metadata);
    return arun_a2a_stream(json::value(std::move(query)), std::move(kwargs));
}

velk::AsyncStream<A2AStreamItem> BaseLangGraphAgent::arun_a2a_stream(json::value query, RunKwargs kwargs) {
    if (auto op = tracing::enter(this, "arun_a2a_stream"))
        return op->stream([&] { return arun_a2a_stream(std::move(query), std::move(kwargs)); });
    auto self = shared_self();
    return velk::AsyncStream<A2AStreamItem>(
        [self, query = std::move(query), kwargs = std::move(kwargs)](
            velk::AsyncStream<A2AStreamItem>::Writer out) mutable -> asio::awaitable<void> {
            // Without MCP servers the inner stream is passed on with no second guard, so whatever
            // it throws reaches the reader unchanged.
            if (self->mcp_config.empty()) {
                auto inner = self->_arun_a2a_stream(std::move(query), std::move(kwargs));
                auto forwarding = forward_stream(inner, out);
                co_await std::move(forwarding);
                co_return;
            }
            auto body = [&]() -> asio::awaitable<void> {
                auto registration = self->_register_mcp_tools();
                co_await std::move(registration);
                auto inner = self->_arun_a2a_stream(std::move(query), std::move(kwargs));
                auto forwarding = forward_stream(inner, out);
                co_await std::move(forwarding);
            };
            // Sees errors from registration and from preparing the input; errors of the graph run
            // have already become an item inside _arun_a2a_stream.
            auto on_error = [&](const std::exception_ptr& failure,
                                const std::string& text) -> std::optional<A2AStreamItem> {
                bool runtime_error = false;
                try {
                    // Thrown again to find its type. The result is kept in a flag so that the
                    // decision is made outside the handler.
                    std::rethrow_exception(failure);
                } catch (const velk::RuntimeError&) {
                    runtime_error = true;
                } catch (...) {
                }
                if (runtime_error) {
                    // This one error, known by its text, ends the stream quietly: no item follows
                    // and nothing is thrown.
                    if (text.find("Attempted to exit cancel scope") != std::string::npos) {
                        logger().warning("Known issue in MCP library during cleanup, suppressing error: " + text);
                        return std::nullopt;
                    }
                    // Other runtime errors leave as exceptions, among them the "Failed to register
                    // MCP tools" wrapper. An error outside that family becomes the failed status
                    // item below.
                    std::rethrow_exception(failure);
                }
                log_with(velk::logging::ERROR, "Error during A2A stream: " + text, failure);
                return A2AStreamItem(json::object{{"status", "failed"}, {"content", "MCP Error: " + text}});
            };
            // A closed writer means the reader has gone, so the stream ends without an exception.
            // Cancellation with the writer still open is passed on.
            auto on_cancel = [](const velk::AsyncStream<A2AStreamItem>::Writer& writer) {
                if (!writer.closed()) return false;
                logger().info("A2A stream closed by client. MCP cleanup handled.");
                return true;
            };
            auto guarded = guard_stream<A2AStreamItem>(out, body, on_error, on_cancel);
            co_await std::move(guarded);
        });
}

// Turns graph output into events. Custom items go out nearly as they are, while state snapshots
// are compared with the number of messages already reported. A completion event closes the stream
// if no message was final.
velk::AsyncStream<A2AStreamItem> BaseLangGraphAgent::_arun_a2a_stream(json::value query, RunKwargs kwargs) {
    auto self = shared_self();
    return velk::AsyncStream<A2AStreamItem>(
        [self, query = std::move(query), kwargs = std::move(kwargs)](
            velk::AsyncStream<A2AStreamItem>::Writer out) mutable -> asio::awaitable<void> {
            State input = self->_prepare_graph_input(query, kwargs);
            velk::graph::RunnableConfig config = self->_create_graph_config(kwargs);
            auto graph = self->_compiled_graph;
            bool final_event_yielded = false;
            // Artifacts wait here until an event takes them along. Attaching empties the list, so
            // it holds just those not yet delivered.
            json::array pending_artifacts;
            // Lives as long as this run. Snapshots repeat the whole state, so without it the same
            // artifact would be sent with every snapshot.
            std::set<std::string> seen_artifact_hashes;
            std::size_t processed_message_count = 0;
            bool baseline_taken = false;
            State final_state;
            auto body = [&]() -> asio::awaitable<void> {
                // Snapshots supply the messages, artifacts and usage; custom items are what nodes
                // send themselves while they work.
                std::vector<std::string> modes{StreamMode::VALUES.str(), StreamMode::CUSTOM.str()};
                auto parts = graph->astream(std::move(input), std::move(config), std::move(modes));
                while (true) {
                    auto next = parts.next();
                    auto part = co_await std::move(next);
                    if (!part) break;
                    if (part->mode == StreamMode::CUSTOM.str()) {
                        const json::value* data = part->custom();
                        json::value item = data ? *data : json::value(nullptr);
                        // Drops status updates with blank content. It throws for anything but an
                        // object, a missing payload included, which is why get_object is valid on
                        // the next line.
                        if (!self->_should_yield_a2a_event(item)) continue;
                        A2AStreamItem forwarded = custom_item(item.get_object());
                        co_await out.yield(std::move(forwarded));
                    } else if (part->mode == StreamMode::VALUES.str()) {
                        const State* data = part->values();
                        if (!data) continue;
                        // A full copy, so later changes to the snapshot's messages do not show in
                        // the state the completion event is built from.
                        final_state = deep_copy(*data);
                        if (!baseline_taken) {
                            // Messages already on the thread belong to earlier runs: this run
                            // reports only what it adds after its first snapshot.
                            baseline_taken = true;
                            // If the first snapshot has 4 messages, counting starts at 4; a later
                            // one with 6 then reports the messages at index 4 and 5.
                            if (const auto* m = data->messages("messages")) processed_message_count = m->size();
                        }
                        auto [events, is_final, count] = self->_process_a2a_stream_item(
                            *data, pending_artifacts, seen_artifact_hashes, processed_message_count);
                        processed_message_count = count;
                        for (auto& event : events) {
                            A2AStreamItem item = std::move(event);
                            // put returns something to wait for only when it has to; otherwise the
                            // loop goes straight to the next event.
                            if (auto op = out.put(item)) co_await std::move(*op);
                        }
                        // The loop does not stop here: the graph is still read to its end, and the
                        // flag merely holds back the completion event.
                        if (is_final) final_event_yielded = true;
                    }
                }
                if (!final_event_yielded) {
                    A2AStreamItem completion = self->_create_completion_event(pending_artifacts, final_state);
                    co_await out.yield(std::move(completion));
                }
            };
            auto on_error = [&](const std::exception_ptr& failure,
                                const std::string& text) -> std::optional<A2AStreamItem> {
                log_with(velk::logging::ERROR, "Error in agent stream: " + text, failure);
                json::object status{{"status", "failed"}, {"content", "Error: " + text}};
                // Artifacts collected but not yet attached to an event go out with the failure, so
                // they are not lost to the reader.
                if (!pending_artifacts.empty()) status["artifacts"] = pending_artifacts;
                return A2AStreamItem(std::move(status));
            };
            auto guarded = guard_stream<A2AStreamItem>(out, body, on_error);
            co_await std::move(guarded);
        });
}

std::tuple<std::vector<A2AEvent>, bool, std::size_t> BaseLangGraphAgent::_process_a2a_stream_item(
    const State& item, json::array& pending_artifacts, std::set<std::string>& seen_artifact_hashes,
    std::size_t processed_message_count) const {
    std::vector<A2AEvent> result;
    bool final = false;
    // Runs before the messages are looked at, so an artifact from this snapshot can travel with an
    // event from the same snapshot, and is collected even if there are no messages.
    _process_artifacts(item, pending_artifacts, seen_artifact_hashes);
    utils::References references = references_of(item);
    const auto* messages = item.messages("messages");
    // The old count is handed back, so a snapshot without messages does not reset what has been
    // reported.
    if (!messages || messages->empty()) return {std::vector<A2AEvent>{}, false, processed_message_count};
    const std::size_t count = messages->size();
    // If the list got shorter, say from 6 to 3 messages, the loop does not run and the next
    // snapshot starts from 3.
    for (std::size_t i = processed_message_count; i < count; ++i) {
        auto [event, is_final] = _parse_a2a_stream_message((*messages)[i]);
        if (event && _should_yield_a2a_event(*event)) {
            // The first event of the batch takes all waiting artifacts and leaves none for those
            // after it.
            _enhance_event_with_context(*event, item, pending_artifacts, references, is_final);
            result.push_back(std::move(*event));
        }
        if (is_final) final = true;
    }
    return {std::move(result), final, count};
}

// Maps one message to at most one event. The order of tests matters: an AI message with tool calls
// is reported as a tool call even if it also has text. Messages that match no test give no event.
std::pair<std::optional<A2AEvent>, bool> BaseLangGraphAgent::_parse_a2a_stream_message(
    const velk::graph::MessagePtr& message) const {
    if (auto ai = velk::chat::as<AIMessage>(message); ai && !ai->tool_calls.empty())
        return {_create_tool_call_event(*ai), false};
    if (auto tool = velk::chat::as<ToolMessage>(message)) return {_create_tool_result_event(*tool), false};
    if (auto ai = velk::chat::as<AIMessage>(message); ai && velk::is_truthy(ai->content)) {
        auto [event, final] = _create_ai_message_event(*ai);
        return {std::move(event), final};
    }
    return {std::nullopt, false};
}

std::string BaseLangGraphAgent::_get_tool_processing_content(const std::vector<std::string>& tool_names) const {
    std::vector<std::string> unique;
    // Removes repeats with a linear search that keeps the order of first use, which a set would
    // lose.
    for (const auto& n : tool_names)
        if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
    bool sub_agents = false;
    // One delegating name is enough to switch the wording: "search", "delegate_to_x", "search"
    // gives "Processing with sub-agents: search, delegate_to_x".
    for (const auto& n : unique)
        if (n.starts_with("delegate_to")) sub_agents = true;
    std::string text = sub_agents ? "Processing with sub-agents:" : "Processing with tools:";
    text += " ";
    for (std::size_t i = 0; i < unique.size(); ++i) {
        if (i) text += ", ";
        text += unique[i];
    }
    return text;
}

// tool_info lists every call with its arguments, repeats included, whereas the content text names
// each tool once.
A2AEvent BaseLangGraphAgent::_create_tool_call_event(const AIMessage& message) const {
    json::array calls;
    std::vector<std::string> names;
    for (const auto& call : message.tool_calls) {
        calls.push_back(json::object{{"name", call.name}, {"args", call.args}});
        names.push_back(call.name);
    }
    A2AEvent event;
    event.event_type = A2AStreamEventType::TOOL_CALL;
    event.content = _get_tool_processing_content(names);
    event.tool_info = json::object{{"tool_calls", std::move(calls)}, {"status", "running"}};
    event.metadata = json::object{{"status", utils::Status::RUNNING.str()}};
    event.is_final = false;
    event.step_usage = message.usage_metadata;
    return event;
}

// Details come from the message's tool_calls, read as one object and not as a list. Missing fields
// fall back to the name "unknown", empty arguments, the message's own content as output and a null
// time.
A2AEvent BaseLangGraphAgent::_create_tool_result_event(const ToolMessage& message) const {
    json::object info;
    if (message.tool_calls) {
        if (!message.tool_calls->is_object())
            throw velk::AttributeError("'" + std::string(velk::py_type_name(*message.tool_calls)) + "' object has no attribute 'get'");
        info = message.tool_calls->get_object();
    }
    const json::value* n = info.if_contains("name");
    const json::value* a = info.if_contains("args");
    const json::value* o = info.if_contains("output");
    const json::value* t = info.if_contains("time");
    json::value tool_name = n ? *n : json::value("unknown");
    json::value args = a ? *a : json::value(json::object{});
    json::value output = o ? *o : message.content;
    json::value time = t ? *t : json::value(nullptr);
    // Checked first because get_string below requires a string.
    if (!tool_name.is_string()) throw velk::TypeError("sequence item 0: expected str instance, " + std::string(velk::py_type_name(tool_name)) + " found");
    A2AEvent event;
    event.event_type = A2AStreamEventType::TOOL_RESULT;
    event.content = _get_tool_processing_content({std::string(tool_name.get_string())});
    event.tool_info = json::object{{"name", tool_name}, {"args", args}, {"output", output}, {"execution_time", time}};
    event.metadata = json::object{{"status", utils::Status::FINISHED.str()}, {"time", time}};
    event.is_final = false;
    // Usage that is absent or not an object leaves step_usage unset rather than failing the event.
    if (const auto* usage = message.response_metadata.if_contains(utils::USAGE_METADATA_KEY); usage && usage->is_object())
        event.step_usage = usage->get_object();
    return event;
}

std::pair<A2AEvent, bool> BaseLangGraphAgent::_create_ai_message_event(const AIMessage& message) const {
    bool final = false;
    if (!message.response_metadata.empty()) {
        const auto* reason = message.response_metadata.if_contains("finish_reason");
        // Only the exact string "stop" makes the message final. With "length", with another kind
        // of value or with no reason at all, the text goes out as a content chunk.
        final = reason && reason->is_string() && reason->get_string() == "stop";
    }
    A2AEvent event;
    event.event_type = final ? A2AStreamEventType::FINAL_RESPONSE : A2AStreamEventType::CONTENT_CHUNK;
    // Content that is not a plain string is reduced to text by the message itself.
    event.content = message.content.is_string() ? std::string(message.content.get_string()) : message.text();
    event.metadata = json::object{};
    event.is_final = final;
    event.step_usage = message.usage_metadata;
    return {std::move(event), final};
}

// Adds artifacts not seen before to the waiting list. A missing, empty or non-array entry is
// ignored, but an element that is not an object throws and ends the event stream with a failed
// status.
void BaseLangGraphAgent::_process_artifacts(const State& item, json::array& pending_artifacts,
                                            std::set<std::string>& seen_artifact_hashes) const {
    const auto* artifacts = item.json("artifacts");
    if (!artifacts || !artifacts->is_array() || artifacts->get_array().empty()) return;
    const auto& list = artifacts->get_array();
    logger().info("Agent '" + name + "': Artifacts: " + std::to_string(list.size()));
    for (const auto& artifact : list) {
        if (!artifact.is_object())
            throw velk::AttributeError("'" + std::string(velk::py_type_name(artifact)) + "' object has no attribute 'get'");
        const auto& o = artifact.get_object();
        const auto* data = o.if_contains("data");
        const auto* artifact_name = o.if_contains("name");
        // Identity is data and name together, such as "abc:r.txt". The same data under another
        // name counts as new, while a change in other fields alone does not.
        const std::string key = (data ? velk::py_str(*data) : std::string()) + ":" +
                                (artifact_name ? velk::py_str(*artifact_name) : std::string());
        // The set keeps a digest of fixed length, so large artifact data is not stored a second
        // time.
        std::string hash = velk::sha256_hex(key);
        if (seen_artifact_hashes.count(hash)) continue;
        pending_artifacts.push_back(artifact);
        seen_artifact_hashes.insert(std::move(hash));
    }
}

void BaseLangGraphAgent::_enhance_event_with_context(A2AEvent& event_data, const State& stream_item,
                                                     json::array& pending_artifacts,
                                                     const utils::References& references, bool is_final) const {
    _merge_event_metadata(event_data, stream_item);
    _attach_pending_artifacts(event_data, pending_artifacts);
    // References and total usage belong to the whole answer, so they ride on the final event only.
    if (is_final && !references.empty()) _attach_references_to_final_event(event_data, references);
    if (is_final) {
        if (const auto* total = stream_item.json(utils::TOTAL_USAGE_KEY);
            total && velk::is_truthy(*total) && total->is_object())
            event_data.total_usage = total->get_object();
    }
}

void BaseLangGraphAgent::_merge_event_metadata(A2AEvent& event_data, const State& stream_item) const {
    const json::value* state_metadata = stream_item.json("metadata");
    json::object event_metadata = event_data.metadata.value_or(json::object{});
    // Absent state metadata counts as an empty object, so the event still ends up with a metadata
    // object.
    if (!state_metadata || state_metadata->is_object()) {
        json::object merged = state_metadata ? state_metadata->get_object() : json::object{};
        // Event keys are written last and win. State {"status": "x", "user": 1} with event
        // {"status": "running"} gives {"status": "running", "user": 1}.
        for (const auto& [k, v] : event_metadata) merged[k] = v;
        event_data.metadata = std::move(merged);
        return;
    }
    // State metadata of another kind cannot ride on an event; the event keeps its own.
    event_data.metadata = std::move(event_metadata);
}

// Copies the waiting artifacts to the event and empties the list, which is what keeps an artifact
// from being delivered twice.
void BaseLangGraphAgent::_attach_pending_artifacts(A2AEvent& event_data, json::array& pending_artifacts) const {
    if (pending_artifacts.empty()) return;
    event_data.artifacts = pending_artifacts;
    pending_artifacts.clear();
}

void BaseLangGraphAgent::_attach_references_to_final_event(A2AEvent& event_data,
                                                           const utils::References& references) const {
    event_data.references = references;
}

bool BaseLangGraphAgent::_should_yield_a2a_event(const json::value& event_data) const {
    if (!event_data.is_object())
        throw velk::AttributeError("'" + std::string(velk::py_type_name(event_data)) + "' object has no attribute 'get'");
    const auto& o = event_data.get_object();
    const auto* t = o.if_contains("event_type");
    // Items without an event type, or with any other type, pass without a look at their content.
    if (!t || !t->is_string() || t->get_string() != types::to_string(A2AStreamEventType::STATUS_UPDATE)) return true;
    const auto* c = o.if_contains("content");
    std::string content = c ? velk::py_str(*c) : std::string();
    // Whitespace alone counts as blank, so a status update with "  " as content is dropped, as is
    // one with no content.
    return !velk::py_strip(content).empty();
}

// The same rule for typed events; an unset content counts as blank.
bool BaseLangGraphAgent::_should_yield_a2a_event(const A2AEvent& event_data) const {
    if (event_data.event_type != A2AStreamEventType::STATUS_UPDATE) return true;
    return !velk::py_strip(event_data.content.value_or("")).empty();
}

// Gives the stream a closing event when no message was final. It takes along whatever is still
// waiting, plus the references and total usage of the last snapshot.
A2AEvent BaseLangGraphAgent::_create_completion_event(const json::array& pending_artifacts,
                                                      const State& final_state) const {
    A2AEvent event;
    event.event_type = A2AStreamEventType::FINAL_RESPONSE;
    event.content = "Stream finished.";
    event.metadata = json::object{};
    event.is_final = true;
    if (!pending_artifacts.empty()) event.artifacts = pending_artifacts;
    // Empty when no snapshot arrived; the event then has neither references nor usage.
    if (!final_state.empty()) {
        utils::References refs = references_of(final_state);
        if (!refs.empty()) {
            auto valid = utils::validate_references(refs);
            // References stay unset, rather than an empty list, when none passes validation.
            if (!valid.empty()) {
                utils::References out;
                for (auto& c : valid) out.emplace_back(std::move(c));
                event.references = std::move(out);
            }
        }
        if (const auto* total = final_state.json(utils::TOTAL_USAGE_KEY);
            total && velk::is_truthy(*total) && total->is_object())
            event.total_usage = total->get_object();
    }
    return event;
}

}  // namespace velk_agents::agent
