/*
 * Passes the events of tool and chain runs on to the registered handlers. A start method of a
 * manager creates a run id, tells the handlers and returns a run manager holding that id; the
 * later events of the run go through this object, so handlers can match them to the start. The
 * synchronous and asynchronous classes share the same delivery loop, which skips null handlers.
 * Handlers are plain calls in both.
 */
#include "chat/callbacks.hpp"

#include "velk/encoding.hpp"

namespace velk::chat {

namespace json = boost::json;

// Handlers are told in order; a handler's own failure must not break the run it observes.
#define VELK_EACH_HANDLER(call)                        \
    for (const auto& h : handlers_) {                  \
        if (!h) continue;                              \
        try {                                          \
            h->call;                                   \
        } catch (...) {                                \
        }                                              \
    }

// An exception from one handler is dropped and the next one is still told, so these methods never
// report a handler's failure to the caller.
void CallbackManagerForToolRun::on_tool_end(const ToolOutput& output) const { VELK_EACH_HANDLER(on_tool_end(output, run_id_)) }
void CallbackManagerForToolRun::on_tool_error(std::exception_ptr error) const { VELK_EACH_HANDLER(on_tool_error(error, run_id_)) }
void CallbackManagerForToolRun::on_text(const std::string& text) const { VELK_EACH_HANDLER(on_text(text, run_id_)) }

// There is no `co_await` inside: the handlers run one after another on the awaiting thread, so a
// slow one holds up the loop. The closing `co_return` is what makes the function a coroutine. The
// argument is taken by value so that it lives in the coroutine's frame.
boost::asio::awaitable<void> AsyncCallbackManagerForToolRun::on_tool_end(ToolOutput output) const {
    VELK_EACH_HANDLER(on_tool_end(output, run_id_))
    co_return;
}
boost::asio::awaitable<void> AsyncCallbackManagerForToolRun::on_tool_error(std::exception_ptr error) const {
    VELK_EACH_HANDLER(on_tool_error(error, run_id_))
    co_return;
}
boost::asio::awaitable<void> AsyncCallbackManagerForToolRun::on_text(std::string text) const {
    VELK_EACH_HANDLER(on_text(text, run_id_))
    co_return;
}
// The synchronous manager keeps the same handlers and run id, so its events belong to the same run
// as those reported here.
std::shared_ptr<CallbackManagerForToolRun> AsyncCallbackManagerForToolRun::get_sync() const {
    return std::make_shared<CallbackManagerForToolRun>(handlers_, run_id_, parent_run_id_);
}

// The verbose flag and the colour are accepted but not passed on; handlers get the action and the
// run id only.
void CallbackManagerForChainRun::on_agent_action(const AgentAction& action, bool, std::optional<std::string>) const {
    VELK_EACH_HANDLER(on_agent_action(action, run_id_))
}
void CallbackManagerForChainRun::on_agent_finish(const AgentFinish& finish, bool, std::optional<std::string>) const {
    VELK_EACH_HANDLER(on_agent_finish(finish, run_id_))
}
void CallbackManagerForChainRun::on_chain_end(const json::object& outputs) const { VELK_EACH_HANDLER(on_chain_end(outputs, run_id_)) }
void CallbackManagerForChainRun::on_chain_error(std::exception_ptr error) const { VELK_EACH_HANDLER(on_chain_error(error, run_id_)) }
void CallbackManagerForChainRun::on_text(const std::string& text) const { VELK_EACH_HANDLER(on_text(text, run_id_)) }

// As an asio awaitable it starts only when awaited; creating it without awaiting tells no handler.
boost::asio::awaitable<void> AsyncCallbackManagerForChainRun::on_agent_action(AgentAction action, bool,
                                                                              std::optional<std::string>) const {
    VELK_EACH_HANDLER(on_agent_action(action, run_id_))
    co_return;
}
boost::asio::awaitable<void> AsyncCallbackManagerForChainRun::on_agent_finish(AgentFinish finish, bool,
                                                                              std::optional<std::string>) const {
    VELK_EACH_HANDLER(on_agent_finish(finish, run_id_))
    co_return;
}
boost::asio::awaitable<void> AsyncCallbackManagerForChainRun::on_chain_end(json::object outputs) const {
    VELK_EACH_HANDLER(on_chain_end(outputs, run_id_))
    co_return;
}
boost::asio::awaitable<void> AsyncCallbackManagerForChainRun::on_chain_error(std::exception_ptr error) const {
    VELK_EACH_HANDLER(on_chain_error(error, run_id_))
    co_return;
}
// Same run id and handlers again, for code that reports on this chain run synchronously.
std::shared_ptr<CallbackManagerForChainRun> AsyncCallbackManagerForChainRun::get_sync() const {
    return std::make_shared<CallbackManagerForChainRun>(handlers_, run_id_, parent_run_id_);
}

// The id is made before the handlers are told, because they and the returned manager must carry
// the same one. A handler that throws here still stays in the list for the later events.
std::shared_ptr<CallbackManagerForToolRun> CallbackManager::on_tool_start(const std::string& name,
                                                                          const std::string& input_str) const {
    auto id = velk::uuid4();
    VELK_EACH_HANDLER(on_tool_start(name, input_str, id))
    return std::make_shared<CallbackManagerForToolRun>(handlers_, id, parent_run_id_);
}

// Does for a chain what `on_tool_start` does for a tool, giving each run a fresh id even when the
// same manager starts several.
std::shared_ptr<CallbackManagerForChainRun> CallbackManager::on_chain_start(const std::string& name,
                                                                            const json::object& inputs) const {
    auto id = velk::uuid4();
    VELK_EACH_HANDLER(on_chain_start(name, inputs, id))
    return std::make_shared<CallbackManagerForChainRun>(handlers_, id, parent_run_id_);
}

// The manager is returned after the handlers have seen the start, so no later event of this run
// can reach them first.
boost::asio::awaitable<std::shared_ptr<AsyncCallbackManagerForToolRun>> AsyncCallbackManager::on_tool_start(
    std::string name, std::string input_str) const {
    auto id = velk::uuid4();
    VELK_EACH_HANDLER(on_tool_start(name, input_str, id))
    co_return std::make_shared<AsyncCallbackManagerForToolRun>(handlers_, id, parent_run_id_);
}

// `AgentExecutor` awaits this before its first round and reports the finish, end or error through
// the manager it gets back.
boost::asio::awaitable<std::shared_ptr<AsyncCallbackManagerForChainRun>> AsyncCallbackManager::on_chain_start(
    std::string name, json::object inputs) const {
    auto id = velk::uuid4();
    VELK_EACH_HANDLER(on_chain_start(name, inputs, id))
    co_return std::make_shared<AsyncCallbackManagerForChainRun>(handlers_, id, parent_run_id_);
}

#undef VELK_EACH_HANDLER

}  // namespace velk::chat
