/*
 * Turns agents into tools, so that one agent can hand a query to another and get the answer back
 * as a tool result. Registration builds one DelegationTool per agent; a call goes through
 * delegate_once, which runs the agent and turns the outcome into text or a graph Command. An agent
 * that offers an event stream has its tool events relayed to the graph's stream writer, and its
 * last final item is reshaped so that the same response handling serves both kinds of run. Errors
 * of a run, cancellations aside, become the tool's answer. Tools hold their manager weakly and use
 * a plain one when it is gone.
 */
#include "velk_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"

#include "velk_agents/utils/artifact_helpers.hpp"
#include "velk_agents/utils/logger_manager.hpp"
#include "velk_agents/utils/reference_helper.hpp"
#include "velk_agents/utils/token_usage_helper.hpp"

#include "qira_core/logger/secret_masking.hpp"

#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/text.hpp>
#include <velk/truthy.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value_from.hpp>

#include <functional>

namespace velk_agents::utils::langgraph::tool_managers {

namespace json = boost::json;
using types::A2AEvent;
using types::A2AStreamEventType;
using velk::chat::ToolOutput;

namespace {

velk::logging::Logger& logger() {
    static auto& l = LoggerManager().get_logger("velk_agents.utils.langgraph.tool_managers.delegation_tool_manager");
    return l;
}

// Fetches the logger at program start rather than at the first delegation. LoggerManager keeps its
// state in a function-local static, so that state exists whichever file's statics are initialised
// first.
[[maybe_unused]] const bool logger_made = (logger(), true);

velk::chat::SchemaPtr query_schema() {
    // Built on the first call and shared by the DelegationTool objects; the older tool copies the
    // schema out of the pointer instead.
    static const velk::chat::SchemaPtr schema = std::make_shared<velk::chat::Schema>(
        "delegate_to_agent", "", std::vector<velk::chat::FieldSpec>{velk::chat::FieldSpec{.name = "query"}});
    return schema;
}

// A missing and an empty description are treated alike: both end the sentence with "coordinate
// with this agent", so the text is never cut off after the colon.
std::string delegation_description(const agent::AgentInterface& agent) {
    const std::string desc = agent.description.value_or("");
    return "Delegate tasks to internal agent '" + agent.name + "'. Use this when you need to: " +
           (desc.empty() ? std::string("coordinate with this agent") : desc);
}

// Accepts the forms a tool input can take: an object's "query", a bare string, or anything else as
// its text. {"query": "hi"} and "hi" both give hi, while an object without "query" is rendered
// whole, so a malformed call still reaches the agent as some query.
std::string query_of(const json::value& input) {
    if (const auto* o = input.if_object(); o && o->contains("query")) {
        const auto& q = o->at("query");
        return q.is_string() ? std::string(q.get_string()) : velk::py_str(q);
    }
    if (input.is_string()) return std::string(input.get_string());
    return velk::py_str(input);
}

/// A sub-agent stream item in its mapping form: an event with its type as text.
json::object item_object(const agent::A2AStreamItem& item) {
    if (const auto* o = std::get_if<json::object>(&item)) return *o;
    return json::value_from(std::get<A2AEvent>(item)).as_object();
}

// A missing key and a null value come out the same, so a forwarded event has the key in either
// case.
json::value value_or_null(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v ? *v : json::value(nullptr);
}

/// The tool_info of an item: the item's own (which must be a mapping) or a new empty one.
json::object tool_info_of(const json::object& chunk) {
    const auto* v = chunk.if_contains("tool_info");
    // Only an absent tool_info is forgiven. One that is present but null is not an object and
    // throws like any other wrong type, which ends the delegation with an error.
    if (!v) return {};
    if (!v->is_object())
        throw velk::AttributeError("'" + std::string(velk::py_type_name(*v)) +
                                   "' object has no attribute 'get'");
    return v->get_object();
}

/// The forwarded tool event: seven keys, the item's tool info, artifacts and references.
json::object forwarded_event(A2AStreamEventType type, std::string content, const json::object& chunk,
                             json::object tool_info) {
    json::object event;
    event["event_type"] = types::to_string(type);
    event["content"] = std::move(content);
    event["metadata"] = json::object{};
    event["tool_info"] = std::move(tool_info);
    // The forwarded copy says false even when the sub-agent's own item was final: the end of the
    // sub-agent's run is not the end of the outer stream.
    event["is_final"] = false;
    event["artifacts"] = value_or_null(chunk, "artifacts");
    event["references"] = value_or_null(chunk, "references");
    return event;
}

// Locks the manager for one call of the older tool. A plain manager can stand in because the
// handling methods work from their arguments and read neither the registered agents nor the
// created tools.
std::shared_ptr<const DelegationToolManager> manager_or_plain(const std::weak_ptr<const DelegationToolManager>& weak) {
    if (auto m = weak.lock()) return m;
    return std::make_shared<DelegationToolManager>();
}

/// One delegation to `agent`: `run` runs it with the configurable kwargs of the call, and
/// what it gives is handled as the manager handles a response. An error, but a
/// cancellation, is the tool's answer; `writer`, when given, is told of it first.
boost::asio::awaitable<ToolOutput> delegate_once(std::shared_ptr<const DelegationToolManager> mgr, AgentPtr agent,
                                                 std::function<boost::asio::awaitable<json::value>(json::object)> run,
                                                 const velk::graph::StreamWriter* writer) {
    const std::string agent_name = agent->name;
    // After the try block exactly one of these two is set, which is what makes the dereference of
    // output at the end valid.
    std::exception_ptr failure;
    std::optional<ToolOutput> output;
    try {
        logger().debug("DelegationToolManager: Delegating to '" + agent_name + "'");
        // Inside the try block, so a failure while preparing the call or while formatting the
        // answer is reported in the same way as a failure of the agent itself.
        json::object kwargs = mgr->_get_configurable_kwargs(*agent);
        auto ran = run(std::move(kwargs));
        json::value result = co_await std::move(ran);
        output.emplace(mgr->_handle_delegation_response_with_extras(agent_name, result));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Tested before anything is reported: a cancelled call must unwind to its caller, and
        // neither the stream nor the log should show it as an agent error.
        if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
        if (writer) mgr->_notify_error_via_writer(*writer, agent_name, failure);
        co_return mgr->_handle_delegation_error(agent_name, failure);
    }
    co_return std::move(*output);
}

// The agent's run awaited: its answer as a JSON value.
boost::asio::awaitable<json::value> arun_of(AgentPtr agent, std::string query, json::object kwargs) {
    auto run = agent->arun(std::move(query), std::move(kwargs));
    json::object ran = co_await std::move(run);
    co_return json::value(std::move(ran));
}

/// One call of the older delegation tool, awaited: the agent's `arun` with a fresh thread.
/// Takes everything by value: it outlives the call that started it.
boost::asio::awaitable<ToolOutput> delegate_awaited(AgentPtr agent, std::weak_ptr<const DelegationToolManager> weak,
                                                   std::string query) {
    auto run = [agent, query = std::move(query)](json::object kwargs) { return arun_of(agent, query, std::move(kwargs)); };
    // The null writer means that this path has no graph stream to inform; a failure shows up only
    // in the answer and in the log.
    auto delegation = delegate_once(manager_or_plain(weak), agent, std::move(run), nullptr);
    co_return co_await std::move(delegation);
}

/// Terminal states of a sub-agent's status items that are not a success.
bool unsuccessful_end(std::string_view status) {
    return status == "failed" || status == "canceled" || status == "rejected" || status == "auth_required";
}

/// The error text of a sub-agent run that ended on `status`: its content, or for a sign-in
/// request the prompt and the address to visit.
std::string unsuccessful_end_text(const json::object& chunk, std::string_view status) {
    const auto* content = chunk.if_contains("content");
    // Only object content carries a prompt and an address. A sign-in request whose content is
    // plain text falls through to the general cases below.
    if (status == "auth_required" && content && content->is_object()) {
        const auto& c = content->get_object();
        auto text_of = [&](std::string_view key) -> std::string {
            const auto* v = c.if_contains(key);
            if (!v || v->is_null()) return {};
            return v->is_string() ? std::string(v->get_string()) : velk::py_str(*v);
        };
        std::string message = text_of("message");
        if (message.empty()) message = "Authorization is required.";
        std::string url = text_of("auth_url");
        // With message "Sign in." and auth_url "U" this gives "Sign in. Visit U"; with neither,
        // just "Authorization is required."
        return url.empty() ? message : message + " Visit " + url;
    }
    // Text content is used when it is not empty, other non-null content is rendered, and the rest
    // gets a general sentence: status "failed" with empty text gives "Agent task ended in state
    // 'failed'". The result is therefore never an empty message.
    if (content && content->is_string() && !content->get_string().empty()) return std::string(content->get_string());
    if (content && !content->is_null() && !content->is_string()) return velk::py_str(*content);
    return "Agent task ended in state '" + std::string(status) + "'";
}

// The agent's streamed run, relayed to `writer`: its final chunk in the form of a run's
// answer.
boost::asio::awaitable<json::value> stream_of(std::shared_ptr<const DelegationToolManager> mgr, AgentPtr agent,
                                              std::string query, json::object kwargs, velk::graph::StreamWriter writer) {
    // A stream that ended badly throws out of this await into delegate_once, so only the result of
    // a run that did not fail is reshaped.
    auto streaming = mgr->_handle_delegation_streaming(agent, query, kwargs, writer);
    json::value final_result = co_await std::move(streaming);
    co_return json::value(mgr->_format_final_chunk_sub_agent_output(final_result));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The tool

DelegationTool::DelegationTool(AgentPtr a, std::weak_ptr<const DelegationToolManager> manager)
    : agent(std::move(a)), manager_(std::move(manager)) {
    // The agent must not be null, as the body reads it at once; _create_delegation_tool_streaming
    // checks that before it builds a tool. The body uses the member, since the parameter has
    // already been moved from.
    name = "delegate_to_" + agent->name;
    description = delegation_description(*agent);
    args_schema = query_schema();
}

std::shared_ptr<const DelegationToolManager> DelegationTool::manager() const {
    if (auto m = manager_.lock()) return m;
    // The manager was dropped: its handling is stateless, so a plain one serves.
    return std::make_shared<DelegationToolManager>();
}

boost::asio::awaitable<ToolOutput> DelegationTool::_arun(json::value input,
                                                        std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun>,
                                                        velk::chat::RunnableConfig config) {
    // Holds the tool for as long as this coroutine is suspended, since the caller may drop its own
    // pointer meanwhile. The tool must be owned by a shared_ptr, or shared_from_this throws.
    auto self = std::static_pointer_cast<DelegationTool>(shared_from_this());
    std::string query = query_of(input);
    ToolOutput out = co_await self->delegate_to_agent(std::move(query), std::move(config));
    co_return out;
}

boost::asio::awaitable<ToolOutput> DelegationTool::delegate_to_agent(std::string query,
                                                                    velk::chat::RunnableConfig config) {
    auto self = std::static_pointer_cast<DelegationTool>(shared_from_this());
    // A strong reference for the whole call: dropping the manager in the middle of a delegation
    // does not disturb it.
    auto mgr = manager();
    // Outside the delegation's guard: a call outside a running graph fails as such.
    velk::graph::StreamWriter writer = velk::graph::get_stream_writer(config);
    // Captures this frame's locals by reference, which holds only because the delegation is
    // awaited below, before the frame ends. The coroutines it starts take their arguments by
    // value. The pointer to writer relies on the same lifetime.
    auto run = [&](json::object kwargs) -> boost::asio::awaitable<json::value> {
        if (agent->offers_a2a_stream()) return stream_of(mgr, agent, query, std::move(kwargs), writer);
        // The sub-agent's run is awaited on this loop, never parked on a worker thread: it
        // can be cancelled, and a sub-agent whose own tools need the workers finds them free.
        return arun_of(agent, query, std::move(kwargs));
    };
    auto delegation = delegate_once(mgr, agent, std::move(run), &writer);
    co_return co_await std::move(delegation);
}

// ---------------------------------------------------------------------------------------
// Registration

std::vector<velk::chat::ToolPtr>& DelegationToolManager::register_resources(std::vector<AgentPtr> agents) {
    // Each registration replaces the one before instead of adding to it. Tools are created in the
    // order of the agents, and a null agent makes the creation throw.
    registered_agents = agents;
    created_tools.clear();
    for (const auto& a : agents) created_tools.push_back(_create_delegation_tool_streaming(a));
    logger().info("DelegationToolManager: Created " + std::to_string(created_tools.size()) +
                  " streaming delegation tools for " + std::to_string(agents.size()) + " agents");
    // A reference to the manager's own list, so a later registration or clear_tools changes what
    // the caller sees through it.
    return created_tools;
}

// Reads the registered agents, not the tools: names stay in registration order and remain after
// clear_tools.
std::vector<std::string> DelegationToolManager::get_resource_names() const {
    std::vector<std::string> names;
    for (const auto& a : registered_agents) names.push_back(a->name);
    return names;
}

velk::chat::ToolPtr DelegationToolManager::_create_delegation_tool_streaming(const AgentPtr& agent) const {
    // Checked here because the tool's constructor dereferences the agent straight away to build
    // its name and description.
    if (!agent) throw velk::AttributeError("'NoneType' object has no attribute 'name'");
    std::weak_ptr<const DelegationToolManager> self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        // A manager not held by shared_ptr: the tools use a plain manager's handling.
    }
    return std::make_shared<DelegationTool>(agent, std::move(self));
}

// Builds the older tool from two callables, one blocking and one awaited. Both capture the agent
// itself but the manager only weakly, so a tool can outlive its manager, and neither relays events
// to a stream.
velk::chat::ToolPtr DelegationToolManager::_create_delegation_tool(const AgentPtr& agent) const {
    if (!agent) throw velk::AttributeError("'NoneType' object has no attribute 'name'");
    std::weak_ptr<const DelegationToolManager> weak;
    try {
        weak = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
    }
    const std::string agent_name = agent->name;
    velk::chat::StructuredTool::Options options;
    options.name = "delegate_to_" + agent_name;
    options.description = delegation_description(*agent);
    options.args_schema = *query_schema();
    // `run` of the tool: the agent's `run`, on the calling thread.
    options.func = [agent, weak, agent_name](const json::object& args, const velk::chat::RunnableConfig&) -> ToolOutput {
        auto mgr = manager_or_plain(weak);
        try {
            logger().debug("DelegationToolManager: Delegating to '" + agent_name + "'");
            json::object kwargs = mgr->_get_configurable_kwargs(*agent);
            // Blocks the calling thread until the agent has answered. The steps around it mirror
            // delegate_once: fresh kwargs, formatted response, errors turned into text and
            // cancellations passed on.
            json::object result = agent->run(query_of(args), kwargs);
            return mgr->_handle_delegation_response_with_extras(agent_name, result);
        } catch (...) {
            auto e = std::current_exception();
            if (velk::is_cancellation(e)) throw;
            return mgr->_handle_delegation_error(agent_name, e);
        }
    };
    // Awaited: the agent's `arun` on the caller's loop, holding no worker thread.
    options.coroutine = [agent, weak](json::object args, velk::chat::RunnableConfig) {
        // The lambda is not a coroutine itself; it copies its captures into the parameters of
        // delegate_awaited, so nothing refers back to the lambda while the run is suspended.
        return delegate_awaited(agent, weak, query_of(args));
    };
    return velk::chat::StructuredTool::from_function(std::move(options));
}

// ---------------------------------------------------------------------------------------
// One call

json::object DelegationToolManager::_get_configurable_kwargs(const agent::AgentInterface& agent) const {
    // Gives each call a conversation thread of its own, so one delegation does not continue the
    // history of another. For an agent "search" with the key "thread_id" the result is
    // {"configurable": {"thread_id": "delegation_to_search_1a2b3c4d"}}, the last part being the
    // first eight hex digits of a random UUID. An agent without a thread key gets an empty object.
    auto key = agent.thread_id_key();
    if (!key) return {};
    json::object configurable;
    configurable[*key] = "delegation_to_" + agent.name + "_" + velk::uuid4_hex().substr(0, 8);
    return json::object{{"configurable", std::move(configurable)}};
}

boost::asio::awaitable<json::value> DelegationToolManager::_handle_delegation_streaming(
    AgentPtr agent, std::string query, json::object configurable_kwargs, velk::graph::StreamWriter writer) const {
    // The rest of the coroutine works through self and not through this, because the manager may
    // be dropped while the stream is being awaited.
    auto self = shared_from_this_or_plain();
    agent::A2AStreamOptions options;
    // Only the inner "configurable" object reaches the stream's options; other kwargs are not
    // passed on, and a missing or wrongly typed one leaves the default.
    if (auto* c = configurable_kwargs.if_contains("configurable"); c && c->is_object())
        options.configurable = c->get_object();
    auto stream = agent->arun_a2a_stream(query, std::move(options));
    json::value final_result = nullptr;
    // The error text of the last status item that ended the run without success (failed,
    // canceled, rejected, a sign-in request): a stream that ends on it without a final item
    // failed, and must not pass for an answer.
    std::optional<std::string> ended_badly;
    while (true) {
        std::optional<agent::A2AStreamItem> item;
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block, and the check below needs one to read the cancellation state.
        std::exception_ptr stream_failure;
        try {
            auto next = stream.next();
            item = co_await std::move(next);
        } catch (...) {
            stream_failure = std::current_exception();
        }
        if (stream_failure) {
            // A sub-agent that reported "canceled" and then raised its own cancellation
            // ended its run; only a cancellation of this call passes on as one.
            if (ended_badly && velk::is_cancellation(stream_failure)) {
                // This state belongs to the current call. When it shows no cancellation, the
                // exception came from the sub-agent's side, so the loop ends and the text in
                // ended_badly is thrown below as an ordinary error. When this call was cancelled,
                // the exception is rethrown.
                auto cs = co_await boost::asio::this_coro::cancellation_state;
                if (cs.cancelled() == boost::asio::cancellation_type::none) break;
            }
            std::rethrow_exception(stream_failure);
        }
        if (!item) break;
        json::object chunk = item_object(*item);
        // Forwarded before the test for a final item, so a tool event that also ends the run still
        // reaches the writer.
        self->_forward_sub_agent_chunk(chunk, writer);
        if (self->_is_delegation_chunk_final(chunk)) {
            // The loop reads on until the stream is exhausted, so a later final item replaces an
            // earlier one. A final item also clears a bad status seen before it.
            final_result = chunk;
            ended_badly.reset();
        } else if (const auto* s = chunk.if_contains("status");
                   s && s->is_string() && unsuccessful_end(s->get_string()) && !chunk.contains("event_type")) {
            // Items with an event_type are not taken as endings here, even when they carry such a
            // status. Of several bad endings the last one gives the error text.
            ended_badly = unsuccessful_end_text(chunk, s->get_string());
        }
    }
    // An answer that has arrived wins over a bad status that follows it. A stream with neither
    // yields null, which the formatting step turns into text.
    if (final_result.is_null() && ended_badly) throw velk::RuntimeError(*ended_badly);
    co_return final_result;
}

// shared_from_this throws bad_weak_ptr for a manager that lives on the stack or in a unique_ptr; a
// new plain manager then takes over the handling.
std::shared_ptr<const DelegationToolManager> DelegationToolManager::shared_from_this_or_plain() const {
    try {
        return shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return std::make_shared<DelegationToolManager>();
    }
}

// Either sign is enough: {"is_final": false, "status": "completed"} is final, and so is any truthy
// is_final whatever the status says.
bool DelegationToolManager::_is_delegation_chunk_final(const json::object& chunk) const {
    if (const auto* f = chunk.if_contains("is_final"); f && velk::is_truthy(*f)) return true;
    const auto* s = chunk.if_contains("status");
    return s && s->is_string() && s->get_string() == "completed";
}

std::optional<A2AStreamEventType> DelegationToolManager::_extract_event_type(const json::object& chunk) const {
    const auto* t = chunk.if_contains("event_type");
    if (!t || !t->is_string()) return std::nullopt;
    return types::find_a2a_stream_event_type(t->get_string());
}

void DelegationToolManager::_forward_sub_agent_chunk(const json::object& chunk,
                                                     const velk::graph::StreamWriter& writer) const {
    auto type = _extract_event_type(chunk);
    // An empty optional equals no event type, so items without a recognised type, and types other
    // than these two, are dropped here. They still count in the streaming loop's test for the end
    // of the run.
    if (type == A2AStreamEventType::TOOL_CALL) _forward_tool_call_event(chunk, writer);
    else if (type == A2AStreamEventType::TOOL_RESULT) _forward_tool_result_event(chunk, writer);
}

// Two calls, one named "search" and one without a name, give "Processing with tools: search,
// unknown". Without a tool_calls array the list of names is empty. A call that is not an object,
// or a name that is not text, throws and ends the delegation.
std::string DelegationToolManager::_create_tool_call_message(const json::object& tool_info) const {
    std::string names;
    if (const auto* calls = tool_info.if_contains("tool_calls"); calls && calls->is_array()) {
        bool first = true;
        for (const auto& call : calls->get_array()) {
            if (!call.is_object()) throw velk::AttributeError("'" + velk::py_str(call) + "' has no attribute 'get'");
            const auto* n = call.get_object().if_contains("name");
            if (n && !n->is_string()) throw velk::TypeError("sequence item: expected str instance");
            if (!first) names += ", ";
            names += n ? std::string(n->get_string()) : std::string("unknown");
            first = false;
        }
    }
    return "Processing with tools: " + names;
}

void DelegationToolManager::_forward_tool_call_event(const json::object& chunk,
                                                     const velk::graph::StreamWriter& writer) const {
    json::object tool_info = tool_info_of(chunk);
    // The text has to be made first, because the next statement moves tool_info into the event.
    std::string text = _create_tool_call_message(tool_info);
    writer(forwarded_event(A2AStreamEventType::TOOL_CALL, std::move(text), chunk, std::move(tool_info)));
}

void DelegationToolManager::_forward_tool_result_event(const json::object& chunk,
                                                       const velk::graph::StreamWriter& writer) const {
    json::object tool_info = tool_info_of(chunk);
    // Stands in only when the name is absent. A name of another type is rendered as text here,
    // where a tool call event would throw.
    std::string tool_name = "unknown_tool";
    if (const auto* n = tool_info.if_contains("name"))
        tool_name = n->is_string() ? std::string(n->get_string()) : velk::py_str(*n);
    writer(forwarded_event(A2AStreamEventType::TOOL_RESULT, "Processing with tools: " + tool_name, chunk,
                           std::move(tool_info)));
}

// ---------------------------------------------------------------------------------------
// Results and errors

json::object DelegationToolManager::_format_final_chunk_sub_agent_output(const json::value& final_result) const {
    // Empty defaults, used when the run gave no object to take the four entries from.
    json::object state{{"artifacts", json::array{}},
                       {"references", json::array{}},
                       {"metadata", json::object{}},
                       {"total_usage", json::object{}}};
    json::object result{{"output", ""}, {"full_final_state", json::object{}}};
    const auto* item = final_result.if_object();
    // Covers the null of a stream without a final item as well as any bare value: its text becomes
    // the output.
    if (!item) {
        result["output"] = velk::py_str(final_result);
        result["full_final_state"] = std::move(state);
        return result;
    }
    // Content is copied as it is and need not be text. An item without content is rendered whole,
    // so the answer is not lost.
    if (const auto* c = item->if_contains("content")) result["output"] = *c;
    else result["output"] = velk::py_str(final_result);
    json::object taken;
    // The defaults replace missing keys only; a key that is present with null stays null. Other
    // keys of the item are not carried over.
    taken["artifacts"] = item->contains("artifacts") ? item->at("artifacts") : json::value(json::array{});
    taken["references"] = item->contains("references") ? item->at("references") : json::value(json::array{});
    taken["metadata"] = item->contains("metadata") ? item->at("metadata") : json::value(json::object{});
    taken["total_usage"] = item->contains("total_usage") ? item->at("total_usage") : json::value(json::object{});
    result["full_final_state"] = std::move(taken);
    return result;
}

// Follows full_final_state and then metadata, giving nullopt as soon as a step is missing or not
// an object. Metadata made up of internal keys alone gives an empty object instead, which the
// caller treats as no metadata.
std::optional<json::object> DelegationToolManager::_extract_metadata_from_agent_response(
    const json::value& result) const {
    const auto* o = result.if_object();
    if (!o) return std::nullopt;
    json::value state = o->contains("full_final_state") ? o->at("full_final_state") : json::value(json::object{});
    if (!state.is_object()) return std::nullopt;
    const auto* metadata = state.get_object().if_contains("metadata");
    if (!metadata || !metadata->is_object()) return std::nullopt;
    return _filter_metadata(metadata->get_object());
}

// Drops a key that starts with an internal prefix or equals an internal key. Only the top level is
// checked; the values of kept keys are copied whole, nested keys included.
json::object DelegationToolManager::_filter_metadata(const json::object& metadata) const {
    json::object kept;
    for (const auto& [key, value] : metadata) {
        bool internal = false;
        for (auto prefix : METADATA_INTERNAL_PREFIXES)
            if (key.starts_with(prefix)) {
                internal = true;
                break;
            }
        if (!internal)
            for (auto whole : METADATA_INTERNAL_KEYS)
                if (key == whole) {
                    internal = true;
                    break;
                }
        if (!internal) kept[key] = value;
    }
    return kept;
}

ToolOutput DelegationToolManager::_handle_delegation_response_with_extras(const std::string& agent_name,
                                                                         const json::value& result) const {
    try {
        auto [answer, artifacts] = extract_artifacts_from_agent_response(result);
        auto metadata = _extract_metadata_from_agent_response(result);
        auto usage = extract_token_usage_from_agent_response(result);
        auto references = extract_references_from_agent_response(result);
        const std::string who = "DelegationToolManager: Agent '" + agent_name + "' responded with ";
        // These flags are taken before the values are moved into the update below, since a
        // moved-from container no longer tells whether it had content.
        const bool has_artifacts = !artifacts.empty();
        const bool has_metadata = metadata && !metadata->empty();
        const bool has_usage = usage && !usage->empty();
        const bool has_references = references && !references->empty();
        if (has_artifacts) logger().debug(who + std::to_string(artifacts.size()) + " artifacts");
        if (has_metadata)
            logger().debug(who + "metadata updates: " + qira_core::logger::loggable_text(json::value(*metadata)));
        if (has_usage) logger().debug(who + "token usage: " + velk::py_str(*usage));
        if (has_references) logger().debug(who + std::to_string(references->size()) + " references");
        std::string text = "[" + agent_name + "] " + answer;
        // An agent "search" that answers "42" without extras gives the plain text "[search] 42".
        // With extras the same text goes into the Command under RESULT_KEY, so the answer and the
        // state update travel together.
        if (!has_artifacts && !has_metadata && !has_usage && !has_references) return text;
        velk::graph::State update;
        update.set(std::string(RESULT_KEY), json::value(text));
        if (has_artifacts) update.set(std::string(ARTIFACTS_KEY), json::value(std::move(artifacts)));
        if (has_metadata) update.set(std::string(METADATA_KEY), json::value(std::move(*metadata)));
        if (has_usage) update.set(std::string(USAGE_METADATA_KEY), json::value(std::move(*usage)));
        if (has_references) {
            json::array refs;
            for (const auto& chunk : *references) refs.push_back(reference_item_to_json(ReferenceItem(chunk)));
            update.set(std::string(REFERENCES_KEY), json::value(std::move(refs)));
        }
        return velk::graph::Command{std::move(update), std::nullopt};
    } catch (...) {
        auto e = std::current_exception();
        // A problem in the formatting does not make the delegation fail: the raw result is
        // returned as text, without the agent's name and without extras. If it were thrown on,
        // delegate_once would report an agent error for a run that succeeded.
        if (velk::is_cancellation(e)) throw;
        logger().warning("DelegationToolManager: Error formatting delegation response from '" + agent_name +
                         "': " + velk::error_text(e));
        return velk::py_str(result);
    }
}

// Logs the exception and returns the text used as the tool's answer, such as "Error calling agent
// search: timeout", so the caller can react to the failure instead of being aborted by it.
std::string DelegationToolManager::_handle_delegation_error(const std::string& agent_name,
                                                            std::exception_ptr exception) const {
    const std::string text = velk::error_text(exception);
    velk::logging::LogOptions options;
    options.exception = exception;
    logger().log(velk::logging::ERROR, "DelegationToolManager: Error delegating to '" + agent_name + "': " + text,
                 std::move(options));
    return "Error calling agent " + agent_name + ": " + text;
}

void DelegationToolManager::_notify_error_via_writer(const velk::graph::StreamWriter& writer,
                                                     const std::string& agent_name,
                                                     std::exception_ptr exception) const {
    // delegate_once calls this outside its own try block, so a writer that throws would replace
    // the error answer with its own exception. Failures are therefore swallowed, except a
    // cancellation.
    try {
        json::object event;
        event["event_type"] = types::to_string(A2AStreamEventType::STATUS_UPDATE);
        event["content"] = "Error in " + agent_name + ": " + velk::error_text(exception);
        event["metadata"] = json::object{};
        event["is_final"] = false;
        // An empty writer is skipped. The event is marked as not final, because the outer run goes
        // on with the error text as the tool's answer.
        if (writer) writer(std::move(event));
    } catch (...) {
        if (velk::is_cancellation(std::current_exception())) throw;
    }
}

// The text-only form of response handling: artifacts, metadata, usage and references are ignored,
// and the agent's name is not put in front. An object without the output key gives an explanatory
// sentence instead of an error.
std::string DelegationToolManager::_handle_delegation_response(const std::string& agent_name,
                                                               const json::value& result) const {
    try {
        if (const auto* o = result.if_object()) {
            json::value content = o->contains(OUTPUT_KEY)
                                      ? o->at(OUTPUT_KEY)
                                      : json::value("No '" + std::string(OUTPUT_KEY) +
                                                    "' key found in response from agent " + agent_name + ".");
            const std::string text = content.is_string() ? std::string(content.get_string()) : velk::py_str(content);
            logger().debug("DelegationToolManager: Agent '" + agent_name + "' responded: " + text);
            return text;
        }
        return velk::py_str(result);
    } catch (...) {
        auto e = std::current_exception();
        if (velk::is_cancellation(e)) throw;
        logger().warning("DelegationToolManager: Error formatting delegation response from '" + agent_name +
                         "': " + velk::error_text(e));
        return velk::py_str(result);
    }
}

}  // namespace velk_agents::utils::langgraph::tool_managers
