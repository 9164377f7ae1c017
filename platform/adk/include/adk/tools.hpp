#pragma once
/// @file
/// @brief Tools an agent offers to its model: the base, function tools, and the wrapper
/// of a chat-layer tool.

#include "adk/events.hpp"

#include <chat/tools.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velk::adk {

struct InvocationContext;

/// @brief A function as a model sees it.
struct FunctionDeclaration {
    std::string name;
    std::string description;
    /// JSON Schema of the arguments (an object schema); absent: no arguments declared.
    std::optional<boost::json::object> parameters;
};

/// @brief What a running tool may read and ask for.
struct ToolContext {
    InvocationContext& invocation_context;
    std::string function_call_id;
    /// Actions the tool's function response will carry.
    EventActions& actions;

    /// Asks the user for credentials: the run reports an "adk_request_credential" call with
    /// this configuration and waits for the client.
    void request_credential(boost::json::object auth_config);
};

/// @brief The base of every tool.
class BaseTool {
public:
    BaseTool(std::string name, std::string description, bool is_long_running = false)
        : name(std::move(name)), description(std::move(description)), is_long_running(is_long_running) {}
    virtual ~BaseTool() = default;

    std::string name;
    std::string description;
    /// A long-running tool's call ends the turn; its result comes later from the client.
    bool is_long_running = false;

    virtual std::string class_name() const { return "BaseTool"; }
    /// The declaration offered to the model; none for a tool the model is not shown.
    virtual std::optional<FunctionDeclaration> declaration() const;
    /// Runs the tool. A result that is not a mapping reaches the model as {"result": value}.
    virtual boost::asio::awaitable<boost::json::value> run_async(boost::json::object args, ToolContext& context) = 0;
};

using ToolPtr = std::shared_ptr<BaseTool>;

/// @brief A named function: what `FunctionTool` wraps. Held by pointer so that renaming it
/// is seen by every holder.
struct Function {
    using Body = std::function<boost::asio::awaitable<boost::json::value>(boost::json::object args, ToolContext& context)>;
    using SyncBody = std::function<boost::json::value(const boost::json::object& args)>;

    std::string name;
    /// The documentation text: the description the model sees.
    std::string doc;
    /// JSON Schema of the arguments; absent declares none.
    std::optional<boost::json::object> parameters;
    Body body;

    static std::shared_ptr<Function> make(std::string name, std::string doc, std::optional<boost::json::object> parameters,
                                          Body body);
    /// A synchronous body, run on the loop.
    static std::shared_ptr<Function> make_sync(std::string name, std::string doc,
                                               std::optional<boost::json::object> parameters, SyncBody body);
};

using FunctionPtr = std::shared_ptr<Function>;

/// @brief A tool made from a function: named after the function's name at the time it is
/// made, described by its documentation text.
class FunctionTool : public BaseTool {
public:
    explicit FunctionTool(FunctionPtr func, bool is_long_running = false);
    std::string class_name() const override { return "FunctionTool"; }
    std::optional<FunctionDeclaration> declaration() const override;
    boost::asio::awaitable<boost::json::value> run_async(boost::json::object args, ToolContext& context) override;

    const FunctionPtr func;
};

/// @brief Offers a chat-layer tool to the model under its name, description and argument
/// schema. A call runs the tool's `arun`: a tool with only a synchronous body runs on the
/// tools' worker pool, so a blocking tool never stalls the loop.
class LangchainTool : public BaseTool {
public:
    explicit LangchainTool(velk::chat::ToolPtr tool);
    std::string class_name() const override { return "LangchainTool"; }
    std::optional<FunctionDeclaration> declaration() const override;
    boost::asio::awaitable<boost::json::value> run_async(boost::json::object args, ToolContext& context) override;

    const velk::chat::ToolPtr tool;
};

/// @brief The tool by which the model hands the conversation to another agent: its
/// argument "agent_name" is checked against the agent tree when the flow acts on it.
class TransferToAgentTool : public BaseTool {
public:
    TransferToAgentTool();
    std::optional<FunctionDeclaration> declaration() const override;
    boost::asio::awaitable<boost::json::value> run_async(boost::json::object args, ToolContext& context) override;
};

}  // namespace velk::adk
