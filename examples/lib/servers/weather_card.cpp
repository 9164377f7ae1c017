/*
 * Holds the text the weather servers have in common and builds their agent card. weather_card
 * makes the single weather skill and passes it with the caller's name, description, host and port
 * to make_agent_card, which fills in the shared fields.
 */
#include "servers/weather_card.hpp"

#include "servers/server_command.hpp"

namespace velk_agents::examples::servers {

// A namespace-level const is normally private to its source file; the extern declaration in the
// included header is what lets the servers link to it.
const char* const WEATHER_INSTRUCTION_INDENTED =
    "You are a weather agent that provides weather information for cities.\n"
    "        Always use the weather_tool for looking up weather data. Format your responses clearly and professionally.";
const char* const WEATHER_INSTRUCTION_ONE_LINE =
    "You are a weather agent that provides weather information for cities. Always use the weather_tool for looking "
    "up weather data. Format your responses clearly and professionally.";

velk::a2a::AgentCard weather_card(std::string name, std::string description, const std::string& host, int port) {
    auto skill = make_skill("weather", "Weather Lookup", "Provides current weather information for cities.",
                            {"What's the weather in Tokyo?", "Get weather for London"}, {"weather"});
    return make_agent_card(
        CardSpec{.name = std::move(name), .description = std::move(description), .skills = {skill}, .tags = {"weather"}},
        host, port);
}

}  // namespace velk_agents::examples::servers
