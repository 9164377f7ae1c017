#pragma once
/// @file
/// @brief Tools: `BaseTool` with its synchronous and asynchronous run paths, tools built
/// from plain functions, and the tools of the agent loop (`InvalidTool`, `ExceptionTool`).

#include "chat/agent_types.hpp"
#include "chat/callbacks.hpp"
#include "chat/config.hpp"
#include "chat/schema.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::chat {

/// Run options of `arun`/`run`, LangChain's named run arguments.
struct ToolRunOptions {
    bool verbose = false;
    std::optional<std::string> color;
    /// Handlers told of this tool run.
    Callbacks callbacks;
    /// The configuration of the call (metadata, the running graph); none outside a graph.
    std::optional<RunnableConfig> config;
    /// Further named run arguments, passed on to subclasses that read them.
    RunKwargs kwargs;
};

/// @brief A tool an agent can call.
///
/// `arun` tells the callbacks of the run, validates a mapping input against `args_schema`
/// (filling defaults), calls `_arun`, reports "on_tool_end" to a running graph's event
/// stream and returns the output unchanged. The default `_arun` runs the synchronous
/// `_run` on a worker pool, so a blocking tool never stalls the loop.
///
/// @par Errors
/// `SchemaValidationError` for arguments that fail the schema (naming the field and rule);
/// the tool body's own errors unchanged.
/// @par Cancellation
/// Cancellation passes through. A synchronous body already running on the pool finishes
/// there and its result is dropped.
class BaseTool : public std::enable_shared_from_this<BaseTool> {
public:
    BaseTool() = default;
    BaseTool(std::string name, std::string description, SchemaPtr args_schema = nullptr, bool return_direct = false)
        : name(std::move(name)), description(std::move(description)), args_schema(std::move(args_schema)),
          return_direct(return_direct) {}
    virtual ~BaseTool() = default;

    std::string name;
    std::string description;
    /// Schema of the arguments; none accepts any input unchecked.
    SchemaPtr args_schema;
    bool return_direct = false;

    /// Configuration schema a tool declares; none when it has none.
    SchemaPtr tool_config_schema;
    /// Set once the configuration operations were injected (their presence alone counts).
    SchemaPtr config_schema;
    /// The injected agent-level default configuration.
    std::optional<boost::json::object> config;
    /// Opts the tool into reference collection.
    bool save_output_history = false;

    /// The class name, for texts and look-ups by name.
    virtual std::string class_name() const { return "BaseTool"; }

    /// True when the tool offers `_format_agent_reference`.
    virtual bool has_format_agent_reference() const noexcept { return false; }
    /// One output of this tool as references (a reference record or a list of them).
    /// @par Errors
    /// `velk::AttributeError` unless overridden.
    virtual boost::json::value _format_agent_reference(const ToolOutput& output);

    virtual boost::asio::awaitable<ToolOutput> arun(boost::json::value tool_input, ToolRunOptions options = {});
    virtual ToolOutput run(boost::json::value tool_input, ToolRunOptions options = {});

    /// `arun` with the configuration's callbacks and the configuration itself.
    boost::asio::awaitable<ToolOutput> ainvoke(boost::json::value input, RunnableConfig config = {});
    ToolOutput invoke(boost::json::value input, RunnableConfig config = {});

    /// The function declaration handed to a model:
    /// {"type": "function", "function": {"name", "description", "parameters"}}.
    boost::json::object to_openai_tool() const;

    /// The synchronous body. @par Errors `velk::NotImplementedError` unless overridden.
    virtual ToolOutput _run(const boost::json::value& input, const std::shared_ptr<CallbackManagerForToolRun>& run_manager,
                            const RunnableConfig& config);
    /// The asynchronous body; by default `_run` on the worker pool.
    virtual boost::asio::awaitable<ToolOutput> _arun(boost::json::value input,
                                                     std::shared_ptr<AsyncCallbackManagerForToolRun> run_manager,
                                                     RunnableConfig config);

protected:
    /// Validates a mapping input against `args_schema` (a single value fills the schema's
    /// only field).
    boost::json::value parse_input(const boost::json::value& input) const;

private:
    // What `arun` runs, as one traced call when the chat layer is traced.
    boost::asio::awaitable<ToolOutput> run_tool(boost::json::value tool_input, ToolRunOptions options);
};

using ToolPtr = std::shared_ptr<BaseTool>;

/// Runs `fn` on the tools' worker pool and resumes on the caller's loop with its result.
boost::asio::awaitable<ToolOutput> run_on_worker(std::function<ToolOutput()> fn);

/// @brief A tool from a plain function with a hand-written declaration.
class StructuredTool : public BaseTool {
public:
    using Func = std::function<ToolOutput(const boost::json::object& args, const RunnableConfig& config)>;
    using Coroutine =
        std::function<boost::asio::awaitable<ToolOutput>(boost::json::object args, RunnableConfig config)>;

    struct Options {
        std::string name;
        std::string description;
        /// The declaration of the arguments.
        Schema args_schema;
        /// Synchronous body (run on the worker pool when called asynchronously).
        Func func;
        /// Asynchronous body; used by `arun` when given.
        Coroutine coroutine;
        bool return_direct = false;
    };

    /// @par Errors `velk::ValueError` when neither body is given.
    static std::shared_ptr<StructuredTool> from_function(Options options);

    std::string class_name() const override { return "StructuredTool"; }
    ToolOutput _run(const boost::json::value& input, const std::shared_ptr<CallbackManagerForToolRun>& run_manager,
                    const RunnableConfig& config) override;
    boost::asio::awaitable<ToolOutput> _arun(boost::json::value input,
                                             std::shared_ptr<AsyncCallbackManagerForToolRun> run_manager,
                                             RunnableConfig config) override;

private:
    Func func_;
    Coroutine coroutine_;
};

/// Answers an action that names a tool the agent does not have:
/// "<tool> is not a valid tool, try one of [<names>]."
class InvalidTool : public BaseTool {
public:
    InvalidTool();
    std::string class_name() const override { return "InvalidTool"; }
    ToolOutput _run(const boost::json::value& input, const std::shared_ptr<CallbackManagerForToolRun>& run_manager,
                    const RunnableConfig& config) override;
    boost::asio::awaitable<ToolOutput> _arun(boost::json::value input,
                                             std::shared_ptr<AsyncCallbackManagerForToolRun> run_manager,
                                             RunnableConfig config) override;
};

/// Gives back its input: the observation of a parsing-error step.
class ExceptionTool : public BaseTool {
public:
    ExceptionTool();
    std::string class_name() const override { return "ExceptionTool"; }
    ToolOutput _run(const boost::json::value& input, const std::shared_ptr<CallbackManagerForToolRun>& run_manager,
                    const RunnableConfig& config) override;
    boost::asio::awaitable<ToolOutput> _arun(boost::json::value input,
                                             std::shared_ptr<AsyncCallbackManagerForToolRun> run_manager,
                                             RunnableConfig config) override;
};

}  // namespace velk::chat
