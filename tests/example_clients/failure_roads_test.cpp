// Every client that calls a remote agent itself, against a peer on its port whose task
// fails, is canceled or rejected, whose stream carries a JSON-RPC error, or whose stream ends
// with no final state: each run reads as a failure, with the reason on standard error and
// status 1.

#include "support.hpp"

#include "connector/support.hpp"

#include <boost/json/value_from.hpp>

namespace {

using namespace clients_test;
using velk_test::Reply;
using velk_test::ScriptedServer;

std::string S(const json::value& v) { return json::serialize(v); }

// The card of the scripted peer at `port`, as an HTTP answer to discovery.
std::string card_reply(int port) {
    velk::a2a::AgentCard card;
    card.name = "ScriptedAgent";
    card.description = "A scripted peer";
    card.version = "1.0.0";
    card.url = clients::base_address(port) + "/";
    card.capabilities.streaming = true;
    card.default_input_modes = {"text"};
    card.default_output_modes = {"text"};
    card.skills.push_back(velk::a2a::AgentSkill{.id = "s", .name = "Skill", .description = "d", .tags = {"t"}});
    const std::string body = S(json::value_from(card));
    return velk_test::http_head(200, "OK", "application/json",
                                "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
}

struct Road {
    const char* name;
    std::vector<json::value> events;
    std::string reason;  // on standard error
};

std::vector<Road> roads() {
    using velk_test::rpc_error;
    using velk_test::rpc_result;
    using velk_test::status_update;
    using velk_test::text_parts;
    const auto working = rpc_result(status_update("working", false, text_parts({"Looking up the weather..."})));
    return {
        {"failed", {working, rpc_result(status_update("failed", true, text_parts({"Weather service is down."})))},
         "Weather service is down."},
        {"canceled", {working, rpc_result(status_update("canceled", true, {}, std::nullopt, false))},
         "The remote task ended as 'canceled'."},
        {"rejected", {rpc_result(status_update("rejected", true, text_parts({"Not allowed."})))}, "Not allowed."},
        {"JSON-RPC error", {working, rpc_error(-32603, "model quota exceeded")},
         "The stream ended without a final state."},
        {"no final state", {working}, "The stream ended without a final state."},
    };
}

class FailureRoads : public ClientTest {
protected:
    FailureRoads() : ClientTest({WEATHER_PORT, GOOGLE_ADK_PORT, METADATA_PORT, HIERARCHY_PORT, ARTIFACT_PORT}) {}

    // Serves discovery and then the events of `road` for every message, on the port.
    std::unique_ptr<ScriptedServer> serve_road(const Road& road, int port) {
        // The card advertises the server's own address, so the replies are made once it
        // listens.
        std::vector<std::string> items;
        for (const auto& e : road.events) items.push_back(S(e));
        return std::make_unique<ScriptedServer>(ScriptedServer::FromPort{[&](int p) {
                                                    std::vector<Reply> replies;
                                                    replies.push_back(Reply::raw(card_reply(p)));
                                                    replies.push_back(Reply::raw(velk_test::sse_reply(items)));
                                                    return replies;
                                                }},
                                                static_cast<unsigned short>(port));
    }
};

TEST_F(FailureRoads, EveryCallingClientReportsTheFailureAndExitsOne) {
    struct Client {
        const char* program;
        int port;
    } clients_[] = {
        {"hello_world_a2a_google_adk_client", GOOGLE_ADK_PORT},
        {"hello_world_a2a_langchain_client", WEATHER_PORT},
        {"hello_world_a2a_langchain_client_lm_invoker", WEATHER_PORT},
        {"hello_world_a2a_langgraph_client", WEATHER_PORT},
        {"hello_world_a2a_google_adk_client_streaming", GOOGLE_ADK_PORT},
        {"hello_world_a2a_langchain_client_streaming", WEATHER_PORT},
        {"hello_world_a2a_langgraph_client_streaming", WEATHER_PORT},
        {"hello_world_a2a_langgraph_client_streaming_lm_invoker", WEATHER_PORT},
        {"hello_world_a2a_langchain_reference_client_streaming", WEATHER_PORT},
        {"hello_world_a2a_with_metadata_langchain_client", METADATA_PORT},
        {"hello_world_a2a_langgraph_artifact_client", ARTIFACT_PORT},
        {"hello_world_a2a_langgraph_artifact_client_streaming", ARTIFACT_PORT},
        {"hello_world_a2a_multi_agent_coordinator_client", ARTIFACT_PORT},
        {"hello_world_a2a_multi_agent_coordinator_client_streaming", ARTIFACT_PORT},
        {"hello_world_a2a_three_level_agent_hierarchy_client", HIERARCHY_PORT},
    };
    for (const auto& road : roads()) {
        for (const auto& c : clients_) {
            SCOPED_TRACE(std::string(road.name) + " / " + c.program);
            auto server = serve_road(road, c.port);
            auto run = run_client(c.program, {{kStandardKeyVariable, "lanterns_tag_917"}});
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_NE(run.err.find(road.reason + "\n"), std::string::npos) << run.err;
            for (const auto& record : run.records)
                EXPECT_FALSE(record.starts_with("Agent Response: ")) << "no answer is claimed: " << record;
            EXPECT_EQ(run.out.find("Streaming completed."), std::string::npos) << run.out;
        }
    }
}

TEST_F(FailureRoads, ACompletedStreamStillSucceeds) {
    using velk_test::rpc_result;
    using velk_test::status_update;
    using velk_test::text_parts;
    const Road done{"completed",
                    {rpc_result(status_update("working", false, text_parts({"Looking..."}))),
                     rpc_result(status_update("completed", true, text_parts({"Jakarta: 31°C."})))},
                    ""};
    for (const char* program : {"hello_world_a2a_langchain_client", "hello_world_a2a_langchain_client_streaming",
                                "hello_world_a2a_langgraph_client_streaming"}) {
        SCOPED_TRACE(program);
        auto server = serve_road(done, WEATHER_PORT);
        auto run = run_client(program);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const bool answered = run.out.find("Jakarta: 31°C.") != std::string::npos ||
                              (!run.records.empty() && run.records.back() == "Agent Response: Jakarta: 31°C.");
        EXPECT_TRUE(answered) << run.out;
    }
}

}  // namespace
