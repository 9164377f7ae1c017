// The shared server command (options, card, serving, signals) and the scripted model's
// rules that the example servers' scripts rely on.

#include "support.hpp"

#include "servers/server_command.hpp"

#include <sstream>

using namespace servers_test;
namespace servers = velk_agents::examples::servers;
using velk::testing::ConversationView;
using velk::testing::WireFormat;

namespace {

// Runs the shared command in this process with its output captured. built must point to a live
// flag that starts as false: it is set when the command calls the builder and is not reset here.
int run_command(std::vector<std::string> args, std::ostringstream& out, std::ostringstream& err, bool* built) {
    servers::ServerCommandSpec spec{.program = "demo_server",
                                    .help = "Runs the demo A2A server.",
                                    .agent_name = "DemoAgent",
                                    .logger_name = "velk_agents.examples.demo_server",
                                    .default_port = 8001};
    std::vector<std::string> argv_text{"demo_server"};
    for (auto& a : args) argv_text.push_back(a);
    std::vector<char*> argv;
    // These pointers lead into the strings of argv_text, so they are taken only once that vector
    // is complete; a later push_back could move the strings and leave them dangling.
    for (auto& a : argv_text) argv.push_back(a.data());
    return servers::run_server_command(spec, static_cast<int>(argv.size()), argv.data(), out, err,
                                       [built](const std::string&, int, velk::logging::Logger&) {
                                           *built = true;
                                           // An empty application is enough, since the tests using
                                           // this helper expect the command to return before it
                                           // builds anything.
                                           return velk_agents::agent::A2AWebApplication{};
                                       });
}

}  // namespace

TEST(ServerCommand, HelpShowsTheOptionsAndTheirDefaults) {
    std::ostringstream out, err;
    bool built = false;
    // Asking for help counts as success and ends the command before the builder runs; the text
    // goes to out, not err.
    EXPECT_EQ(run_command({"--help"}, out, err, &built), 0);
    EXPECT_FALSE(built);
    const std::string help = out.str();
    EXPECT_NE(help.find("Runs the demo A2A server."), std::string::npos) << help;
    EXPECT_NE(help.find("--host"), std::string::npos);
    EXPECT_NE(help.find("Host to bind the server to."), std::string::npos);
    EXPECT_NE(help.find("Port to bind the server to."), std::string::npos);
    EXPECT_NE(help.find("127.0.0.1"), std::string::npos) << "loopback is the default host";
    // The default port comes from the spec in run_command, so this shows that each server's own
    // default reaches the help text.
    EXPECT_NE(help.find("8001"), std::string::npos);
}

TEST(ServerCommand, BadOptionsAreUsageErrorsAndBuildNothing) {
    // In order: a port that is no number, one above the limit of 65535, an option without its
    // value, and an unknown option. The first entry spells out its type because the element type
    // of the braced list is deduced from it.
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "abc"}, {"--port", "70000"},
                                          {"--port"}, {"--colour", "red"}}) {
        // The size check covers the lone "--port", where args[1] would be out of range.
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        std::ostringstream out, err;
        bool built = false;
        // Status 2 sets a usage error apart from the 0 that help returns, and the reason must
        // appear on err.
        EXPECT_EQ(run_command(args, out, err, &built), 2);
        EXPECT_FALSE(built);
        EXPECT_FALSE(err.str().empty());
    }
}

TEST(ServerCommand, CardCarriesTheServedAddressAsGiven) {
    struct Case {
        std::string host;
        int port;
        std::string url;
    };
    for (const Case& c : {Case{"127.0.0.1", 8001, "http://127.0.0.1:8001"}, Case{"0.0.0.0", 9000, "http://0.0.0.0:9000"},
                          Case{"localhost", 8885, "http://localhost:8885"}}) {
        SCOPED_TRACE(c.url);
        auto card = servers::make_agent_card(
            servers::CardSpec{.name = "N", .description = "D", .skills = {servers::make_skill("s", "S", "d", {"e"}, {"t"})},
                              .tags = {"a", "b"}},
            c.host, c.port);
        EXPECT_EQ(card.url, c.url);
        EXPECT_EQ(card.version, "1.0.0");
        EXPECT_EQ(card.default_input_modes, std::vector<std::string>{"text"});
        EXPECT_EQ(card.default_output_modes, std::vector<std::string>{"text"});
        EXPECT_EQ(card.capabilities.streaming, true);
        EXPECT_FALSE(card.capabilities.tools.has_value());
        // Compared as a JSON array, so the order of the tags counts as well as their values.
        EXPECT_EQ(card.tags, json::value(json::array{"a", "b"}));
    }
}

TEST(ScriptedRules, ReadTheConversationTheSameWayInEveryFormat) {
    // One conversation: system, user, a call of "lookup", its result.
    struct Case {
        WireFormat format;
        const char* body;
    };
    // The formats differ in where things sit. OpenAI keeps the system text among the messages, the
    // other two beside them. OpenAI and Anthropic results carry only the call id c1, so the name
    // "lookup" has to come from the earlier call, while Google's result names the function itself.
    const Case cases[] = {
        {WireFormat::openai, R"({"messages": [
            {"role": "system", "content": "You are a finder."},
            {"role": "user", "content": "find cats"},
            {"role": "assistant", "content": null, "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "lookup", "arguments": "{}"}}]},
            {"role": "tool", "tool_call_id": "c1", "content": "3 cats"}]})"},
        {WireFormat::anthropic, R"({"system": "You are a finder.", "messages": [
            {"role": "user", "content": "find cats"},
            {"role": "assistant", "content": [{"type": "tool_use", "id": "c1", "name": "lookup", "input": {}}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c1", "content": "3 cats"}]}]})"},
        {WireFormat::google, R"({"systemInstruction": {"parts": [{"text": "You are a finder."}]}, "contents": [
            {"role": "user", "parts": [{"text": "find cats"}]},
            {"role": "model", "parts": [{"functionCall": {"name": "lookup", "args": {}}}]},
            {"role": "user", "parts": [{"functionResponse": {"name": "lookup", "response": {"result": "3 cats"}}}]}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(velk::testing::to_string(c.format)));
        auto view = ConversationView::of(c.format, json::parse(c.body));
        EXPECT_EQ(view.system, "You are a finder.");
        // Anthropic and Google send the tool result under the role "user" too, yet it must neither
        // replace the last user text nor make the last entry count as "user".
        EXPECT_EQ(view.last_user, "find cats");
        EXPECT_EQ(view.last, "tool");
        ASSERT_EQ(view.trailing_results.size(), 1u);
        EXPECT_EQ(view.trailing_results[0].first, "lookup");
        EXPECT_EQ(view.trailing_results[0].second, "3 cats");
        // Conditions given together must all hold, and system matches on a part of the text:
        // "finder" is found in "You are a finder."
        EXPECT_TRUE(view.matches({.system = "finder", .last = "tool", .tool_result = "lookup"}));
        EXPECT_TRUE(view.matches({.tool_result_contains = "cats"}));
        EXPECT_FALSE(view.matches({.last = "user"}));
        EXPECT_FALSE(view.matches({.tool_result = "other"}));
        EXPECT_FALSE(view.matches({.system = "weather"}));
        EXPECT_FALSE(view.matches({.user = "dogs"}));
    }
}

// Rules are tried in order before the turns. The turns are consumed as they answer, so the order
// of the requests below matters.
TEST(ScriptedRules, FirstMatchingRuleAnswersAndFillsInTheConversation) {
    auto script = velk::testing::Script::from_json(json::parse(R"({"models": {"m": {
        "rules": [
          {"when": {"last": "tool"}, "turn": {"text": "Result: {tool_result}"}},
          {"when": {"user": "cats"}, "turn": {"tool_calls": [{"name": "lookup", "args": {"q": "about {user}", "n": 2}}]}}
        ],
        "turns": [{"text": "fallback"}]}}})"));
    // Captures script by reference, so all requests share one script and its count of used turns.
    auto ask = [&](const char* body) { return script.next_turn("m", WireFormat::openai, json::parse(body)); };

    auto call = ask(R"({"messages": [{"role": "user", "content": "find cats"}]})");
    ASSERT_TRUE(call);
    ASSERT_EQ(call->tool_calls.size(), 1u);
    // {user} becomes the last user text, giving "about find cats", while the number 2 passes
    // through unchanged.
    EXPECT_EQ(call->tool_calls[0].args, json::parse(R"({"q": "about find cats", "n": 2})").as_object());

    // Both rules fit this conversation, as the user text still contains "cats"; the one for a
    // trailing tool result wins because it is listed first.
    auto answer = ask(R"({"messages": [{"role": "user", "content": "find cats"},
        {"role": "assistant", "tool_calls": [{"id": "a", "function": {"name": "lookup"}}, {"id": "b", "function": {"name": "lookup"}}]},
        {"role": "tool", "tool_call_id": "a", "content": "one"}, {"role": "tool", "tool_call_id": "b", "content": "two"}]})");
    ASSERT_TRUE(answer);
    // Two results trail the conversation, "one" and "two", and {tool_result} joins them with a
    // newline in message order.
    EXPECT_EQ(answer->full_text(), "Result: one\ntwo");

    // No rule matches: the turns answer, and once used up, nothing does.
    EXPECT_EQ(ask(R"({"messages": [{"role": "user", "content": "dogs"}]})")->full_text(), "fallback");
    // The single fallback turn went to the request above, so the same request now gets an empty
    // answer.
    EXPECT_FALSE(ask(R"({"messages": [{"role": "user", "content": "dogs"}]})"));
    // Rules are not used up.
    EXPECT_TRUE(ask(R"({"messages": [{"role": "user", "content": "cats"}]})"));
}

TEST(ScriptedRules, MalformedRulesAreRefused) {
    // In order: rules that are not a list, a rule without a turn, an unknown condition name, and a
    // condition whose value is a number instead of text.
    for (const char* bad : {R"({"models": {"m": {"rules": {}}}})", R"({"models": {"m": {"rules": [{"when": {}}]}}})",
                            R"({"models": {"m": {"rules": [{"when": {"colour": "x"}, "turn": {}}]}}})",
                            R"({"models": {"m": {"rules": [{"when": {"user": 3}, "turn": {}}]}}})"}) {
        SCOPED_TRACE(bad);
        // Each text is valid JSON, so the exception comes from checking the rules while loading,
        // before any request is made.
        EXPECT_THROW(velk::testing::Script::from_json(json::parse(bad)), std::invalid_argument);
    }
    // The example servers' script itself loads.
    EXPECT_NO_THROW(velk::testing::Script::from_file(script_path()));
}
