/*
 * Base behaviour for tools that run asynchronously. arun and the call operator pack the JSON input
 * into ToolArgs and await _arun(ToolArgs), the method a concrete tool replaces; the overloads that
 * take a callback manager lead to the ToolArgs versions as well. The synchronous defaults warn and
 * throw.
 */
#include "velk_agents/tools/base.hpp"

#include "logging/logger.hpp"
#include "velk/errors.hpp"

namespace velk_agents::tools {

namespace asio = boost::asio;
namespace json = boost::json;
using velk::chat::ToolOutput;

namespace {

// Refusals warn on the root logger, not on a logger of the logger manager.
void warn_root(const std::string& text) { velk::logging::get_logger().warning(text); }

}  // namespace

// An object is spread into named arguments; anything else, including an array or null, becomes one
// positional argument. {"query": "hi"} gives a named query, while "hi" alone is positional.
ToolArgs spread_input(json::value tool_input, velk::chat::RunKwargs context) {
    ToolArgs args;
    if (tool_input.is_object()) args.named = std::move(tool_input.get_object());
    else args.positional = std::move(tool_input);
    args.context = std::move(context);
    return args;
}

asio::awaitable<ToolOutput> BaseTool::arun(json::value tool_input, velk::chat::ToolRunOptions options) {
    ToolArgs args = spread_input(std::move(tool_input), std::move(options.kwargs));
    ToolOutput out = co_await _arun(std::move(args));
    co_return out;
}

ToolOutput BaseTool::run(json::value, velk::chat::ToolRunOptions) {
    warn_root("BaseTool '" + name + "' synchronous 'run' method was called but is not implemented. Use 'arun' instead.");
    throw velk::NotImplementedError("Tool " + name + " does not support sync execution. Please use the 'arun' method.");
}

asio::awaitable<ToolOutput> BaseTool::operator()(json::value tool_input) {
    ToolOutput out = co_await arun(std::move(tool_input));
    co_return out;
}

asio::awaitable<ToolOutput> BaseTool::_arun(ToolArgs) {
    warn_root("BaseTool " + name + " _arun called, but not implemented.");
    throw velk::NotImplementedError("Tool " + name + " does not support async execution.");
    // Never reached; it makes the function a coroutine, so the warning and the exception come when
    // the result is awaited.
    co_return std::string();
}

ToolOutput BaseTool::_run(ToolArgs) {
    warn_root("BaseTool " + name + " _run called, but not implemented.");
    throw velk::NotImplementedError("Tool " + name + " does not support sync execution.");
}

// The callback manager and the config are not passed on to the ToolArgs overload.
ToolOutput BaseTool::_run(const json::value& input, const std::shared_ptr<velk::chat::CallbackManagerForToolRun>&,
                          const velk::chat::RunnableConfig&) {
    return _run(spread_input(input));
}

asio::awaitable<ToolOutput> BaseTool::_arun(json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun>,
                                            velk::chat::RunnableConfig) {
    ToolOutput out = co_await _arun(spread_input(std::move(input)));
    co_return out;
}

}  // namespace velk_agents::tools
