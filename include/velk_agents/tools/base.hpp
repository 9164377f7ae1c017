#pragma once
/// @file
/// @brief `BaseTool`: the framework's tool base. Tools run asynchronously only; a mapping
/// input is spread into the body's named arguments.

#include <chat/tools.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace velk_agents::tools {

/// @brief The arguments a tool body receives: either one positional value or the entries
/// of a mapping input as named arguments, plus the run context of the call.
struct ToolArgs {
    /// The input itself when it was not a mapping (a text, a list, null, ...).
    std::optional<boost::json::value> positional;
    /// The entries of a mapping input, one named argument each.
    boost::json::object named;
    /// The caller's further run arguments ("event_emitter", "llm_prefix", ...). Tools read
    /// what they need from it; the base passes it on untouched.
    velk::chat::RunKwargs context;
};

/// @brief Base of the framework's tools.
///
/// `arun` hands the input straight to the body `_arun(ToolArgs)`: a mapping becomes the
/// named arguments, anything else the one positional argument. It checks nothing against
/// `args_schema`, reports to no callbacks and catches nothing. Every synchronous entry
/// point refuses with a warning on the root logger and `velk::NotImplementedError`.
///
/// @par Thread safety
/// The base keeps no run state; any number of runs may be in flight on one tool.
class BaseTool : public velk::chat::BaseTool {
public:
    BaseTool() = default;
    BaseTool(std::string name, std::string description, velk::chat::SchemaPtr args_schema = nullptr,
             bool return_direct = false)
        : velk::chat::BaseTool(std::move(name), std::move(description), std::move(args_schema), return_direct) {}

    std::string class_name() const override { return "BaseTool"; }

    /// The body's result, unchanged. The run options' further arguments reach the body as
    /// `ToolArgs::context`; nothing else of the options is used.
    boost::asio::awaitable<velk::chat::ToolOutput> arun(boost::json::value tool_input,
                                                        velk::chat::ToolRunOptions options = {}) override;
    /// Refuses: "Tool <name> does not support sync execution. Please use the 'arun' method."
    velk::chat::ToolOutput run(boost::json::value tool_input, velk::chat::ToolRunOptions options = {}) override;
    /// Awaiting a call of the tool is awaiting `arun` with no run options.
    boost::asio::awaitable<velk::chat::ToolOutput> operator()(boost::json::value tool_input);

    /// The tool's body. The default refuses when awaited:
    /// "Tool <name> does not support async execution."
    virtual boost::asio::awaitable<velk::chat::ToolOutput> _arun(ToolArgs args);
    /// Refuses: "Tool <name> does not support sync execution."
    virtual velk::chat::ToolOutput _run(ToolArgs args);

    // The chat layer's bodies lead to the ones above, so every path of the chat layer
    // reaches the same refusals and the same body.
    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) override;
    boost::asio::awaitable<velk::chat::ToolOutput> _arun(
        boost::json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager,
        velk::chat::RunnableConfig config) override;
};

/// The arguments of a call for an input, as `arun` spreads them.
ToolArgs spread_input(boost::json::value tool_input, velk::chat::RunKwargs context = {});

}  // namespace velk_agents::tools
