#pragma once
/// @file
/// @brief The Google ADK agent module: its placeholder sign-in address.

#include <string_view>

namespace velk_agents::agent {

/// Placeholder sign-in address, used when a credential request names no authorisation
/// address (by the ADK agent and by its A2A executor).
inline constexpr std::string_view DEFAULT_AUTH_URL = "https://accounts.google.com/o/oauth2/v2/auth";

}  // namespace velk_agents::agent
