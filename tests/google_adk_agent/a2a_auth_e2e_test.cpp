// The credential road end to end: the ADK flow asks for credentials, the agent's A2A
// stream reports it, the Google ADK executor ends the task in auth-required, and the
// official JavaScript client sees that state over our A2A server.
#include "agent_support.hpp"

#include <array>
#include <cstdio>

namespace {

using namespace adk_agent_test;
using velk_agents::agent::AdkToolArg;
using velk_agents::agent::GoogleADKAgentOptions;

// Returns what the script printed, or an empty string if the shell could not be started; the exit
// status is not looked at, so callers judge by the output. Stderr is thrown away to keep it out of
// the parsed text, and the 60 second limit stops a stuck client from hanging the test. Arguments
// are wrapped in single quotes and must not contain one.
std::string run_node(const std::string& script, const std::vector<std::string>& args) {
    // VELK_SOURCE_DIR has to be a string literal macro, since it is joined to its neighbours at
    // compile time.
    std::string cmd = "cd '" VELK_SOURCE_DIR "' && timeout 60 node tests/google_adk_agent/" + script;
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " </dev/null 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (auto n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return out;
}

using GoogleADKAgentA2AServer = GeminiServerTest;

TEST_F(GoogleADKAgentA2AServer, AuthRequiredReachesTheJavaScriptClient) {
    // The model has one scripted turn, the read_drive call. The name gem-served must match the
    // model given to the agent below.
    script(R"({"models": {"gem-served": [{"tool_calls": [{"name": "read_drive", "args": {}}]}]}})");
    auto drive = adk::Function::make("read_drive", "Reads files.", std::nullopt,
                                     [](json::object, adk::ToolContext& ctx) -> boost::asio::awaitable<json::value> {
                                         // The auth_uri nested here is the address that the final
                                         // event's text has to end with.
                                         ctx.request_credential(json::parse(R"({"exchanged_auth_credential":
                                             {"oauth2": {"auth_uri": "https://auth.example/drive"}}})")
                                                                    .as_object());
                                         co_return json::value(nullptr);
                                     });
    auto agent = GoogleADKAgent::create("drive_agent", "Files.", "gem-served",
                                        GoogleADKAgentOptions{.tools = std::vector<AdkToolArg>{drive}});
    velk::a2a::AgentCard card;
    card.name = "Drive Agent";
    card.description = "Reads your files";
    card.version = "1.0.0";
    card.capabilities.streaming = true;
    card.default_input_modes = {"text/plain"};
    card.default_output_modes = {"text/plain"};
    auto app = agent->to_a2a(card);
    auto server = app.build();
    server->start();
    // This call blocks until the client exits, so the server must be started before it, answer
    // from another thread, and be stopped after it.
    auto out = run_node("a2a_auth_client.mjs", {server->base_url(), "List my files"});
    server->stop();

    // The result is the last line that is not blank. For "log\n{...}\n", end lands on the closing
    // brace and start on the newline after "log"; the trailing newline left in the line is plain
    // whitespace to the JSON parser.
    auto end = out.find_last_not_of('\n');
    ASSERT_NE(end, std::string::npos) << "no output from the client";
    auto start = out.rfind('\n', end);
    auto line = out.substr(start == std::string::npos ? 0 : start + 1);
    auto result = json::parse(line).as_object();
    ASSERT_FALSE(result.contains("error")) << line;
    const auto& events = result.at("events").as_array();
    ASSERT_FALSE(events.empty());
    const auto& last = events.back().as_object();
    EXPECT_EQ(last.at("state"), "auth-required");
    EXPECT_EQ(last.at("final"), true);
    EXPECT_EQ(last.at("text"), "Authentication required to proceed. Visit https://auth.example/drive");
    EXPECT_EQ(result.at("task_state"), "auth-required");
    // One request means the run stopped at the credential request and did not go back to the model
    // with the tool's null result.
    EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
