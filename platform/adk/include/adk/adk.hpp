#pragma once
/// @file
/// @brief The agent-development kit: content, events, sessions, tools, models, agents and
/// the runner.

#include "adk/agents.hpp"
#include "adk/events.hpp"
#include "adk/models.hpp"
#include "adk/sessions.hpp"
#include "adk/tools.hpp"
#include "adk/types.hpp"
