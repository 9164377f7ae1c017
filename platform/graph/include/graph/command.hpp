#pragma once
/// @file
/// @brief `Command`: a node or tool output that carries a state update.

#include "graph/state.hpp"

#include <optional>
#include <string>

namespace velk::graph {

struct Command {
    /// The state update, applied through the state's reducers. Empty counts as no update.
    State update;
    /// Where the graph goes next, when the command names a node; none keeps the edges.
    std::optional<std::string> goto_node;
};

}  // namespace velk::graph
