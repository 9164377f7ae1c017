#pragma once
/// @file
/// @brief `add_messages`: the reducer of a message-list state key.

#include "graph/state.hpp"

namespace velk::chat {

/// @brief Appends the returned messages after the current ones, in the order returned.
/// A returned message whose id matches a message already in the list replaces it in place.
/// Messages without an id get a fresh one (a copy of the message carries it; the caller's
/// objects are not changed).
/// @par Errors
/// `velk::TypeError` when either side is neither a message list nor null.
graph::Value add_messages(graph::Value current, graph::Value update);

}  // namespace velk::chat
