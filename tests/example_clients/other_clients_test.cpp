// The reference, metadata, coordinator, hierarchy and MCP-with-A2A clients: their own
// checks of the card list, their printed lines and their failure roads. Each suite is one
// client family with the ports it reaches.

#include "support.hpp"

#include "mcp_servers.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <http/server.hpp>

namespace {

using namespace clients_test;
using velk_agents::agent::GoogleADKAgent;

// A client with the server of its fixed port `Port` (and the further ports it reaches).
template <int Port, int... More>
class ServedClient : public ClientTest {
protected:
    ServedClient() : ClientTest({Port, More...}) {}

    static constexpr int kPort = Port;

    // An agent served on the client's port under a card of that name.
    void serve_agent(std::string card_name, std::optional<std::string> advertised = {}) {
        auto agent = GoogleADKAgent::create("served_agent", "Answer.", "fast-served");
        serve(agent, std::move(card_name), Port, advertised);
    }
};

using ReferenceClient = ServedClient<WEATHER_PORT>;
using MetadataClient = ServedClient<METADATA_PORT>;
using CoordinatorClients = ServedClient<ARTIFACT_PORT>;
using HierarchyClient = ServedClient<HIERARCHY_PORT>;
using McpA2aClient = ServedClient<GOOGLE_ADK_PORT, MCP_SSE_PORT>;

const std::string kRule60(60, '=');
const std::string kSep50(50, '-');

TEST_F(ReferenceClient, WithoutServerPrintsItsHint) {
    // Nothing is served on the client's port.
    auto run = run_client("hello_world_a2a_langchain_reference_client_streaming");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "No agents discovered. Make sure the reference server is running on " +
                           clients::base_address(kPort) + "\n");
}

TEST_F(ReferenceClient, PrintsTheCardAndEveryChunkFramed) {
    script(R"({"models": {"fast-served": [{"text": "VedAR is a project; it is 10:00."}]}})");
    serve_agent("Google Search Tool and Time Tool Server");
    auto run = run_client("hello_world_a2a_langchain_reference_client_streaming");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const std::string head = "Discovered agent: Google Search Tool and Time Tool Server\nDescription: A test agent\n"
                             "Skills: ['Weather Lookup']\n\n" +
                             kRule60 + "\nQuery: Search for information about VedAR and what's the current time?\n" +
                             kRule60 + "\n";
    ASSERT_TRUE(run.out.starts_with(head)) << run.out;
    // The rest is blocks of separator, chunk, separator.
    std::istringstream rest(run.out.substr(head.size()));
    std::string line;
    int blocks = 0;
    bool inside = false;
    std::string last_block;
    while (std::getline(rest, line)) {
        if (line == kSep50) {
            if (inside) ++blocks;
            else last_block.clear();
            inside = !inside;
        } else {
            ASSERT_TRUE(inside) << "a line outside a block: " << line;
            last_block += line + "\n";
        }
    }
    EXPECT_FALSE(inside);
    EXPECT_GE(blocks, 1);
    EXPECT_NE(last_block.find("'content': 'VedAR is a project; it is 10:00.'"), std::string::npos) << last_block;
    EXPECT_NE(last_block.find("'final': True"), std::string::npos) << last_block;
}

TEST_F(ReferenceClient, FailsWhenItsStreamEndsInAnErrorChunk) {
    serve_agent("Ref", clients::base_address(closed_port()) + "/");
    auto run = run_client("hello_world_a2a_langchain_reference_client_streaming");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("'status': 'error'"), std::string::npos) << "the error chunk is printed like any other";
    EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
}

TEST_F(MetadataClient, NeedsTheTenantKeySetting) {
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        serve_agent("Weather Agent LangChain");
        auto run = run_client("hello_world_a2a_with_metadata_langchain_client", {{kStandardKeyVariable, value}});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("CURRENCY_TENANT_KEY_STANDARD_BUSINESS"), std::string::npos) << run.err;
        EXPECT_TRUE(model_server_.requests().empty()) << "nothing was streamed";
    }
}

TEST_F(CoordinatorClients, WithoutServerPrintTheirHints) {
    // Nothing is served on the clients' port.
    const std::string base = clients::base_address(kPort);
    auto one_shot = run_client("hello_world_a2a_multi_agent_coordinator_client");
    EXPECT_EQ(one_shot.status, 0);
    EXPECT_EQ(one_shot.out, "=== Multi-Agent Coordinator Client ===\n\nDiscovering available agents...\n"
                            "No agents found. Make sure the server is running on " + base + "\n");
    auto streaming = run_client("hello_world_a2a_multi_agent_coordinator_client_streaming");
    EXPECT_EQ(streaming.status, 0);
    EXPECT_EQ(streaming.out,
              "=== Multi-Agent Coordinator Streaming Client ===\n\nDiscovering available agents...\n"
              "No agents found. Make sure the server is running on " + base +
                  "\nStart server with: build/examples/hello_world_a2a_multi_agent_coordinator_server\n");
}

TEST_F(CoordinatorClients, OneShotPrintsTheReplyAndItsReport) {
    script(R"({"models": {"fast-served": [{"text": "Here are your image and table."}]}})");
    serve_agent("CoordinatorAgent");
    auto run = run_client("hello_world_a2a_multi_agent_coordinator_client");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const std::string head =
        "=== Multi-Agent Coordinator Client ===\n\nDiscovering available agents...\n"
        "Found coordinator: CoordinatorAgent\nDescription: A test agent\nSkills: 1 available\n\n"
        "--- Test 1: Combined Request (Image + Table) ---\n"
        "Query: Generate a data table with 5 rows and 3 columns showing Name, Age, and City, and create a simple blue "
        "image with the text 'Hello World'.\nResult: {'status': 'success', 'task_state': 'completed', 'content': 'Here "
        "are your image and table.', ";
    EXPECT_TRUE(run.out.starts_with(head)) << run.out;
    EXPECT_TRUE(run.out.ends_with("}\nNo artifacts received from Combined Request\n\n")) << run.out;
}

TEST_F(CoordinatorClients, StreamingFramesEveryChunk) {
    script(R"({"models": {"fast-served": [{"chunks": ["Done: ", "image and table."]}]}})");
    serve_agent("CoordinatorAgent");
    auto run = run_client("hello_world_a2a_multi_agent_coordinator_client_streaming");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const std::string head = "=== Multi-Agent Coordinator Streaming Client ===\n\nDiscovering available agents...\n"
                             "Found coordinator: CoordinatorAgent\nDescription: A test agent\n\n"
                             "Query: Generate a data table with 5 rows and create a blue image with text 'Hello "
                             "World'\n\nStreaming response:\n" +
                             kSep50 + "\n" + kSep50 + "\n";
    EXPECT_TRUE(run.out.starts_with(head)) << run.out;
    EXPECT_TRUE(run.out.ends_with(kSep50 + "\n" + kSep50 + "\nStreaming completed.\n")) << run.out;
    EXPECT_NE(run.out.find("'content': 'Done: image and table.'"), std::string::npos) << run.out;
}

TEST_F(CoordinatorClients, StreamingFailsOnAnErrorChunk) {
    serve_agent("CoordinatorAgent", clients::base_address(closed_port()) + "/");
    auto run = run_client("hello_world_a2a_multi_agent_coordinator_client_streaming");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("Streaming completed."), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
}

const char* kHierarchyPicture =
    "=== Agent Hierarchy Structure ===\n"
    "Level 1: HierarchicalCoordinator\n"
    "├── Level 2: ResearchSpecialist\n"
    "│   ├── Level 3: WebSearchWorker\n"
    "│   └── Level 3: DataAnalysisWorker (with table_generator)\n"
    "└── Level 2: ContentSpecialist\n"
    "    ├── Level 3: WritingWorker\n"
    "    └── Level 3: FormattingWorker (with image_generator)\n"
    "\n"
    "Task Flow:\n"
    "Client → Coordinator → Specialist → Worker → Results\n"
    "==================================================\n"
    "\n";

TEST_F(HierarchyClient, PrintsThePictureFirstAlsoWithoutServer) {
    // Nothing is served on the client's port.
    auto run = run_client("hello_world_a2a_three_level_agent_hierarchy_client");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(kHierarchyPicture) +
                           "=== Three-Level Agent Hierarchy Client ===\n\nDiscovering hierarchical coordinator...\n"
                           "No agents found. Make sure the server is running on " +
                           clients::base_address(kPort) +
                           "\nStart server with: build/examples/hello_world_a2a_three_level_agent_hierarchy_server\n");
}

TEST_F(HierarchyClient, RunsItsFourTests) {
    script(R"({"models": {"fast-served": {"loop": true, "turns": [{"text": "Done."}]}}})");
    serve_agent("HierarchicalCoordinator");
    auto run = run_client("hello_world_a2a_three_level_agent_hierarchy_client");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const std::string rule80 = "\n" + std::string(80, '=') + "\n\n";
    std::string expected = std::string(kHierarchyPicture) +
                           "=== Three-Level Agent Hierarchy Client ===\n\nDiscovering hierarchical coordinator...\n"
                           "Found coordinator: HierarchicalCoordinator\nDescription: A test agent\nSkills: 1 available\n\n";
    const std::pair<const char*, const char*> tests[] = {
        {"--- Test 1: Research Task (Research Specialist → Data Analysis Worker) ---", "Research Task"},
        {"--- Test 2: Content Creation Task (Content Specialist → Writing + Formatting Workers) ---",
         "Content Creation Task"},
        {"--- Test 3: Complex Multi-Level Task (Both Specialists + All Workers) ---", "Complex Multi-Level Task"},
        {"--- Test 4: Multi-Artifact Generation (Testing All Workers) ---", "Multi-Artifact Generation"},
    };
    std::size_t at = expected.size();
    ASSERT_TRUE(run.out.starts_with(expected)) << run.out;
    for (const auto& [heading, name] : tests) {
        SCOPED_TRACE(name);
        const auto h = run.out.find(heading, at);
        ASSERT_NE(h, std::string::npos);
        const std::string tail =
            "\n\nResponse: Done.\nNo artifacts generated for " + std::string(name) + "\n" + rule80;
        const auto t = run.out.find(tail, h);
        ASSERT_NE(t, std::string::npos) << run.out.substr(h);
        at = t + tail.size();
    }
    EXPECT_EQ(at, run.out.size());
    EXPECT_EQ(model_server_.requests().size(), 4u);
}

// ---- one agent with tools from an MCP server and a remote A2A agent

TEST_F(McpA2aClient, NeedsTheOpenAIKey) {
    auto run = run_client("hello_world_a2a_mcp_langgraph", {{"OPENAI_API_KEY", std::nullopt}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "\nError: OPENAI_API_KEY environment variable not set\n");
    EXPECT_EQ(run.err, "ValueError: OPENAI_API_KEY environment variable not set\n");
}

TEST_F(McpA2aClient, GoesOnWhenNeitherServerRuns) {
    // Nothing is served on either of the client's ports.
    const int a2a = GOOGLE_ADK_PORT, mcp = MCP_SSE_PORT;
    auto run = run_client("hello_world_a2a_mcp_langgraph");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const std::string expected_head =
        "\nCreating LangGraphAgent...\n"
        "\nConnecting to MCP server on port " + std::to_string(mcp) + "...\n"
        "✅ Successfully connected to MCP server: weather_tools\n"
        "\nConnecting to A2A server on port " + std::to_string(a2a) + "...\n"
        "Discovering A2A agents...\nDiscovered 0 A2A agents\n⚠️ No A2A agents discovered\n"
        "\n=== Testing MCP Weather Tool ===\n"
        "\nQuery: What's the weather forecast for tomorrow in London?\n"
        "❌ Error testing MCP weather tool: Failed to register MCP tools: ";
    EXPECT_TRUE(run.out.starts_with(expected_head)) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n\nSkipping Stock Agent tests - A2A server not connected\n")) << run.out;
    EXPECT_TRUE(model_server_.requests().empty());
}

TEST_F(McpA2aClient, UsesBothSources) {
    // The example SSE MCP server, in this process on the client's MCP port.
    velk::mcp::FastMCPSettings settings;
    auto mcp = velk_agents::examples::mcp_servers::make_weather_forecast_server("get weather forecast", settings);
    const int mcp_port = MCP_SSE_PORT;
    velk::http::ServerOptions options;
    options.port = static_cast<unsigned short>(mcp_port);
    velk::http::Server mcp_server(options);
    mcp.mount_sse(mcp_server);
    mcp_server.start();

    script(R"({"models": {
        "gpt-4.1": [
            {"tool_calls": [{"id": "call_1", "name": "get weather forecast", "args": {"day": "tuesday"}}]},
            {"text": "Tomorrow in London: see the forecast."}],
        "fast-served": [{"text": "AAPL trades at 190.12 USD."}]}})");
    serve_agent("StockAgent");
    auto run = run_client("hello_world_a2a_mcp_langgraph");
    mcp_server.stop();
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_NE(run.out.find("Discovered 1 A2A agents\nRegistering A2A agent: StockAgent\n✅ Successfully registered A2A "
                           "agent\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\nQuery: What's the weather forecast for tomorrow in London?\n✅ Response: Tomorrow in "
                           "London: see the forecast.\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(run.out.ends_with("\n=== Testing Stock Agent ===\n\nQuery: What is the current stock price of AAPL?\n"
                                  "✅ Response: AAPL trades at 190.12 USD.\n"))
        << run.out;
    // The forecast tool's answer reached the model.
    const auto requests = model_server_.requests();
    bool forecast_seen = false;
    for (const auto& r : requests)
        if (r.model == "gpt-4.1" && r.body_text.find("tuesday") != std::string::npos &&
            r.body_text.find("\"role\":\"tool\"") != std::string::npos)
            forecast_seen = true;
    EXPECT_TRUE(forecast_seen);
}

TEST_F(McpA2aClient, ReportsAFailedStockCallAsAFailure) {
    // The stock agent's card sends the call to a port where nothing listens.
    serve_agent("StockAgent", clients::base_address(closed_port()) + "/");
    script(R"({"models": {"gpt-4.1": [{"text": "unused"}]}})");
    auto run = run_client("hello_world_a2a_mcp_langgraph");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("✅ Response: An unexpected error occurred"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nQuery: What is the current stock price of AAPL?\n❌ Error testing Stock Agent: "
                           "An unexpected error occurred: "),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
}

TEST_F(McpA2aClient, NamesAMissingStockTool) {
    serve_agent("GoogleADKWeatherAgent");
    script(R"({"models": {"gpt-4.1": [{"text": "unused"}]}})");
    auto run = run_client("hello_world_a2a_mcp_langgraph");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_NE(run.out.find("Registering A2A agent: GoogleADKWeatherAgent\n"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("\n=== Testing Stock Agent ===\n⚠️ StockAgent tool not found in agent's tools\n"))
        << run.out;
}

}  // namespace
