#pragma once
/// @file
/// @brief The example A2A servers. Each module has its agent name, its command spec, the
/// builder of its served application (also called by tests) and its command entry.
///
/// Offline, every server reaches the scripted model server through the base-address
/// settings (OPENAI_BASE_URL, GOOGLE_GEMINI_BASE_URL); with a key set and no override the
/// real provider answers.

#include "servers/server_command.hpp"

#include <array>
#include <memory>

#include <ostream>
#include <string>

/// Declares one server module's builder and command entry.
#define VELK_EXAMPLE_SERVER_MODULE(module)                                                                 \
    namespace module {                                                                                     \
    const ServerCommandSpec& spec();                                                                       \
    agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger& logger); \
    int run(int argc, char** argv, std::ostream& out);                                                     \
    }

namespace velk_agents::agent {
class LangGraphAgent;
}

namespace velk_agents::examples::servers {

// ---- weather servers
namespace hello_world_a2a_google_adk_server {
inline constexpr const char* SERVER_AGENT_NAME = "GoogleADKWeatherAgent";
}
namespace hello_world_a2a_langchain_server {
inline constexpr const char* SERVER_AGENT_NAME = "Weather Agent LangChain";
}
namespace hello_world_a2a_langchain_server_lm_invoker {
inline constexpr const char* SERVER_AGENT_NAME = "WeatherAgentLangChain";
}
namespace hello_world_a2a_langgraph_server {
inline constexpr const char* SERVER_AGENT_NAME = "WeatherAgent";
}
namespace hello_world_a2a_langgraph_server_lm_invoker {
inline constexpr const char* SERVER_AGENT_NAME = "WeatherAgentLangChain";
}
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_google_adk_server)
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_langchain_server)
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_langchain_server_lm_invoker)
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_langgraph_server)
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_langgraph_server_lm_invoker)

// ---- reference and artifact servers
namespace hello_world_a2a_langchain_reference_server {
inline constexpr const char* SERVER_AGENT_NAME = "Google Search Tool and Time Tool Server";
}
namespace hello_world_a2a_langgraph_artifact_server {
inline constexpr const char* SERVER_AGENT_NAME = "ArtifactAgent";
}
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_langchain_reference_server)
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_langgraph_artifact_server)

// ---- the coordinator over its image and table agents
namespace hello_world_a2a_multi_agent_coordinator_server {
inline constexpr const char* SERVER_AGENT_NAME = "CoordinatorAgent";
}
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_multi_agent_coordinator_server)

// ---- the tool-configuration server (its card takes the LangChain weather server's name)
namespace hello_world_a2a_with_metadata_langchain_server_lm_invoker {
using hello_world_a2a_langchain_server::SERVER_AGENT_NAME;
/// The tool configuration the agent starts with: tenant "premium_corp" and its key.
boost::json::object default_tool_configs();
}
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_with_metadata_langchain_server_lm_invoker)

// ---- the three-level hierarchy
namespace hello_world_a2a_three_level_agent_hierarchy_server {
inline constexpr const char* SERVER_AGENT_NAME = "HierarchicalCoordinator";
using AgentPtr = std::shared_ptr<agent::LangGraphAgent>;
/// Create Level 3 worker agents that perform atomic operations.
std::array<AgentPtr, 4> create_worker_agents(const agent::ChatModelPtr& llm);
/// Create Level 2 specialist agents that coordinate worker agents.
std::array<AgentPtr, 2> create_specialist_agents(const agent::ChatModelPtr& llm, const std::array<AgentPtr, 4>& workers);
/// Create Level 1 coordinator agent that orchestrates everything.
AgentPtr create_coordinator_agent(const agent::ChatModelPtr& llm, const std::array<AgentPtr, 2>& specialists);
}
VELK_EXAMPLE_SERVER_MODULE(hello_world_a2a_three_level_agent_hierarchy_server)

// ---- the stock server
namespace hello_world_stock_a2a_server {
inline constexpr const char* SERVER_AGENT_NAME = "StockAgent";
}
VELK_EXAMPLE_SERVER_MODULE(hello_world_stock_a2a_server)

}  // namespace velk_agents::examples::servers
