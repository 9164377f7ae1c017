/*
 * Runs a Google ADK agent behind the BaseAgent interface and turns the ADK's event stream into a
 * result object, a text stream or a stream of A2A status items. Construction stores the options;
 * post_construct then normalises them and builds the native agent through _load_agent. A run goes
 * through _prepare_run_environment, which merges tools from configured MCP servers, creates a
 * session and makes a runner, after which the events are read by the small _extract helpers. After
 * construction, tools and adk_native_agent change under agent_lock_, since runs on several loops
 * may share one agent.
 */
#include "velk_agents/agent/google_adk_agent.hpp"

#include "held.hpp"
#include "velk_agents/agent/operations.hpp"

#include "velk_agents/mcp/client/google_adk/client.hpp"
#include "velk_agents/utils/a2a_connector.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include <logging/levels.hpp>

#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>
#include <velk/text.hpp>
#include <velk/truthy.hpp>
#include <velk/utf8.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>

#include <set>

namespace velk_agents::agent {

namespace json = boost::json;
namespace adk = velk::adk;

namespace {

// The lookup happens on the first call and the reference is kept for the life of the process; the
// language makes that first initialisation thread-safe.
velk::logging::Logger& logger() {
    static auto& l = utils::LoggerManager().get_logger("velk_agents.agent.google_adk_agent");
    return l;
}

// Rethrowing is the way to get from an exception_ptr back to a typed exception and its message.
// The pointer must not be null, because std::rethrow_exception has no defined behaviour for null;
// callers pass one they have just captured.
std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// Used by both streams to choose the wording of a setup failure: a ValueError is reported as a
// setup error, other ordinary exceptions as unexpected.
bool is_value_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const velk::ValueError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Only `std::exception`s are ordinary failures; cancellation never is.
bool is_ordinary(const std::exception_ptr& e) {
    // Cancellation is ruled out before the type test, so a cancellation that is carried by a
    // std::exception subclass still counts as not ordinary and gets rethrown by the callers rather
    // than turned into an error result.
    if (!e || velk::is_cancellation(e)) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A run keyword that tests true, as text.
std::optional<std::string> kw_text(const json::object& kwargs, std::string_view key) {
    auto v = kwargs.if_contains(key);
    // An absent key and a falsy value give the same nullopt, so a caller that passes an empty
    // session_id is treated like one that passes none and gets the default.
    if (!v || !velk::is_truthy(*v)) return std::nullopt;
    // A string is taken as it stands; other values, such as a number used as a thread id, go
    // through py_str.
    if (v->is_string()) return std::string(v->get_string());
    return velk::py_str(*v);
}

// Folds three cases (no content, no part list, empty list) into one null result, so that readers
// need a single test. The pointer leads into the event, so it must not be used after the event is
// gone.
const std::vector<adk::Part>* parts_of(const adk::Event& event) {
    if (!event.content || !event.content->parts || event.content->parts->empty()) return nullptr;
    return &*event.content->parts;
}

// Builds the object that the A2A stream hands out: a status word and its content, which is text
// for most states and an object for "auth_required".
json::object status_item(std::string status, json::value content) {
    json::object item;
    item["status"] = std::move(status);
    item["content"] = std::move(content);
    return item;
}

json::object status_item(std::string status, const std::string& content) {
    return status_item(std::move(status), json::value(json::string(content)));
}

// An exact match for string literals, so that such a call does not have to choose between
// converting to json::value and to std::string.
json::object status_item(std::string status, const char* content) {
    return status_item(std::move(status), std::string(content));
}

// How long the "canceled" item may take to be handed on.
constexpr std::chrono::seconds kCancelReportWait{2};

// Yields the "canceled" item of a cancelled run, under a deadline of its own: a consumer
// that does not take the item does not hold the run. Awaited with cancellation not thrown
// (the run's coroutine is cancelled); never throws.
boost::asio::awaitable<void> report_cancellation(velk::AsyncStream<A2AStreamItem>::Writer& out) {
    using namespace boost::asio::experimental::awaitable_operators;
    A2AStreamItem item(status_item("canceled", "The operation was canceled."));
    try {
        // The timer starts here on the coroutine's own executor, so the wait covers just the
        // hand-over of this one item.
        boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, kCancelReportWait);
        auto handed = out.yield(std::move(item));
        auto waited = deadline.async_wait(boost::asio::use_awaitable);
        // The || operator runs both awaitables together, returns once one of them succeeds and
        // cancels the other. If the consumer takes the item at once the timer is dropped; if
        // nobody takes it within 2 seconds the pending yield is dropped.
        auto first = std::move(handed) || std::move(waited);
        co_await std::move(first);
    } catch (const std::exception&) {
        // The consumer closed the stream, or the item could not be handed on in time: the
        // cancellation goes on all the same.
    }
}

}  // namespace

// ---- A2A tool

velk::chat::SchemaPtr A2AToolInput() {
    // Built on the first call and shared by every A2ATool afterwards, which is why the schema is
    // const.
    static const auto schema = std::make_shared<const velk::chat::Schema>(
        "A2AToolInput", "Input for the A2ATool.",
        std::vector<velk::chat::FieldSpec>{velk::chat::FieldSpec{
            .name = "query", .type = velk::chat::FieldType::String, .description = "The query to send to the A2A agent."}});
    return schema;
}

A2ATool::A2ATool(std::optional<velk::a2a::AgentCard> card)
    : velk::chat::BaseTool("a2a_tool", "A tool that communicates with an A2A agent.", A2AToolInput()) {
    // A missing card is reported as a schema validation issue on the field "agent_card", the form
    // used for a required field, instead of as a plain argument error. The base class gets a
    // placeholder name and description, which create_a2a_tool replaces.
    if (!card)
        throw velk::chat::SchemaValidationError("A2ATool", {velk::chat::ValidationIssue{"agent_card", "Field required", "missing"}});
    agent_card = std::move(*card);
}

namespace {

// Accepts the query either as a bare string or as an object with a string under "query". Anything
// else yields an empty text instead of an error: "hi" and {"query": "hi"} both give hi, while
// {"query": 5} gives an empty message.
std::string a2a_tool_query(const json::value& input) {
    if (input.is_string()) return std::string(input.get_string());
    if (auto q = input.is_object() ? input.get_object().if_contains("query") : nullptr; q && q->is_string())
        return std::string(q->get_string());
    return {};
}

}  // namespace

velk::chat::ToolOutput A2ATool::_run(const json::value& input, const std::shared_ptr<velk::chat::CallbackManagerForToolRun>&,
                                     const velk::chat::RunnableConfig&) {
    // The synchronous path: the exchange finishes within this call, on the calling thread's time.
    // _arun does the same exchange by awaiting it.
    auto chunk = utils::A2AConnector::send_to_agent(agent_card, json::value(a2a_tool_query(input)));
    return json::value_from(chunk);
}

boost::asio::awaitable<velk::chat::ToolOutput> A2ATool::_arun(json::value input,
                                                             std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun>,
                                                             velk::chat::RunnableConfig) {
    // Awaited on the caller's loop: the exchange holds no worker thread, so a cancelled
    // task (or a stopping server) ends it at once.
    auto self = std::static_pointer_cast<A2ATool>(shared_from_this());
    // The self pointer taken above lives in the coroutine frame and keeps the tool, and so its
    // agent_card, alive while the exchange is suspended.
    json::value message(a2a_tool_query(input));
    auto send = utils::A2AConnector::asend_to_agent(self->agent_card, std::move(message));
    utils::A2AClientChunk chunk = co_await std::move(send);
    co_return json::value_from(chunk);
}

std::shared_ptr<adk::LangchainTool> create_a2a_tool(const velk::a2a::AgentCard& agent_card) {
    auto tool = std::make_shared<A2ATool>(agent_card);
    // Name and description come from the card, so the model sees the remote agent and not the
    // generic "a2a_tool". The name is copied raw here; register_a2a_agents puts a sanitised one on
    // the wrapper it gets back.
    tool->name = agent_card.name;
    tool->description = BaseAgent::format_agent_description(agent_card);
    return std::make_shared<adk::LangchainTool>(tool);
}

// ---- construction

GoogleADKAgent::GoogleADKAgent(std::string agent_name, std::string agent_instruction, std::string model_name,
                               GoogleADKAgentOptions options)
    : BaseAgent(std::move(agent_name), std::move(agent_instruction),
                BaseAgentOptions{.description = (options.description && !options.description->empty())
                                                    ? options.description
                                                    : std::nullopt,
                                 .config = options.config,
                                 .tool_configs = options.tool_configs,
                                 .kwargs = options.kwargs}),
      pending_adk_(std::move(options)), given_model_(std::move(model_name)) {}

// Second stage of construction, to be run once and before any other use: it takes the options out
// of pending_adk_ without checking that they are there, and then empties it. The steps are
// ordered, as _load_agent reads the model, name, tools and agents set before it.
void GoogleADKAgent::post_construct() {
    GoogleADKAgentOptions options = std::move(*pending_adk_);
    pending_adk_.reset();
    model = given_model_;
    const json::value& mi = options.max_iterations;
    // Brings a JSON number of whatever kind into the range 1 to 10. Large unsigned and floating
    // values are cut before the cast, because they might not fit a long long. Examples: -5 gives
    // 1, 25 gives 10, 7.9 gives 7 and true gives 1. A string or null raises a TypeError.
    long long n = 0;
    if (mi.is_int64()) n = mi.get_int64();
    else if (mi.is_uint64()) n = mi.get_uint64() > 10 ? 10 : static_cast<long long>(mi.get_uint64());
    else if (mi.is_bool()) n = mi.get_bool() ? 1 : 0;
    else if (mi.is_double()) n = mi.get_double() >= 10 ? 10 : mi.get_double() <= 1 ? 1 : static_cast<long long>(mi.get_double());
    else throw velk::TypeError("'<' not supported between instances of '" + std::string(velk::py_type_name(mi)) + "' and 'int'");
    max_iterations = static_cast<int>(std::max(1LL, std::min(n, 10LL)));
    tools = options.tools && !options.tools->empty() ? std::move(*options.tools) : std::vector<AdkToolArg>{};
    agents = options.agents && !options.agents->empty() ? std::move(*options.agents)
                                                        : std::vector<std::shared_ptr<GoogleADKAgent>>{};
    // One session service per agent: the invocation contexts and runners made below are all given
    // this same object, so a session created for a run can be found by its runner.
    session_service = std::make_shared<adk::InMemorySessionService>();
    adk_native_agent = nullptr;
    // Must come before _load_agent, which copies the name into the native agent's options.
    name = name_preprocessor->sanitize_agent_name(name);
    auto processed = _setup_tools();
    // The processed tools replace the given ones, so functions are wrapped once here and later
    // passes of _setup_tools find ready ToolPtr entries.
    tools.assign(processed.begin(), processed.end());
    _load_agent();
}

adk::ToolPtr GoogleADKAgent::_process_tool(AdkToolArg& tool) {
    // A name is written only when sanitising changes it: a tool already in use by a run on
    // another loop is only read.
    if (auto t = std::get_if<adk::ToolPtr>(&tool); t && *t) {
        // The same tool object is returned, not a copy, so the new name is also seen by whoever
        // else holds that tool.
        if (auto n = name_preprocessor->sanitize_tool_name((*t)->name); n != (*t)->name) (*t)->name = std::move(n);
        return *t;
    }
    if (auto f = std::get_if<adk::FunctionPtr>(&tool); f && *f) {
        // The function is renamed before it is wrapped, so that the FunctionTool is built from the
        // sanitised name.
        if (auto n = name_preprocessor->sanitize_tool_name((*f)->name); n != (*f)->name) (*f)->name = std::move(n);
        return std::make_shared<adk::FunctionTool>(*f);
    }
    // Reached by null tool or function pointers, which are reported as "NoneType", and by raw JSON
    // values, which are reported under their Python type name.
    std::string type = "NoneType";
    if (auto v = std::get_if<json::value>(&tool)) type = std::string(velk::py_type_name(*v));
    throw velk::ValueError("Unsupported tool type: " + type);
}

// Keeps the order of the tools and stops at the first unsupported one, since _process_tool throws.
// The list of tools itself is left as it is; only names inside the entries may change.
std::vector<adk::ToolPtr> GoogleADKAgent::_setup_tools() {
    std::vector<adk::ToolPtr> out;
    out.reserve(tools.size());
    for (auto& t : tools) out.push_back(_process_tool(t));
    return out;
}

// Builds a fresh native agent from the current fields. It takes no lock, so callers that run after
// construction hold agent_lock_ around it. The member is assigned as the last step, which means
// that a failure leaves the previous native agent in place.
void GoogleADKAgent::_load_agent() {
    try {
        auto tool_list = _setup_tools();
        std::vector<adk::AgentPtr> subs;
        if (!agents.empty()) {
            logger().info("Initializing Google ADK agent with " + std::to_string(tool_list.size()) + " tools and " +
                          std::to_string(agents.size()) + " sub-agents using model " + model);
            for (const auto& a : agents) {
                // A null entry is stopped here, before its fields are read.
                if (!a) throw velk::AttributeError("'NoneType' object has no attribute 'name'");
                adk::LlmAgent::Options o;
                // Each sub-agent is created anew from the wrapper's name, instruction, model and
                // tools; its own adk_native_agent is not reused and its own sub-agents are not
                // passed on. The tree given to the ADK is therefore at most two levels deep.
                o.name = name_preprocessor->sanitize_agent_name(a->name);
                o.instruction = a->instruction;
                o.model = a->model;
                o.tools = a->_setup_tools();
                o.generate_content_config.temperature = MODEL_TEMPERATURE;
                subs.push_back(adk::LlmAgent::create(std::move(o)));
            }
        }
        adk::LlmAgent::Options o;
        o.name = name;
        o.instruction = instruction;
        o.model = model;
        o.tools = std::move(tool_list);
        o.sub_agents = std::move(subs);
        o.generate_content_config.temperature = MODEL_TEMPERATURE;
        adk_native_agent = adk::LlmAgent::create(std::move(o));
    } catch (const std::exception& e) {
        // The failure is logged with its cause and leaves as a ValueError that carries the
        // original. Through is_value_error, the streams then report it as a setup error and not as
        // an unexpected one.
        std::string msg = std::string("Failed to initialize ADK agent: ") + e.what();
        logger().log(velk::logging::ERROR, msg, {.exception = std::current_exception()});
        throw velk::ValueError(msg, std::current_exception());
    }
}

// ---- registrations

void GoogleADKAgent::register_a2a_agents(std::vector<velk::a2a::AgentCard> agent_cards) {
    // When tracing hands back an operation, the method is called a second time inside it, and the
    // body below runs on the pass for which enter returns nothing. The other traced methods here
    // follow the same pattern. The arguments are moved into that inner call, so nothing may read
    // them afterwards.
    if (auto op = tracing::enter(this, "register_a2a_agents"))
        return op->call([&] { register_a2a_agents(std::move(agent_cards)); });
    // With no cards there is nothing to add, so the native agent is not rebuilt.
    if (agent_cards.empty()) {
        logger().info("No A2A agents to register");
        return;
    }
    // The tools are made before the lock is taken, so that the lock covers just the append and the
    // rebuild.
    std::vector<adk::ToolPtr> collected;
    for (const auto& card : agent_cards) {
        auto tool = create_a2a_tool(card);
        tool->name = name_preprocessor->sanitize_tool_name(card.name);
        collected.push_back(std::move(tool));
    }
    {
        std::lock_guard lock(agent_lock_);
        // Append and rebuild share one locked step: a run that reads adk_native_agent under the
        // lock sees the agent from before or after the registration, and a concurrent MCP merge
        // cannot replace the list in between.
        for (const auto& t : collected) tools.emplace_back(t);
        _load_agent();
    }
    std::string text = "Registered " + std::to_string(collected.size()) + " A2A Agents: \n";
    for (std::size_t i = 0; i < collected.size(); ++i) {
        if (i) text += "\n";
        text += std::to_string(i + 1) + ". " + collected[i]->name;
    }
    logger().info(text);
}

// Records the servers without contacting them. The tools are loaded when the next run reaches
// _prepare_run_environment with a non-empty mcp_config.
void GoogleADKAgent::add_mcp_server(json::object new_config) {
    if (auto op = tracing::enter(this, "add_mcp_server")) return op->call([&] { add_mcp_server(std::move(new_config)); });
    if (new_config.empty()) throw velk::ValueError("MCP configuration must not be empty or None");
    for (const auto& [key, value] : new_config) {
        std::string n(key);
        // A known name is refused and not replaced, so this method cannot change the settings of a
        // server that is already configured.
        if (mcp_config.contains(key)) throw velk::KeyError("Server '" + n + "' already exists in MCP configuration");
        if (!value.is_object()) throw velk::ValueError("Configuration for server '" + n + "' must be a dictionary");
        mcp_config[key] = value.get_object();
    }
}

namespace {
// The client is taken by value, so the coroutine frame owns it until its tools have arrived; the
// caller may drop its own pointer at once.
boost::asio::awaitable<std::vector<adk::ToolPtr>> list_mcp_tools(
    std::shared_ptr<mcp::client::google_adk::GoogleADKMCPClient> client) {
    auto call = client->get_tools();
    auto loaded = co_await std::move(call);
    co_return loaded;
}
}  // namespace

// A plain function that returns an awaitable, not a coroutine. The client is therefore constructed
// during the call, and an error from its constructor is thrown right here instead of at the later
// co_await.
boost::asio::awaitable<std::vector<adk::ToolPtr>> GoogleADKAgent::load_mcp_tools() {
    auto client = std::make_shared<mcp::client::google_adk::GoogleADKMCPClient>(mcp_config);
    return list_mcp_tools(std::move(client));
}

// The agent must already be owned by a shared_ptr; otherwise shared_from_this throws
// std::bad_weak_ptr. For that reason it cannot be used from a constructor.
std::shared_ptr<GoogleADKAgent> GoogleADKAgent::shared_adk() {
    return std::static_pointer_cast<GoogleADKAgent>(shared_from_this());
}

boost::asio::awaitable<void> GoogleADKAgent::_register_mcp_tools() {
    // Making the client is outside the load's guard: its error passes out unchanged and
    // unlogged.
    auto load = load_mcp_tools();
    // The body is a member coroutine and by itself keeps just a raw this. Passing the owning
    // pointer along with it is what ties the agent's lifetime to the work; the other wrappers that
    // call held do this for the same reason.
    return detail::held(shared_adk(), _register_mcp_tools_body(std::move(load)));
}

boost::asio::awaitable<void> GoogleADKAgent::_register_mcp_tools_body(
    boost::asio::awaitable<std::vector<adk::ToolPtr>> load) {
    std::vector<adk::ToolPtr> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await std::move(load);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancellation has to pass through unchanged so that the run really ends. An ordinary
        // error is logged and becomes a ValueError with the original as its cause.
        if (!is_ordinary(failure)) std::rethrow_exception(failure);
        std::string msg = "Failed to load tools from MCP servers: " + error_text(failure);
        logger().log(velk::logging::ERROR, msg, {.exception = failure});
        throw velk::ValueError(msg, failure);
    }
    // Runs on other loops may load at the same time: the merge and the rebuild are one step.
    std::lock_guard lock(agent_lock_);
    // From here to the end the lock is held, so no co_await may be added below: the coroutine
    // could resume on another thread, and a mutex must be released by the thread that locked it.
    // The load was awaited earlier for this reason.
    auto current = _setup_tools();
    std::set<std::string> taken;
    // Tools already present win over loaded ones with the same sanitised name. This matters
    // because the load is repeated for each run: with 2 functions and 3 distinct MCP tools, the
    // first run keeps 3 and ends with 5, while a second run finds all 3 names taken and still ends
    // with 5.
    for (const auto& t : current) taken.insert(t->name);
    std::vector<adk::ToolPtr> kept;
    for (const auto& t : loaded)
        if (t && !taken.count(name_preprocessor->sanitize_tool_name(t->name))) kept.push_back(t);
    std::vector<AdkToolArg> next(current.begin(), current.end());
    next.insert(next.end(), kept.begin(), kept.end());
    tools = std::move(next);
    // The rebuild also passes the newly kept tools through _process_tool, which is where their
    // names get sanitised.
    _load_agent();
    logger().info("Re-initialized agent with " + std::to_string(tools.size()) + " total tools (" +
                  std::to_string(current.size()) + " function tools + " + std::to_string(kept.size()) + " MCP tools)");
}

// ---- runs

boost::asio::awaitable<std::shared_ptr<adk::InvocationContext>> GoogleADKAgent::_create_invocation_context(
    std::string query, std::string session_id) {
    return detail::held(shared_adk(), _create_invocation_context_body(std::move(query), std::move(session_id)));
}

boost::asio::awaitable<std::shared_ptr<adk::InvocationContext>> GoogleADKAgent::_create_invocation_context_body(
    std::string query, std::string session_id) {
    adk::Content user_message{std::string("user"), std::vector<adk::Part>{adk::Part::from_text(query)}};
    adk::State state;
    // Session and event both belong to the fixed "velk_agents_app" and "default_user" names;
    // unlike _prepare_run_environment, this path offers no override.
    auto session = session_service->create_session(
        {.app_name = "velk_agents_app", .user_id = "default_user", .state = state.to_dict(), .session_id = session_id});
    adk::Event user_event;
    user_event.id = adk::new_event_id();
    user_event.author = "USER";
    // A copy, because the same message is moved into the context further down.
    user_event.content = user_message;
    user_event.timestamp = adk::now_seconds();
    // The user's message is written into the session's history before the context is handed out,
    // so that the session already contains the query.
    session_service->append_event(session, user_event);
    logger().debug("Created session " + session_id + " for query: '" + query + "'");
    auto ctx = std::make_shared<adk::InvocationContext>();
    ctx->invocation_id = adk::new_invocation_context_id();
    {
        std::lock_guard lock(agent_lock_);
        // Takes its own reference to the current native agent. A later rebuild assigns a new agent
        // to the member and leaves the one held by this context alone.
        ctx->agent = adk_native_agent;
    }
    ctx->session = session;
    ctx->session_service = session_service;
    ctx->user_content = std::move(user_message);
    ctx->run_config = adk::RunConfig{};
    co_return ctx;
}

boost::asio::awaitable<AdkRunEnvironment> GoogleADKAgent::_prepare_run_environment(
    std::string query, std::optional<std::string> session_id_override, std::optional<std::string> user_id_override,
    std::optional<std::string> app_name_override, std::string log_prefix) {
    return detail::held(shared_adk(), _prepare_run_environment_body(std::move(query), std::move(session_id_override),
                                                                    std::move(user_id_override),
                                                                    std::move(app_name_override), std::move(log_prefix)));
}

boost::asio::awaitable<AdkRunEnvironment> GoogleADKAgent::_prepare_run_environment_body(
    std::string query, std::optional<std::string> session_id_override, std::optional<std::string> user_id_override,
    std::optional<std::string> app_name_override, std::string log_prefix) {
    {
        // The lock has a scope of its own and is released before the await below, because the MCP
        // merge takes the same lock.
        std::lock_guard lock(agent_lock_);
        if (!adk_native_agent) throw velk::ValueError("ADK Native agent not initialized.");
    }
    // Done before every run when servers are configured, and before the native agent is read, so
    // that the runner gets an agent that already has the loaded tools.
    if (!mcp_config.empty()) {
        auto load = _register_mcp_tools();
        co_await std::move(load);
    }
    // An override that is present but empty counts as absent. Without a session id a new UUID is
    // used, so such runs do not share a history; user and app fall back to fixed names.
    std::string session_id =
        session_id_override && !session_id_override->empty() ? *session_id_override : velk::uuid4();
    std::string user_id = user_id_override && !user_id_override->empty() ? *user_id_override : "default_user";
    std::string app_name = app_name_override && !app_name_override->empty() ? *app_name_override : "velk_agents_app";
    logger().info(log_prefix + " query: '" + query + "' with session " + session_id + ", user " + user_id + ", app " +
                  app_name);
    AdkRunEnvironment env;
    env.user_message = adk::Content{std::string("user"), std::vector<adk::Part>{adk::Part::from_text(query)}};
    // The session must exist before the run starts, since run_async is given just the user and
    // session ids. App name, user and session id here have to match those used by the runner.
    session_service->create_session({.app_name = app_name, .user_id = user_id, .session_id = session_id});
    std::shared_ptr<adk::BaseAgent> native;
    {
        std::lock_guard lock(agent_lock_);
        // Copied under the lock and then owned by the runner, so a rebuild triggered by another
        // run does not swap the agent of this one.
        native = adk_native_agent;
    }
    env.runner = std::make_shared<adk::Runner>(adk::Runner::Options{std::move(native), app_name, session_service});
    env.session_id = std::move(session_id);
    env.user_id = std::move(user_id);
    co_return env;
}

boost::asio::awaitable<json::object> GoogleADKAgent::_arun(std::string query, json::object kwargs) {
    return detail::held(shared_adk(), _arun_body(std::move(query), std::move(kwargs)));
}

// Reports ordinary failures as a result object with "output", "error" and "session_id" instead of
// throwing, while cancellation and other exceptions that are not std::exception are rethrown.
// Callers tell success from failure by the "error" key.
boost::asio::awaitable<json::object> GoogleADKAgent::_arun_body(std::string query, json::object kwargs) {
    json::array tool_calls;
    auto sid = kw_text(kwargs, "session_id");
    // The session id to name in an error report. It starts as the caller's id or a placeholder,
    // and is replaced by the real one once the environment is ready. If loading MCP tools fails
    // and no id was given, the result carries the placeholder.
    std::string report = sid ? *sid : "unknown_due_to_early_error";
    std::exception_ptr failure;
    try {
        auto enter = _prepare_run_environment(query, sid, kw_text(kwargs, "user_id"), kw_text(kwargs, "app_name"),
                                              "Processing (internal async run)");
        AdkRunEnvironment env = co_await std::move(enter);
        report = env.session_id;
        std::string final_text;
        {
            // The inner scope destroys the event stream as soon as reading stops, before the
            // result is put together.
            auto events = env.runner->run_async(env.user_id, env.session_id, env.user_message);
            while (true) {
                auto e = co_await events.next();
                if (!e) break;
                // Calls are collected before the final-response test, so that those carried by the
                // final event are included too.
                for (auto& call : _extract_tool_calls_from_event(*e)) tool_calls.push_back(std::move(call));
                if (e->is_final_response()) {
                    final_text = _extract_text_from_event(*e);
                    break;  // later events are not read
                }
            }
        }
        json::object result;
        // Covers both a final event without text and a stream that ended without any final event.
        result["output"] = final_text.empty() ? std::string("No response generated") : final_text;
        result["tool_calls"] = std::move(tool_calls);
        result["session_id"] = env.session_id;
        co_return result;
    } catch (...) {
        // The exception is only stored here and dealt with below, outside the handler.
        failure = std::current_exception();
    }
    if (!is_ordinary(failure)) std::rethrow_exception(failure);
    std::string e = error_text(failure);
    logger().error("Error in agent execution: " + e + " (Session: " + report + ")");
    json::object result;
    result["output"] = "Error in agent execution: " + e;
    result["error"] = e;
    result["session_id"] = report;
    co_return result;
}

json::object GoogleADKAgent::run(std::string query, json::object kwargs) {
    if (auto op = tracing::enter(this, "run")) return op->call([&] { return run(std::move(query), std::move(kwargs)); });
    // Gives both failure paths the same outer message with the agent's name, and keeps the
    // original exception as the cause.
    auto wrap = [&](const std::string& original, std::exception_ptr cause) {
        return velk::RuntimeError("Agent '" + name + "': Error in synchronous 'run'. Original: " + original, cause);
    };
    // Blocking here would stall the loop that is already running on this thread, so the call is
    // refused before any work starts. The inner error is constructed by hand to serve as the
    // cause.
    if (velk::loop_running()) {
        velk::RuntimeError inner("asyncio.run() cannot be called from a running event loop");
        throw wrap(inner.what(), std::make_exception_ptr(inner));
    }
    try {
        // Only a RuntimeError is wrapped; other exceptions leave as they are. Ordinary errors of
        // the run itself do not arrive here as exceptions, since _arun has already turned them
        // into a result with an "error" key.
        return velk::run_sync([&]() { return _arun(query, kwargs); });
    } catch (const velk::RuntimeError& e) {
        throw wrap(e.what(), std::current_exception());
    }
}

// The lambda captures nothing and receives its data as parameters on purpose. Parameters are moved
// into the coroutine frame, whereas captures would live in the closure, a temporary that is
// destroyed when this method returns and before the coroutine has finished.
boost::asio::awaitable<json::object> GoogleADKAgent::arun(std::string query, json::object kwargs) {
    // `_arun` holds the agent from here on; the traced step keeps it while it opens the span.
    return [](std::shared_ptr<GoogleADKAgent> self, std::string query,
              json::object kwargs) -> boost::asio::awaitable<json::object> {
        // The trace key belongs to the running coroutine and has to be awaited, which is why the
        // tracing step sits inside a coroutine here and not at the top of the method as elsewhere.
        velk::trace::Key key = &(co_await velk::trace::this_coro_key());
        if (auto op = tracing::enter(self.get(), "arun", key)) {
            auto traced = op->await(self->arun(std::move(query), std::move(kwargs)));
            co_return co_await std::move(traced);
        }
        auto call = self->_arun(std::move(query), std::move(kwargs));
        auto result = co_await std::move(call);
        co_return result;
    }(shared_adk(), std::move(query), std::move(kwargs));
}

// ---- streams

velk::AsyncStream<std::string> GoogleADKAgent::_process_adk_events(velk::AsyncStream<adk::Event> adk_event_iterator) {
    // The iterator is moved into shared ownership so that the producer's closure keeps it alive
    // after this method has returned.
    auto events = std::make_shared<velk::AsyncStream<adk::Event>>(std::move(adk_event_iterator));
    return velk::AsyncStream<std::string>(
        [events](velk::AsyncStream<std::string>::Writer out) -> boost::asio::awaitable<void> {
            while (true) {
                auto e = co_await events->next();
                if (!e) break;
                auto parts = parts_of(*e);
                if (!parts) continue;
                for (const auto& p : *parts) {
                    // A part with a function call is skipped even if it also has text, which
                    // differs from _extract_text_from_event. Text is sent part by part and
                    // stripped: the parts "  Hi ", a call and a lone newline yield the single item
                    // "Hi".
                    if (p.function_call || !p.text) continue;
                    std::string piece = velk::py_strip(*p.text);
                    if (!piece.empty()) co_await out.yield(std::move(piece));
                }
            }
        });
}

velk::AsyncStream<json::value> GoogleADKAgent::arun_stream(std::string query, json::object kwargs) {
    if (auto op = tracing::enter(this, "arun_stream"))
        return op->stream([&] { return arun_stream(std::move(query), std::move(kwargs)); });
    // Captured by the producer so that the agent outlives this call for as long as the stream is
    // being read.
    auto self = shared_adk();
    return velk::AsyncStream<json::value>([self, query = std::move(query), kwargs = std::move(kwargs)](
                                              velk::AsyncStream<json::value>::Writer out) -> boost::asio::awaitable<void> {
        // Two levels of failure are kept apart: the inner try covers the run once its session
        // exists, the outer one the preparation. Each has its own message, and the item is sent
        // after both handlers, because co_await is not allowed inside a catch block.
        std::exception_ptr setup_failure;
        std::optional<std::string> error_item;
        try {
            auto enter = self->_prepare_run_environment(query, kw_text(kwargs, "session_id"), kw_text(kwargs, "user_id"),
                                                        kw_text(kwargs, "app_name"), "Streaming");
            AdkRunEnvironment env = co_await std::move(enter);
            std::exception_ptr failure;
            try {
                auto texts = self->_process_adk_events(env.runner->run_async(env.user_id, env.session_id, env.user_message));
                while (true) {
                    auto t = co_await texts.next();
                    if (!t) break;
                    {
                        json::value next_item(std::move(*t));
                        co_await out.yield(std::move(next_item));
                    }
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // This rethrow lands in the outer handler, is stored as setup_failure, and is
                // thrown again by the matching test below. A cancellation thus leaves the producer
                // without an error item.
                if (!is_ordinary(failure)) std::rethrow_exception(failure);
                std::string e = error_text(failure);
                logger().error("Error in streaming: " + e + " (Session: " + env.session_id + ")");
                error_item = "Error in streaming: " + e;
            }
        } catch (...) {
            setup_failure = std::current_exception();
        }
        if (setup_failure) {
            if (!is_ordinary(setup_failure)) std::rethrow_exception(setup_failure);
            std::string e = error_text(setup_failure);
            // For example, a missing native agent gives "Error in streaming setup: ADK Native
            // agent not initialized.", since that is thrown as a ValueError.
            error_item = (is_value_error(setup_failure) ? "Error in streaming setup: " : "Unexpected error in arun_stream setup: ") + e;
            logger().error(*error_item);
        }
        // An error reaches the consumer as one last text item, after whatever text was already
        // delivered; the stream then ends normally.
        if (error_item) {
            json::value last(*error_item);
            co_await out.yield(std::move(last));
        }
    });
}

velk::AsyncStream<A2AStreamItem> GoogleADKAgent::arun_a2a_stream(std::string query, A2AStreamOptions options) {
    if (auto op = tracing::enter(this, "arun_a2a_stream"))
        return op->stream([&] { return arun_a2a_stream(std::move(query), std::move(options)); });
    auto self = shared_adk();
    // A consumer cancelled while it waits in next() cancels the run too, so that the
    // "canceled" item reaches it.
    return velk::AsyncStream<A2AStreamItem>(
        [self, query = std::move(query), options = std::move(options)](
            velk::AsyncStream<A2AStreamItem>::Writer out) -> boost::asio::awaitable<void> {
        std::optional<std::string> session_id;
        // In this stream the session id is the "thread_id" of the configurable options, so calls
        // with the same thread id name the same session. User and app names come from the extra
        // options instead.
        if (options.configurable && !options.configurable->empty())
            session_id = kw_text(*options.configurable, "thread_id");
        auto user_id = kw_text(options.extra, "user_id");
        auto app_name = kw_text(options.extra, "app_name");

        std::exception_ptr setup_failure;
        try {
            auto enter = self->_prepare_run_environment(query, session_id, user_id, app_name, "Processing A2A");
            AdkRunEnvironment env = co_await std::move(enter);
            std::exception_ptr failure;
            try {
                // Records whether a "working" item was sent, and ended records whether a closing
                // item was. Both feed the fallback after the loop.
                bool has_yielded_something = false;
                std::vector<std::string> pending_text;
                bool ended = false;
                auto events = env.runner->run_async(env.user_id, env.session_id, env.user_message);
                while (!ended) {
                    auto e = co_await events.next();
                    if (!e) break;
                    // Tested before the tool calls, because the request for credentials is itself
                    // a function call and would otherwise be reported as a tool at work. It closes
                    // the stream: no event after it is read.
                    if (self->_check_event_requires_auth(*e)) {
                        json::object content;
                        content["message"] = "Authentication required to proceed.";
                        content["auth_url"] = self->_extract_auth_url_from_event(*e);
                        {
                            A2AStreamItem next_item(status_item("auth_required", std::move(content)));
                            co_await out.yield(std::move(next_item));
                        }
                        ended = true;
                        break;
                    }
                    auto calls = self->_extract_tool_calls_from_event(*e);
                    if (!calls.empty()) {
                        std::string names;
                        for (std::size_t i = 0; i < calls.size(); ++i) {
                            if (i) names += ", ";
                            // The at() lookup relies on _extract_tool_calls_from_event putting a
                            // "name" into each record.
                            names += velk::py_str(calls[i].at("name"));
                        }
                        has_yielded_something = true;
                        {
                            A2AStreamItem next_item(status_item("working", "Processing with tools: " + names));
                            co_await out.yield(std::move(next_item));
                        }
                    }
                    // One event can produce two items: if the final event also carries tool calls,
                    // "working" is sent first and then "completed". Nothing is read after the
                    // final event.
                    if (e->is_final_response()) {
                        auto text = self->_extract_text_from_event(*e);
                        {
                            A2AStreamItem next_item(status_item("completed", text.empty() ? "Task completed successfully." : text));
                            co_await out.yield(std::move(next_item));
                        }
                        ended = true;
                        break;
                    }
                    // Text of events that are not final goes out as "working" progress, with the
                    // buffer cleared after each send so that a later item does not repeat it.
                    auto text = self->_extract_text_from_event(*e);
                    if (!text.empty()) {
                        pending_text.push_back(std::move(text));
                        std::string joined;
                        for (std::size_t i = 0; i < pending_text.size(); ++i) {
                            if (i) joined += " ";
                            joined += pending_text[i];
                        }
                        if (!joined.empty()) {
                            has_yielded_something = true;
                            {
                                A2AStreamItem next_item(status_item("working", joined));
                                co_await out.yield(std::move(next_item));
                            }
                            pending_text.clear();
                        }
                    }
                }
                // Covers a run whose events ended without a final response and without anything to
                // show, so that the consumer still gets one item. If progress was already sent,
                // the stream simply ends.
                if (!ended && !has_yielded_something) {
                    A2AStreamItem next_item(
                        status_item("completed", "No specific response was generated, but the task completed."));
                    co_await out.yield(std::move(next_item));
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // The consumer closing the stream is no cancellation of the run: nothing to report.
                if (out.closed()) std::rethrow_exception(failure);
                // The failure is stored before this point because reporting needs co_await, which
                // a catch block does not permit.
                if (velk::is_cancellation(failure)) {
                    logger().warning("A2A stream canceled for session " + env.session_id + ".");
                    // In a cancelled Asio coroutine the next co_await throws by default, which
                    // would stop the report before it began. The setting is saved, switched off
                    // for the report and then restored, and the cancellation continues with the
                    // rethrow.
                    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
                    co_await boost::asio::this_coro::throw_if_cancelled(false);
                    auto report = report_cancellation(out);
                    co_await std::move(report);
                    co_await boost::asio::this_coro::throw_if_cancelled(throwing);
                    std::rethrow_exception(failure);
                }
                if (!is_ordinary(failure)) std::rethrow_exception(failure);
                std::string msg = "Error in A2A streaming: " + error_text(failure);
                logger().error(msg + " (Session: " + env.session_id + ")");
                {
                    // Still inside the outer try: if handing over this item fails, the exception
                    // becomes setup_failure and is judged below.
                    A2AStreamItem next_item(status_item("failed", msg));
                    co_await out.yield(std::move(next_item));
                }
            }
        } catch (...) {
            setup_failure = std::current_exception();
        }
        if (setup_failure) {
            // Also the way out for exceptions rethrown by the inner part, such as a cancellation
            // or a closed stream. With the stream closed there is nobody to receive a "failed"
            // item, so none is attempted.
            if (!is_ordinary(setup_failure) || out.closed()) std::rethrow_exception(setup_failure);
            std::string msg = (is_value_error(setup_failure) ? "A2A stream setup error: " : "Unexpected error in A2A stream setup: ") +
                              error_text(setup_failure);
            logger().error(msg);
            {
                A2AStreamItem next_item(status_item("failed", msg));
                co_await out.yield(std::move(next_item));
            }
        }
        },
        velk::ConsumerCancellation::reaches_producer);
}

// ---- event readers

std::string GoogleADKAgent::_extract_text_from_event(const adk::Event& event) const {
    // Joins the stripped, non-empty texts with single spaces: " Hello ", a blank part and "world"
    // give "Hello world". An empty result means that there was no visible text, and the callers
    // replace or skip it.
    auto parts = parts_of(event);
    if (!parts) return "";
    std::string out;
    for (const auto& p : *parts) {
        if (!p.text) continue;
        std::string t = velk::py_strip(*p.text);
        if (t.empty()) continue;
        if (!out.empty()) out += " ";
        out += t;
    }
    return out;
}

std::vector<json::object> GoogleADKAgent::_extract_tool_calls_from_event(const adk::Event& event) const {
    std::vector<json::object> out;
    auto parts = parts_of(event);
    if (!parts) return out;
    for (const auto& p : *parts) {
        if (!p.function_call) continue;
        json::object record;
        record["name"] = p.function_call->name;
        // Absent arguments are written as null, so that a record has both keys in either case.
        record["args"] = p.function_call->args ? json::value(*p.function_call->args) : json::value(nullptr);
        out.push_back(std::move(record));
    }
    return out;
}

// Mirrors the reader for tool calls, with one record per function response in the order of the
// parts.
std::vector<json::object> GoogleADKAgent::_extract_tool_responses_from_event(const adk::Event& event) const {
    std::vector<json::object> out;
    auto parts = parts_of(event);
    if (!parts) return out;
    for (const auto& p : *parts) {
        if (!p.function_response) continue;
        json::object record;
        record["name"] = p.function_response->name;
        record["response"] = p.function_response->response;
        out.push_back(std::move(record));
    }
    return out;
}

// True when the event contains a credential request whose id is also listed among the event's
// long-running tools. The name alone is not enough, and a call without an id cannot match.
bool GoogleADKAgent::_check_event_requires_auth(const adk::Event& event) const {
    auto parts = parts_of(event);
    if (!parts) return false;
    for (const auto& p : *parts) {
        if (!p.function_call || p.function_call->name != adk::REQUEST_EUC_FUNCTION_CALL_NAME) continue;
        if (!event.long_running_tool_ids || event.long_running_tool_ids->empty()) continue;
        if (p.function_call->id && event.long_running_tool_ids->count(*p.function_call->id)) return true;
    }
    return false;
}

// Walks credential, "oauth2", "auth_uri" and gives nullopt as soon as a level is missing or is not
// an object. The value found is returned whatever its type, null included, so the caller has to
// check that it is text.
std::optional<json::value> GoogleADKAgent::_get_oauth_uri_from_credential(const json::value& credential) const {
    if (!credential.is_object()) return std::nullopt;
    auto oauth2 = credential.get_object().if_contains("oauth2");
    if (!oauth2 || !oauth2->is_object()) return std::nullopt;
    auto uri = oauth2->get_object().if_contains("auth_uri");
    if (!uri) return std::nullopt;
    return *uri;
}

std::optional<json::value> GoogleADKAgent::_get_auth_uri_from_config(const json::value& auth_config) const {
    if (!auth_config.is_object()) return std::nullopt;
    auto cred = auth_config.get_object().if_contains("exchanged_auth_credential");
    // A missing credential is passed on as null, which the callee turns into nullopt, so no
    // separate branch is needed.
    return _get_oauth_uri_from_credential(cred ? *cred : json::value(nullptr));
}

// Returns the first usable address among the credential requests and otherwise DEFAULT_AUTH_URL,
// so the "auth_required" item has an "auth_url" in either case. It does not repeat the
// long-running test; arun_a2a_stream has made it beforehand.
std::string GoogleADKAgent::_extract_auth_url_from_event(const adk::Event& event) const {
    auto parts = parts_of(event);
    if (!parts) return std::string(DEFAULT_AUTH_URL);
    for (const auto& p : *parts) {
        if (!p.function_call || p.function_call->name != adk::REQUEST_EUC_FUNCTION_CALL_NAME) continue;
        if (!p.function_call->args) continue;
        auto config = p.function_call->args->if_contains("auth_config");
        if (!config) continue;
        auto uri = _get_auth_uri_from_config(*config);
        // Only a non-empty text is an address; anything else falls back.
        if (uri && uri->is_string() && !uri->get_string().empty()) return std::string(uri->get_string());
    }
    return std::string(DEFAULT_AUTH_URL);
}

}  // namespace velk_agents::agent
