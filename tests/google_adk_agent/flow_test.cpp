// The agent over the real ADK flow and the scripted Gemini server.
#include "agent_support.hpp"

namespace {

using namespace adk_agent_test;
using velk_agents::agent::AdkToolArg;
using velk_agents::agent::GoogleADKAgentOptions;

// The handler copies the city from its arguments into the forecast, so a test can see that the
// model's arguments reached the tool: {"city": "Rome"} gives {"forecast": "sunny", "city":
// "Rome"}. args.at throws when the city is absent, so a script that calls this tool has to supply
// one.
adk::FunctionPtr weather() {
    return adk::Function::make_sync(
        "get_weather", "Weather of a city.",
        json::object{{"type", "object"}, {"properties", json::object{{"city", json::object{{"type", "string"}}}}}},
        [](const json::object& args) { return json::value(json::object{{"forecast", "sunny"}, {"city", args.at("city")}}); });
}

using GoogleADKAgentFlow = GeminiServerTest;

TEST_F(GoogleADKAgentFlow, OneShotRunWithAToolCall) {
    // The turns are used in order, one for each model request. The tool call takes the first, and
    // the request that carries the tool's result takes the second, which is why two requests are
    // expected below.
    script(R"({"models": {"gem-flow": [
        {"tool_calls": [{"name": "get_weather", "args": {"city": "Rome"}}]},
        {"text": "Sunny in Rome."}]}})");
    auto a = GoogleADKAgent::create("weather", "Answer about weather.", "gem-flow",
                                    GoogleADKAgentOptions{.tools = std::vector<AdkToolArg>{weather()}});
    auto r = a->run("Weather in Rome?");
    EXPECT_EQ(r.at("output"), "Sunny in Rome.");
    EXPECT_EQ(r.at("tool_calls"), json::parse(R"([{"name": "get_weather", "args": {"city": "Rome"}}])"));
    auto reqs = requests();
    // ASSERT, not EXPECT, because the next lines index both requests.
    ASSERT_EQ(reqs.size(), 2u);
    // The options given to create set only the tools, so this temperature is the one the agent
    // applies when the caller names none.
    EXPECT_EQ(reqs[0].body.at("generationConfig").at("temperature").as_double(), 0.2);
    // The contents of the second request are the question at index 0, the model's function call at
    // 1 and the tool's response at 2.
    EXPECT_EQ(reqs[1].body.at("contents").at(2).at("parts").at(0).at("functionResponse").at("response"),
              json::parse(R"({"forecast": "sunny", "city": "Rome"})"));
}

TEST_F(GoogleADKAgentFlow, SessionReusedAcrossTwoRuns) {
    script(R"({"models": {"gem-mem": [{"text": "Noted."}, {"text": "You like tea."}]}})");
    auto a = GoogleADKAgent::create("memo", "Remember.", "gem-mem");
    // The shared session id is what joins the two runs; each run_sync is a separate call, so the
    // history has to outlive the first one.
    auto first = velk::run_sync([&] { return a->arun("I like tea.", {{"session_id", "conv"}}); });
    auto second = velk::run_sync([&] { return a->arun("What do I like?", {{"session_id", "conv"}}); });
    EXPECT_EQ(first.at("session_id"), "conv");
    EXPECT_EQ(second.at("output"), "You like tea.");
    auto contents = requests().at(1).body.at("contents").as_array();
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0].at("parts").at(0).at("text"), "I like tea.");
    EXPECT_EQ(contents[1].at("parts").at(0).at("text"), "Noted.");
}

TEST_F(GoogleADKAgentFlow, TransferToASubAgent) {
    // Each model name has its own list of turns, so the answer "4" can only come from the
    // sub-agent's model. The transfer names math_helper although the agent is created as
    // math-helper: the hyphen becomes an underscore in the ADK name.
    script(R"({"models": {
        "gem-front": [{"tool_calls": [{"name": "transfer_to_agent", "args": {"agent_name": "math_helper"}}]}],
        "gem-math": [{"text": "4"}]}})");
    auto math = GoogleADKAgent::create("math-helper", "Do sums.", "gem-math");
    auto front = GoogleADKAgent::create("front", "Route questions.", "gem-front",
                                        GoogleADKAgentOptions{.agents = std::vector{math}});
    auto items = a2a_items(*front, "2+2?");
    // The transfer is reported like an ordinary tool call, and the sub-agent's text closes the
    // same stream.
    EXPECT_EQ(items, (std::vector<json::object>{item("working", "Processing with tools: transfer_to_agent"),
                                                item("completed", "4")}));
    EXPECT_EQ(requests().at(1).target, "/v1beta/models/gem-math:generateContent");
}

TEST_F(GoogleADKAgentFlow, A2AStreamOverTheFlowAndTheCredentialRoad) {
    // Both questions below draw on this one list: the weather question uses the first two turns
    // and the calendar question the third, so their order matters.
    script(R"({"models": {"gem-a2a": [
        {"tool_calls": [{"name": "get_weather", "args": {"city": "Oslo"}}]}, {"text": "Cold in Oslo."},
        {"tool_calls": [{"name": "read_calendar", "args": {}}]}]}})");
    auto calendar = adk::Function::make("read_calendar", "Reads the calendar.", std::nullopt,
                                        [](json::object, adk::ToolContext& ctx) -> boost::asio::awaitable<json::value> {
                                            // The tool asks for a credential through its context
                                            // and still returns a value. The auth_uri given here
                                            // comes out as auth_url in the last item of the
                                            // stream.
                                            ctx.request_credential(json::parse(R"({"exchanged_auth_credential":
                                                {"oauth2": {"auth_uri": "https://auth.example/calendar"}}})")
                                                                       .as_object());
                                            co_return json::value("needs sign-in");
                                        });
    auto a = GoogleADKAgent::create("planner", "Plan.", "gem-a2a",
                                    GoogleADKAgentOptions{.tools = std::vector<AdkToolArg>{weather(), calendar}});
    EXPECT_EQ(a2a_items(*a, "Weather?", {.configurable = json::object{{"thread_id", "t1"}}}),
              (std::vector<json::object>{item("working", "Processing with tools: get_weather"),
                                         item("completed", "Cold in Oslo.")}));
    auto auth = a2a_items(*a, "My calendar?", {.configurable = json::object{{"thread_id", "t2"}}});
    // The stream ends with auth_required and has no completed item. The content of that item is an
    // object, where the other items carry plain text.
    EXPECT_EQ(auth, (std::vector<json::object>{
                        item("working", "Processing with tools: read_calendar"),
                        item("auth_required", json::object{{"message", "Authentication required to proceed."},
                                                           {"auth_url", "https://auth.example/calendar"}})}));
}

TEST_F(GoogleADKAgentFlow, ModelFailureBecomesTheFailureResult) {
    script(R"({"models": {"fast-broken": [{"status": 500, "error": "internal"}]}})");
    auto a = GoogleADKAgent::create("broken", "x", "fast-broken");
    // A model failure does not throw out of run. The result keeps the caller's session id and
    // carries the failure in both output and error.
    auto r = a->run("hi", {{"session_id", "s1"}});
    EXPECT_EQ(r.at("session_id"), "s1");
    EXPECT_TRUE(r.contains("error"));
    EXPECT_NE(std::string(r.at("output").as_string()).find("Error in agent execution: "), std::string::npos);
    EXPECT_NE(std::string(r.at("error").as_string()).find("HTTP 500"), std::string::npos);
    // Callers receive this text, so the test key must not appear in it.
    EXPECT_EQ(std::string(r.at("error").as_string()).find("g-test-key"), std::string::npos);
}

}  // namespace
