// The Google ADK clients (one-shot, tool-style and streaming) against a Google ADK agent
// served over A2A on their port 8002, all models answering from the scripted model server.

#include "support.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

namespace {

using namespace clients_test;
using velk_agents::agent::GoogleADKAgent;

constexpr const char* kProcessing = "Processing Query: What is the weather in Jakarta?";

class GoogleAdkClients : public ClientTest {
protected:
    GoogleAdkClients() : ClientTest({GOOGLE_ADK_PORT}) {}

    // The served weather agent, as the example Google ADK server names it.
    void serve_weather(std::optional<std::string> advertised = {}) {
        auto agent = GoogleADKAgent::create("GoogleADKWeatherAgent", "Answer weather questions.", "fast-weather");
        serve(agent, "GoogleADKWeatherAgent", GOOGLE_ADK_PORT, advertised);
    }
};

TEST_F(GoogleAdkClients, OneShotLogsTheRawReplyAndTheAnswer) {
    script(R"({"models": {"fast-weather": [{"text": "Jakarta: 31°C, humid."}]}})");
    serve_weather();
    auto run = run_client("hello_world_a2a_google_adk_client");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(run.records.size(), 3u);
    EXPECT_EQ(run.records[0], kProcessing);
    const std::string raw = run.records[1];
    ASSERT_TRUE(raw.starts_with("Raw response: \n\n{\n    \"status\": \"success\",\n")) << raw;
    EXPECT_TRUE(raw.ends_with("}"));
    auto reply = json::parse(raw.substr(std::string("Raw response: \n\n").size())).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : reply) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "task_state", "content", "task_id", "context_id", "final",
                                              "artifacts", "metadata"}));
    EXPECT_EQ(reply.at("task_state"), "completed");
    EXPECT_EQ(reply.at("content"), "Jakarta: 31°C, humid.");
    EXPECT_NE(raw.find("31\\u00b0C"), std::string::npos) << "non-ASCII is escaped in the JSON text";
    EXPECT_EQ(run.records[2], "Agent Response: Jakarta: 31°C, humid.");
}

TEST_F(GoogleAdkClients, NoServerEndsWithIndexErrorAfterTheQueryRecord) {
    // Nothing is served on the clients' port.
    for (const char* program : {"hello_world_a2a_google_adk_client", "hello_world_a2a_google_adk_client_streaming"}) {
        SCOPED_TRACE(program);
        auto run = run_client(program);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "IndexError: list index out of range\n");
        EXPECT_EQ(run.records, std::vector<std::string>{kProcessing});
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(model_server_.requests().empty()) << "nothing was sent";
}

TEST_F(GoogleAdkClients, OneShotLogsAFailedTaskAndFailsWithItsText) {
    script(R"({"models": {"fast-weather": [{"status": 500, "error": "model down"}]}})");
    serve_weather();
    auto run = run_client("hello_world_a2a_google_adk_client");
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.records.size(), 2u) << "no answer is claimed";
    auto reply = json::parse(run.records[1].substr(std::string("Raw response: \n\n").size())).as_object();
    EXPECT_EQ(reply.at("status"), "success");
    EXPECT_EQ(reply.at("task_state"), "failed");
    EXPECT_EQ(run.err, std::string(reply.at("content").as_string()) + "\n");
}

TEST_F(GoogleAdkClients, StreamingGathersTheCompletedAnswer) {
    script(R"({"models": {"fast-weather": [{"chunks": ["Jakarta is ", "31°C."]}]}})");
    serve_weather();
    auto run = run_client("hello_world_a2a_google_adk_client_streaming");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    ASSERT_GE(run.records.size(), 2u);
    EXPECT_EQ(run.records.front(), kProcessing);
    EXPECT_EQ(run.records.back(), "Agent Response: Jakarta is 31°C.");
    for (std::size_t i = 1; i + 1 < run.records.size(); ++i)
        EXPECT_TRUE(run.records[i].starts_with("Event Working: ")) << run.records[i];
}

TEST_F(GoogleAdkClients, StreamingThatEndsInAnErrorChunkFails) {
    // The card sends the client to an address where nothing listens.
    serve_weather(clients::base_address(closed_port()) + "/");
    auto run = run_client("hello_world_a2a_google_adk_client_streaming");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("An unexpected error occurred: ")) << run.err;
    EXPECT_EQ(run.records, std::vector<std::string>{kProcessing}) << "no answer is reported";
}

TEST_F(GoogleAdkClients, ToolStyleRunCallsTheRemoteAgentThroughItsTool) {
    script(R"({"models": {
        "gemini-2.0-flash": [
            {"tool_calls": [{"name": "GoogleADKWeatherAgent", "args": {"query": "What is the weather in Jakarta?"}}]},
            {"text": "It is 31°C in Jakarta."}],
        "fast-weather": [{"text": "Jakarta: 31°C."}]}})");
    serve_weather();
    auto run = run_client("hello_world_a2a_google_adk_client_agent");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.records, (std::vector<std::string>{kProcessing, "Assistant Agent Response: It is 31°C in Jakarta."}));
    std::size_t served = 0;
    for (const auto& r : model_server_.requests()) served += r.model == "fast-weather";
    EXPECT_EQ(served, 1u) << "the remote agent answered once";
}

TEST_F(GoogleAdkClients, ToolStyleWithoutServerAnswersFromItsOwnModel) {
    script(R"({"models": {"gemini-2.0-flash": [{"text": "I cannot reach the weather service."}]}})");
    // Nothing is served on the client's port.
    auto run = run_client("hello_world_a2a_google_adk_client_agent");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.records,
              (std::vector<std::string>{kProcessing, "Assistant Agent Response: I cannot reach the weather service."}));
}

}  // namespace
