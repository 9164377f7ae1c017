#pragma once
/// @file
/// @brief `A2AToolManager`: one tool per remote A2A agent card; calling it sends the query
/// to that agent and answers with the remote agent's final text.

#include "velk_agents/utils/langgraph/tool_managers/base_tool_manager.hpp"

#include <a2a/types.hpp>
#include <chat/tools.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace velk_agents::utils::langgraph::tool_managers {

/// @brief The tool of one remote agent: a single required text argument `query`.
///
/// Awaited (`arun`), the call is one A2A exchange through `A2AConnector::asend_to_agent` on
/// the caller's loop: it holds no thread while the remote agent works, so any number of
/// calls can wait at once. The synchronous `run` uses the connector's blocking call. Every
/// call is a fresh exchange: no task or context id is kept between calls.
/// @par Cancellation
/// Awaited, cancellation passes through and closes the connection to the remote agent.
/// @par Errors
/// None escape: a send that raises gives "A2A communication with '<card name>' failed:
/// <error>"; failures the connector reports in its result come back as that result's
/// "content".
class A2ATool : public velk::chat::BaseTool {
public:
    explicit A2ATool(velk::a2a::AgentCard agent_card);

    /// The card this tool talks to, kept for the tool's whole life.
    const velk::a2a::AgentCard agent_card;
    /// The card's name as the tool's function name; unlike `name`, never sanitised.
    std::string function_name;

    std::string class_name() const override { return "StructuredTool"; }

    /// Sends `query` to the remote agent and answers its "content" (blocking).
    std::string communicate_with_agent(const std::string& query) const;
    /// The same on the caller's loop.
    boost::asio::awaitable<std::string> acommunicate_with_agent(std::string query) const;

    velk::chat::ToolOutput _run(const boost::json::value& input,
                                const std::shared_ptr<velk::chat::CallbackManagerForToolRun>& run_manager,
                                const velk::chat::RunnableConfig& config) override;
    boost::asio::awaitable<velk::chat::ToolOutput> _arun(
        boost::json::value input, std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun> run_manager,
        velk::chat::RunnableConfig config) override;
};

/// @brief Turns agent cards into `A2ATool`s, one per card, named exactly after the card.
class A2AToolManager : public ToolManagerOf<velk::a2a::AgentCard> {
public:
    A2AToolManager() = default;

    /// The cards of the latest registration, in the given order.
    std::vector<velk::a2a::AgentCard> registered_agents;

    /// Replaces both lists and logs "A2AToolManager: Created <n> A2A communication tools".
    /// Returns `created_tools` itself.
    std::vector<velk::chat::ToolPtr>& register_resources(std::vector<velk::a2a::AgentCard> agent_cards) override;
    std::vector<std::string> get_resource_names() const override;
    std::string class_name() const override { return "A2AToolManager"; }

    /// One tool for one card.
    virtual velk::chat::ToolPtr _create_a2a_tool(const velk::a2a::AgentCard& agent_card) const;
};

}  // namespace velk_agents::utils::langgraph::tool_managers
