// The weather servers as programs: their cards, a streamed task, the log lines of the
// command, and stopping by signal.

#include "support.hpp"

#include "servers/server_command.hpp"

using namespace servers_test;
namespace servers = velk_agents::examples::servers;

namespace {

// One server's launch program and the texts it must publish. The name is checked twice: as the
// card's name and, in the React test, inside the "Starting ... on" log line.
struct WeatherServer {
    const char* program;
    const char* name;
    const char* card_description;
};

// Checks the card at both well-known paths and the weather skill.
void expect_weather_card(const ServerProcess& server, const WeatherServer& ws) {
    const json::object card = served_card(server.url);
    // The lookups below use at(), which throws on a missing key, so an empty card stops here with
    // a plain failure. ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(card.at("name"), ws.name);
    EXPECT_EQ(card.at("description"), ws.card_description);
    EXPECT_EQ(card.at("url"), json::value("http://127.0.0.1:" + std::to_string(server.port)));
    EXPECT_EQ(card.at("version"), "1.0.0");
    EXPECT_EQ(card.at("protocolVersion"), "0.2.5");
    // Whole JSON values are compared, so an extra capability fails the check just as a missing one
    // does. The same holds for the input modes and the skills, where the order inside the arrays
    // counts too.
    EXPECT_EQ(card.at("capabilities"), json::parse(R"({"streaming": true})"));
    EXPECT_EQ(card.at("defaultInputModes"), json::parse(R"(["text"])"));
    EXPECT_EQ(card.at("skills"), json::parse(R"([{"id": "weather", "name": "Weather Lookup",
        "description": "Provides current weather information for cities.", "tags": ["weather"],
        "examples": ["What's the weather in Tokyo?", "Get weather for London"]}])"));
    // The card-level tags are ours only; strict peers never see them.
    EXPECT_FALSE(card.contains("tags"));
}

}  // namespace

class WeatherServers : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the recorded requests start fresh per
    // test. Servers started inside one test share this model through env(), and it outlives them
    // because they are locals of the test body.
    ScriptedModel model;
};

// Follows one server through its whole life: ready, card, streamed task, the requests its model
// received, the stop, and last the order of its log lines.
TEST_F(WeatherServers, GoogleAdkServerAnswersWithItsWeatherTool) {
    const WeatherServer ws{HELLO_WORLD_A2A_GOOGLE_ADK_SERVER, "GoogleADKWeatherAgent",
                           "A weather agent based on Google ADK that provides weather information for cities."};
    ServerProcess server(ws.program, model.env());
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    expect_weather_card(server, ws);

    auto events = stream_events(server.url, "What's the weather in Tokyo?");
    auto seen = states(events);
    // back() on an empty vector is undefined behaviour, so a stream without any state must end the
    // test here.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "completed");
    EXPECT_EQ(events.back().at("final"), true);
    // Text is gathered from both the artifact parts and the status messages, so the check does not
    // depend on which of them carries the answer. Parts of another kind are skipped, as their
    // "text" key may not exist.
    std::string all_text;
    for (const auto& a : artifact_updates(events))
        for (const auto& p : a.at("parts").as_array())
            if (p.at("kind") == "text") all_text += p.at("text").as_string();
    for (const auto& t : status_texts(events)) all_text += t;
    EXPECT_NE(all_text.find("Tokyo weather report"), std::string::npos) << all_text;
    // The answer carries what the tool found for Tokyo.
    EXPECT_NE(all_text.find("Clear"), std::string::npos) << all_text;

    // The model was asked with the ADK tool declared.
    bool declared = false;
    // One matching request is enough. It must be in the Google wire format and hold the quoted
    // tool name, so the same name in a request of another format does not count.
    for (const auto& r : model.server().requests())
        if (r.format == velk::testing::WireFormat::google && r.body_text.find("\"get_weather\"") != std::string::npos)
            declared = true;
    EXPECT_TRUE(declared);

    // The messages are read after the process has ended, so they cover the run up to its exit.
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log_text();
    auto messages = server.messages();
    const std::string start = "Starting GoogleADKWeatherAgent on http://127.0.0.1:" + std::to_string(server.port);
    // Gives the index of the first equal message, or messages.size() when there is none, because
    // find then returns end(). The ASSERT_LT checks against the size are therefore presence
    // checks, and they must come before the indexes are compared for order.
    auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
    ASSERT_LT(at(start), static_cast<long>(messages.size())) << server.log_text();
    ASSERT_LT(at(servers::CONFIGURED_LINE), static_cast<long>(messages.size()));
    EXPECT_LT(at(start), at(servers::CONFIGURED_LINE));
    // Matched by its prefix, unlike the two lines before it, which must be equal as a whole. The
    // required order is start line, configured line, running line.
    auto running = std::find_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("Uvicorn running on "); });
    ASSERT_NE(running, messages.end());
    EXPECT_LT(at(servers::CONFIGURED_LINE), running - messages.begin());
}

TEST_F(WeatherServers, StopsWithExitZeroOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        ServerProcess server(HELLO_WORLD_A2A_GOOGLE_ADK_SERVER, model.env());
        // The signal is sent only once the server is up. By default both signals kill a process,
        // which is not an exit with status 0, so a 0 shows that the program handled the signal and
        // ended by itself.
        ASSERT_TRUE(server.wait_ready()) << server.log_text();
        EXPECT_EQ(server.stop(sig), 0) << server.log_text();
    }
}

TEST_F(WeatherServers, AHostNameIsResolvedAndTheCardNamesItAsGiven) {
    // Port 0 lets the system choose a free port; the checks below use the actual number from
    // server.port.
    ServerProcess server(HELLO_WORLD_A2A_GOOGLE_ADK_SERVER, model.env(), {"--host", "localhost", "--port", "0"});
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    EXPECT_EQ(server.url, "http://localhost:" + std::to_string(server.port));
    // The card is fetched through the numeric loopback address, which shows where the name was
    // resolved to, while the URL inside the card must still say "localhost".
    const json::object card = served_card("http://127.0.0.1:" + std::to_string(server.port));
    ASSERT_FALSE(card.empty()) << server.log_text();
    EXPECT_EQ(card.at("url"), json::value("http://localhost:" + std::to_string(server.port)));
    EXPECT_EQ(server.stop(), 0) << server.log_text();
}

TEST_F(WeatherServers, PortInUseEndsTheCommandAfterTheStartLine) {
    ServerProcess first(HELLO_WORLD_A2A_GOOGLE_ADK_SERVER, model.env());
    // The first server must be listening before the second starts, and it stays in scope to the
    // end of the test so that the port remains taken.
    ASSERT_TRUE(first.wait_ready()) << first.log_text();
    ServerProcess second(HELLO_WORLD_A2A_GOOGLE_ADK_SERVER, model.env(), {"--port", std::to_string(first.port)});
    EXPECT_EQ(second.wait_exit(), 1);
    auto messages = second.messages();
    ASSERT_FALSE(messages.empty()) << second.log_text();
    // The start line comes out before the port is bound, so it is the first message even of a
    // command that then fails.
    EXPECT_EQ(messages.front(), "Starting GoogleADKWeatherAgent on http://127.0.0.1:" + std::to_string(first.port));
    EXPECT_NE(second.log_text().find("Address already in use"), std::string::npos) << second.log_text();
}

TEST_F(WeatherServers, ReactServersAnswerWithTheWeatherTool) {
    struct Case {
        WeatherServer server;
        const char* model;  // what reaches the model server
    };
    // Names and descriptions are compared exactly, and they differ in small ways: "Weather Agent
    // LangChain" has spaces, and only one description ends in a full stop. The two LM_INVOKER
    // programs must ask for gpt-4o, the other two for gpt-4.1.
    const Case cases[] = {
        {{HELLO_WORLD_A2A_LANGCHAIN_SERVER, "Weather Agent LangChain",
          "A weather agent that provides weather information for cities"},
         "gpt-4.1"},
        {{HELLO_WORLD_A2A_LANGCHAIN_SERVER_LM_INVOKER, "WeatherAgentLangChain",
          "A weather agent that provides weather information for cities"},
         "gpt-4o"},
        {{HELLO_WORLD_A2A_LANGGRAPH_SERVER, "WeatherAgent", "A weather agent that provides weather information for cities."},
         "gpt-4.1"},
        {{HELLO_WORLD_A2A_LANGGRAPH_SERVER_LM_INVOKER, "WeatherAgentLangChain",
          "A weather agent that provides weather information for cities"},
         "gpt-4o"},
    };
    for (const auto& c : cases) {
        // Traced by program and not by name, since two of the cases publish the same name.
        SCOPED_TRACE(c.server.program);
        // All four servers talk to the same scripted model. Without clearing, the second case
        // would find 2 + 2 = 4 requests and fail the check for exactly two.
        model.server().clear_requests();
        ServerProcess server(c.server.program, model.env());
        ASSERT_TRUE(server.wait_ready()) << server.log_text();
        expect_weather_card(server, c.server);

        auto events = stream_events(server.url, "What's the weather in Tokyo?");
        auto seen = states(events);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "completed");
        EXPECT_NE(std::find(seen.begin(), seen.end(), "working"), seen.end());
        EXPECT_NE(artifact_text(events).find("The weather in Tokyo is 25°C, Clear skies."), std::string::npos)
            << artifact_text(events);
        // The tool's name is looked for in the status messages, the answer itself in the artifact.
        EXPECT_NE(joined_status_texts(events).find("weather_tool"), std::string::npos) << joined_status_texts(events);

        auto requests = model.server().requests();
        // Has to be an ASSERT, because requests[0] is read below. The first request leads to the
        // tool call, the second brings the tool's result back for the answer.
        ASSERT_EQ(requests.size(), 2u) << "one call for the tool, one for the answer";
        for (const auto& r : requests) EXPECT_EQ(r.model, c.model);
        // The instruction reaches the model as the system message.
        EXPECT_NE(requests[0].body_text.find("Always use the weather_tool"), std::string::npos);
        EXPECT_EQ(server.stop(), 0);
        EXPECT_NE(server.log_text().find("Starting " + std::string(c.server.name) + " on http://127.0.0.1:"),
                  std::string::npos);
    }
}

// Run by hand with no provider configured, a server answers from its own scripted model
// server, offline, like the other example programs.
TEST(ExampleServersOffline, WithoutProviderSettingsTheServersAnswerOffline) {
    // Passed to the servers where the fixture tests pass model.env(). This test has no
    // ScriptedModel of its own, so the answers must come from the model server that the program
    // starts for itself.
    const std::map<std::string, std::string> unset{{"OPENAI_API_KEY", ""},
                                                   {"OPENAI_BASE_URL", ""},
                                                   {"GOOGLE_API_KEY", ""},
                                                   {"GOOGLE_GEMINI_BASE_URL", ""}};
    struct Case {
        const char* program;
        const char* query;
        const char* expected;  // in the task's texts
    };
    for (const Case& c : {Case{HELLO_WORLD_A2A_GOOGLE_ADK_SERVER, "What's the weather in Tokyo?", "Tokyo weather report"},
                          Case{HELLO_WORLD_A2A_LANGGRAPH_ARTIFACT_SERVER, "Create an image", ""}}) {
        SCOPED_TRACE(c.program);
        ServerProcess server(c.program, unset);
        ASSERT_TRUE(server.wait_ready()) << server.log_text();
        // This log line shows which model answered; a completed task alone would not tell.
        EXPECT_NE(server.log_text().find("the models answer from the scripted model server (offline)"), std::string::npos)
            << server.log_text();
        auto events = stream_events(server.url, c.query);
        auto seen = states(events);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "completed") << joined_status_texts(events);
        // Artifact and status texts are joined, so the expected words may arrive in either.
        std::string all_text = artifact_text(events) + joined_status_texts(events);
        EXPECT_NE(all_text.find(c.expected), std::string::npos) << all_text;
        EXPECT_EQ(server.stop(), 0) << server.log_text();
    }
}
