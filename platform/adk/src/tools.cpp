/*
 * Wraps plain functions, chat tools and the handover to another agent as tools a model can be told
 * about and an agent can run. A declaration describes the arguments, and `run_async` turns a JSON
 * object into a JSON result, while requests to the surrounding run are left in the context's
 * actions. The wrapping constructors reject a missing target, so the later methods use it without
 * checking.
 */
#include "adk/agents.hpp"
#include "adk/tools.hpp"

#include <velk/errors.hpp>

namespace velk::adk {

namespace json = boost::json;

void ToolContext::request_credential(json::object auth_config) {
    // Keyed by the call's id, so a second request within the same call replaces the first.
    actions.requested_auth_configs[function_call_id] = std::move(auth_config);
}

std::optional<FunctionDeclaration> BaseTool::declaration() const { return std::nullopt; }

std::shared_ptr<Function> Function::make(std::string name, std::string doc, std::optional<json::object> parameters,
                                         Body body) {
    auto f = std::make_shared<Function>();
    f->name = std::move(name);
    f->doc = std::move(doc);
    f->parameters = std::move(parameters);
    f->body = std::move(body);
    return f;
}

std::shared_ptr<Function> Function::make_sync(std::string name, std::string doc, std::optional<json::object> parameters,
                                              SyncBody body) {
    // The body runs directly inside the coroutine, so a slow one holds up the thread that awaits
    // it. It gets no context; a body that needs one has to go through `make`.
    auto wrapped = [body = std::move(body)](json::object args, ToolContext&) -> boost::asio::awaitable<json::value> {
        co_return body(args);
    };
    return make(std::move(name), std::move(doc), std::move(parameters), std::move(wrapped));
}

// The base is initialised before `func`, so the name and doc are read before `f` is moved. The
// null tests there let a null function reach the check below instead of being dereferenced.
FunctionTool::FunctionTool(FunctionPtr f, bool long_running)
    : BaseTool(f ? f->name : std::string(), f ? f->doc : std::string(), long_running), func(std::move(f)) {
    if (!func || !func->body) throw velk::ValueError("FunctionTool needs a function with a body");
}

std::optional<FunctionDeclaration> FunctionTool::declaration() const {
    return FunctionDeclaration{name, description, func->parameters};
}

boost::asio::awaitable<json::value> FunctionTool::run_async(json::object args, ToolContext& context) {
    auto call = func->body(std::move(args), context);
    json::value out = co_await std::move(call);
    co_return out;
}

LangchainTool::LangchainTool(velk::chat::ToolPtr t)
    : BaseTool(t ? t->name : std::string(), t ? t->description : std::string()), tool(std::move(t)) {
    if (!tool) throw velk::ValueError("LangchainTool needs a tool");
}

std::optional<FunctionDeclaration> LangchainTool::declaration() const {
    FunctionDeclaration d{name, description, std::nullopt};
    // Only the "parameters" object inside "function" is taken from the tool's schema. If either
    // level is missing or is not an object, the parameters stay unset.
    auto decl = tool->to_openai_tool();
    if (auto fn = decl.if_contains("function"); fn && fn->is_object())
        if (auto p = fn->get_object().if_contains("parameters"); p && p->is_object()) d.parameters = p->get_object();
    return d;
}

boost::asio::awaitable<json::value> LangchainTool::run_async(json::object args, ToolContext&) {
    json::value input(std::move(args));
    auto call = tool->arun(std::move(input));
    auto out = co_await std::move(call);
    co_return velk::chat::to_json(out);
}

TransferToAgentTool::TransferToAgentTool()
    : BaseTool("transfer_to_agent", "Transfer the question to another agent.") {}

std::optional<FunctionDeclaration> TransferToAgentTool::declaration() const {
    json::object params{{"type", "object"},
                        {"properties", json::object{{"agent_name", json::object{{"type", "string"}}}}},
                        {"required", json::array{"agent_name"}}};
    return FunctionDeclaration{name, description, std::move(params)};
}

boost::asio::awaitable<json::value> TransferToAgentTool::run_async(json::object args, ToolContext& context) {
    auto n = args.if_contains("agent_name");
    // Checked before the actions are touched, so a bad call leaves no transfer request behind.
    if (!n || !n->is_string()) throw velk::ValueError("transfer_to_agent needs the text argument 'agent_name'");
    // Only records the target; no agent is looked up or started here, and the tool's own result is
    // null.
    context.actions.transfer_to_agent = std::string(n->get_string());
    co_return json::value(nullptr);
}

}  // namespace velk::adk
