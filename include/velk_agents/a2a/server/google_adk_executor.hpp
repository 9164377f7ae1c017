#pragma once
/// @file
/// @brief `GoogleADKExecutor`: serves a Google ADK agent over A2A.

#include "velk_agents/a2a/server/base_executor.hpp"

#include <memory>

namespace velk_agents::a2a::server {

/// @brief Runs a `GoogleADKAgent` (any agent whose `is_instance_of("GoogleADKAgent")`
/// holds) for each A2A message. An "auth_required" status item ends the task in the
/// final auth-required state with "<message> Visit <url>"; every other item goes to the
/// dispatch with the request metadata.
class GoogleADKExecutor : public BaseA2AExecutor {
public:
    /// @throws velk::TypeError "Expected agent to be GoogleADKAgent, got <type name>"
    explicit GoogleADKExecutor(std::shared_ptr<agent::AgentInterface> agent);

    std::string class_name() const override { return "GoogleADKExecutor"; }

    boost::asio::awaitable<void> execute(kit::RequestContext& context, kit::EventQueue& event_queue) override;

    const std::shared_ptr<agent::AgentInterface> agent;

protected:
    /// The arguments are the caller's, kept until the processing has ended (`execute`
    /// awaits it).
    boost::asio::awaitable<void> _process_stream(const std::string& query, kit::TaskUpdater& updater,
                                                 const std::string& task_id, const std::string& context_id,
                                                 kit::EventQueue& event_queue,
                                                 std::optional<boost::json::object>& metadata);

private:
    class ItemSink;
    // Reports the auth-required end of the task; true: the rest of the stream is not read.
    boost::asio::awaitable<bool> _report_auth_owned(std::optional<boost::json::value> content,
                                                    kit::TaskUpdater& updater, const std::string& task_id,
                                                    const std::string& context_id,
                                                    const std::string& default_auth_url);
};

}  // namespace velk_agents::a2a::server
