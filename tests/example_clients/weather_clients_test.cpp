// The one-shot, tool-style and streaming weather clients whose local agent is the ReAct
// agent under its LangGraph and LangChain names (their server on port 8001), and the failure
// road that every client taking the first card unchecked shares.

#include "support.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

namespace {

using namespace clients_test;
using velk_agents::agent::GoogleADKAgent;

// Runs each weather client as a child process against an agent served in this process, or against
// a port where nothing listens, and checks its exit status, output and own log records. A script
// has to be loaded before the client runs whenever a model will be asked. The model name
// "fast-weather" links the script's entry, the no-retry factory of the base fixture and the count
// of served requests. Clients differ in how they report: some log the answer, others print it, and
// the `logs` flag of the case tables picks the checks.
constexpr const char* kProcessing = "Processing Query: What is the weather in Jakarta?";

class WeatherClients : public ClientTest {
protected:
    // The lock is held even by tests that serve nothing, so no other test run holding the same
    // lock can put a server where the client expects none.
    WeatherClients() : ClientTest({WEATHER_PORT}) {}

    // A weather agent served over A2A on the clients' port; the clients use whatever card
    // they find.
    void serve_weather(std::optional<std::string> advertised = {}) {
        // The "fast-" prefix selects the factory registered in SetUp with max_retries 0; the whole
        // name is also the key under which scripts list this agent's turns.
        auto agent = GoogleADKAgent::create("WeatherAgent", "Answer weather questions.", "fast-weather");
        serve(agent, "WeatherAgent", WEATHER_PORT, advertised);
    }
    // Counts by model name because the client's own model asks the same scripted server; its
    // "gpt-4.1" requests must not count as answers of the remote agent.
    std::size_t served_requests() const {
        std::size_t n = 0;
        for (const auto& r : model_server_.requests()) n += r.model == "fast-weather";
        return n;
    }
};

TEST_F(WeatherClients, OneShotClientsReportTheReply) {
    struct Case {
        const char* program;
        bool logs;
    } cases[] = {
        {"hello_world_a2a_langgraph_client", true},
        {"hello_world_a2a_langchain_client", false},
        {"hello_world_a2a_langchain_client_lm_invoker", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // One turn is scripted for one run, so the script is loaded again for each client. The \n
        // here is a JSON escape, which the model's text carries as a real line break.
        script(R"({"models": {"fast-weather": [{"text": "Jakarta: 31°C,\nhumid."}]}})");
        serve_weather();
        auto run = run_client(c.program);
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        if (c.logs) {
            EXPECT_EQ(run.out, "");
            ASSERT_EQ(run.records.size(), 3u);
            EXPECT_EQ(run.records[0], kProcessing);
            EXPECT_TRUE(run.records[1].starts_with("Raw response: \n\n{\n")) << run.records[1];
            // The raw response is JSON text inside the log message, so the degree sign and the
            // line break are still escapes here, while the next record holds the real characters.
            EXPECT_NE(run.records[1].find(R"("content": "Jakarta: 31\u00b0C,\nhumid.")"), std::string::npos);
            EXPECT_EQ(run.records[2], "Agent Response: Jakarta: 31°C,\nhumid.");
        } else {
            // Only messages with one of the client prefixes are kept in `records`, so library log
            // lines do not disturb this check.
            EXPECT_EQ(run.records, std::vector<std::string>{});
            EXPECT_EQ(run.out, "Jakarta: 31°C,\nhumid.\n");
        }
    }
}

TEST_F(WeatherClients, OneShotReportsAFailedSendOnStandardError) {
    // The card itself is found on the usual port, but its URL leads to a closed one: discovery
    // succeeds and only the send fails. No script is needed because the agent is never reached.
    serve_weather(clients::base_address(closed_port()) + "/");
    auto run = run_client("hello_world_a2a_langchain_client");
    EXPECT_EQ(run.status, 1) << "a failed send is no answer";
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
}

TEST_F(WeatherClients, StreamingClientsHandleEachChunk) {
    // The looping turn serves all three client runs below from one script. Its two chunks join to
    // "Jakarta is 31°C.", the text each client has to show.
    script(R"({"models": {"fast-weather": {"loop": true, "turns": [{"chunks": ["Jakarta is ", "31°C."]}]}}})");
    serve_weather();
    {
        SCOPED_TRACE("state tracking");
        auto run = run_client("hello_world_a2a_langgraph_client_streaming");
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_EQ(run.out, "");
        // "Event Working: " messages also count as client records and their number is left open,
        // so only the first and the last record are fixed.
        ASSERT_GE(run.records.size(), 2u);
        EXPECT_EQ(run.records.front(), kProcessing);
        EXPECT_EQ(run.records.back(), "Agent Response: Jakarta is 31°C.");
    }
    for (const char* program :
         {"hello_world_a2a_langchain_client_streaming", "hello_world_a2a_langgraph_client_streaming_lm_invoker"}) {
        SCOPED_TRACE(program);
        auto run = run_client(program);
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_EQ(run.records, std::vector<std::string>{});
        // One line per chunk; the answer's own chunk is among them.
        EXPECT_NE(run.out.find("Jakarta is 31°C.\n"), std::string::npos) << run.out;
        EXPECT_TRUE(run.out.ends_with("\n"));
    }
}

TEST_F(WeatherClients, StreamThatEndsInAnErrorChunkFailsTheClient) {
    serve_weather(clients::base_address(closed_port()) + "/");
    {
        auto run = run_client("hello_world_a2a_langchain_client_streaming");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "\n") << "the error chunk's line is empty, as every chunk without text";
        EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
    }
    {
        auto run = run_client("hello_world_a2a_langgraph_client_streaming");
        EXPECT_EQ(run.status, 1);
        // Comparing the whole list also rules out progress records, not just an answer.
        EXPECT_EQ(run.records, std::vector<std::string>{kProcessing}) << "no answer is claimed";
        EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
    }
}

TEST_F(WeatherClients, ToolStyleClientsLetTheirModelCallTheRemoteAgent) {
    struct Case {
        const char* program;
        bool logs;
    } cases[] = {
        {"hello_world_a2a_langgraph_client_agent", true},
        {"hello_world_a2a_langchain_client_agent", false},
        {"hello_world_a2a_langgraph_client_agent_lm_invoker", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The model server keeps its requests across iterations; without this, the count of one
        // served request would fail from the second client on.
        model_server_.clear_requests();
        // The client's model takes two turns: it first calls the tool, whose name is the served
        // card's name, and then answers in its own words. The remote agent's single turn falls
        // between them.
        script(R"({"models": {
            "gpt-4.1": [
                {"tool_calls": [{"id": "call_1", "name": "WeatherAgent", "args": {"query": "What is the weather in Jakarta?"}}]},
                {"text": "It is 31°C in Jakarta."}],
            "fast-weather": [{"text": "Jakarta: 31°C."}]}})");
        serve_weather();
        auto run = run_client(c.program);
        ASSERT_EQ(run.status, 0) << run.stderr_text;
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
        // The last request is the client model's second turn, which carries the tool's result. The
        // searched text stops before the degree sign, so the check does not depend on how the body
        // encodes it.
        EXPECT_NE(requests.back().body_text.find("Jakarta: 31"), std::string::npos);
    }
}

TEST_F(WeatherClients, ToolStyleClientsRunWithoutTheRemoteAgentWhenNoServerAnswers) {
    // Only the client's model is scripted, and it loops because two clients run on this script.
    script(R"({"models": {"gpt-4.1": {"loop": true, "turns": [{"text": "I have no weather tool."}]}}})");
    // Nothing is served on the clients' port.
    auto logged = run_client("hello_world_a2a_langgraph_client_agent");
    ASSERT_EQ(logged.status, 0) << logged.stderr_text;
    EXPECT_EQ(logged.records, (std::vector<std::string>{kProcessing, "Assistant Agent Response: I have no weather tool."}));
    auto printed = run_client("hello_world_a2a_langchain_client_agent");
    ASSERT_EQ(printed.status, 0) << printed.stderr_text;
    EXPECT_EQ(printed.out, "I have no weather tool.\n");
}

// The clients that take the first card unchecked, each with nothing served on its port.
class FirstCardClients : public ClientTest {
protected:
    // All three ports are locked because the clients below look on different ones. The base class
    // sorts the ports before locking, so the order given here does not matter.
    FirstCardClients() : ClientTest({WEATHER_PORT, METADATA_PORT, ARTIFACT_PORT}) {}
};

TEST_F(FirstCardClients, EndWithIndexErrorWhenNoServerAnswers) {
    struct Case {
        const char* program;
        // Records expected before the failure: the logging clients report the query before they
        // take the first card, the others leave no record.
        std::vector<std::string> records;
    } cases[] = {
        {"hello_world_a2a_langgraph_client", {kProcessing}},
        {"hello_world_a2a_langchain_client", {}},
        {"hello_world_a2a_langchain_client_lm_invoker", {}},
        {"hello_world_a2a_langgraph_client_streaming", {kProcessing}},
        {"hello_world_a2a_langchain_client_streaming", {}},
        {"hello_world_a2a_langgraph_client_streaming_lm_invoker", {}},
        {"hello_world_a2a_langgraph_artifact_client", {}},
        {"hello_world_a2a_langgraph_artifact_client_streaming", {}},
        {"hello_world_a2a_with_metadata_langchain_client", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // run_client removes this variable unless told otherwise, and the metadata client also
        // exits with 1 when it is missing. Setting it leaves the absent card as the cause of the
        // failure.
        auto run = run_client(c.program, {{kStandardKeyVariable, "lanterns_tag_917"}});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "IndexError: list index out of range\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.records, c.records);
    }
    // The model server is started anew for each test, so an empty list here covers all the runs of
    // the loop.
    EXPECT_TRUE(model_server_.requests().empty()) << "nothing was sent";
}

}  // namespace
