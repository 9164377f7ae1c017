// Three-Level Agent Hierarchy Server.
//
// Builds a tree of seven LangGraph agents in three levels and serves the top one, and
// through it the whole tree, as one A2A agent:
//   Level 1, the coordinator "HierarchicalCoordinator", delegates to two specialists;
//   Level 2, "ResearchSpecialist" (over WebSearchWorker and DataAnalysisWorker) and
//            "ContentSpecialist" (over WritingWorker and FormattingWorker), each delegates
//            to its two workers;
//   Level 3, the four workers do the atomic work: DataAnalysisWorker makes tables (with a
//            CSV file) and FormattingWorker draws images, both handed up the tree as file
//            artifacts; the other two answer from the model alone.
// All seven agents share one OpenAI chat model object ("gpt-4.1", temperature 0). A .env
// file, when found, is loaded first (variables already set keep their values).
//
// Start it with `hello_world_a2a_three_level_agent_hierarchy_server` (options --host and
// --port); it listens on the loopback host at port 8888 by default. Without an OpenAI key
// the model answers from the example servers' script, offline.

#include "servers/server_command.hpp"
#include "tools/image_artifact_tool.hpp"
#include "tools/table_generator_tool.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <chat/openai.hpp>
#include <velk/env.hpp>

#include <array>
#include <iostream>

namespace servers = velk_agents::examples::servers;
namespace tools = velk_agents::examples::tools;
using namespace velk_agents;
using agent::LangGraphAgent;

namespace {

constexpr const char* SERVER_AGENT_NAME = "HierarchicalCoordinator";

using AgentPtr = std::shared_ptr<LangGraphAgent>;
using Tools = std::vector<velk::chat::ToolPtr>;
using Agents = std::vector<std::shared_ptr<agent::AgentInterface>>;

/// Create Level 3 worker agents that perform atomic operations.
std::array<AgentPtr, 4> create_worker_agents(const agent::ChatModelPtr& llm) {
    auto web_search = LangGraphAgent::make(
        "WebSearchWorker",
        "You are a web search specialist. You excel at finding information online. When given a topic, provide "
        "comprehensive research findings with sources and key insights. Format your responses clearly with bullet "
        "points and structured information.",
        {.model = llm, .tools = Tools{}});
    auto data_analysis = LangGraphAgent::make(
        "DataAnalysisWorker",
        "You are a data analysis expert. You specialize in creating tables, charts, and analyzing patterns. Use the "
        "table_generator tool to create structured data representations. Always provide insights and interpretations of "
        "the data you generate.",
        {.model = llm, .tools = Tools{std::make_shared<tools::table_generator_tool::TableGeneratorTool>()}});
    auto writing = LangGraphAgent::make(
        "WritingWorker",
        "You are a content writing specialist. You excel at creating engaging, well-structured content. Focus on "
        "clarity, readability, and meeting the specific requirements provided. Always maintain a professional yet "
        "engaging tone.",
        {.model = llm, .tools = Tools{}});
    auto formatting = LangGraphAgent::make(
        "FormattingWorker",
        "You are a formatting and presentation specialist. You excel at creating visual content. Use the "
        "image_generator tool to create visual elements and graphics. Focus on clean, professional layouts and visual "
        "appeal.",
        {.model = llm, .tools = Tools{std::make_shared<tools::image_artifact_tool::ImageArtifactTool>()}});
    return {web_search, data_analysis, writing, formatting};
}

/// Create Level 2 specialist agents that coordinate worker agents.
std::array<AgentPtr, 2> create_specialist_agents(const agent::ChatModelPtr& llm, const std::array<AgentPtr, 4>& workers) {
    const auto& [web_search, data_analysis, writing, formatting] = workers;
    auto research = LangGraphAgent::make(
        "ResearchSpecialist",
        "You are a research coordinator who manages research and data analysis tasks. You delegate web research to "
        "WebSearchWorker and data analysis to DataAnalysisWorker. For research requests, use WebSearchWorker to gather "
        "information. For data analysis or table creation requests, use DataAnalysisWorker. Synthesize results from "
        "your workers into comprehensive research reports.",
        {.model = llm, .agents = Agents{web_search, data_analysis}});
    auto content = LangGraphAgent::make(
        "ContentSpecialist",
        "You are a content creation coordinator who manages writing and formatting tasks. You delegate writing tasks to "
        "WritingWorker and visual/formatting tasks to FormattingWorker. For text content requests, use WritingWorker to "
        "create written material. For visual content or formatting requests, use FormattingWorker. Ensure all content "
        "is cohesive and meets quality standards.",
        {.model = llm, .agents = Agents{writing, formatting}});
    return {research, content};
}

/// Create Level 1 coordinator agent that orchestrates everything.
AgentPtr create_coordinator_agent(const agent::ChatModelPtr& llm, const std::array<AgentPtr, 2>& specialists) {
    const auto& [research, content] = specialists;
    return LangGraphAgent::make(
        SERVER_AGENT_NAME,
        "You are a hierarchical coordinator that manages complex multi-step projects. You oversee two specialist "
        "teams:\n- ResearchSpecialist: Handles research, data analysis, and information gathering\n- ContentSpecialist: "
        "Handles content creation, writing, and visual formatting\n\nFor each request, analyze what needs to be done and "
        "delegate appropriately:\n- Research tasks → ResearchSpecialist\n- Content creation tasks → ContentSpecialist\n- "
        "Complex requests may require both specialists\n\nAlways provide a comprehensive summary of the coordinated work "
        "and ensure all deliverables meet the user's requirements.",
        {.model = llm, .agents = Agents{research, content}});
}

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger& logger) {
    auto card = servers::make_agent_card(
        {.name = SERVER_AGENT_NAME,
         .description = "A hierarchical coordinator managing 3 levels of specialized agents for complex research and "
                        "content tasks.",
         .skills = {servers::make_skill("hierarchical_coordination", "Hierarchical Task Coordination",
                                        "Coordinates complex multi-step projects across 3 levels of specialized agents.",
                                        {"Research market trends and create a presentation",
                                         "Analyze data and write a comprehensive report",
                                         "Create educational content with visuals and data tables"},
                                        {"coordination", "hierarchy", "multi-level", "delegation"}),
                    servers::make_skill("research_management", "Research & Analysis Management",
                                        "Manages research specialists and data analysis workers for information "
                                        "gathering.",
                                        {"Research renewable energy trends and create data tables",
                                         "Analyze market competition and generate insights",
                                         "Gather information on AI developments"},
                                        {"research", "analysis", "data", "information"}),
                    servers::make_skill("content_management", "Content Creation Management",
                                        "Manages content specialists and formatting workers for content creation.",
                                        {"Create engaging blog posts with visual elements",
                                         "Develop training materials with graphics",
                                         "Write reports with professional formatting"},
                                        {"content", "writing", "formatting", "visual"})},
         .tags = {"hierarchical", "coordination", "multi-agent", "complex-tasks"}},
        host, port);
    // One chat model object shared by all seven agents.
    agent::ChatModelPtr llm =
        std::make_shared<velk::chat::ChatOpenAI>(velk::chat::ChatOpenAIOptions{.model = "gpt-4.1", .temperature = 0});
    logger.info("Creating Level 3 worker agents...");
    auto workers = create_worker_agents(llm);
    logger.info("Creating Level 2 specialist agents...");
    auto specialists = create_specialist_agents(llm, workers);
    logger.info("Creating Level 1 coordinator agent...");
    auto coordinator = create_coordinator_agent(llm, specialists);
    return coordinator->to_a2a(std::move(card));
}

}  // namespace

int main(int argc, char** argv) {
    // Variables already set keep their values.
    velk::load_dotenv();
    const servers::ServerCommandSpec spec{
        .program = "hello_world_a2a_three_level_agent_hierarchy_server",
        .help = "Runs the Three-Level Agent Hierarchy A2A server.",
        .agent_name = SERVER_AGENT_NAME,
        .logger_name = "velk_agents.examples.hello_world_a2a_three_level_agent_hierarchy_server",
        .default_port = 8888,
        .after_configured = {"Hierarchy: 1 Coordinator → 2 Specialists → 4 Workers"}};
    return servers::run_server_command(spec, argc, argv, std::cout, std::cerr, build_application);
}
