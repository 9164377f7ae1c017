#pragma once
/// @file
/// @brief The bodies of the twenty example A2A client programs, one entry each.
///
/// Each entry runs its program to the end and returns the exit status: 0 after a normal
/// run; 1 after an error that ends the program (reported as "<kind>: <text>" on
/// `ctx.err`), after a stream that ends in an error chunk (its message on `ctx.err`), and
/// where a program's own rule says so. Programs that log do so through the "__main__"
/// logger, whose records go to standard error.

#include "clients/common.hpp"

namespace velk_agents::examples::clients {

// One-shot clients: one weather question, one reply.
int hello_world_a2a_google_adk_client_main(ClientContext ctx);
int hello_world_a2a_langchain_client_main(ClientContext ctx);
int hello_world_a2a_langchain_client_lm_invoker_main(ClientContext ctx);
int hello_world_a2a_langgraph_client_main(ClientContext ctx);

// Tool-style clients: the remote agent as a tool of the local agent.
int hello_world_a2a_google_adk_client_agent_main(ClientContext ctx);
int hello_world_a2a_langchain_client_agent_main(ClientContext ctx);
int hello_world_a2a_langgraph_client_agent_main(ClientContext ctx);
int hello_world_a2a_langgraph_client_agent_lm_invoker_main(ClientContext ctx);

// Streaming clients.
int hello_world_a2a_google_adk_client_streaming_main(ClientContext ctx);
int hello_world_a2a_langchain_client_streaming_main(ClientContext ctx);
int hello_world_a2a_langgraph_client_streaming_main(ClientContext ctx);
int hello_world_a2a_langgraph_client_streaming_lm_invoker_main(ClientContext ctx);

// References, per-request tool configuration, artifacts.
int hello_world_a2a_langchain_reference_client_streaming_main(ClientContext ctx);
int hello_world_a2a_with_metadata_langchain_client_main(ClientContext ctx);
int hello_world_a2a_langgraph_artifact_client_main(ClientContext ctx);
int hello_world_a2a_langgraph_artifact_client_streaming_main(ClientContext ctx);

// Coordinators, the three-level hierarchy, MCP together with A2A.
int hello_world_a2a_multi_agent_coordinator_client_main(ClientContext ctx);
int hello_world_a2a_multi_agent_coordinator_client_streaming_main(ClientContext ctx);
int hello_world_a2a_three_level_agent_hierarchy_client_main(ClientContext ctx);
int hello_world_a2a_mcp_langgraph_main(ClientContext ctx);

/// The environment variable that holds the access key of the example tenant
/// "standard_business" (the metadata client sends it in its second request).
inline constexpr std::string_view STANDARD_TENANT_KEY_VARIABLE = "CURRENCY_TENANT_KEY_STANDARD_BUSINESS";

}  // namespace velk_agents::examples::clients
