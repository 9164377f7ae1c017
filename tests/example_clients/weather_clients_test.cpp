// The one-shot, tool-style and streaming weather clients whose local agent is the ReAct
// agent under its LangGraph and LangChain names, and the failure roads every client that
// takes the first card unchecked shares.

#include "support.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

namespace {

using namespace clients_test;
using velk_agents::agent::GoogleADKAgent;

constexpr const char* kProcessing = "Processing Query: What is the weather in Jakarta?";

class WeatherClients : public ClientTest {
protected:
    // A weather agent served over A2A; the clients use whatever card they find.
    int serve_weather(std::optional<std::string> advertised = {}) {
        auto agent = GoogleADKAgent::create("WeatherAgent", "Answer weather questions.", "fast-weather");
        return serve(agent, "WeatherAgent", advertised);
    }
    std::size_t served_requests() const {
        std::size_t n = 0;
        for (const auto& r : model_server_.requests()) n += r.model == "fast-weather";
        return n;
    }
};

TEST_F(WeatherClients, OneShotClientsReportTheReply) {
    struct Case {
        const char* name;
        Entry entry;
        bool logs;
    } cases[] = {
        {"langgraph", clients::hello_world_a2a_langgraph_client_main, true},
        {"langchain", clients::hello_world_a2a_langchain_client_main, false},
        {"langchain lm invoker", clients::hello_world_a2a_langchain_client_lm_invoker_main, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(R"({"models": {"fast-weather": [{"text": "Jakarta: 31°C,\nhumid."}]}})");
        const int port = serve_weather();
        auto run = run_client(c.entry, port);
        ASSERT_EQ(run.status, 0) << run.err;
        if (c.logs) {
            EXPECT_EQ(run.out, "");
            ASSERT_EQ(run.records.size(), 3u);
            EXPECT_EQ(run.records[0], kProcessing);
            EXPECT_TRUE(run.records[1].starts_with("Raw response: \n\n{\n")) << run.records[1];
            EXPECT_NE(run.records[1].find(R"("content": "Jakarta: 31\u00b0C,\nhumid.")"), std::string::npos);
            EXPECT_EQ(run.records[2], "Agent Response: Jakarta: 31°C,\nhumid.");
        } else {
            EXPECT_EQ(run.records, std::vector<std::string>{});
            EXPECT_EQ(run.out, "Jakarta: 31°C,\nhumid.\n");
        }
    }
}

TEST_F(WeatherClients, OneShotReportsAFailedSendOnStandardError) {
    const int port = serve_weather(clients::base_address(closed_port()) + "/");
    auto run = run_client(clients::hello_world_a2a_langchain_client_main, port);
    EXPECT_EQ(run.status, 1) << "a failed send is no answer";
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
}

TEST_F(WeatherClients, FirstCardClientsEndWithIndexErrorWhenNoServerAnswers) {
    ScopedEnv key("CURRENCY_TENANT_KEY_STANDARD_BUSINESS", "lanterns_tag_917");
    struct Case {
        const char* name;
        Entry entry;
        std::vector<std::string> records;
    } cases[] = {
        {"langgraph", clients::hello_world_a2a_langgraph_client_main, {kProcessing}},
        {"langchain", clients::hello_world_a2a_langchain_client_main, {}},
        {"langchain lm invoker", clients::hello_world_a2a_langchain_client_lm_invoker_main, {}},
        {"langgraph streaming", clients::hello_world_a2a_langgraph_client_streaming_main, {kProcessing}},
        {"langchain streaming", clients::hello_world_a2a_langchain_client_streaming_main, {}},
        {"streaming lm invoker", clients::hello_world_a2a_langgraph_client_streaming_lm_invoker_main, {}},
        {"artifact", clients::hello_world_a2a_langgraph_artifact_client_main, {}},
        {"artifact streaming", clients::hello_world_a2a_langgraph_artifact_client_streaming_main, {}},
        {"metadata", clients::hello_world_a2a_with_metadata_langchain_client_main, {}},
    };
    const int port = closed_port();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_client(c.entry, port);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "IndexError: list index out of range\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.records, c.records);
    }
    EXPECT_TRUE(model_server_.requests().empty()) << "nothing was sent";
}

TEST_F(WeatherClients, StreamingClientsHandleEachChunk) {
    script(R"({"models": {"fast-weather": {"loop": true, "turns": [{"chunks": ["Jakarta is ", "31°C."]}]}}})");
    const int port = serve_weather();
    {
        SCOPED_TRACE("state tracking");
        auto run = run_client(clients::hello_world_a2a_langgraph_client_streaming_main, port);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        ASSERT_GE(run.records.size(), 2u);
        EXPECT_EQ(run.records.front(), kProcessing);
        EXPECT_EQ(run.records.back(), "Agent Response: Jakarta is 31°C.");
    }
    for (Entry entry : {clients::hello_world_a2a_langchain_client_streaming_main,
                        clients::hello_world_a2a_langgraph_client_streaming_lm_invoker_main}) {
        SCOPED_TRACE("printing");
        auto run = run_client(entry, port);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.records, std::vector<std::string>{});
        // One line per chunk; the answer's own chunk is among them.
        EXPECT_NE(run.out.find("Jakarta is 31°C.\n"), std::string::npos) << run.out;
        EXPECT_TRUE(run.out.ends_with("\n"));
    }
}

TEST_F(WeatherClients, StreamThatEndsInAnErrorChunkFailsTheClient) {
    const int port = serve_weather(clients::base_address(closed_port()) + "/");
    {
        auto run = run_client(clients::hello_world_a2a_langchain_client_streaming_main, port);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "\n") << "the error chunk's line is empty, as every chunk without text";
        EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
    }
    {
        auto run = run_client(clients::hello_world_a2a_langgraph_client_streaming_main, port);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.records, std::vector<std::string>{kProcessing}) << "no answer is claimed";
        EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
    }
}

TEST_F(WeatherClients, ToolStyleClientsLetTheirModelCallTheRemoteAgent) {
    struct Case {
        const char* name;
        Entry entry;
        bool logs;
    } cases[] = {
        {"langgraph", clients::hello_world_a2a_langgraph_client_agent_main, true},
        {"langchain", clients::hello_world_a2a_langchain_client_agent_main, false},
        {"langchain lm invoker", clients::hello_world_a2a_langgraph_client_agent_lm_invoker_main, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model_server_.clear_requests();
        script(R"({"models": {
            "gpt-4.1": [
                {"tool_calls": [{"id": "call_1", "name": "WeatherAgent", "args": {"query": "What is the weather in Jakarta?"}}]},
                {"text": "It is 31°C in Jakarta."}],
            "fast-weather": [{"text": "Jakarta: 31°C."}]}})");
        const int port = serve_weather();
        auto run = run_client(c.entry, port);
        ASSERT_EQ(run.status, 0) << run.err;
        if (c.logs) {
            EXPECT_EQ(run.records,
                      (std::vector<std::string>{kProcessing, "Assistant Agent Response: It is 31°C in Jakarta."}));
        } else {
            EXPECT_EQ(run.out, "It is 31°C in Jakarta.\n");
        }
        EXPECT_EQ(served_requests(), 1u) << "the remote agent answered the tool call";
        // The tool's answer went back to the client's model.
        const auto requests = model_server_.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_NE(requests.back().body_text.find("Jakarta: 31"), std::string::npos);
    }
}

TEST_F(WeatherClients, ToolStyleClientsRunWithoutTheRemoteAgentWhenNoServerAnswers) {
    script(R"({"models": {"gpt-4.1": {"loop": true, "turns": [{"text": "I have no weather tool."}]}}})");
    const int port = closed_port();
    auto logged = run_client(clients::hello_world_a2a_langgraph_client_agent_main, port);
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_EQ(logged.records, (std::vector<std::string>{kProcessing, "Assistant Agent Response: I have no weather tool."}));
    auto printed = run_client(clients::hello_world_a2a_langchain_client_agent_main, port);
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, "I have no weather tool.\n");
}

}  // namespace
