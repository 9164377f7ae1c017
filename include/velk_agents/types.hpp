#pragma once
/// @file
/// @brief The types package: `A2AEvent`, `A2AStreamEventType`, `ToolCallInfo`,
/// `ToolResultInfo`, and `ChatMessage` and `AgentProtocol` for memories and nested agents.

#include "velk_agents/types/a2a_events.hpp"
#include "velk_agents/types/agent_protocol.hpp"
#include "velk_agents/types/chat_message.hpp"
