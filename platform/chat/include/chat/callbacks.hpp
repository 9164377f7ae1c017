/*
 * Carries run events from the code that does the work to a list of handlers. A callback manager
 * starts a tool or chain run and returns a run manager, which holds the handler list, the run's id
 * and an optional parent id; the caller reports the run's later events and its end or error
 * through that object. Code nested in the run takes its handlers from `get_child()`. Each manager
 * owns its list, but the handler objects in it are shared, so state kept in a handler is seen
 * across runs.
 */
#pragma once
/// @file
/// @brief Callback handlers and the run managers that tell them of model, tool, chain and
/// agent events.

#include "chat/agent_types.hpp"
#include "graph/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::chat {

// A forward declaration is enough because the hook below takes only a pointer. A handler that
// reads the chunk must include chat/message_chunks.hpp itself.
class AIMessageChunk;

/// @brief Receives run events. Every hook does nothing by default.
/// @par Thread safety
/// Hooks are called on the loop that runs the operation (a synchronous tool's own hooks on
/// its worker thread).
class BaseCallbackHandler {
public:
    virtual ~BaseCallbackHandler() = default;
    // Mark overrides with `override`: a hook whose parameters differ slightly compiles as a new
    // function, and the empty default keeps being called.
    virtual void on_chat_model_start(const std::string& name, const graph::Messages& messages, const std::string& run_id) {}
    virtual void on_llm_new_token(const std::string& token, const AIMessageChunk* chunk, const std::string& run_id) {}
    virtual void on_llm_end(const graph::MessagePtr& reply, const std::string& run_id) {}
    // The error's type and text can be read only by rethrowing it with `std::rethrow_exception`
    // inside a try block, which needs a non-null pointer.
    virtual void on_llm_error(std::exception_ptr error, const std::string& run_id) {}
    virtual void on_tool_start(const std::string& name, const std::string& input_str, const std::string& run_id) {}
    // The output may hold a text, a `Command` or a JSON value, so visit the variant or use
    // `to_text`; `std::get<std::string>` throws for the other two.
    virtual void on_tool_end(const ToolOutput& output, const std::string& run_id) {}
    virtual void on_tool_error(std::exception_ptr error, const std::string& run_id) {}
    virtual void on_chain_start(const std::string& name, const boost::json::object& inputs, const std::string& run_id) {}
    virtual void on_chain_end(const boost::json::object& outputs, const std::string& run_id) {}
    virtual void on_chain_error(std::exception_ptr error, const std::string& run_id) {}
    virtual void on_agent_action(const AgentAction& action, const std::string& run_id) {}
    virtual void on_agent_finish(const AgentFinish& finish, const std::string& run_id) {}
    virtual void on_text(const std::string& text, const std::string& run_id) {}
};

using Callbacks = std::vector<std::shared_ptr<BaseCallbackHandler>>;

/// Shared part of the run managers: the handlers and the run's id.
class RunManagerBase {
public:
    RunManagerBase(Callbacks handlers, std::string run_id, std::optional<std::string> parent_run_id)
        : handlers_(std::move(handlers)), run_id_(std::move(run_id)), parent_run_id_(std::move(parent_run_id)) {}
    const std::string& run_id() const noexcept { return run_id_; }
    const std::optional<std::string>& parent_run_id() const noexcept { return parent_run_id_; }
    const Callbacks& handlers() const noexcept { return handlers_; }
    /// The handlers for a call made inside this run.
    Callbacks get_child() const { return handlers_; }

protected:
    // Copying this list copies the shared pointers, not the handlers: adding an entry to one
    // manager's list leaves other managers unchanged.
    Callbacks handlers_;
    std::string run_id_;
    // No value when the run was started without a parent. `get_child()` passes on handlers only,
    // so a nested run's parent id has to be given separately.
    std::optional<std::string> parent_run_id_;
};

/// Tool run, synchronous side.
class CallbackManagerForToolRun : public RunManagerBase {
public:
    using RunManagerBase::RunManagerBase;
    // Takes no run id, unlike the handler hook of the same name, because the manager already holds
    // it.
    void on_tool_end(const ToolOutput& output) const;
    void on_tool_error(std::exception_ptr error) const;
    void on_text(const std::string& text) const;
};

/// Tool run, asynchronous side.
class AsyncCallbackManagerForToolRun : public RunManagerBase {
public:
    using RunManagerBase::RunManagerBase;
    // Takes its argument by value because an awaitable runs only once awaited, when a referenced
    // temporary could be gone. The manager itself must also outlive the await.
    boost::asio::awaitable<void> on_tool_end(ToolOutput output) const;
    boost::asio::awaitable<void> on_tool_error(std::exception_ptr error) const;
    boost::asio::awaitable<void> on_text(std::string text) const;
    /// The synchronous manager of the same tool run.
    std::shared_ptr<CallbackManagerForToolRun> get_sync() const;
};

/// Chain (agent loop) run, synchronous side.
class CallbackManagerForChainRun : public RunManagerBase {
public:
    using RunManagerBase::RunManagerBase;
    // The handler hook has no parameter for `verbose` or `color`, so neither value can reach a
    // handler through it.
    void on_agent_action(const AgentAction& action, bool verbose = false, std::optional<std::string> color = std::nullopt) const;
    void on_agent_finish(const AgentFinish& finish, bool verbose = false, std::optional<std::string> color = std::nullopt) const;
    void on_chain_end(const boost::json::object& outputs) const;
    void on_chain_error(std::exception_ptr error) const;
    void on_text(const std::string& text) const;
};

/// Chain (agent loop) run, asynchronous side.
class AsyncCallbackManagerForChainRun : public RunManagerBase {
public:
    using RunManagerBase::RunManagerBase;
    boost::asio::awaitable<void> on_agent_action(AgentAction action, bool verbose = false,
                                                 std::optional<std::string> color = std::nullopt) const;
    boost::asio::awaitable<void> on_agent_finish(AgentFinish finish, bool verbose = false,
                                                 std::optional<std::string> color = std::nullopt) const;
    boost::asio::awaitable<void> on_chain_end(boost::json::object outputs) const;
    boost::asio::awaitable<void> on_chain_error(std::exception_ptr error) const;
    // Also the way to `on_text` for a chain run, which the asynchronous side does not declare.
    std::shared_ptr<CallbackManagerForChainRun> get_sync() const;
};

/// Starts runs and hands out their managers.
class CallbackManager {
public:
    explicit CallbackManager(Callbacks handlers = {}, std::optional<std::string> parent_run_id = std::nullopt)
        : handlers_(std::move(handlers)), parent_run_id_(std::move(parent_run_id)) {}
    // `input_str` is text, so structured arguments must be rendered before the call. Keep the
    // returned manager, since the run's end is reported through it.
    std::shared_ptr<CallbackManagerForToolRun> on_tool_start(const std::string& name, const std::string& input_str) const;
    std::shared_ptr<CallbackManagerForChainRun> on_chain_start(const std::string& name, const boost::json::object& inputs) const;
    const Callbacks& handlers() const noexcept { return handlers_; }

private:
    Callbacks handlers_;
    std::optional<std::string> parent_run_id_;
};

// Starts runs from coroutines; the run manager is the result of the `co_await`, so a run's later
// events can be reported only after its start has completed.
class AsyncCallbackManager {
public:
    explicit AsyncCallbackManager(Callbacks handlers = {}, std::optional<std::string> parent_run_id = std::nullopt)
        : handlers_(std::move(handlers)), parent_run_id_(std::move(parent_run_id)) {}
    boost::asio::awaitable<std::shared_ptr<AsyncCallbackManagerForToolRun>> on_tool_start(std::string name,
                                                                                          std::string input_str) const;
    boost::asio::awaitable<std::shared_ptr<AsyncCallbackManagerForChainRun>> on_chain_start(std::string name,
                                                                                            boost::json::object inputs) const;
    const Callbacks& handlers() const noexcept { return handlers_; }

private:
    Callbacks handlers_;
    std::optional<std::string> parent_run_id_;
};

}  // namespace velk::chat
