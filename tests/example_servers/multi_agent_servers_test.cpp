// The coordinator, the three-level hierarchy and the tool-configuration server as
// programs, and the official JavaScript client against the artifact servers.

#include "support.hpp"

#include "servers/server_command.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <velk/encoding.hpp>

using namespace servers_test;
namespace servers = velk_agents::examples::servers;

namespace {

// True when some model request had a system instruction that starts with `text` (the
// agent of that instruction ran; delegation tool descriptions do not count).
bool ran_with_instruction(ScriptedModel& model, const std::string& text) {
    // Looks at the requests recorded since the last clear_requests(), so a caller that asks about
    // one query must clear them before sending it.
    for (const auto& r : model.server().requests())
        if (velk::testing::ConversationView::of(r.format, r.body).system.starts_with(text)) return true;
    return false;
}

// (name, part kind, MIME type, file bytes as base64) of the table and image artifacts.
using ArtifactSet = std::set<std::tuple<std::string, std::string, std::string, std::string>>;

// Reduces raw JSON events to comparable tuples. The payload is kept for file parts only; a text
// part is compared by name, kind and MIME type, with an empty last field. Repeated events
// collapse, since the result is a set.
ArtifactSet artifacts_of_events(const json::array& raw) {
    std::vector<json::object> events;
    for (const auto& e : raw) events.push_back(e.as_object());
    ArtifactSet out;
    for (const char* suffix : {".csv", ".png"})
        for (const auto& p : named_artifact_parts(events, suffix))
            out.emplace(p.artifact, p.kind, p.mime, p.kind == "file" ? p.payload : "");
    return out;
}

// The connector's counterpart of artifacts_of_events. Both must apply the same name filter and the
// same rule for the last field, because their results are compared with ==.
ArtifactSet artifacts_of_chunks(const std::vector<velk_agents::utils::A2AClientChunk>& chunks) {
    ArtifactSet out;
    for (const auto& c : chunks)
        if (c.artifacts)
            for (const auto& a : *c.artifacts) {
                // An artifact without a name becomes an empty string, which has neither ending and
                // is skipped.
                const std::string name = a.name.value_or("");
                if (!name.ends_with(".csv") && !name.ends_with(".png")) continue;
                const std::string kind = a.content_type.value_or("");
                out.emplace(name, kind, a.mime_type.value_or(""), kind == "file" ? a.file_data.value_or("") : "");
            }
    return out;
}

}  // namespace

// GoogleTest builds a new fixture for each test, so each one starts with its own scripted model
// and no requests recorded from another test.
class MultiAgentServers : public ::testing::Test {
protected:
    ScriptedModel model;
};

TEST_F(MultiAgentServers, CoordinatorDelegatesToItsImageAndTableAgents) {
    ServerProcess server(HELLO_WORLD_A2A_MULTI_AGENT_COORDINATOR_SERVER, model.env());
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    auto card = served_card(server.url);
    EXPECT_EQ(card.at("name"), "CoordinatorAgent");
    EXPECT_EQ(skill_ids(card), (std::vector<std::string>{"coordination", "table_generation", "image_generation"}));

    // The coordinator offers exactly its two delegation tools, image agent first.
    auto events = stream_events(server.url, "Generate a table and an image: both");
    ASSERT_EQ(states(events).back(), "completed") << joined_status_texts(events);
    EXPECT_EQ(tool_artifact_names(events), (std::vector<std::string>{"coordinator_image.png", "coordinator_table.csv"}));
    // The sub-agents' artifacts reach the coordinator's client as their tools made them:
    // the image a PNG file, the table its base64 text.
    for (const auto& p : named_artifact_parts(events, ".png")) EXPECT_EQ(p.kind, "file");
    for (const auto& p : named_artifact_parts(events, ".csv")) {
        EXPECT_EQ(p.kind, "text");
        // Text that is not valid base64 decodes to an empty string here, so it fails the check and
        // prints the payload instead of throwing.
        EXPECT_TRUE(velk::base64_decode(p.payload).value_or("").starts_with("Name,Score")) << p.payload;
    }
    const std::string statuses = joined_status_texts(events);
    EXPECT_NE(statuses.find("delegate_to_ImageAgent"), std::string::npos) << statuses;
    EXPECT_NE(statuses.find("delegate_to_TableAgent"), std::string::npos) << statuses;
    const std::string answer = artifact_text(events);
    // The final answer has to carry the replies of both delegations, not only the coordinator's
    // own summary.
    EXPECT_NE(answer.find("Summary of the work: "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Image ready: "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Table ready: "), std::string::npos) << answer;

    // Each sub-agent ran on its own model calls with its own instruction and tool.
    EXPECT_TRUE(ran_with_instruction(model, "You are an expert image generator."));
    EXPECT_TRUE(ran_with_instruction(model, "You are an expert data table generator."));
    // A copy, so the second stream below does not change it, and the reference taken into it stays
    // valid. The front request is the coordinator's, because its model must ask for a delegation
    // before a sub-agent can run.
    const auto requests = model.server().requests();
    ASSERT_FALSE(requests.empty());
    const auto& first = requests.front().body.at("tools").as_array();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].at("function").at("name"), "delegate_to_ImageAgent");
    EXPECT_EQ(first[1].at("function").at("name"), "delegate_to_TableAgent");
    // The list holds the calls of the coordinator and of both sub-agents, so this covers the model
    // of all three.
    for (const auto& r : requests) EXPECT_EQ(r.model, "gpt-4o-mini");

    // One delegation only when one kind is asked for.
    auto table_only = stream_events(server.url, "Create a table with customer data");
    // This runs on the same server as the first task, so an exact list of one name also shows that
    // the earlier image does not turn up in a later task.
    ASSERT_EQ(states(table_only).back(), "completed");
    EXPECT_EQ(tool_artifact_names(table_only), std::vector<std::string>{"coordinator_table.csv"});
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(MultiAgentServers, JavaScriptClientSeesTheSameArtifactsAsOurConnector) {
    for (const char* program : {HELLO_WORLD_A2A_LANGGRAPH_ARTIFACT_SERVER, HELLO_WORLD_A2A_MULTI_AGENT_COORDINATOR_SERVER}) {
        SCOPED_TRACE(program);
        ServerProcess server(program, model.env());
        ASSERT_TRUE(server.wait_ready()) << server.log_text();
        const std::string query = "Please make both a table and an image";

        // The script gets the server address and the query and prints one JSON document. An
        // "error" key in it is a failure, and stopping there shows the document instead of a
        // missing-key exception further down.
        auto js = json::parse(run_node("tests/example_servers/js_stream_client.mjs", {server.url, query}));
        ASSERT_FALSE(js.as_object().contains("error")) << json::serialize(js);
        EXPECT_EQ(js.at("card").at("url"), json::value(server.url));
        const auto& js_events = js.at("events").as_array();
        ASSERT_FALSE(js_events.empty());
        const auto& last = js_events.back().as_object();
        // The stream must close with a status update marked final; a last event of another kind
        // would mean it was cut short.
        EXPECT_EQ(last.at("kind"), "status-update");
        EXPECT_EQ(last.at("status").at("state"), "completed");
        EXPECT_EQ(last.at("final"), true);
        const ArtifactSet js_artifacts = artifacts_of_events(js_events);
        // Fixing the size at two keeps the comparison with the connector below from passing on two
        // empty sets.
        EXPECT_EQ(js_artifacts.size(), 2u) << json::serialize(js_events);

        // This is a second task with the same query, not a replay of the first. The sets match
        // only if the tools make the same file bytes both times.
        auto chunks = connector_chunks(fetch_card(server.url), query);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.back().task_state, "completed");
        EXPECT_EQ(artifacts_of_chunks(chunks), js_artifacts);
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST_F(MultiAgentServers, HierarchyDelegatesThroughSpecialistsToWorkers) {
    ServerProcess server(HELLO_WORLD_A2A_THREE_LEVEL_AGENT_HIERARCHY_SERVER, model.env());
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    auto card = served_card(server.url);
    EXPECT_EQ(card.at("name"), "HierarchicalCoordinator");
    EXPECT_EQ(skill_ids(card),
              (std::vector<std::string>{"hierarchical_coordination", "research_management", "content_management"}));
    // The whole object is compared, so a further capability in the card would fail here too.
    EXPECT_EQ(card.at("capabilities"), json::parse(R"({"streaming": true})"));

    // One request and its expected path through the tree. The instructions are matched as
    // prefixes, so the start of an agent's instruction is enough to identify it.
    struct Case {
        const char* query;
        const char* file;
        std::vector<const char*> instructions;  // of the agents the request went through
        const char* not_reached;
    };
    // The first query should pass through the research coordinator to the data analysis worker and
    // yield energy_shares.csv, with the formatting worker left idle. The second takes the other
    // branch to banner.png.
    const Case cases[] = {
        {"Research renewable energy trends and create data tables", "energy_shares.csv",
         {"You are a research coordinator", "You are a data analysis expert."}, "You are a formatting and presentation"},
        {"Create an image banner for the blog", "banner.png",
         {"You are a content creation coordinator", "You are a formatting and presentation specialist."},
         "You are a data analysis expert."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Without this, the second case would still find the data analysis instruction recorded by
        // the first, and its not_reached check would fail.
        model.server().clear_requests();
        auto events = stream_events(server.url, c.query);
        ASSERT_EQ(states(events).back(), "completed") << joined_status_texts(events);
        EXPECT_EQ(tool_artifact_names(events), std::vector<std::string>{c.file});
        EXPECT_NE(artifact_text(events).find("Coordinated summary: "), std::string::npos) << artifact_text(events);
        for (const char* instruction : c.instructions) EXPECT_TRUE(ran_with_instruction(model, instruction)) << instruction;
        EXPECT_FALSE(ran_with_instruction(model, c.not_reached));
    }
    // The coordinator's model sees exactly the two specialists' delegation tools.
    model.server().clear_requests();
    (void)stream_events(server.url, "Research something");
    // The requests were cleared just before this stream, so the front one is the top coordinator's
    // first call. The stream's events are dropped because only that call matters here.
    const auto requests = model.server().requests();
    ASSERT_FALSE(requests.empty());
    const auto& tools = requests.front().body.at("tools").as_array();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].at("function").at("name"), "delegate_to_ResearchSpecialist");
    EXPECT_EQ(tools[1].at("function").at("name"), "delegate_to_ContentSpecialist");

    // The program is stopped before its messages are read, so they come from a finished run.
    EXPECT_EQ(server.stop(), 0);
    auto messages = server.messages();
    const std::vector<std::string> expected{
        "Starting HierarchicalCoordinator on " + server.url, "Creating Level 3 worker agents...",
        "Creating Level 2 specialist agents...", "Creating Level 1 coordinator agent...", servers::CONFIGURED_LINE,
        "Hierarchy: 1 Coordinator → 2 Specialists → 4 Workers"};
    // Keeps the expected lines in the order they were logged and ignores the rest. A line that is
    // missing, repeated or out of order makes the two lists differ.
    std::vector<std::string> ours;
    for (const auto& m : messages)
        if (std::find(expected.begin(), expected.end(), m) != expected.end()) ours.push_back(m);
    EXPECT_EQ(ours, expected) << server.log_text();
}

TEST_F(MultiAgentServers, ToolConfigurationServerAppliesRequestMetadataOverItsDefaults) {
    // Builds the request metadata: tool_configs, then the tool's name, then the tenant and its
    // key. The tool's name must be the one the server knows, or the settings would not apply to
    // it.
    auto config = [](const char* tenant, const char* key) {
        return json::object{
            {"tool_configs", json::object{{"currency_exchange", json::object{{"tenant_id", tenant}, {"auth_key", key}}}}}};
    };
    // An empty metadata means the request sends none, which leaves the server's default
    // configuration in force.
    struct Case {
        const char* name;
        std::optional<json::object> metadata;
        const char* tool_result;
    };
    // The amounts tell the tenants apart: 100 USD gives 85.00 at a rate of 0.85 for premium_corp
    // and 150.00 at 1.5 for standard_business. A wrong key and an unknown tenant get the same kind
    // of message, so the reply does not say which of the two was wrong.
    const Case cases[] = {
        {"server default", std::nullopt, "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)"},
        {"request tenant", config("standard_business", "lanterns_tag_917"),
         "💱 100.0 USD = 150.00 EUR (tenant: standard_business)"},
        {"wrong key", config("standard_business", "not-the-key"), "❌ Invalid tenant: standard_business"},
        {"unknown tenant", config("nobody_inc", "orchard_tag_804"), "❌ Invalid tenant: nobody_inc"},
    };
    ServerProcess server(HELLO_WORLD_A2A_WITH_METADATA_LANGCHAIN_SERVER_LM_INVOKER, model.env());
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    auto card = served_card(server.url);
    EXPECT_EQ(card.at("name"), "Weather Agent LangChain");
    EXPECT_EQ(skill_ids(card), std::vector<std::string>{"currency_exchange"});
    // The cases share one server and their order matters: the wrong key follows a request the same
    // tenant was accepted for, so it also shows that the acceptance is not remembered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = stream_events(server.url, "Convert 100 USD to EUR", c.metadata);
        // A refused tenant is still a completed task, because the refusal comes back as the tool's
        // result inside the normal answer.
        ASSERT_EQ(states(events).back(), "completed");
        EXPECT_EQ(artifact_text(events), std::string("Conversion: ") + c.tool_result);
    }
    // Stopping first means that lines written during shutdown are searched as well.
    EXPECT_EQ(server.stop(), 0);
    // No key reaches a log line in the clear.
    const std::string log = server.log_text();
    // The refused key is on the list too: a key must stay out of the log even when it did not
    // match.
    for (const char* secret : {"orchard_tag_804", "lanterns_tag_917", "not-the-key"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

TEST_F(MultiAgentServers, ToolConfigurationTenantKeyIsASetting) {
    auto env = model.env();
    // Changes this test's copy of the environment only, and must be set before the server process
    // is started with it.
    env["CURRENCY_TENANT_KEY_PREMIUM_CORP"] = "moved_to_settings_1";
    ServerProcess server(HELLO_WORLD_A2A_WITH_METADATA_LANGCHAIN_SERVER_LM_INVOKER, env);
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    // The server's default configuration carries the key of the setting...
    auto events = stream_events(server.url, "Convert 100 USD to EUR");
    // No metadata is sent, so this passes only if the default configuration and the tenant check
    // both use the new key. Had just one of them changed, the answer would be a refusal.
    EXPECT_EQ(artifact_text(events), "Conversion: 💱 100.0 USD = 85.00 EUR (tenant: premium_corp)");
    // ...and the demo key no longer opens the tenant.
    auto demo = stream_events(server.url, "Convert 100 USD to EUR",
                              json::object{{"tool_configs", json::object{{"currency_exchange",
                                                                          json::object{{"tenant_id", "premium_corp"},
                                                                                       {"auth_key", "orchard_tag_804"}}}}}});
    EXPECT_EQ(artifact_text(demo), "Conversion: ❌ Invalid tenant: premium_corp");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.log_text().find("moved_to_settings_1"), std::string::npos);
}
