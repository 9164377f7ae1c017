/*
 * Keeps the list of tools a manager has created: callers get a copy of the list, and clearing it
 * leaves copies handed out before as they were.
 */
#include "velk_agents/utils/langgraph/tool_managers/base_tool_manager.hpp"

#include "velk_agents/utils/logger_manager.hpp"

namespace velk_agents::utils::langgraph::tool_managers {

namespace {

velk::logging::Logger& logger() {
    static auto& l = LoggerManager().get_logger("velk_agents.utils.langgraph.tool_managers.base_tool_manager");
    return l;
}

// Runs the logger set-up at static initialisation, before the first tool call.
[[maybe_unused]] const bool logger_made = (logger(), true);

}  // namespace

std::vector<velk::chat::ToolPtr> BaseLangGraphToolManager::get_tools() const { return created_tools; }

void BaseLangGraphToolManager::clear_tools() {
    created_tools.clear();
    logger().debug(class_name() + ": Cleared all tools");
}

}  // namespace velk_agents::utils::langgraph::tool_managers
