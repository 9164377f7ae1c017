#pragma once
/// @file
/// @brief The graph-agent helpers package: the four message converters
/// (`convert_velk_tool_call_to_langchain_tool_call`,
/// `convert_langchain_tool_call_to_velk_tool_call`, `convert_lm_output_to_langchain_message`,
/// `convert_langchain_messages_to_multimodal_prompt`). The tool managers live in
/// velk_agents/utils/langgraph/tool_managers and are not included here.

#include "velk_agents/utils/langgraph/converter.hpp"
