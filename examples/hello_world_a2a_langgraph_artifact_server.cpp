// Example A2A server for a LangGraphAgent whose tools make files.
//
// Builds a LangGraphAgent named "ArtifactAgent" from the model identifier "openai/gpt-4.1"
// with two tools: the table tool, which gives the model a markdown table and adds a CSV
// file, and the image tool, which draws a PNG image. Each file reaches the client as an
// artifact of the A2A task. The agent card offers a table skill and an image skill.
//
// Start it with `hello_world_a2a_langgraph_artifact_server` (options --host and --port);
// it listens on the loopback host at port 8999 by default. Without an OpenAI key the model
// answers from the example servers' script, offline.

#include "servers/server_command.hpp"
#include "tools/image_artifact_tool.hpp"
#include "tools/table_generator_tool.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <iostream>

namespace servers = velk_agents::examples::servers;
namespace tools = velk_agents::examples::tools;
using namespace velk_agents;

namespace {

constexpr const char* SERVER_AGENT_NAME = "ArtifactAgent";

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = servers::make_agent_card(
        {.name = SERVER_AGENT_NAME,
         .description = "An agent that can generate data tables and images as downloadable artifacts.",
         .skills = {servers::make_skill("table_generation", "Table Generation",
                                        "Generates data tables and provides them as downloadable CSV files.",
                                        {"Generate a data table with 5 rows and 3 columns", "Create a table with customer data"},
                                        {"table", "data", "csv"}),
                    servers::make_skill("image_generation", "Image Generation",
                                        "Creates simple images and provides them as downloadable PNG files.",
                                        {"Create an image", "Generate a simple graphic"}, {"image", "graphics", "png"})},
         .tags = {"artifacts", "files", "generation"}},
        host, port);
    auto table_tool = std::make_shared<tools::table_generator_tool::TableGeneratorTool>();
    auto image_tool = std::make_shared<tools::image_artifact_tool::ImageArtifactTool>();
    auto langgraph_agent = agent::LangGraphAgent::make(
        SERVER_AGENT_NAME,
        "You are a helpful assistant that can generate data tables and images. When users ask for data tables, use the "
        "table_generator tool to create both a preview and a downloadable CSV file. When users ask for images, use the "
        "image_generator tool to create visual content. Always provide clear descriptions of what you're "
        "generating.Format your responses clearly and professionally.",
        {.model = std::string("openai/gpt-4.1"), .tools = std::vector<velk::chat::ToolPtr>{table_tool, image_tool}});
    return langgraph_agent->to_a2a(std::move(card));
}

}  // namespace

int main(int argc, char** argv) {
    const servers::ServerCommandSpec spec{.program = "hello_world_a2a_langgraph_artifact_server",
                                          .help = "Runs the LangGraph Weather A2A server.",
                                          .agent_name = SERVER_AGENT_NAME,
                                          .logger_name = "velk_agents.examples.hello_world_a2a_langgraph_artifact_server",
                                          .default_port = 8999};
    return servers::run_server_command(spec, argc, argv, std::cout, std::cerr, build_application);
}
