#pragma once
/// @file
/// @brief What the five weather servers share: the card with the weather skill and the
/// agents' instructions.

#include <a2a/types.hpp>

#include <string>

namespace velk_agents::examples::servers {

/// The instruction of the weather agents on two lines (the second indented by eight blanks).
extern const char* const WEATHER_INSTRUCTION_INDENTED;
/// The same instruction on one line.
extern const char* const WEATHER_INSTRUCTION_ONE_LINE;

/// The weather card: the one "weather" skill and the card tag "weather".
velk::a2a::AgentCard weather_card(std::string name, std::string description, const std::string& host, int port);

}  // namespace velk_agents::examples::servers
