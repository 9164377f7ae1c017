/*
 * Runs a model and its tools in a loop: the "agent" node asks the model for a reply,
 * should_continue looks at that reply, and the "tools" node answers its tool calls and leads back
 * to the model. The nodes share nothing but the graph state, and each returns an update that is
 * merged field by field, so a field with a reducer gets just the new part while one without gets
 * its whole new value. The coroutines with a "_body" suffix do the work; their public twins pass
 * the body to detail::held together with a shared pointer to the agent. Whatever form a tool's
 * output has, it ends as a ToolCallResult. The last part layers the agent's and the request's
 * settings into the metadata a tool call receives.
 */
#include "velk_agents/agent/langgraph_react_agent.hpp"

#include "held.hpp"
#include "velk_agents/agent/operations.hpp"

#include "velk_agents/tools/tool_config_injector.hpp"
#include "velk_agents/utils/langgraph/converter.hpp"
#include "velk_agents/utils/logger_manager.hpp"
#include "velk_agents/utils/token_usage_helper.hpp"

#include "velk/errors.hpp"
#include "velk/text.hpp"
#include "velk/truthy.hpp"
#include "velk_core/schema/chunk.hpp"
#include "velk_inference/lm_invoker/lm_invoker.hpp"

#include <chat/add_messages.hpp>
#include <chat/chat_model.hpp>

#include <boost/json/serialize.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <exception>

namespace velk_agents::agent {

namespace json = boost::json;
namespace graph = velk::graph;
namespace chat = velk::chat;
using graph::Messages;
using graph::State;

namespace {

// The lookup runs on the first call and the reference is kept; initialising a function-local
// static is thread-safe.
velk::logging::Logger& logger() {
    static auto& l = utils::LoggerManager().get_logger("velk_agents.agent.langgraph_react_agent");
    return l;
}

// The count is fractional, so the difference of two readings is a duration in seconds, such as
// 0.25 for a quarter of a second.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The text form of a value handed to the model: text as it is, other values as Python
// prints them.
std::string text_form(const json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    return velk::py_str(v);
}

// Messages are turned into a JSON array first and printed as a list, with a null pointer as None.
// A value that is neither JSON nor messages also yields "None".
std::string text_form(const graph::Value& v) {
    if (auto* j = std::get_if<json::value>(&v)) return text_form(*j);
    if (auto* ms = std::get_if<Messages>(&v)) {
        json::array a;
        for (const auto& m : *ms) a.push_back(m ? json::value(m->to_json()) : json::value());
        return velk::py_str(a);
    }
    return "None";
}

// Null, a non-JSON value and JSON that is not an object all count as no usage, so the JSON null
// that reduce_usage may store reads back as nothing.
std::optional<json::object> usage_from(const graph::Value* v) {
    if (!v) return std::nullopt;
    auto* j = std::get_if<json::value>(v);
    if (!j || !j->is_object()) return std::nullopt;
    return j->get_object();
}

// References live in the state as chunk records, so the state stays data.
utils::References references_from_json(const json::value& v) {
    // Anything but an array gives an empty list instead of an error.
    utils::References out;
    if (!v.is_array()) return out;
    for (const auto& item : v.get_array()) out.push_back(utils::reference_item_from_json(item));
    return out;
}

json::array references_to_json(const utils::References& refs) {
    json::array out;
    for (const auto& r : refs) out.push_back(utils::reference_item_to_json(r));
    return out;
}

// A side that is not an array stays nullopt, so the first update, made while the field is still
// unset, goes through the same merge. The result is stored as an array of records again, which the
// next call can read.
graph::Value reduce_references(graph::Value current, graph::Value update) {
    auto* c = std::get_if<json::value>(&current);
    auto* u = std::get_if<json::value>(&update);
    std::optional<utils::References> left, right;
    if (c && c->is_array()) left = references_from_json(*c);
    if (u && u->is_array()) right = references_from_json(*u);
    return graph::Value{json::value(references_to_json(utils::add_references_chunks(left, right)))};
}

// If the merge yields nothing, JSON null is stored instead of an empty object, and usage_from
// treats it as absent next time.
graph::Value reduce_usage(graph::Value current, graph::Value update) {
    auto merged = utils::add_usage_metadata(usage_from(&current), usage_from(&update));
    return graph::Value{merged ? json::value(std::move(*merged)) : json::value()};
}

// The text goes in twice: as the content the model reads, and as "output" in a record of the call
// with its name, arguments and time in seconds. call.id is what ties the answer to the model's
// request.
std::shared_ptr<chat::ToolMessage> tool_message(const std::string& text, const chat::ToolCall& call,
                                                double execution_time) {
    auto msg = std::make_shared<chat::ToolMessage>(json::value(text), call.id);
    msg->tool_calls = json::object{{"name", call.name}, {"args", call.args}, {"output", text}, {"time", execution_time}};
    return msg;
}

// Tests just for the presence of both keys, which is enough to tell a single reference record from
// some other object; the types of the values are not looked at.
bool is_chunk_record(const json::value& v) {
    return v.is_object() && v.get_object().contains("content") && v.get_object().contains("metadata");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records and state

bool ToolCallResult::operator==(const ToolCallResult& other) const {
    // Messages are held by pointer, so comparing the vectors directly would compare addresses.
    // Their JSON forms are compared instead, in order.
    if (messages.size() != other.messages.size()) return false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& a = messages[i];
        const auto& b = other.messages[i];
        if (!a || !b) {
            // At least one side is null here, so the pointers differ exactly when the other side
            // is set; two nulls count as equal.
            if (a != b) return false;
            continue;
        }
        if (a->to_json() != b->to_json()) return false;
    }
    return artifacts == other.artifacts && metadata_delta == other.metadata_delta && references == other.references &&
           step_usage == other.step_usage;
}

// Fields given a reducer combine the old value with the update, and the two managed ones are
// supplied by the graph. The rest have no reducer, so a node that writes "artifacts" or "metadata"
// must write the complete new value.
graph::StateSchema ReactAgentState() {
    graph::StateSchema s;
    s.field("messages", chat::add_messages)
        .managed("is_last_step", graph::ManagedValue::IsLastStep)
        .managed("remaining_steps", graph::ManagedValue::RemainingSteps)
        .field("event_emitter")
        .field("artifacts")
        .field("references", reduce_references)
        .field("metadata")
        .field(std::string(utils::TOTAL_USAGE_KEY), reduce_usage);
    return s;
}

// ---------------------------------------------------------------------------------------
// Construction

BaseLangGraphAgentOptions LangGraphReactAgent::base_options(Options& o) {
    // The options come by reference and the fields listed here are moved out of them. The agents
    // entry is left alone, because the constructor body still reads it after the base has been
    // initialised.
    BaseLangGraphAgentOptions b;
    b.description = std::move(o.description);
    b.model = std::move(o.model);
    b.tools = std::move(o.tools);
    // A schema from the caller replaces the default whole, with no merging of fields. It must
    // still provide "messages", or agent_node_body throws a KeyError.
    b.state_schema = o.state_schema ? std::move(o.state_schema) : std::optional<graph::StateSchema>(ReactAgentState());
    b.thread_id_key = std::move(o.thread_id_key);
    b.event_emitter = std::move(o.event_emitter);
    b.checkpointer = std::move(o.checkpointer);
    b.config = std::move(o.config);
    b.tool_configs = std::move(o.tool_configs);
    b.kwargs = std::move(o.kwargs);
    return b;
}

LangGraphReactAgent::LangGraphReactAgent(std::string name, std::string instruction, Options options)
    : BaseLangGraphAgent(std::move(name), std::move(instruction), base_options(options)) {
    // Registered once the base has built the graph (post_construct).
    if (options.agents) pending_agents_ = std::move(*options.agents);
}

// The base call must come first, since it builds the graph that registration relies on. The list
// is moved to a local and the member cleared before registering, so the same agents are not
// registered again if this runs twice.
void LangGraphReactAgent::post_construct() {
    BaseLangGraphAgent::post_construct();
    auto agents = std::move(pending_agents_);
    pending_agents_.clear();
    if (!agents.empty()) register_delegation_agents(std::move(agents));
}

std::shared_ptr<LangGraphReactAgent> LangGraphReactAgent::make(std::string name, std::string instruction,
                                                               Options options) {
    return BaseAgent::create<LangGraphReactAgent>(std::move(name), std::move(instruction), std::move(options));
}

std::shared_ptr<LangGraphAgent> LangGraphAgent::make(std::string name, std::string instruction, Options options) {
    return BaseAgent::create<LangGraphAgent>(std::move(name), std::move(instruction), std::move(options));
}

std::shared_ptr<LangChainAgent> LangChainAgent::make(std::string name, std::string instruction, Options options) {
    return BaseAgent::create<LangChainAgent>(std::move(name), std::move(instruction), std::move(options));
}

// ---------------------------------------------------------------------------------------
// Graph

std::shared_ptr<graph::CompiledStateGraph> LangGraphReactAgent::define_graph(graph::StateGraph& graph_builder) {
    // When tracing gives an operation, the method calls itself through it. The inner call has to
    // get an empty result from tracing::enter and fall through to the real work, or the recursion
    // would not end. should_continue and the two node bodies follow the same pattern.
    if (auto op = tracing::enter(this, "define_graph")) return op->call([&] { return define_graph(graph_builder); });
    // The nodes hold the agent by plain pointer: the agent owns its graph.
    LangGraphReactAgent* self = this;
    // The lambda is itself a coroutine, and self sits in the closure object, not in the coroutine
    // frame. The node stored in the graph must therefore outlive the run that uses it.
    graph::Node agent = [self](const State& s, const graph::RunnableConfig& c) -> boost::asio::awaitable<graph::NodeResult> {
        State update = co_await self->agent_node_body(s, c);
        co_return graph::NodeResult{std::move(update)};
    };
    graph_builder.add_node("agent", std::move(agent));
    // The shape of the graph is settled at this moment by whether any tools are resolved. Without
    // tools there is no "tools" node, and the run ends after one model reply even if that reply
    // asks for a call.
    if (!resolved_tools.empty()) {
        graph::Node tools = [self](const State& s,
                                   const graph::RunnableConfig& c) -> boost::asio::awaitable<graph::NodeResult> {
            State update = co_await self->tool_node_logic_body(s, c);
            co_return graph::NodeResult{std::move(update)};
        };
        graph_builder.add_node("tools", std::move(tools));
        // The keys of the map must match the strings should_continue returns: "tools" or
        // graph::END.
        graph_builder.add_conditional_edges(
            "agent", [self](const State& s) { return self->should_continue(s); },
            {{"tools", "tools"}, {graph::END, graph::END}});
        graph_builder.add_edge("tools", "agent");
    } else {
        graph_builder.add_edge("agent", graph::END);
    }
    graph_builder.set_entry_point("agent");
    return graph_builder.compile(checkpointer);
}

// Returns "tools" just when the last message is an AIMessage with tool calls and a step is left to
// run them; every other case, an empty history included, ends the run.
std::string LangGraphReactAgent::should_continue(const State& state) const {
    if (auto op = tracing::enter(this, "should_continue")) return op->call([&] { return should_continue(state); });
    const Messages* messages = state.messages("messages");
    if (!messages || messages->empty()) return graph::END;
    const auto& last = messages->back();
    // Tested before the tool calls, so on the last step the run ends even when the reply still
    // asks for tools; those calls stay unanswered in the history.
    const json::value* last_step = state.json("is_last_step");
    if (last_step && last_step->is_bool() && last_step->get_bool()) {
        logger().debug("Agent '" + name + "': Reached last step, ending execution");
        return graph::END;
    }
    auto ai = chat::as<chat::AIMessage>(last);
    if (ai && !ai->tool_calls.empty()) return "tools";
    return graph::END;
}

// Accepts a plain string or an object with "query", whose value may be of any JSON type;
// everything else throws a TypeError before any state is built.
State LangGraphReactAgent::_prepare_graph_input(const json::value& input_data, const RunKwargs& kwargs) {
    json::value query;
    if (input_data.is_string()) {
        query = input_data;
    } else if (input_data.is_object() && input_data.get_object().contains("query")) {
        query = input_data.get_object().at("query");
    } else {
        throw velk::TypeError("Unsupported input type for LangGraphReactAgent: " +
                              std::string(velk::py_type_name(input_data)));
    }
    Messages messages;
    // Earlier messages go in front, so the new query is the last message and the one the model
    // answers.
    if (kwargs.messages && !kwargs.messages->empty()) messages = *kwargs.messages;
    messages.push_back(std::make_shared<chat::HumanMessage>(std::move(query)));
    State s;
    s.set("messages", std::move(messages));
    // The emitter is wrapped in std::any because it is an object, not data, and it is read back by
    // its exact type. JSON null stands for no emitter, and the model node then falls back to the
    // agent's own.
    if (kwargs.event_emitter)
        s.set("event_emitter", std::any(kwargs.event_emitter));
    else
        s.set("event_emitter", json::value());
    // The field has no reducer, so this empty array replaces artifacts that an earlier run on the
    // same thread may have left.
    s.set("artifacts", json::value(json::array{}));
    s.set("metadata", _extract_metadata_from_kwargs(kwargs));
    return s;
}

json::value LangGraphReactAgent::_format_graph_output(const State& final_state_result) {
    return _extract_output_from_final_state(FinalStateResult{final_state_result});
}

// ---------------------------------------------------------------------------------------
// Model node

std::shared_ptr<LangGraphReactAgent> LangGraphReactAgent::shared_react() {
    // The cast is unchecked. It holds because the shared pointer is to this very object, which is
    // a LangGraphReactAgent whenever this method runs.
    return std::static_pointer_cast<LangGraphReactAgent>(shared_self());
}

// Not a coroutine itself: it creates the body and hands it over with an owning pointer, so the
// agent cannot go away while the body is suspended. The state and config are passed on by
// reference, so the caller must keep both alive until the result is awaited.
boost::asio::awaitable<State> LangGraphReactAgent::agent_node(const State& state, const graph::RunnableConfig& config) {
    return detail::held(shared_react(), agent_node_body(state, config));
}

boost::asio::awaitable<State> LangGraphReactAgent::agent_node_body(const State& state, const graph::RunnableConfig& config) {
    velk::trace::Key key = &(co_await velk::trace::this_coro_key());
    if (auto op = tracing::enter(this, "agent_node", key)) {
        // Goes through the public agent_node, so the traced run also holds the agent; that leads
        // back into this body for the actual work.
        auto traced = op->await(agent_node(state, config));
        co_return co_await std::move(traced);
    }
    const Messages* messages = state.messages("messages");
    if (!messages) throw velk::KeyError("'messages'");
    // The invoker takes precedence over a chat model when both are set. Each handler takes the
    // message list by value, so it can consume its copy without touching the list in the state.
    if (lm_invoker) co_return co_await _handle_lm_invoker_call_body(*messages, state);
    if (auto* m = std::get_if<ChatModelPtr>(&model); m && *m)
        co_return co_await _handle_langchain_model_call_body(*messages, config);
    throw velk::ValueError("Agent '" + name + "': No valid LMInvoker or LangChain model configured for ReAct agent node.");
}

namespace {
// Setting the same tools again changes nothing; skipping it keeps calls in flight on other
// loops from seeing a write. Every field counts, the argument schema included: a tool
// replaced by one with other arguments must be offered with its own.
bool offers_same_tools(const velk_inference::lm_invoker::BaseLMInvoker& invoker, const std::vector<chat::ToolPtr>& tools) {
    const auto& current = invoker.tools();
    // Tools are compared position by position, so the same tools in another order count as a
    // change.
    if (current.size() != tools.size()) return false;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        // The cheap tests on name and description run before the full definition is built for the
        // comparison below. A null tool counts as a difference.
        if (!tools[i] || current[i].name != tools[i]->name || current[i].description != tools[i]->description) return false;
        if (current[i] != velk_inference::lm_invoker::tool_definition(*tools[i])) return false;
    }
    return true;
}

// Shared by both model paths. The reply must not be null. Only the new message goes into the
// update, since the reducer of "messages" adds it to the history. Each key in the usage object
// becomes a state field of its own, so the total is merged by its reducer as well.
State reply_update(const std::shared_ptr<chat::AIMessage>& reply) {
    State update;
    update.set("messages", Messages{reply});
    json::object usage = utils::extract_and_update_token_usage_from_ai_message(*reply);
    for (auto& kv : usage) update.set(std::string(kv.key()), kv.value());
    return update;
}
}  // namespace

// The graph config is accepted for the sake of the signature but not used on this path; the chat
// model path does pass it on.
boost::asio::awaitable<State> LangGraphReactAgent::_handle_lm_invoker_call(Messages current_messages, const State& state,
                                                                           const graph::RunnableConfig&) {
    return detail::held(shared_react(), _handle_lm_invoker_call_body(std::move(current_messages), state));
}

boost::asio::awaitable<State> LangGraphReactAgent::_handle_lm_invoker_call_body(Messages current_messages,
                                                                                const State& state) {
    // The instruction is added while the prompt is built and is not written to the state, so the
    // history does not collect a copy at each turn of the loop.
    auto prompt = utils::langgraph::convert_langchain_messages_to_multimodal_prompt(current_messages, instruction);
    // A run's own emitter wins; a missing or empty one falls back to the agent's.
    std::shared_ptr<velk_core::EventEmitter> emitter;
    if (auto* given = state.object<std::shared_ptr<velk_core::EventEmitter>>("event_emitter")) emitter = *given;
    if (!emitter) emitter = event_emitter;
    // A local copy, so the call awaited below keeps using the same invoker whatever happens to the
    // member meanwhile.
    auto invoker = lm_invoker;
    // With no resolved tools the invoker is left as it is, so tools set on it beforehand stay in
    // place.
    if (!resolved_tools.empty() && !offers_same_tools(*invoker, resolved_tools)) invoker->set_tools(resolved_tools);
    velk_inference::LMOutput output = co_await invoker->invoke(std::move(prompt), emitter);
    auto reply = utils::langgraph::convert_lm_output_to_langchain_message(velk_inference::MultimodalOutput{std::move(output)});
    co_return reply_update(reply);
}

boost::asio::awaitable<State> LangGraphReactAgent::_handle_langchain_model_call(Messages current_messages, const State&,
                                                                                const graph::RunnableConfig& config) {
    return detail::held(shared_react(), _handle_langchain_model_call_body(std::move(current_messages), config));
}

// Expects model to hold a chat model: std::get throws if it holds another alternative, and
// agent_node_body checks this before coming here.
boost::asio::awaitable<State> LangGraphReactAgent::_handle_langchain_model_call_body(Messages current_messages,
                                                                                     const graph::RunnableConfig& config) {
    Messages prompt;
    // One extra place for the system message, which has to come before the conversation.
    prompt.reserve(current_messages.size() + 1);
    prompt.push_back(std::make_shared<chat::SystemMessage>(json::value(instruction)));
    // Moves the pointers out of this function's own copy of the list; the messages themselves are
    // shared with the state and must not be changed here.
    for (auto& m : current_messages) prompt.push_back(std::move(m));
    std::shared_ptr<const chat::BaseChatModel> chat_model = std::get<ChatModelPtr>(model);
    // The result of bind_tools goes into the local pointer, so the model member stays without
    // bound tools and the binding is made afresh from resolved_tools at each call.
    if (!resolved_tools.empty()) chat_model = chat_model->bind_tools(resolved_tools);
    std::shared_ptr<chat::AIMessage> reply = co_await chat_model->ainvoke(std::move(prompt), config);
    co_return reply_update(reply);
}

// ---------------------------------------------------------------------------------------
// Tool node

boost::asio::awaitable<State> LangGraphReactAgent::tool_node_logic(const State& state, const graph::RunnableConfig& config) {
    return detail::held(shared_react(), tool_node_logic_body(state, config));
}

boost::asio::awaitable<State> LangGraphReactAgent::tool_node_logic_body(const State& state,
                                                                        const graph::RunnableConfig& config) {
    velk::trace::Key key = &(co_await velk::trace::this_coro_key());
    if (auto op = tracing::enter(this, "tool_node_logic", key)) {
        auto traced = op->await(tool_node_logic(state, config));
        co_return co_await std::move(traced);
    }
    const Messages* messages = state.messages("messages");
    // An empty State means no field changes. The graph reaches this node after should_continue has
    // seen tool calls, but the public method can be called with any state.
    if (resolved_tools.empty() || !messages || messages->empty()) co_return State{};
    auto last = chat::as<chat::AIMessage>(messages->back());
    if (!last || last->tool_calls.empty()) co_return State{};

    Messages tool_messages;
    json::array pending;
    // Starts from the artifacts already in the state, because the field is overwritten, not
    // merged. With two stored and calls that add one and two more, the update below carries all
    // five.
    if (const json::value* a = state.json("artifacts"); a && a->is_array() && !a->get_array().empty()) pending = a->get_array();
    utils::References reference_updates;
    ToolMap tool_map;
    for (const auto& t : resolved_tools)
        if (t) tool_map[t->name] = t;  // the later of two equal names wins
    json::object metadata_delta;
    std::vector<std::optional<json::object>> usages;

    // The calls are copied: the message belongs to the state, which a call may outlive.
    const std::vector<chat::ToolCall> calls = last->tool_calls;
    // The calls run one after another, so the answers keep the order of the calls, and each call
    // is given the artifacts gathered so far. The maps and lists passed by reference live in this
    // frame, which outlasts every awaited call.
    for (const auto& call : calls) {
        ToolCallResult r = co_await _run_single_tool_call_body(tool_map, call, config, state, pending);
        for (auto& m : r.messages) tool_messages.push_back(std::move(m));
        for (auto& a : r.artifacts) pending.push_back(std::move(a));
        // When two calls in the same step set the same key, the later call wins.
        for (auto& kv : r.metadata_delta) metadata_delta[kv.key()] = kv.value();
        for (auto& ref : r.references) reference_updates.push_back(std::move(ref));
        if (r.step_usage && !r.step_usage->empty()) usages.push_back(std::move(r.step_usage));
    }

    State update;
    update.set("messages", std::move(tool_messages));
    update.set("artifacts", json::value(std::move(pending)));
    // Unlike artifacts, just the new references are written: reduce_references merges them with
    // those in the state.
    if (!reference_updates.empty()) update.set("references", json::value(references_to_json(reference_updates)));
    if (!metadata_delta.empty()) {
        // "metadata" has no reducer: the step's delta goes over the state's metadata, so
        // the request metadata and per-tool settings stay in force for later steps.
        json::object merged;
        if (const json::value* m = state.json("metadata"); m && m->is_object()) merged = m->get_object();
        for (auto& kv : metadata_delta) merged[kv.key()] = std::move(kv.value());
        update.set("metadata", json::value(std::move(merged)));
    }
    // This covers the current step alone. reduce_usage merges it with the running total, so
    // including the state's total here would count it twice.
    if (auto total = _process_tool_usage(usages); total && !total->empty())
        update.set(std::string(utils::TOTAL_USAGE_KEY), json::value(std::move(*total)));
    co_return update;
}

// All five parameters are references that the body keeps using after it suspends, so the caller
// must keep them alive until the awaitable has finished.
boost::asio::awaitable<ToolCallResult> LangGraphReactAgent::_run_single_tool_call(const ToolMap& tool_map,
                                                                                 const chat::ToolCall& tool_call,
                                                                                 const graph::RunnableConfig& config,
                                                                                 const State& state,
                                                                                 const json::array& pending_artifacts) {
    return detail::held(shared_react(), _run_single_tool_call_body(tool_map, tool_call, config, state, pending_artifacts));
}

boost::asio::awaitable<ToolCallResult> LangGraphReactAgent::_run_single_tool_call_body(
    const ToolMap& tool_map, const chat::ToolCall& tool_call, const graph::RunnableConfig& config, const State& state,
    const json::array& pending_artifacts) {
    // An empty id is still the call's id (some servers send ""), and an empty name is a
    // tool that is not found: the model gets its answer and the loop goes on.
    auto it = tool_map.find(tool_call.name);
    // Stays zero when the tool is not found, since nothing was run.
    double execution_time = 0.0;
    utils::References references;
    chat::ToolOutput tool_output;
    if (it == tool_map.end() || !it->second) {
        tool_output = "Error: Tool '" + tool_call.name + "' not found.";
    } else {
        const chat::ToolPtr tool = it->second;
        const double start = wall_seconds();
        std::string failure;
        bool failed = false;
        try {
            // Inside the try block, so an error while the settings are being resolved is reported
            // to the model like a failure of the tool itself.
            graph::RunnableConfig tool_config = _create_tool_config(&config, state, tool_call.name);
            // Copied because the original arguments are needed again later, for the record in the
            // tool message.
            json::value args = tool_call.args;
            tool_output = co_await tool->ainvoke(std::move(args), std::move(tool_config));
            // Taken on success alone. Extraction handles its own errors, so a bad reference does
            // not cost the model the tool's answer.
            references = _extract_references_from_tool(*tool, tool_output);
        } catch (const std::exception& e) {
            // Cancellation has to travel up and stop the run. Turned into an error text, it would
            // look like an ordinary answer and the loop would carry on. Other standard exceptions
            // do become such a text.
            if (velk::is_cancellation(std::current_exception())) throw;
            failed = true;
            failure = velk::error_text(std::current_exception());
        }
        if (failed) tool_output = "Error executing tool '" + tool_call.name + "': " + failure;
        // The time covers failed calls too, and includes building the config and extracting
        // references.
        execution_time = wall_seconds() - start;
    }

    // A plain string carries no usage, so step_usage stays empty for text answers and for the
    // error texts above.
    std::optional<json::object> step_usage;
    if (auto* cmd = std::get_if<graph::Command>(&tool_output))
        step_usage = utils::extract_token_usage_from_tool_output(*cmd);
    else if (auto* j = std::get_if<json::value>(&tool_output))
        step_usage = utils::extract_token_usage_from_tool_output(*j);

    json::object metadata_delta;
    Messages messages;
    json::array artifacts;
    // Three forms of output lead to the same result: a Command, a text (which includes both error
    // messages) and, as the remaining alternative, a JSON value.
    if (auto* cmd = std::get_if<graph::Command>(&tool_output)) {
        auto [m, a, delta] = _process_command_tool_output(*cmd, tool_call, execution_time);
        messages = std::move(m);
        artifacts = std::move(a);
        for (auto& kv : delta) metadata_delta[kv.key()] = std::move(kv.value());
    } else if (auto* text = std::get_if<std::string>(&tool_output)) {
        std::tie(messages, artifacts) = _process_simple_tool_output(*text, tool_call, execution_time);
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        std::tie(messages, artifacts) =
            _process_legacy_tool_output(std::get<json::value>(tool_output), tool_call, execution_time, pending_artifacts);
#pragma GCC diagnostic pop
    }
    // Done before the move below, so the usage ends up both on the message and in the result that
    // tool_node_logic_body adds up.
    _add_usage_metadata_to_tool_message(messages, step_usage);
    co_return ToolCallResult{std::move(messages), std::move(artifacts), std::move(metadata_delta), std::move(references),
                             std::move(step_usage)};
}

// ---------------------------------------------------------------------------------------
// Output normalisation

std::tuple<Messages, json::array, json::object> LangGraphReactAgent::_process_command_tool_output(
    const graph::Command& tool_output, const chat::ToolCall& tool_call, double execution_time) const {
    const State& update = tool_output.update;
    Messages messages;
    json::array artifacts;
    json::object delta;
    // Artifacts and metadata of the wrong type are skipped, and the rest of the command is still
    // used.
    if (const json::value* a = update.json("artifacts"); a && a->is_array()) artifacts = a->get_array();
    if (const json::value* m = update.json("metadata"); m && m->is_object()) delta = m->get_object();
    // Messages supplied by the tool are taken as they are; "result" and the execution time then
    // play no part. Such a tool must itself set the call id on its answer. Without messages, one
    // is made from "result", with empty text if that is absent as well.
    if (const Messages* given = update.messages("messages")) {
        messages = *given;
    } else {
        const graph::Value* result = update.find("result");
        const std::string text = result ? text_form(*result) : std::string();
        messages.push_back(tool_message(text, tool_call, execution_time));
    }
    return {std::move(messages), std::move(artifacts), std::move(delta)};
}

std::pair<Messages, json::array> LangGraphReactAgent::_process_simple_tool_output(const std::string& agent_result_text,
                                                                                  const chat::ToolCall& tool_call,
                                                                                  double execution_time) const {
    return {Messages{tool_message(agent_result_text, tool_call, execution_time)}, json::array{}};
}

std::pair<Messages, json::array> LangGraphReactAgent::_process_legacy_tool_output(const json::value& tool_output,
                                                                                  const chat::ToolCall& tool_call,
                                                                                  double execution_time,
                                                                                  const json::array&) const {
    // One flag for the whole process, shared by all agents. exchange returns the old value, so
    // exactly one caller sees false and logs, even with several threads.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        logger().warning(
            "Call to deprecated method _process_legacy_tool_output. (Use _process_command_tool_output instead) -- "
            "Deprecated since version 0.4.0.");
    // A value that is no mapping (a number, a list, null) is answered with its text form,
    // as a mapping without "result" is, instead of failing the whole run.
    if (!tool_output.is_object()) return {Messages{tool_message(text_form(tool_output), tool_call, execution_time)}, {}};
    const auto& o = tool_output.get_object();
    json::array artifacts;
    // Just the artifacts of this call are returned. The caller appends them to the pending list,
    // so returning that list as well would double its entries.
    if (auto it = o.find("artifacts"); it != o.end() && it->value().is_array()) artifacts = it->value().get_array();
    const auto rit = o.find("result");
    // Without "result" the model gets the whole mapping as text: {"a": 1} is answered as the text
    // of that mapping, while {"result": "ok", "a": 1} is answered as ok.
    const std::string text = rit != o.end() ? text_form(rit->value()) : text_form(tool_output);
    return {Messages{tool_message(text, tool_call, execution_time)}, std::move(artifacts)};
}

// With several messages there is no telling which one the usage belongs to, so none is marked; the
// usage still counts through ToolCallResult. The message is changed in place through its shared
// pointer, so the list needs no update.
void LangGraphReactAgent::_add_usage_metadata_to_tool_message(Messages& messages,
                                                              const std::optional<json::object>& usage_metadata) const {
    if (messages.size() != 1 || !usage_metadata) return;
    auto msg = chat::as<chat::ToolMessage>(messages.front());
    if (!msg) return;
    msg->response_metadata[utils::USAGE_METADATA_KEY] = *usage_metadata;
}

// Folds the usages from left to right, starting from nothing. An empty list gives nullopt, and the
// caller then leaves the total out of its update.
std::optional<json::object> LangGraphReactAgent::_process_tool_usage(
    const std::vector<std::optional<json::object>>& total_tools_token_usage) const {
    if (total_tools_token_usage.empty()) return std::nullopt;
    std::optional<json::object> total;
    for (const auto& u : total_tools_token_usage) total = utils::add_usage_metadata(total, u);
    return total;
}

// Needs both a tool that keeps its output history and one that can format references; otherwise
// the list is empty. Errors are logged and not passed on, apart from cancellation.
utils::References LangGraphReactAgent::_extract_references_from_tool(chat::BaseTool& tool,
                                                                     const chat::ToolOutput& tool_output) const {
    utils::References references;
    if (!tool.save_output_history || !tool.has_format_agent_reference()) return references;
    const std::string cls = tool.class_name();
    // Extraction is all or nothing: if the third of five items cannot be converted, the handlers
    // also drop the two already collected.
    try {
        json::value data = tool._format_agent_reference(tool_output);
        if (data.is_array()) {
            for (const auto& item : data.get_array()) references.push_back(utils::reference_item_from_json(item));
        } else if (is_chunk_record(data)) {
            references.push_back(utils::reference_item_from_json(data));
        } else {
            logger().warning("Invalid reference data format from " + cls + ": " + text_form(data));
        }
    } catch (const velk::AttributeError& e) {
        logger().warning("Failed to extract references from " + cls + ": " + e.what());
        references.clear();
    } catch (const velk::ValueError& e) {
        logger().warning("Failed to extract references from " + cls + ": " + e.what());
        references.clear();
    } catch (const velk::TypeError& e) {
        logger().warning("Failed to extract references from " + cls + ": " + e.what());
        // The three error kinds above are expected from malformed data and give a warning.
        // Anything else lands in the handler below, logged as an error with exception details; it
        // has to stand last because handlers are tried in order.
        references.clear();
    } catch (const std::exception& e) {
        if (velk::is_cancellation(std::current_exception())) throw;
        logger().log(velk::logging::ERROR, "Unexpected error extracting references from " + cls + ": " + e.what(),
                     velk::logging::LogOptions{.exc_info = true});
        references.clear();
    }
    return references;
}

// Takes the pending list by value and returns it extended, so the caller's list changes only if
// the result is assigned back. An "artifacts" value that is not an array adds nothing, but
// "result" is still used as the text, empty if missing. Output without that key is converted to
// text as a whole.
std::pair<std::string, json::array> LangGraphReactAgent::_handle_tool_artifacts(const chat::ToolOutput& tool_output,
                                                                               json::array pending_artifacts) const {
    if (auto* j = std::get_if<json::value>(&tool_output); j && j->is_object() && j->get_object().contains("artifacts")) {
        const auto& o = j->get_object();
        if (o.at("artifacts").is_array())
            for (const auto& a : o.at("artifacts").get_array()) pending_artifacts.push_back(a);
        auto rit = o.find("result");
        std::string result = rit == o.end() ? std::string() : text_form(rit->value());
        return {std::move(result), std::move(pending_artifacts)};
    }
    return {chat::to_text(tool_output), std::move(pending_artifacts)};
}

// ---------------------------------------------------------------------------------------
// Per-tool metadata

graph::RunnableConfig LangGraphReactAgent::_create_tool_config(const graph::RunnableConfig* base_config,
                                                               const State& state,
                                                               std::optional<std::string> tool_name) const {
    graph::RunnableConfig tool_config = base_config ? *base_config : graph::RunnableConfig{};
    const json::value* request_metadata = state.json("metadata");
    json::object effective;
    // With a tool name the settings are layered for that tool. Without one the request metadata is
    // passed on as it is, including any section of per-tool settings.
    if (tool_name && !tool_name->empty()) {
        effective = _resolve_tool_metadata(*tool_name, request_metadata);
    } else if (request_metadata && request_metadata->is_object()) {
        effective = request_metadata->get_object();
    }
    // If there is nothing to add, the copied config keeps the metadata of the base config.
    // Otherwise that metadata forms the bottom layer and equal keys are overwritten.
    if (!effective.empty()) {
        json::object merged = base_config ? base_config->metadata : json::object{};
        json::array keys;
        for (const auto& kv : effective) {
            merged[kv.key()] = kv.value();
            keys.emplace_back(kv.key());
        }
        tool_config.metadata = std::move(merged);
        // Keys only: values may be keys and secrets.
        logger().debug("Agent '" + name + "': Passing metadata to tool '" + tool_name.value_or("None") +
                       "': " + velk::py_repr(keys));
    }
    return tool_config;
}

// The order is the precedence, as each layer overwrites equal keys of the one before. If the agent
// sets a key to 1, the request sets it to 2 and the request's entry for this tool sets it to 3,
// the tool sees 3; without that last entry it sees 2, even where the agent had a value for this
// very tool.
json::object LangGraphReactAgent::_resolve_tool_metadata(const std::string& tool_name, const json::value* metadata) const {
    json::object effective;
    _apply_agent_defaults(effective, tool_name);
    _apply_global_metadata(effective, metadata);
    _apply_per_tool_metadata(effective, tool_name, metadata);
    return effective;
}

// Goes from general to specific: plain values for all tools, then an object stored under the
// tool's name, then the tool's entry in the shared section. With {"limit": 5, "search": {"limit":
// 10}}, the tool "search" gets 10 and the others get 5.
void LangGraphReactAgent::_apply_agent_defaults(json::object& effective, const std::string& tool_name) const {
    const json::object& configs = tool_configs;
    // An object at the top level is read as the settings of one tool, so it is skipped here;
    // otherwise each tool would receive the settings of the others as keys.
    for (const auto& kv : configs)
        if (kv.key() != tools::TOOL_CONFIGS_KEY && !kv.value().is_object()) effective[kv.key()] = kv.value();
    if (auto it = configs.find(tool_name); it != configs.end() && it->value().is_object())
        for (const auto& kv : it->value().get_object()) effective[kv.key()] = kv.value();
    if (auto it = configs.find(tools::TOOL_CONFIGS_KEY); it != configs.end() && it->value().is_object()) {
        // Names in this section are sanitised before the lookup, whereas the direct lookup above
        // needs the exact tool name.
        json::object section = _sanitize_tool_names_map(it->value().get_object());
        if (auto e = section.find(tool_name); e != section.end() && e->value().is_object())
            for (const auto& kv : e->value().get_object()) effective[kv.key()] = kv.value();
    }
}

// Objects are copied here too, unlike in the agent defaults: in request metadata just the reserved
// section is treated as per-tool settings, and any other key goes to every tool.
void LangGraphReactAgent::_apply_global_metadata(json::object& effective, const json::value* metadata) const {
    if (!metadata || !metadata->is_object() || metadata->get_object().empty()) return;
    for (const auto& kv : metadata->get_object())
        if (kv.key() != tools::TOOL_CONFIGS_KEY) effective[kv.key()] = kv.value();
}

// Applied last, so it overrides everything else. A missing section, one that is not an object, or
// one without an entry for this tool leaves the settings unchanged.
void LangGraphReactAgent::_apply_per_tool_metadata(json::object& effective, const std::string& tool_name,
                                                   const json::value* metadata) const {
    if (!metadata || !metadata->is_object() || metadata->get_object().empty()) return;
    const auto& md = metadata->get_object();
    auto it = md.find(tools::TOOL_CONFIGS_KEY);
    if (it == md.end() || !it->value().is_object()) return;
    json::object section = _sanitize_tool_names_map(it->value().get_object());
    if (auto e = section.find(tool_name); e != section.end() && e->value().is_object())
        for (const auto& kv : e->value().get_object()) effective[kv.key()] = kv.value();
}

// Lets settings written under a tool's original name match the sanitised name the lookup uses.
// Without a preprocessor the keys stay as they are.
json::object LangGraphReactAgent::_sanitize_tool_names_map(const json::object& tools_map) const {
    json::object out;
    for (const auto& kv : tools_map) {
        std::string key = name_preprocessor ? name_preprocessor->sanitize_tool_name(kv.key()) : std::string(kv.key());
        // If two names become the same after sanitising, the later entry replaces the earlier one
        // whole; their settings are not merged.
        out[key] = kv.value();
    }
    return out;
}

}  // namespace velk_agents::agent
