#pragma once
/// @file
/// @brief The A2A server executors: `LangGraphA2AExecutor` and `GoogleADKExecutor`.
/// (`BaseA2AExecutor` comes from velk_agents/a2a/server/base_executor.hpp.)

#include "velk_agents/a2a/server/google_adk_executor.hpp"
#include "velk_agents/a2a/server/langgraph_executor.hpp"
