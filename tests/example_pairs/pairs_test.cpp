// Every example client program against the example server program it is written for, both
// on the fixed port of the pair, offline on the scripted model server. Test suites are
// named after their port (Port8001, ...): CTest runs one test of a port at a time, and a
// file lock keeps test runs of other build trees on this machine off the port meanwhile.

#include "example_programs/port_lock.hpp"
#include "example_programs/program_runner.hpp"
#include "example_servers/support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

using example_programs_test::PortLock;
using example_programs_test::program_path;
using example_programs_test::Result;
using example_programs_test::RunOptions;
using servers_test::ScriptedModel;
using servers_test::ServerProcess;

constexpr const char* kStandardKey = "lanterns_tag_917";
// The weather servers' scripted answer around their weather tool's reading of Tokyo.
constexpr const char* kWeatherAnswer = "The weather in Tokyo is 25°C, Clear skies.";
// Every model request is answered with an error the invokers do not retry.
constexpr const char* kFailingScript =
    R"({"models": {"*": {"loop": true, "turns": [{"status": 400, "error": "The model is unavailable"}]}}})";

template <int Port>
class PairTest : public ::testing::Test {
protected:
    PortLock lock_{Port};
    ScriptedModel model;

    // The server program on its own default port (no options).
    std::unique_ptr<ServerProcess> start_server(const std::string& name,
                                                std::optional<std::map<std::string, std::string>> env = std::nullopt) {
        auto server = std::make_unique<ServerProcess>(program_path(name), env ? *env : model.env(),
                                                      std::vector<std::string>{});
        EXPECT_TRUE(server->wait_ready()) << server->log_text();
        EXPECT_EQ(server->port, Port) << "the server's default port";
        return server;
    }

    // A client program, offline on the scripted model server.
    Result run_client(const std::string& name, std::map<std::string, std::optional<std::string>> extra = {}) {
        RunOptions options;
        for (const auto& [k, v] : model.env()) options.env[k] = v;
        options.env[std::string(kStandardKeyVariable)] = kStandardKey;
        for (auto& [k, v] : extra) options.env[k] = v;
        options.timeout = std::chrono::seconds(60);
        auto result = example_programs_test::run_program(name, options);
        EXPECT_FALSE(result.timed_out) << name;
        return result;
    }

    static constexpr std::string_view kStandardKeyVariable = "CURRENCY_TENANT_KEY_STANDARD_BUSINESS";
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// True once something accepts connections on the loopback port (within ten seconds).
bool wait_listening(int port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// ---- port 8001: the weather servers and the reference server

using Port8001 = PairTest<8001>;

TEST_F(Port8001, WeatherClientsReportTheWeatherServersAnswer) {
    struct Client {
        const char* program;
        bool logs;  // reports through its module logger (stderr) instead of printing
    };
    const Client clients[] = {
        {"hello_world_a2a_langgraph_client", true},
        {"hello_world_a2a_langchain_client", false},
        {"hello_world_a2a_langchain_client_lm_invoker", false},
        {"hello_world_a2a_langgraph_client_streaming", true},
        {"hello_world_a2a_langchain_client_streaming", false},
        {"hello_world_a2a_langgraph_client_streaming_lm_invoker", false},
    };
    // Any of the four weather servers on the port serves these clients.
    for (const char* server_program : {"hello_world_a2a_langchain_server", "hello_world_a2a_langchain_server_lm_invoker",
                                       "hello_world_a2a_langgraph_server", "hello_world_a2a_langgraph_server_lm_invoker"}) {
        SCOPED_TRACE(server_program);
        auto server = start_server(server_program);
        for (const auto& c : clients) {
            SCOPED_TRACE(c.program);
            auto run = run_client(c.program);
            ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
            // The weather agent answered with its tool's reading of Tokyo.
            const std::string& report = c.logs ? run.err : run.out;
            EXPECT_TRUE(contains(report, kWeatherAnswer)) << report;
            if (c.logs) {
                EXPECT_TRUE(contains(run.err, "Processing Query: What is the weather in Jakarta?")) << run.err;
                EXPECT_TRUE(contains(run.err, std::string("Agent Response: ") + kWeatherAnswer)) << run.err;
                EXPECT_EQ(run.out, "");
            }
        }
        EXPECT_EQ(server->stop(), 0);
    }
}

TEST_F(Port8001, ReferenceClientShowsTheReferencesOfBothTools) {
    auto server = start_server("hello_world_a2a_langchain_reference_server");
    auto run = run_client("hello_world_a2a_langchain_reference_client_streaming");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "'content': 'Here is what I found with the time and the search.'")) << run.out;
    EXPECT_TRUE(contains(run.out, "'references': [")) << run.out;
    EXPECT_TRUE(contains(run.out, "'final': True")) << run.out;
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Port8001, NoServerOnThePort) {
    // Discovery finds no card: the first-card clients end with the list's IndexError.
    for (const char* program : {"hello_world_a2a_langgraph_client", "hello_world_a2a_langchain_client_streaming"}) {
        SCOPED_TRACE(program);
        auto run = run_client(program);
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, "IndexError: list index out of range\n")) << run.err;
    }
    EXPECT_TRUE(model.server().requests().empty());
}

TEST_F(Port8001, ServerThatFailsTheTask) {
    // The server's model answers every request with an error, so its task fails.
    velk::testing::ScriptedModelServer broken(velk::testing::Script::from_json(boost::json::parse(kFailingScript)));
    broken.start();
    auto env = model.env();
    env["OPENAI_BASE_URL"] = broken.base_url() + "/v1";
    auto server = start_server("hello_world_a2a_langchain_server", env);
    {
        // The one-shot client logs the failed task's reply, then fails with its text.
        auto run = run_client("hello_world_a2a_langgraph_client");
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_FALSE(contains(run.err, "Agent Response: ")) << run.err;
        // The raw reply, as JSON text inside the JSON log record.
        EXPECT_TRUE(contains(run.err, R"(\"task_state\": \"failed\")")) << run.err;
        EXPECT_TRUE(contains(run.err, "The model is unavailable")) << run.err;
        EXPECT_FALSE(contains(run.err, "The weather in Tokyo")) << run.err;
    }
    {
        auto run = run_client("hello_world_a2a_langchain_client");
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(contains(run.err, "The model is unavailable")) << run.err;
    }
    for (const char* program : {"hello_world_a2a_langgraph_client_streaming", "hello_world_a2a_langchain_client_streaming"}) {
        SCOPED_TRACE(program);
        auto run = run_client(program);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "The model is unavailable")) << run.err;
        EXPECT_FALSE(contains(run.err, "Agent Response: ")) << run.err;
    }
    EXPECT_FALSE(broken.requests().empty()) << "the server did ask its model";
    EXPECT_EQ(server->stop(), 0);
    broken.stop();
}

TEST_F(Port8001, ToolStyleClientsCallEveryWeatherServerAsATool) {
    struct Client {
        const char* program;
        bool logs;
    };
    // Each weather server's card names its agent, and the client's tool is named after the
    // card: the client's model calls whichever tool it is offered.
    struct Server {
        const char* program;
        const char* tool;
    };
    for (const Server& s : {Server{"hello_world_a2a_langchain_server", "Weather_Agent_LangChain"},
                            Server{"hello_world_a2a_langchain_server_lm_invoker", nullptr},
                            Server{"hello_world_a2a_langgraph_server", nullptr},
                            Server{"hello_world_a2a_langgraph_server_lm_invoker", nullptr}}) {
        SCOPED_TRACE(s.program);
        auto server = start_server(s.program);
        for (const Client& c : {Client{"hello_world_a2a_langgraph_client_agent", true},
                                Client{"hello_world_a2a_langchain_client_agent", false},
                                Client{"hello_world_a2a_langgraph_client_agent_lm_invoker", false}}) {
            SCOPED_TRACE(c.program);
            model.server().clear_requests();
            auto run = run_client(c.program);
            ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
            EXPECT_FALSE(contains(run.out + run.err, "not found")) << run.out << run.err;
            // The client's model called the remote agent, and answered with what it said.
            const std::string answer = std::string("Assistant: ") + kWeatherAnswer;
            if (c.logs)
                EXPECT_TRUE(contains(run.err, "Assistant Agent Response: " + answer)) << run.err;
            else
                EXPECT_TRUE(contains(run.out, answer + "\n")) << run.out;
            if (s.tool) {
                bool remote_tool_called = false;
                for (const auto& r : model.server().requests())
                    remote_tool_called = remote_tool_called || contains(r.body_text, s.tool);
                EXPECT_TRUE(remote_tool_called);
            }
        }
        EXPECT_EQ(server->stop(), 0);
    }
}

// ---- port 8002: the Google ADK weather server

using Port8002 = PairTest<8002>;

TEST_F(Port8002, GoogleAdkClientsReportTheAdkServersAnswer) {
    auto server = start_server("hello_world_a2a_google_adk_server");
    for (const char* program : {"hello_world_a2a_google_adk_client", "hello_world_a2a_google_adk_client_streaming"}) {
        SCOPED_TRACE(program);
        auto run = run_client(program);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, "Processing Query: What is the weather in Jakarta?")) << run.err;
        // The ADK agent called its weather function for Tokyo and reported its record.
        EXPECT_TRUE(contains(run.err, "Agent Response: Tokyo weather report: ")) << run.err;
        EXPECT_TRUE(contains(run.err, "Clear skies")) << run.err;
    }
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Port8002, GoogleAdkToolStyleClientCallsTheAdkServerAsATool) {
    auto server = start_server("hello_world_a2a_google_adk_server");
    auto run = run_client("hello_world_a2a_google_adk_client_agent");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, "Processing Query: What is the weather in Jakarta?")) << run.err;
    // The local ADK agent's model called the remote agent and answered with the reply it
    // got as the function's response (the remote task's record, its report inside).
    EXPECT_TRUE(contains(run.err, "Assistant Agent Response: Assistant: ")) << run.err;
    EXPECT_TRUE(contains(run.err, "Tokyo weather report: ")) << run.err;
    EXPECT_TRUE(contains(run.err, "Clear skies")) << run.err;
    EXPECT_EQ(server->stop(), 0);
}

// The MCP and A2A client: the stock server on this port and the SSE MCP server on 8000.
TEST_F(Port8002, McpAndA2aClientUsesTheForecastToolAndTheStockServer) {
    PortLock mcp_lock(8000);
    auto server = start_server("hello_world_stock_a2a_server");
    ServerProcess mcp(program_path("mcp_server_sse"), model.env(), {});
    ASSERT_TRUE(wait_listening(8000)) << mcp.log_text();
    auto run = run_client("hello_world_a2a_mcp_langgraph");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Registering A2A agent: StockAgent\n✅ Successfully registered A2A agent\n")) << run.out;
    // The model called the forecast tool of the MCP server and answered with its forecast.
    EXPECT_TRUE(contains(run.out, "\nQuery: What's the weather forecast for tomorrow in London?\n"
                                  "✅ Response: Tomorrow in London: Weather forecast for Tuesday: "))
        << run.out;
    // The stock tool reached the stock server, whose agent answered with both its tools.
    EXPECT_TRUE(contains(run.out, "\n=== Testing Stock Agent ===\n\nQuery: What is the current stock price of AAPL?\n"
                                  "✅ Response: AAPL report: {'symbol': 'AAPL', 'price': "))
        << run.out;
    EXPECT_EQ(mcp.stop(), 0);
    EXPECT_EQ(server->stop(), 0);
}

// ---- port 8885: the tool-configuration server

using Port8885 = PairTest<8885>;

TEST_F(Port8885, MetadataClientConvertsAsBothTenantsAndMasksTheKeys) {
    auto server = start_server("hello_world_a2a_with_metadata_langchain_server_lm_invoker");
    auto run = run_client("hello_world_a2a_with_metadata_langchain_client");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto first = run.out.find("📊 Test 1: Agent Defaults");
    const auto second = run.out.find("📊 Test 2: Runtime Override");
    ASSERT_NE(first, std::string::npos) << run.out;
    ASSERT_NE(second, std::string::npos) << run.out;
    // The server's own tenant first, then the tenant of the request's metadata.
    EXPECT_TRUE(contains(run.out.substr(first, second - first), "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)")) << run.out;
    EXPECT_TRUE(contains(run.out.substr(second), "💱 100.0 USD = 150.00 EUR (tenant: standard_business)")) << run.out;
    EXPECT_TRUE(contains(run.out, "✅ Demo completed!")) << run.out;
    // The server repeats the request's metadata; the client shows its key masked.
    EXPECT_FALSE(contains(run.out, kStandardKey)) << run.out;
    EXPECT_TRUE(contains(run.out, "'auth_key': '***'")) << run.out;
    EXPECT_EQ(server->stop(), 0);
    EXPECT_FALSE(contains(server->log_text(), kStandardKey)) << server->log_text();
}

TEST_F(Port8885, MetadataClientWithoutTheTenantKeyStopsBeforeItStreams) {
    auto server = start_server("hello_world_a2a_with_metadata_langchain_server_lm_invoker");
    auto run = run_client("hello_world_a2a_with_metadata_langchain_client",
                          {{std::string(kStandardKeyVariable), std::nullopt}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(contains(run.err, std::string(kStandardKeyVariable))) << run.err;
    EXPECT_TRUE(model.server().requests().empty()) << "nothing reached the server's model";
    EXPECT_EQ(server->stop(), 0);
}

// ---- port 8999: the artifact server and the coordinator server

using Port8999 = PairTest<8999>;

TEST_F(Port8999, ArtifactClientsReportTheTableAndTheImage) {
    auto server = start_server("hello_world_a2a_langgraph_artifact_server");
    {
        auto run = run_client("hello_world_a2a_langgraph_artifact_client");
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_TRUE(run.out.starts_with("Result: {'status': 'success', 'task_state': 'completed'")) << run.out;
        EXPECT_TRUE(contains(run.out, "--- 2 Artifacts Received ---")) << run.out;
        EXPECT_TRUE(contains(run.out, "Name: people.csv")) << run.out;
        EXPECT_TRUE(contains(run.out, "Name: simple_image.png")) << run.out;
        EXPECT_TRUE(contains(run.out, "--- End Artifacts ---")) << run.out;
    }
    {
        auto run = run_client("hello_world_a2a_langgraph_artifact_client_streaming");
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "single_image.png")) << run.out;
        EXPECT_TRUE(contains(run.out, "ten_rows.csv")) << run.out;
        EXPECT_TRUE(contains(run.out, "Here are your files: ")) << run.out;
    }
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Port8999, CoordinatorClientsSeeBothDelegationsAndTheirArtifacts) {
    auto server = start_server("hello_world_a2a_multi_agent_coordinator_server");
    for (const char* program :
         {"hello_world_a2a_multi_agent_coordinator_client", "hello_world_a2a_multi_agent_coordinator_client_streaming"}) {
        SCOPED_TRACE(program);
        auto run = run_client(program);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Found coordinator: CoordinatorAgent")) << run.out;
        EXPECT_TRUE(contains(run.out, "coordinator_image.png")) << run.out;
        EXPECT_TRUE(contains(run.out, "coordinator_table.csv")) << run.out;
        // The sub-agents made what the request asked for (the streaming client's framed
        // chunks may wrap a text between its words).
        EXPECT_TRUE(contains(run.out, "generated a 5-row table with")) << run.out;
        EXPECT_TRUE(contains(run.out, "with the text 'Hello World'")) << run.out;
        EXPECT_FALSE(contains(run.out, "3-row table")) << run.out;
        EXPECT_TRUE(contains(run.out, "Summary of the work: ")) << run.out;
        EXPECT_FALSE(contains(run.out, "Error connecting to coordinator")) << run.out;
    }
    EXPECT_EQ(server->stop(), 0);
}

// ---- port 8888: the three-level hierarchy

using Port8888 = PairTest<8888>;

TEST_F(Port8888, HierarchyClientRunsItsFourTasksThroughTheHierarchy) {
    auto server = start_server("hello_world_a2a_three_level_agent_hierarchy_server");
    auto run = run_client("hello_world_a2a_three_level_agent_hierarchy_client");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "=== Three-Level Agent Hierarchy Client ===\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "Found coordinator: HierarchicalCoordinator\n")) << run.out;
    for (const char* heading : {"--- Test 1: Research Task", "--- Test 2: Content Creation Task",
                                "--- Test 3: Complex Multi-Level Task", "--- Test 4: Multi-Artifact Generation"})
        EXPECT_TRUE(contains(run.out, heading)) << heading;
    // Research tasks end in the data worker's table, the content task in the image worker's banner.
    EXPECT_TRUE(contains(run.out, "energy_shares.csv")) << run.out;
    EXPECT_TRUE(contains(run.out, "banner.png")) << run.out;
    EXPECT_TRUE(contains(run.out, "Coordinated summary: ")) << run.out;
    EXPECT_TRUE(contains(run.out, "=== Agent Hierarchy Structure ===")) << run.out;
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
