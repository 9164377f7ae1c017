#pragma once
/// @file
/// @brief `BaseLangGraphToolManager`: turns one kind of resource (remote agent cards, local
/// sub-agents) into tools of a graph-based agent and keeps the tools it made.

#include <chat/tools.hpp>

#include <string>
#include <vector>

namespace velk_agents::utils::langgraph::tool_managers {

/// @brief The contract of a tool manager: register resources, turn each into a tool, hand
/// the tools out.
///
/// `created_tools` holds the tools of the latest registration in the order they were made.
/// Tool objects are shared with whoever took them, never copied.
/// @par Thread safety
/// None: a manager is used from the loop of the agent that owns it.
class BaseLangGraphToolManager {
public:
    virtual ~BaseLangGraphToolManager() = default;
    BaseLangGraphToolManager(const BaseLangGraphToolManager&) = delete;
    BaseLangGraphToolManager& operator=(const BaseLangGraphToolManager&) = delete;

    /// The tools of the latest registration; subclasses replace it in `register_resources`.
    std::vector<velk::chat::ToolPtr> created_tools;

    /// A new list with the tools of `created_tools`, in order (the tools are shared).
    std::vector<velk::chat::ToolPtr> get_tools() const;
    /// Empties `created_tools` in place and logs "<class name>: Cleared all tools". What a
    /// subclass keeps of its registered resources stays.
    void clear_tools();

    /// The names of every registered resource.
    virtual std::vector<std::string> get_resource_names() const = 0;
    /// The concrete class's name, for log lines.
    virtual std::string class_name() const = 0;

protected:
    BaseLangGraphToolManager() = default;
};

/// @brief A manager of one resource kind: `register_resources` replaces the registration
/// and returns `created_tools` itself (not a copy).
template <class Resource>
class ToolManagerOf : public BaseLangGraphToolManager {
public:
    virtual std::vector<velk::chat::ToolPtr>& register_resources(std::vector<Resource> resources) = 0;
};

}  // namespace velk_agents::utils::langgraph::tool_managers
