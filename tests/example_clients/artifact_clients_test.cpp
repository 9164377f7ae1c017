// The artifact clients against a ReAct agent holding the example table and image tools,
// served over A2A on their port 8999: the one-shot reply with its artifact report, and the
// streamed chunks with the artifacts each one carries.

#include "support.hpp"

#include "tools/image_artifact_tool.hpp"
#include "tools/table_generator_tool.hpp"

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <chat/openai.hpp>
#include <velk/encoding.hpp>

namespace {

using namespace clients_test;

class ArtifactClients : public ClientTest {
protected:
    ArtifactClients() : ClientTest({ARTIFACT_PORT}) {}

    void serve_artifact_agent() {
        namespace ag = velk_agents::agent;
        ag::LangGraphReactAgentOptions options;
        velk::chat::ChatOpenAIOptions model;
        model.model = "fast-artifact";
        options.model = ag::ChatModelPtr(std::make_shared<velk::chat::ChatOpenAI>(model));
        options.tools = std::vector<velk::chat::ToolPtr>{
            std::make_shared<velk_agents::examples::tools::table_generator_tool::TableGeneratorTool>(),
            std::make_shared<velk_agents::examples::tools::image_artifact_tool::ImageArtifactTool>()};
        auto agent = ag::LangGraphAgent::make("ArtifactAgent", "Make tables and images.", std::move(options));
        serve(agent, "ArtifactAgent", ARTIFACT_PORT);
    }
    // A table tool call, then the answer. The table (text/csv) reaches a client as a text
    // artifact whose content is the file's base64 text.
    void script_table() {
        script(R"({"models": {"fast-artifact": [
            {"tool_calls": [
                {"id": "c1", "name": "table_generator", "args": {"rows": 5, "columns": ["Name", "Age", "City"]}}]},
            {"text": "Here is your table."}]}})");
    }
};

TEST_F(ArtifactClients, OneShotPrintsTheReplyThenOneReportOfAllArtifacts) {
    script_table();
    serve_artifact_agent();
    auto run = run_client("hello_world_a2a_langgraph_artifact_client");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    ASSERT_TRUE(run.out.starts_with("Result: {'status': 'success', 'task_state': 'completed', 'content': 'Here is "
                                    "your table.', "))
        << run.out;
    EXPECT_NE(run.out.find("'artifacts': [{'artifact_id': "), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("}\n\n--- 1 Artifacts Received ---\nName: sample_data.csv\nType: None\n---\n"
                                  "--- End Artifacts ---\n\n"))
        << run.out;
}

TEST_F(ArtifactClients, StreamingReportsTheArtifactsOfEachChunkAsItComes) {
    script_table();
    serve_artifact_agent();
    auto run = run_client("hello_world_a2a_langgraph_artifact_client_streaming");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const std::string block = "\n--- Artifact Received ---\nName: sample_data.csv\nType: None\n--- End Artifact ---\n\n";
    // The table's chunk: its content (the CSV file as base64) first, then its report.
    const auto first = run.out.find(block);
    ASSERT_NE(first, std::string::npos) << run.out;
    ASSERT_GT(first, 1u);
    const auto line_end = first - 1;  // the content's own line break
    const auto line_start = run.out.rfind('\n', line_end - 1);
    ASSERT_NE(line_start, std::string::npos);
    const std::string content = run.out.substr(line_start + 1, line_end - line_start - 1);
    const auto csv = velk::base64_decode(content, true);
    ASSERT_TRUE(csv) << content;
    EXPECT_TRUE(csv->starts_with("Name,Age,City\r\n")) << *csv;
    // The answer's closing chunk carries the collected entries again.
    EXPECT_TRUE(run.out.ends_with("Here is your table.\n" + block)) << run.out;
}

}  // namespace
