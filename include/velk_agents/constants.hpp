#pragma once
/// @file
/// @brief Generic constants for the package's components. Nothing in the library reads
/// them; they are there for application code.

#include <string>

namespace velk_agents::constants {

/// Absolute path of the package's own directory, fixed on first use.
const std::string& BASE_DIR();

/// Default time-out of an agent, in seconds.
inline constexpr int DEFAULT_AGENT_TIMEOUT = 120;

/// Number of most recent chats to use.
inline constexpr int LAST_N_CHATS = 10;

/// Largest number of tokens a memory holds.
inline constexpr int MAX_MEMORY_TOKENS = 32000;

}  // namespace velk_agents::constants
