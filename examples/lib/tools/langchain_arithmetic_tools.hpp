#pragma once
/// @file
/// @brief LangChain-specific arithmetic tools for VELK agent examples.

#include <chat/tools.hpp>

namespace velk_agents::examples::tools::langchain_arithmetic_tools {

/// The tool "add_numbers": required integers "a" and "b"; answers the sum as text, or
/// "Error: Could not add numbers. Reason: <why>".
velk::chat::ToolPtr add_numbers();

}  // namespace velk_agents::examples::tools::langchain_arithmetic_tools
