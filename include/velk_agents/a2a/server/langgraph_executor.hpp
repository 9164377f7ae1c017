#pragma once
/// @file
/// @brief `LangGraphA2AExecutor`: serves a graph-based agent over A2A.

#include "velk_agents/a2a/server/base_executor.hpp"

#include <memory>

namespace velk_agents::a2a::server {

/// @brief Runs a `BaseLangGraphAgent` (any agent whose `is_instance_of("BaseLangGraphAgent")`
/// holds) for each A2A message: the agent's A2A stream is read item by item, with the
/// metadata gathered so far, and each item goes to the dispatch.
class LangGraphA2AExecutor : public BaseA2AExecutor {
public:
    /// @throws velk::TypeError "Expected langgraph_agent_instance to be BaseLangGraphAgent,
    ///         got <type name>"
    explicit LangGraphA2AExecutor(std::shared_ptr<agent::AgentInterface> langgraph_agent_instance);

    std::string class_name() const override { return "LangGraphA2AExecutor"; }

    boost::asio::awaitable<void> execute(kit::RequestContext& context, kit::EventQueue& event_queue) override;

    /// The served agent.
    const std::shared_ptr<agent::AgentInterface> agent;

protected:
    /// {"configurable": {<agent's thread_id_key>: task_id}}, or {} for an agent without one.
    boost::json::object _get_configurable_kwargs(const std::string& task_id) const;

    /// Reads the agent's stream for one request and dispatches each item; raises again
    /// every error (after reporting "Error during streaming: <error>") and cancellation.
    /// The arguments are the caller's, which keeps them until the processing has ended
    /// (`execute` awaits it): a long run keeps no copies of them. `metadata` is moved from.
    boost::asio::awaitable<void> _process_stream(const std::string& query, kit::TaskUpdater& updater,
                                                 const std::string& task_id, const std::string& context_id,
                                                 kit::EventQueue& event_queue,
                                                 std::optional<boost::json::object>& metadata);

private:
    class ItemSink;
};

}  // namespace velk_agents::a2a::server
