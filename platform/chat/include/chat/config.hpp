#pragma once
/// @file
/// @brief `RunnableConfig` as the chat layer names it (defined in the graph layer, which
/// both layers see).

#include "graph/config.hpp"

namespace velk::chat {

using graph::RunnableConfig;
using graph::StreamWriter;
using graph::get_stream_writer;

}  // namespace velk::chat
