// The reference, artifact and stock servers as programs.

#include "support.hpp"

#include "servers/server_command.hpp"

#include <velk/encoding.hpp>

using namespace servers_test;
namespace servers = velk_agents::examples::servers;

class ToolServers : public ::testing::Test {
protected:
    ScriptedModel model;
};

TEST_F(ToolServers, ReferenceServerAttachesTheReferencesOfBothTools) {
    ServerProcess server(HELLO_WORLD_A2A_LANGCHAIN_REFERENCE_SERVER, model.env());
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    auto card = served_card(server.url);
    EXPECT_EQ(card.at("name"), "Google Search Tool and Time Tool Server");
    EXPECT_EQ(card.at("url"), json::value("http://127.0.0.1:" + std::to_string(server.port)));
    EXPECT_EQ(skill_ids(card), (std::vector<std::string>{"time", "google_serper"}));
    EXPECT_EQ(card.at("skills").at(1).at("tags"), json::parse(R"(["google serper"])"));

    std::vector<json::array> found_per_run;
    for (const char* query : {"What is VedAR?", "Tell me about something else"}) {
        SCOPED_TRACE(query);
        auto events = stream_events(server.url, query);
        ASSERT_EQ(states(events).back(), "completed");
        EXPECT_NE(artifact_text(events).find("Here is what I found"), std::string::npos);
        auto refs = references_in(events);
        ASSERT_FALSE(refs.empty()) << "the final answer carries references";
        found_per_run.push_back(refs.back());
    }
    // One chunk from the time tool and one per search result (two organic, one news).
    const auto& refs = found_per_run[0];
    ASSERT_EQ(refs.size(), 4u) << json::serialize(refs);
    std::vector<std::string> sources;
    for (const auto& r : refs) {
        const auto* meta = r.as_object().if_contains("metadata");
        ASSERT_TRUE(meta && meta->is_object()) << json::serialize(r);
        if (auto t = meta->as_object().if_contains("source_type"); t && t->is_string()) sources.emplace_back(t->as_string());
    }
    EXPECT_EQ(std::count(sources.begin(), sources.end(), "website"), 3) << json::serialize(refs);
    // The search result does not depend on the query: the same search references both times.
    // Each reference has an id of its own; content and metadata are the search's.
    auto search_only = [](const json::array& a) {
        json::array out;
        for (const auto& r : a)
            if (auto t = r.at("metadata").as_object().if_contains("source_type"); t && *t == "website")
                out.push_back(json::object{{"content", r.at("content")}, {"metadata", r.at("metadata")}});
        return out;
    };
    EXPECT_EQ(search_only(found_per_run[0]), search_only(found_per_run[1]));

    // Both tools were offered to the model and called.
    auto requests = model.server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].body_text.find("\"time_tool\""), std::string::npos);
    EXPECT_NE(requests[0].body_text.find("\"google_serper\""), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(ToolServers, ArtifactServerSendsTheImageAsAFileAndTheTableAsBase64Text) {
    ServerProcess server(HELLO_WORLD_A2A_LANGGRAPH_ARTIFACT_SERVER, model.env());
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    auto card = served_card(server.url);
    EXPECT_EQ(card.at("name"), "ArtifactAgent");
    EXPECT_EQ(skill_ids(card), (std::vector<std::string>{"table_generation", "image_generation"}));

    struct Case {
        const char* query;
        std::vector<std::string> artifacts;
    };
    for (const Case& c : {Case{"Generate a data table", {"visitors.csv"}}, Case{"Create an image", {"hello_image.png"}},
                          Case{"Make both, please", {"visitors.csv", "visitors_chart.png"}}}) {
        SCOPED_TRACE(c.query);
        auto events = stream_events(server.url, c.query);
        ASSERT_EQ(states(events).back(), "completed");
        EXPECT_EQ(tool_artifact_names(events), c.artifacts);
        // The image is a file part with its MIME type and PNG bytes.
        for (const auto& p : named_artifact_parts(events, ".png")) {
            EXPECT_EQ(p.kind, "file");
            EXPECT_EQ(p.mime, "image/png");
            auto bytes = velk::base64_decode(p.payload).value_or("");
            ASSERT_GE(bytes.size(), 8u);
            EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        }
        // The "text/csv" table is a text part whose text is the file's base64, unchanged.
        for (const auto& p : named_artifact_parts(events, ".csv")) {
            EXPECT_EQ(p.kind, "text");
            auto csv = velk::base64_decode(p.payload);
            ASSERT_TRUE(csv) << p.payload;
            EXPECT_TRUE(csv->starts_with("City,Visitors\r\n")) << *csv;
        }
    }
    for (const auto& r : model.server().requests()) EXPECT_EQ(r.model, "gpt-4.1");
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(ToolServers, StockServerPublishesOnlyProtocolFieldsAndAnswersWithBothTools) {
    ServerProcess server(HELLO_WORLD_STOCK_A2A_SERVER, model.env());
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    auto card = served_card(server.url);
    EXPECT_EQ(card.at("name"), "StockAgent");
    // Loopback unless asked otherwise.
    EXPECT_EQ(card.at("url"), json::value("http://127.0.0.1:" + std::to_string(server.port)));
    EXPECT_EQ(skill_ids(card), (std::vector<std::string>{"get_stock_price", "get_stock_news"}));
    // The tools capability, the skills' argument schemas and the card tags are accepted by
    // the card type and kept out of the served JSON.
    EXPECT_EQ(card.at("capabilities"), json::parse(R"({"streaming": true})"));
    EXPECT_FALSE(card.contains("tags"));
    for (const auto& s : card.at("skills").as_array()) {
        EXPECT_FALSE(s.as_object().contains("input_schema"));
        EXPECT_FALSE(s.as_object().contains("inputSchema"));
    }

    auto events = stream_events(server.url, "What's the price of AAPL?");
    ASSERT_EQ(states(events).back(), "completed");
    const std::string answer = artifact_text(events);
    EXPECT_NE(answer.find("AAPL report: "), std::string::npos) << answer;
    // The tools' records reach the model in their Python text form.
    EXPECT_NE(answer.find("{'symbol': 'AAPL', 'price': "), std::string::npos) << answer;
    EXPECT_NE(answer.find("USD"), std::string::npos) << answer;
    auto tools_texts = joined_status_texts(events);
    EXPECT_NE(tools_texts.find("get_stock_price"), std::string::npos) << tools_texts;
    EXPECT_NE(tools_texts.find("get_stock_news"), std::string::npos) << tools_texts;
    // The key of the environment went to the model explicitly.
    for (const auto& r : model.server().requests()) EXPECT_EQ(r.api_key, "sk-scripted");
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(ToolServers, AllInterfacesOnlyWhenAskedAndShownUnchanged) {
    ServerProcess server(HELLO_WORLD_STOCK_A2A_SERVER, model.env(), {"--host", "0.0.0.0", "--port", "0"});
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    ASSERT_TRUE(server.url.starts_with("http://0.0.0.0:")) << server.url;
    const std::string local = "http://127.0.0.1:" + std::to_string(server.port);
    auto card = served_card(local);
    EXPECT_EQ(card.at("url"), json::value(server.url));
    auto messages = server.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Starting StockAgent on " + server.url);
    EXPECT_EQ(server.stop(SIGINT), 0);
}
