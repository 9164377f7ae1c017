/*
 * Sets up an agent around a language model, serves it over A2A and lets it find and call remote
 * agents. Construction only stores the options; initialize then normalises the config, turns the
 * model argument into an invoker or keeps it as a raw model, and fills the fields that the other
 * methods read. Credentials, retry settings and tools are merged from the config on the way to the
 * invoker. Many public methods first ask the tracing layer for an operation and, if they get one,
 * run themselves again inside it.
 */
#include "velk_agents/agent/base_agent.hpp"
#include <velk/json_read.hpp>

#include "velk_agents/agent/operations.hpp"

#include "velk_agents/a2a/server/google_adk_executor.hpp"
#include "velk_agents/a2a/server/langgraph_executor.hpp"
#include "velk_agents/credentials/manager.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include "velk_inference/builder.hpp"
#include "velk_inference/lm_invoker/lm_invoker.hpp"

#include <a2a/card_resolver.hpp>
#include <chat/chat_model.hpp>
#include <http/client.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>
#include <velk/text.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>

#include <chrono>
#include <cmath>
#include <sstream>

namespace velk_agents::agent {

namespace json = boost::json;
using velk_inference::LMInvokerConfig;
using velk_inference::ModelId;
using velk_inference::ModelProvider;

namespace {

velk::logging::Logger& logger() {
    // A local static is created on first use, so the logger exists even when another static
    // initialiser asks for it first.
    static velk::logging::Logger& log = utils::LoggerManager().get_logger("velk_agents.agent.base_agent");
    return log;
}

// Loading the module makes its logger, as the other modules do.
[[maybe_unused]] const bool logger_made = (logger(), true);

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text length, so a text shorter than the prefix compares unequal instead
    // of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The text form of a model argument in the log lines and errors.
std::string model_text(const ModelIdArg& model) {
    if (const auto* s = std::get_if<std::string>(&model)) return *s;
    return std::get<ModelId>(model).to_string();
}

// Gives null both for a null config and for a config that is not an AgentConfig. Callers rely on
// this to skip the lm_ fields, which are read only through AgentConfig here.
const AgentConfig* as_agent_config(const BaseAgentConfig* config) {
    return dynamic_cast<const AgentConfig*>(config);
}

// The HTTP client settings of discovery from the dumped client options. Unknown names
// and values of the wrong type are refused, as a client constructor refuses them.
velk::http::ClientOptions discovery_client_options(const json::object& settings) {
    velk::http::ClientOptions out;
    for (const auto& [key, value] : settings) {
        if (key == "timeout") {
            if (!value.is_number()) throw velk::TypeError("Client option 'timeout' must be a number of seconds");
            double seconds = value.to_number<double>();
            // Checked before rounding because llround has no defined result for infinity or NaN.
            // Seconds become whole milliseconds, so 2.5 is stored as 2500.
            if (!std::isfinite(seconds)) throw velk::TypeError("Client option 'timeout' must be a finite number");
            out.timeout = std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
        } else if (key == "follow_redirects") {
            if (!value.is_bool()) throw velk::TypeError("Client option 'follow_redirects' must be a boolean");
            out.follow_redirects = value.as_bool();
        } else if (key == "max_redirects") {
            if (!value.is_int64()) throw velk::TypeError("Client option 'max_redirects' must be an integer");
            out.max_redirects = static_cast<int>(value.as_int64());
        } else if (key == "verify" || key == "ca_file") {
            // A string is taken as the CA file path and true keeps the default trust settings.
            // False is refused, so certificate checking cannot be switched off through these
            // options.
            if (value.is_string()) out.ca_file = std::string(value.as_string());
            else if (!(value.is_bool() && value.as_bool()))
                throw velk::TypeError("Client option '" + std::string(key) + "' must be a CA file path");
        } else {
            throw velk::TypeError("Client got an unexpected keyword argument '" + std::string(key) + "'");
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Module constants

const std::vector<std::pair<std::string, ModelProvider>>& CUSTOM_PROVIDERS() {
    // The prefixes end with the slash, so cutting prefix.size() characters leaves the bare model
    // name: "azure-openai/my-model" gives "my-model".
    static const std::vector<std::pair<std::string, ModelProvider>> table = {
        {"openai-compatible/", ModelProvider::OPENAI_COMPATIBLE},
        {"azure-openai/", ModelProvider::AZURE_OPENAI},
    };
    return table;
}

const RetryConfigPtr& DEFAULT_RETRY_CONFIG() {
    // One immutable object is shared by the agents that fall back to it. Five retries and a
    // timeout of 240 apply when the config has no retry settings of its own.
    static const RetryConfigPtr config = [] {
        velk_core::utils::RetryConfig c;
        c.max_retries = 5;
        c.timeout = 240.0;
        return std::make_shared<const velk_core::utils::RetryConfig>(c);
    }();
    return config;
}

const std::set<std::string, std::less<>>& LM_EXCLUDE_FIELDS() {
    // These names are left out when the config is dumped for the invoker. The key, hyperparameters
    // and retry settings reach it by separate routes, and the base URL can enter through the model
    // identifier. A new lm_ field that the invoker should not receive belongs in this set.
    static const std::set<std::string, std::less<>> fields = {"lm_name",    "lm_hyperparameters", "lm_provider",
                                                              "lm_base_url", "lm_api_key",        "lm_retry_config"};
    return fields;
}

const std::vector<std::pair<std::string, ExecutorFactory>>& AGENT_EXECUTOR_MAPPING() {
    using velk_agents::a2a::server::GoogleADKExecutor;
    using velk_agents::a2a::server::LangGraphA2AExecutor;
    // Keyed by the exact text of class_name(). A new agent class needs an entry here before to_a2a
    // can serve it; the three LangGraph and LangChain names share one factory.
    static const std::vector<std::pair<std::string, ExecutorFactory>> table = [] {
        ExecutorFactory langgraph = [](std::shared_ptr<AgentInterface> agent) {
            return std::shared_ptr<velk_agents::a2a::server::BaseA2AExecutor>(
                std::make_shared<LangGraphA2AExecutor>(std::move(agent)));
        };
        ExecutorFactory adk = [](std::shared_ptr<AgentInterface> agent) {
            return std::shared_ptr<velk_agents::a2a::server::BaseA2AExecutor>(
                std::make_shared<GoogleADKExecutor>(std::move(agent)));
        };
        return std::vector<std::pair<std::string, ExecutorFactory>>{
            {"LangGraphReactAgent", langgraph},
            {"LangGraphAgent", langgraph},
            {"LangChainAgent", langgraph},
            {"GoogleADKAgent", adk},
        };
    }();
    return table;
}

std::string type_repr(std::string_view class_name) { return "<class '" + std::string(class_name) + "'>"; }

// ---------------------------------------------------------------------------------------
// Web application

void A2AWebApplication::add_routes(velk::http::Server& server) const {
    // The server is given the routes in list order. The shutdown hook is optional and is
    // registered only when set. The application itself is not changed.
    for (const auto& r : routes) server.route(r.method, r.path, r.handler);
    if (loop_shutdown_hook) server.on_loop_shutdown(loop_shutdown_hook);
}

std::unique_ptr<velk::http::Server> A2AWebApplication::build(velk::http::ServerOptions options) const {
    auto server = std::make_unique<velk::http::Server>(std::move(options));
    add_routes(*server);
    return server;
}

// ---------------------------------------------------------------------------------------
// Construction

BaseAgent::BaseAgent(std::string name, std::string instruction, BaseAgentOptions options)
    : AgentInterface(std::move(name), std::move(instruction), AgentInterfaceOptions{.description = options.description}),
      pending_(std::move(options)) {}

void BaseAgent::initialize() {
    // The constructor leaves the options in pending_, and they are taken out and cleared before
    // the work starts. A repeated call therefore returns at once and does not rebuild the invoker.
    if (!pending_) return;
    BaseAgentOptions options = std::move(*pending_);
    pending_.reset();

    // The config has to be normalised first, because the invoker settings and the API key are read
    // from it in the next step.
    auto normalised = _process_config(options.config, options.tools);
    std::vector<velk::chat::ToolPtr> tool_list;
    // Holds only what was passed in the tools option. Tools that appear solely in the config stay
    // in the config and are not copied to the agent's own list.
    if (options.tools && !options.tools->empty()) tool_list = *options.tools;
    auto [invoker, model_object] = _process_model_parameter(name, options.model, tool_list, normalised.get());

    // The contract's fields: the description was set by the contract's constructor.
    lm_invoker = std::move(invoker);
    config = std::move(normalised);
    (void)options.kwargs;  // further named options are the contract's to ignore

    model = std::move(model_object);
    tools = std::move(tool_list);
    // Resets the MCP servers, so add_mcp_server has to be called after initialize for its entries
    // to last.
    mcp_config = json::object();
    tool_configs = (options.tool_configs && !options.tool_configs->empty()) ? std::move(*options.tool_configs)
                                                                             : json::object();
    // Has to come last: the preprocessor is built from model_provider(), which reads lm_invoker
    // and model.
    name_preprocessor = get_name_preprocessor();
}

std::shared_ptr<BaseAgentConfig> BaseAgent::_process_config(const ConfigArg& config_arg,
                                                            const std::optional<std::vector<velk::chat::ToolPtr>>& tools_arg) {
    // An empty tool list counts as no tools at all, the same as an absent one.
    const bool have_tools = tools_arg && !tools_arg->empty();
    // No config, a JSON null and a null record pointer below are treated alike: the result is null
    // without tools, or a fresh AgentConfig that carries just the tools.
    if (std::holds_alternative<std::monostate>(config_arg) ||
        (std::holds_alternative<json::value>(config_arg) && std::get<json::value>(config_arg).is_null())) {
        if (!have_tools) return nullptr;
        auto made = std::make_shared<AgentConfig>();
        made->tools = *tools_arg;
        return made;
    }
    if (const auto* record = std::get_if<std::shared_ptr<BaseAgentConfig>>(&config_arg)) {
        if (!*record) {
            if (!have_tools) return nullptr;
            auto made = std::make_shared<AgentConfig>();
            made->tools = *tools_arg;
            return made;
        }
        // The record is shared with the caller, so filling in the tools changes the caller's
        // object too. Tools already present in the record win over the option.
        if (have_tools && (!(*record)->tools || (*record)->tools->empty())) (*record)->tools = *tools_arg;
        return *record;
    }
    const auto& value = std::get<json::value>(config_arg);
    if (!value.is_object())
        throw velk::TypeError("Config must be BaseAgentConfig, dict, or None, got " + type_repr(std::string(velk::py_type_name(value))));
    json::object copy = value.as_object();
    // Noted before validation, because the mere presence of the key decides: a config with "tools"
    // set to an empty list keeps it, and the tools option is not applied.
    const bool had_tools_key = copy.contains("tools");
    // Accepts lm_hyperparameters as another name for default_hyperparameters. If both keys are
    // present nothing is renamed and validation sees both. Only the copy is changed, not the
    // caller's JSON.
    if (copy.contains("lm_hyperparameters") && !copy.contains("default_hyperparameters")) {
        json::value moved = copy.at("lm_hyperparameters");
        // Removal keeps the order of the other keys.
        json::object rest;
        for (const auto& [k, v] : copy)
            if (k != "lm_hyperparameters") rest[k] = v;
        rest["default_hyperparameters"] = std::move(moved);
        copy = std::move(rest);
    }
    auto made = std::make_shared<AgentConfig>(AgentConfig::model_validate(copy));
    if (have_tools && !had_tools_key) made->tools = *tools_arg;
    return made;
}

// ---------------------------------------------------------------------------------------
// Language-model invoker set-up

std::optional<std::string> BaseAgent::_extract_api_key_from_config(const BaseAgentConfig* config_ptr) const {
    // An empty key counts as missing, so the caller goes on to look elsewhere instead of sending a
    // blank credential.
    if (const auto* ac = as_agent_config(config_ptr); ac && ac->lm_api_key && !ac->lm_api_key->empty())
        return ac->lm_api_key;
    return std::nullopt;
}

std::optional<std::string> BaseAgent::_get_credentials(const ModelIdArg& model_arg,
                                                       const BaseAgentConfig* config_ptr) const {
    std::optional<std::string> key;
    if (config_ptr) key = _extract_api_key_from_config(config_ptr);
    // The key in the config wins; the credentials manager is asked only when the config has none.
    // The result may still be empty, and it is passed on in that state.
    if (!key || key->empty()) {
        credentials::ModelArg arg = std::holds_alternative<std::string>(model_arg)
                                        ? credentials::ModelArg(std::get<std::string>(model_arg))
                                        : credentials::ModelArg(std::get<ModelId>(model_arg));
        key = credentials::CredentialsManager::get_credentials(arg);
    }
    return key;
}

RetryConfigPtr BaseAgent::_extract_retry_config(const BaseAgentConfig* config_ptr, bool use_default) const {
    // The config's own retry settings come first. Without them the outcome depends on use_default:
    // the shared default, or null.
    if (const auto* ac = as_agent_config(config_ptr); ac && ac->lm_retry_config) return ac->lm_retry_config;
    return use_default ? DEFAULT_RETRY_CONFIG() : nullptr;
}

std::optional<LMInvokerConfig> BaseAgent::_update_config_with_tools(const std::vector<velk::chat::ToolPtr>& tool_list,
                                                                    const BaseAgentConfig* config_ptr) const {
    // Without a config only the tools matter, and neither retry settings nor hyperparameters are
    // added. With no tools either, nullopt tells the caller there is nothing to pass.
    if (!config_ptr) {
        if (tool_list.empty()) return std::nullopt;
        LMInvokerConfig out;
        out.set("tools", tool_list);
        return out;
    }
    DumpOptions dump;
    // Unset fields are dropped from the dump, so the invoker sees only options that have a value.
    dump.exclude_none = true;
    dump.exclude = LM_EXCLUDE_FIELDS();
    LMInvokerConfig out = config_ptr->model_dump(dump);
    // Written after the dump, under the name the invoker expects, since the dump excludes
    // lm_hyperparameters.
    if (const auto* ac = as_agent_config(config_ptr); ac && ac->lm_hyperparameters && !ac->lm_hyperparameters->empty())
        out.set("default_hyperparameters", json::value(*ac->lm_hyperparameters));
    out.set("retry_config", _extract_retry_config(config_ptr));
    // The tools are set as live objects after the dump. An empty list is not written, so it does
    // not disturb what the dump holds under that key.
    if (!tool_list.empty()) out.set("tools", tool_list);
    if (out.empty()) return std::nullopt;
    return out;
}

LMInvokerConfig BaseAgent::_finalize_lm_invoker_config(const std::vector<velk::chat::ToolPtr>& tool_list,
                                                       const BaseAgentConfig* config_ptr) const {
    LMInvokerConfig out = _update_config_with_tools(tool_list, config_ptr).value_or(LMInvokerConfig{});
    // Output analytics is on by default, but a value that the config already supplied is left
    // alone.
    if (!out.contains(OUTPUT_ANALYTICS_KEY)) out.set(std::string(OUTPUT_ANALYTICS_KEY), json::value(true));
    return out;
}

std::tuple<ModelIdArg, std::optional<std::string>, LMInvokerConfig> BaseAgent::_setup_lm_invoker_param(
    const ModelIdArg& model_arg, const std::vector<velk::chat::ToolPtr>& tool_list, const BaseAgentConfig* config_ptr) {
    // Starts as the caller's argument and is replaced only for a string with a custom provider
    // prefix. Other strings go on unparsed to build_lm_invoker.
    ModelIdArg identifier = model_arg;
    std::optional<std::string> creds;
    bool custom = false;
    if (const auto* text = std::get_if<std::string>(&model_arg)) {
        for (const auto& [prefix, provider] : CUSTOM_PROVIDERS()) {
            if (!starts_with(*text, prefix)) continue;
            const auto* ac = as_agent_config(config_ptr);
            // A custom prefix demands an AgentConfig up front, even if the string would parse
            // without help.
            if (!ac) throw velk::ValueError("AgentConfig is required for model '" + *text + "'");
            try {
                // The full identifier is tried first; if it parses, lm_base_url is not consulted
                // here. If it does not, the base URL fills the gap: "openai-compatible/my-model"
                // becomes the OPENAI_COMPATIBLE provider, the name "my-model" and lm_base_url as
                // the path. With no base URL the parse error is kept as the cause.
                identifier = ModelId::from_string(*text);
            } catch (const velk::ValueError&) {
                auto cause = std::current_exception();
                if (!ac->lm_base_url || ac->lm_base_url->empty())
                    throw velk::ValueError("lm_base_url in AgentConfig is required for model '" + *text + "'", cause);
                identifier = ModelId{.provider = provider, .name = text->substr(prefix.size()), .path = *ac->lm_base_url};
            }
            creds = _extract_api_key_from_config(config_ptr);
            custom = true;
            break;
        }
    }
    // Skipped only when a custom provider already found its key in the config. Otherwise the
    // lookup uses the identifier as resolved above, so a custom model is looked up by its ModelId
    // and not by the raw string.
    if (!custom || !creds) creds = _get_credentials(identifier, config_ptr);
    LMInvokerConfig invoker_config = _finalize_lm_invoker_config(tool_list, config_ptr);
    return {std::move(identifier), std::move(creds), std::move(invoker_config)};
}

std::pair<InvokerPtr, ModelArg> BaseAgent::_process_model_parameter(const std::string& agent_name, const ModelArg& model_arg,
                                                                    const std::vector<velk::chat::ToolPtr>& tool_list,
                                                                    const BaseAgentConfig* config_ptr) {
    const std::string prefix = "Agent '" + agent_name + "': ";
    // The result holds an invoker or a raw model, never both. An invoker supplied by the caller is
    // returned as it is, without the tools and config given here. A null pointer matches none of
    // the pointer cases and ends up at "No model provided".
    if (const auto* invoker = std::get_if<InvokerPtr>(&model_arg); invoker && *invoker) {
        logger().debug(prefix + "Using provided LM Invoker: " + (*invoker)->class_name());
        return {*invoker, ModelArg{}};
    }
    if (std::holds_alternative<std::string>(model_arg) || std::holds_alternative<ModelId>(model_arg)) {
        ModelIdArg id_arg = std::holds_alternative<std::string>(model_arg) ? ModelIdArg(std::get<std::string>(model_arg))
                                                                           : ModelIdArg(std::get<ModelId>(model_arg));
        const std::string shown = model_text(id_arg);
        logger().info(prefix + "Building LM Invoker from model identifier: " + shown);
        // Covers the set-up as well as the build, so a ValueError about a missing AgentConfig or
        // base URL also reaches the caller as a RuntimeError with the original as its cause.
        // Cancellation is rethrown unwrapped, so that it is not mistaken for a failed build.
        try {
            auto [identifier, creds, invoker_config] = _setup_lm_invoker_param(id_arg, tool_list, config_ptr);
            InvokerPtr built;
            if (const auto* id = std::get_if<ModelId>(&identifier))
                built = velk_inference::build_lm_invoker(*id, creds, invoker_config);
            else
                built = velk_inference::build_lm_invoker(std::get<std::string>(identifier), creds, invoker_config);
            return {std::move(built), ModelArg{}};
        } catch (...) {
            auto cause = std::current_exception();
            if (velk::is_cancellation(cause)) throw;
            const std::string error = velk::error_text(cause);
            logger().error(prefix + "Failed to build LM Invoker from " + shown + ": " + error);
            throw velk::RuntimeError("Failed to build LM Invoker from model '" + shown + "': " + error, cause);
        }
    }
    // No invoker is built for a ready chat model. It goes into the second slot and becomes the
    // model field, from which the provider is later guessed by class name.
    if (const auto* chat = std::get_if<ChatModelPtr>(&model_arg); chat && *chat) {
        logger().debug(prefix + "Using provided LangChain model: " + (*chat)->class_name());
        return {nullptr, model_arg};
    }
    if (const auto* other = std::get_if<OtherModel>(&model_arg)) {
        logger().debug(prefix + "Using provided model of type: " + type_repr(other->class_name));
        return {nullptr, model_arg};
    }
    logger().debug(prefix + "No model provided");
    return {nullptr, ModelArg{}};
}

// ---------------------------------------------------------------------------------------
// Provider and sanitiser

std::shared_ptr<utils::name_preprocessor::NamePreprocessor> BaseAgent::get_name_preprocessor() const {
    // The traced path calls this same method again from inside the operation. It relies on enter
    // giving nothing for that inner call, or the recursion would not end. The other traced methods
    // follow the same pattern.
    if (auto op = tracing::enter(this, "get_name_preprocessor")) return op->call([&] { return get_name_preprocessor(); });
    return std::make_shared<utils::name_preprocessor::NamePreprocessor>(model_provider());
}

std::string BaseAgent::model_provider() const {
    if (auto op = tracing::enter(this, "model_provider")) return op->call([&] { return model_provider(); });
    // The invoker knows its provider, so it goes first. Guessing from the model is the fallback
    // for agents that were given a raw model object.
    if (lm_invoker) return lm_invoker->model_provider().str();
    if (!std::holds_alternative<std::monostate>(model)) return _detect_provider_from_model(model);
    return "unknown";
}

std::string BaseAgent::_detect_provider_from_model(const ModelArg& model_arg) const {
    if (const auto* text = std::get_if<std::string>(&model_arg)) return _detect_provider_from_string(*text);
    std::string cls;
    // Works from the class name alone. Null pointers and an empty argument become "NoneType",
    // which matches no keyword and so gives "unknown".
    if (const auto* invoker = std::get_if<InvokerPtr>(&model_arg); invoker && *invoker) cls = (*invoker)->class_name();
    else if (std::holds_alternative<ModelId>(model_arg)) cls = "ModelId";
    else if (const auto* chat = std::get_if<ChatModelPtr>(&model_arg); chat && *chat) cls = (*chat)->class_name();
    else if (const auto* other = std::get_if<OtherModel>(&model_arg)) cls = other->class_name;
    else cls = "NoneType";
    return _detect_provider_from_class(cls);
}

std::string BaseAgent::_detect_provider_from_string(std::string_view model_str) const {
    const std::string lower = ascii_lower(model_str);
    // Tested before the slash split, so "google/some-model" and "Gemini-pro" both give "google".
    // Otherwise the part before the first slash is returned in its original case, and a string
    // without a slash is returned whole.
    if (starts_with(lower, "gemini") || starts_with(lower, "google")) return "google";
    if (auto slash = model_str.find('/'); slash != std::string_view::npos) return std::string(model_str.substr(0, slash));
    return std::string(model_str);
}

std::string BaseAgent::_detect_provider_from_class(std::string_view class_name_text) const {
    // Order matters, since the first keyword found wins. "AzureChatOpenAI" gives "openai", and
    // "ChatVertexAI" contains neither "openai" nor "google" but matches "vertex" and gives
    // "google".
    static const std::vector<std::pair<std::string, std::string>> keywords = {
        {"openai", "openai"}, {"google", "google"}, {"vertex", "google"}, {"anthropic", "anthropic"}};
    const std::string lower = ascii_lower(class_name_text);
    for (const auto& [keyword, provider] : keywords)
        if (lower.find(keyword) != std::string::npos) return provider;
    return "unknown";
}

// ---------------------------------------------------------------------------------------
// Serving and MCP

A2AWebApplication BaseAgent::to_a2a(velk::a2a::AgentCard agent_card, ToA2AOptions options) {
    if (auto op = tracing::enter(this, "to_a2a"))
        return op->call([&] { return to_a2a(std::move(agent_card), std::move(options)); });
    namespace kit = velk::a2a::server;
    // The store is used only when the handler is built here. A request handler passed by the
    // caller is used without it.
    std::shared_ptr<kit::TaskStore> store =
        options.task_store ? *options.task_store : std::make_shared<kit::InMemoryTaskStore>();

    const std::string own_class = class_name();
    const ExecutorFactory* factory = nullptr;
    // The name must match exactly, so an agent class that reports a name outside the table ends in
    // a KeyError even if it derives from a listed one.
    for (const auto& [agent_class, make] : AGENT_EXECUTOR_MAPPING())
        if (agent_class == own_class) factory = &make;
    if (!factory) throw velk::KeyError(velk::py_repr_str(own_class));
    // The agent must already be owned by a shared_ptr, or shared_from_this throws. Executors hold
    // this pointer, so the agent outlives the caller's own reference while it is being served.
    std::shared_ptr<AgentInterface> self = std::static_pointer_cast<AgentInterface>(
        std::static_pointer_cast<BaseAgent>(shared_from_this()));
    // Without a handler of the caller's, each event loop of the server gets its own
    // executor and handler over the shared store, so a server with several threads is safe.
    std::optional<kit::A2AStarletteApplication> kit_app;
    if (options.request_handler) {
        (void)(*factory)(std::move(self));  // checks the agent's class as before
        kit_app.emplace(std::move(agent_card), options.request_handler);
    } else {
        // The factory and the agent pointer are captured by value because the lambda is handed on
        // to make executors later, when the locals of this method may be gone.
        ExecutorFactory make = *factory;
        auto make_executor = [make, self]() -> std::shared_ptr<kit::AgentExecutor> { return make(self); };
        kit_app.emplace(std::move(agent_card), kit::make_request_handler_factory(make_executor, store));
    }

    A2AWebApplication app;
    // The caller's extra routes are appended after the built-in ones, and add_routes keeps that
    // order when it registers them.
    app.routes = kit_app->routes();
    if (options.routes)
        for (auto& r : *options.routes) app.routes.push_back(std::move(r));
    app.request_handler = kit_app->request_handler();
    // Without it a stopped server would wait for every run to end on its own.
    app.loop_shutdown_hook = kit_app->loop_shutdown_hook();
    return app;
}

void BaseAgent::add_mcp_server(json::object new_config) {
    if (auto op = tracing::enter(this, "add_mcp_server")) return op->call([&] { add_mcp_server(std::move(new_config)); });
    if (new_config.empty()) throw velk::ValueError("MCP configuration must not be empty or None");
    // The whole input is checked before anything is stored. If "a" is valid and "b" is not an
    // object, the call throws and mcp_config gains neither. Names already present are refused, not
    // overwritten.
    for (const auto& [server_name, server_config] : new_config) {
        const std::string n(server_name);
        if (mcp_config.contains(server_name))
            throw velk::KeyError("Server '" + n + "' already exists in MCP configuration");
        if (!server_config.is_object())
            throw velk::ValueError("Configuration for server '" + n + "' must be a dictionary");
        if (server_config.as_object().empty())
            throw velk::ValueError("Configuration for server '" + n + "' must not be empty");
    }
    for (auto& [server_name, server_config] : new_config) mcp_config[server_name] = std::move(server_config);
}

// ---------------------------------------------------------------------------------------
// Remote agents

std::vector<velk::a2a::AgentCard> BaseAgent::discover_agents(const std::optional<A2AClientConfig>& a2a_config,
                                                             json::object kwargs) {
    if (auto op = tracing::enter_static("BaseAgent", "discover_agents"))
        return op->call([&] { return discover_agents(a2a_config, std::move(kwargs)); });
    std::vector<velk::a2a::AgentCard> found;
    // Having no URLs is not an error: the result is simply empty.
    if (!a2a_config || !a2a_config->discovery_urls || a2a_config->discovery_urls->empty()) {
        logger().debug("No discovery URLs configured");
        return found;
    }
    json::object settings;
    if (a2a_config->httpx_client_options) {
        DumpOptions dump;
        dump.exclude_none = true;
        settings = a2a_config->httpx_client_options->model_dump(dump);
    }
    // Converted once, before the first request and outside the try blocks, so a bad client option
    // ends the whole call instead of being logged for one URL after another.
    const velk::http::ClientOptions client_options = discovery_client_options(settings);

    for (const std::string& base : *a2a_config->discovery_urls) {
        // Trailing slashes are removed so that a base with or without them leads to the same card
        // address.
        std::string trimmed = base;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        const std::string card_url = trimmed + std::string(velk::a2a::AGENT_CARD_WELL_KNOWN_PATH);

        velk::http::Response response;
        try {
            velk::http::Request request;
            request.method = "GET";
            request.url = card_url;
            request.headers.set("Accept", "application/json");
            // Blocks until the response is in. The coroutine copies the request and options
            // because fetch takes them by move, and client_options is needed again for the next
            // URL.
            response = velk::run_sync([&]() -> boost::asio::awaitable<velk::http::Response> {
                velk::http::Request r = request;
                velk::http::ClientOptions o = client_options;
                co_return co_await velk::http::fetch(std::move(r), std::move(o));
            });
            // Turns an error status into an exception, so a failed request is logged like a
            // connection error and the loop goes on. Cancellation is the exception to this: it
            // leaves the method.
            response.raise_for_status();
        } catch (...) {
            auto error = std::current_exception();
            if (velk::is_cancellation(error)) throw;
            logger().error("Unexpected error discovering agents from " + base + ": " + velk::error_text(error));
            continue;
        }
        // Kept apart from the fetch so that a reply that arrived but cannot be read is logged with
        // the full card address. A card enters the list only after it has been converted.
        try {
            // Parsed with an error code: the exception form of the parser's error carries the
            // library's source location, which has no place in a log line.
            boost::system::error_code parse_error;
            json::value body = velk::read_json(response.body, parse_error);
            if (parse_error) throw velk::ValueError("Invalid JSON: " + parse_error.message());
            auto card = json::value_to<velk::a2a::AgentCard>(body);
            found.push_back(std::move(card));
            logger().info("Successfully discovered agent '" + found.back().name + "' at " + base);
        } catch (...) {
            auto error = std::current_exception();
            if (velk::is_cancellation(error)) throw;
            logger().error("Error parsing agent card from " + card_url + ": " + velk::error_text(error));
        }
    }

    std::string summary;
    // Numbers the agents from 1 in the order they were found, which follows the URL list with the
    // failures left out. Duplicates are not removed.
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) summary += "\n";
        summary += std::to_string(i + 1) + ". " + found[i].name;
    }
    logger().info("Discovered agents (" + std::to_string(found.size()) + " Agents): \n" + summary);
    return found;
}

utils::A2AClientChunk BaseAgent::send_to_agent(velk::a2a::AgentCard agent_card, json::value message,
                                               json::object kwargs) {
    if (auto op = tracing::enter(this, "send_to_agent"))
        return op->call([&] { return send_to_agent(std::move(agent_card), std::move(message), std::move(kwargs)); });
    try {
        return utils::A2AConnector::send_to_agent(std::move(agent_card), std::move(message), std::move(kwargs));
    } catch (const velk::RuntimeError& e) {
        throw velk::RuntimeError(
            "Agent '" + name + "': Error in sync 'send_to_agent'. Original error: " + std::string(e.what()),
            std::current_exception());
    }
}

boost::asio::awaitable<utils::A2AClientChunk> BaseAgent::asend_to_agent(velk::a2a::AgentCard agent_card,
                                                                        json::value message, json::object kwargs) {
    // The key is taken from the running coroutine and given to enter, which the synchronous
    // methods call without one.
    velk::trace::Key key = &(co_await velk::trace::this_coro_key());
    if (auto op = tracing::enter(this, "asend_to_agent", key)) {
        // The arguments are moved into the inner call, so this branch has to return and not fall
        // through to the send below.
        auto traced = op->await(asend_to_agent(std::move(agent_card), std::move(message), std::move(kwargs)));
        co_return co_await std::move(traced);
    }
    // Unlike send_to_agent, errors from the connector reach the caller without the agent's name
    // added.
    co_return co_await utils::A2AConnector::asend_to_agent(std::move(agent_card), std::move(message), std::move(kwargs));
}

velk::AsyncStream<utils::A2AClientChunk> BaseAgent::astream_to_agent(velk::a2a::AgentCard agent_card,
                                                                     json::value message, json::object kwargs) {
    if (auto op = tracing::enter(this, "astream_to_agent"))
        return op->stream([&] { return astream_to_agent(std::move(agent_card), std::move(message), std::move(kwargs)); });
    // The connector's stream is lazy already: handing it on keeps nothing sent until the
    // caller asks for the first chunk, and each chunk goes out as it arrives.
    return utils::A2AConnector::astream_to_agent(std::move(agent_card), std::move(message), std::move(kwargs));
}

std::string BaseAgent::format_agent_description(const velk::a2a::AgentCard& agent_card) {
    if (auto op = tracing::enter_static("BaseAgent", "format_agent_description"))
        return op->call([&] { return format_agent_description(agent_card); });
    std::string out = agent_card.description;
    // Without skills the result is the bare description, with no "Skills:" heading.
    if (agent_card.skills.empty()) return out;
    out += "\n\nSkills:";
    for (const auto& skill : agent_card.skills) {
        // A skill named Lookup with the tags a and b and one example gives a bullet line "Lookup:
        // its description (Tags: a, b)", then an indented "Examples:" line and one dashed line for
        // the example. Empty tags or examples leave out their part.
        out += "\n\u2022 " + skill.name + ": " + skill.description;
        if (!skill.tags.empty()) {
            out += " (Tags: ";
            for (std::size_t i = 0; i < skill.tags.size(); ++i) {
                if (i) out += ", ";
                out += skill.tags[i];
            }
            out += ")";
        }
        if (skill.examples && !skill.examples->empty()) {
            out += "\n  Examples:";
            for (const auto& example : *skill.examples) out += "\n    - " + example;
        }
    }
    return out;
}

}  // namespace velk_agents::agent
