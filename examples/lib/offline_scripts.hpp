#pragma once
/// @file
/// @brief The scripted model answers that several example programs use offline (when no
/// provider key is set). A script only one program uses stands in that program's file.

#include <string>
#include <string_view>

namespace velk_examples::offline_scripts {

/// The arithmetic question of the single-agent programs (23 + 47, then + 10, then + 5):
/// three `add_numbers` calls, then the answer in four chunks. Looping, so a process that
/// runs the example again (the telemetry application) gets the same answer again.
inline constexpr const char* ARITHMETIC = R"({"models": {"*": {"loop": true, "turns": [
  {"tool_calls": [{"id": "call_1", "name": "add_numbers", "args": {"a": 23, "b": 47}}]},
  {"tool_calls": [{"id": "call_2", "name": "add_numbers", "args": {"a": 70, "b": 10}}]},
  {"tool_calls": [{"id": "call_3", "name": "add_numbers", "args": {"a": 80, "b": 5}}]},
  {"chunks": ["23 + 47 = 70, ", "70 + 10 = 80, ", "and 80 + 5 = 85. ", "The answer is 85."]}
]}}})";

/// The forecast question of the LangGraph and LangChain MCP clients: one call of the MCP
/// server's forecast tool, then the answer in two chunks.
inline constexpr const char* FORECAST = R"({"models": {"*": [
  {"tool_calls": [{"id": "call_1", "name": "get_weather_forecast", "args": {"day": "monday"}}]},
  {"chunks": ["Monday will be sunny, ", "with temperatures between 28°C and 32°C."]}
]}})";

/// The forecast question of the Google ADK MCP clients that ask once.
inline constexpr const char* GEMINI_FORECAST = R"({"models": {"gemini-2.0-flash": [
  {"tool_calls": [{"id": "call_1", "name": "get_weather_forecast", "args": {"day": "monday"}}]},
  {"text": "The forecast for Monday is sunny, with temperatures between 28°C and 32°C."}
]}})";

/// The forecast question of the Google ADK MCP clients that stream.
inline constexpr const char* GEMINI_FORECAST_STREAM = R"({"models": {"gemini-2.0-flash": [
  {"tool_calls": [{"id": "call_1", "name": "get_weather_forecast", "args": {"day": "monday"}}]},
  {"chunks": ["I called the forecast tool for monday. ", "Monday will be sunny, ", "between 28°C and 32°C."]}
]}})";

/// The LangGraph coordinators' question (the weather in Tokyo and 5 + 7): the coordinator
/// delegates to its weather agent, then to its math agent, each of which calls its tool,
/// then it sums up. The delegation tools are named after the sub-agents, blanks made
/// underscores by the provider's name rules: `weather_agent` and `math_agent` are those
/// tool-name forms ("Weather_Agent", "MathAgent").
inline std::string coordinator(std::string_view weather_agent, std::string_view math_agent) {
    std::string script = R"({"models": {"*": [
  {"tool_calls": [{"id": "c1", "name": "delegate_to_)";
    script += weather_agent;
    script += R"(", "args": {"query": "What is the weather in Tokyo?"}}]},
  {"tool_calls": [{"id": "w1", "name": "weather_tool", "args": {"city": "Tokyo"}}]},
  {"text": "Tokyo: 25°C, clear skies."},
  {"tool_calls": [{"id": "c2", "name": "delegate_to_)";
    script += math_agent;
    script += R"(", "args": {"query": "What is 5 + 7?"}}]},
  {"tool_calls": [{"id": "m1", "name": "add_numbers", "args": {"a": 5, "b": 7}}]},
  {"text": "5 + 7 = 12."},
  {"text": "The weather in Tokyo is 25°C with clear skies, and 5 + 7 is 12."}
]}})";
    return script;
}

}  // namespace velk_examples::offline_scripts
