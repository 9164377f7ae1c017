// The LangGraph and LangChain example programs, run offline: single agents, MCP clients,
// multi-agent coordinators and the platform-tool agents.

#include "program_runner.hpp"

#include "fake_platform/fake_platform.hpp"
#include "scripted_model/scripted_model.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace example_programs_test;
using velk::testing::FakePlatformServer;
using velk::testing::FakeResponse;

const std::string Q = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";
const std::string ANSWER = "23 + 47 = 70, 70 + 10 = 80, and 80 + 5 = 85. The answer is 85.";
const std::string FORECAST = "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C";
const std::string FORECAST_ANSWER = "Monday will be sunny, with temperatures between 28°C and 32°C.";

// The contents of the tool messages the model received in its last request.
std::vector<std::string> tool_results(const json::array& requests) {
    // Only the last request counts: a chat request repeats the conversation so far, so its tool
    // messages are that conversation's results in order. Messages with other roles are passed
    // over, and an empty record gives an empty list.
    std::vector<std::string> out;
    if (requests.empty()) return out;
    for (const auto& m : requests.back().at("body").at("messages").as_array())
        if (m.at("role") == "tool") out.push_back(std::string(m.at("content").as_string()));
    return out;
}

// want owns its text, because several cases build it by joining strings on the spot; a bare
// pointer into such a temporary would dangle before the test runs.
struct SingleCase {
    const char* program;
    std::string want;
};

class SingleAgentPrograms : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleAgentPrograms, PrintWhatTheirShapeSays) {
    const auto& c = GetParam();
    const auto [r, requests] = run_recorded(c.program);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    ASSERT_FALSE(requests.empty());
    const auto results = tool_results(requests);
    ASSERT_FALSE(results.empty());
    // program is a character pointer, so it is wrapped in a string to compare text instead of
    // addresses. This one program is a weather agent; the others must have received exactly three
    // sums in order: 23 + 47 = 70, 70 + 10 = 80, 80 + 5 = 85.
    if (std::string(c.program) == "hello_world_langchain_lm_invoker") {
        EXPECT_EQ(requests.front().at("body").at("model"), "gpt-4o");
        EXPECT_NE(results.back().find("25°C"), std::string::npos) << results.back();
    } else {
        EXPECT_EQ(results, (std::vector<std::string>{"70", "80", "85"}));
    }
}

const std::string FRAME = "Query: " + Q + "\n\n";

// The stream programs differ in how they end the answer: hello_world_langgraph_stream leaves a
// blank line before its closing frame, while the two whose expected text is the bare ANSWER add no
// line break at all. The full program name serves as the test name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Programs, SingleAgentPrograms,
    ::testing::Values(
        SingleCase{"hello_world_langchain", ANSWER + "\n"},
        SingleCase{"hello_world_langchain_lm_invoker", "It is 25°C with clear skies in Tokyo.\n"},
        SingleCase{"hello_world_langgraph", "--- Agent: LangGraphArithmeticAgent ---\n" + FRAME +
                                                "Running arun...\n[arun] Final Response: " + ANSWER +
                                                "\n--- End of LangGraph Example ---\n"},
        SingleCase{"hello_world_langgraph_stream", "--- Agent: LangGraphArithmeticStreamAgent ---\n" + FRAME +
                                                       "Running arun_stream...\n" + ANSWER +
                                                       "\n\n--- End of LangGraph Stream Example ---\n"},
        SingleCase{"hello_world_langchain_stream", ANSWER},
        SingleCase{"hello_world_langgraph_stream_lm_invoker", ANSWER}),
    [](const auto& info) { return std::string(info.param.program); });

// The cases run in a loop inside one test, so they share a single refusing server. The plain TEST
// can reuse the suite name since the parameterized tests are registered under the Programs/
// prefix.
TEST(SingleAgentPrograms, AFailingModel) {
    // Single runs end the program with the agent's error; streams end with the error
    // mapping as their last chunk, which only the "Dict chunk" program shows.
    struct Case {
        const char* program;
        int exit_code;
        std::string out;         // the whole output, or its start when `err` is empty
        std::string err;         // what standard error holds
    };
    const std::string header = "--- Agent: LangGraphArithmeticStreamAgent ---\n" + FRAME + "Running arun_stream...\n";
    // The three single runs exit with 1 and name the agent on standard error; the four streams
    // exit with 0 as if they had finished. A stream's failure can therefore not be told from its
    // exit code.
    const std::vector<Case> cases = {
        {"hello_world_langgraph", 1, "--- Agent: LangGraphArithmeticAgent ---\n" + FRAME + "Running arun...\n",
         "Agent 'LangGraphArithmeticAgent': Graph execution failed: "},
        {"hello_world_langchain", 1, "", "Agent 'LangChainArithmeticAgent': Graph execution failed: "},
        {"hello_world_langchain_lm_invoker", 1, "", "Agent 'LangChainWeatherAgent': Error in sync 'run'. Original: "},
        {"hello_world_langgraph_stream", 0, header + "\n\n--- End of LangGraph Stream Example ---\n", ""},
        {"hello_world_langchain_stream", 0, "", ""},
        {"hello_world_langgraph_stream_lm_invoker", 0, "", ""},
        {"hello_world_langchain_stream_lm_invoker", 0, "Dict chunk: {'error': ", ""},
    };
    // A model server that answers every request with the provider's error (an empty
    // script), which no client retries.
    velk::testing::ScriptedModelServer refusing(velk::testing::Script::from_json(json::parse(R"({"models": {}})")));
    refusing.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const Result r = run_program(c.program, {.env = {{"OPENAI_BASE_URL", refusing.base_url() + "/v1"},
                                                         {"OPENAI_API_KEY", "k"}}});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // This program prints the error mapping, so its output is checked by start, middle and
        // end, and one line break in total shows that a single chunk was printed. The other
        // programs must match in full.
        if (std::string(c.program) == "hello_world_langchain_stream_lm_invoker") {
            EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
            EXPECT_NE(r.out.find("Streaming failed: "), std::string::npos) << r.out;
            EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        if (!c.err.empty()) { EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err; }
    }
}

struct McpCase {
    const char* program;
    const char* server;
    std::string want;
};

class LangGraphMcpPrograms : public ::testing::TestWithParam<McpCase> {};

TEST_P(LangGraphMcpPrograms, AnswerWithTheServersForecastTool) {
    const auto& c = GetParam();
    const auto [r, requests] = run_recorded(c.program, {}, c.server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    ASSERT_EQ(requests.size(), 2u);
    // The quotes belong to the search text, so a longer tool name that merely contains these words
    // doesn't match.
    EXPECT_NE(json::serialize(requests.front().at("body").at("tools")).find("\"get_weather_forecast\""), std::string::npos);
    // Equality with a one-element list shows both that the model got a single tool result and that
    // the message is the bare forecast text, with no JSON around it.
    EXPECT_EQ(tool_results(requests), std::vector<std::string>{FORECAST});
}

const std::string QUERY_LINE = "\nQuery: What's the weather forecast for monday?\n";

// Expected shapes differ by program. The langchain streams over SSE and stdio give the answer
// twice with nothing between, then a line break; the matching langgraph streams print it under a
// heading and repeat it after "Full response collected: "; the HTTP streams print it once with no
// line break. Names lose just "hello_world_", as cutting further would make langchain_mcp_http and
// langgraph_mcp_http collide.
INSTANTIATE_TEST_SUITE_P(
    Transports, LangGraphMcpPrograms,
    ::testing::Values(
        McpCase{"hello_world_langchain_mcp_http", "mcp_server_http", FORECAST_ANSWER + "\n"},
        McpCase{"hello_world_langchain_mcp_sse", "mcp_server_sse", FORECAST_ANSWER + "\n"},
        McpCase{"hello_world_langchain_mcp_stdio", nullptr, FORECAST_ANSWER + "\n"},
        McpCase{"hello_world_langgraph_mcp_http", "mcp_server_http", "Response: " + FORECAST_ANSWER + "\n"},
        McpCase{"hello_world_langgraph_mcp_sse", "mcp_server_sse", QUERY_LINE + "Response: " + FORECAST_ANSWER + "\n"},
        McpCase{"hello_world_langgraph_mcp_stdio", nullptr, QUERY_LINE + "Response: " + FORECAST_ANSWER + "\n"},
        McpCase{"hello_world_langchain_mcp_http_stream", "mcp_server_http", FORECAST_ANSWER},
        McpCase{"hello_world_langgraph_mcp_http_stream", "mcp_server_http", FORECAST_ANSWER},
        McpCase{"hello_world_langchain_mcp_sse_stream", "mcp_server_sse", FORECAST_ANSWER + FORECAST_ANSWER + "\n"},
        McpCase{"hello_world_langchain_mcp_stdio_stream", nullptr, FORECAST_ANSWER + FORECAST_ANSWER + "\n"},
        McpCase{"hello_world_langgraph_mcp_sse_stream", "mcp_server_sse",
                QUERY_LINE + "Streaming response:\n" + FORECAST_ANSWER + "\nFull response collected: " + FORECAST_ANSWER + "\n"},
        McpCase{"hello_world_langgraph_mcp_stdio_stream", nullptr,
                QUERY_LINE + "Streaming response:\n" + FORECAST_ANSWER + "\nFull response collected: " + FORECAST_ANSWER +
                    "\n"}),
    [](const auto& info) { return std::string(info.param.program).substr(sizeof("hello_world_") - 1); });

TEST(LangGraphMcpPrograms, WithoutTheServerTheToolFetchEndsTheProgram) {
    // What each program has written before the fetch fails.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"hello_world_langgraph_mcp_sse", QUERY_LINE},
        {"hello_world_langgraph_mcp_sse_stream", QUERY_LINE + "Streaming response:\n"},
        {"hello_world_langchain_mcp_sse_stream", ""},
        {"hello_world_langchain_mcp_http", ""},
        {"hello_world_langgraph_mcp_http_stream", ""},
    };
    const std::string port = unused_port();
    for (const auto& [program, written] : cases) {
        SCOPED_TRACE(program);
        const Result r = run_program(program, {.env = {{"MCP_EXAMPLE_PORT", port}}});
        // A failed tool load is fatal here, where the ADK programs exit with 0 and print the error
        // as their answer.
        EXPECT_EQ(r.exit_code, 1);
        // The match is exact: the langgraph SSE programs write their query line before they load
        // the tools, and the stream version its heading too. Moving the fetch earlier in a program
        // would change this text.
        EXPECT_EQ(r.out, written);
        EXPECT_NE(r.err.find("Failed to register MCP tools: "), std::string::npos) << r.err;
    }
}

struct MultiCase {
    const char* program;
    // Holds the quotes as well, since it is looked for in serialized JSON. The langchain program
    // has Weather_Agent with an underscore, the langgraph ones WeatherAgent, so the tool name
    // differs by case.
    const char* delegate_weather;
    std::string want;
};

class MultiAgentPrograms : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiAgentPrograms, CoordinatorDelegatesToBothSpecialists) {
    const auto& c = GetParam();
    const auto [r, requests] = run_recorded(c.program);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    // The record holds the calls of the coordinator and the specialists in one sequence. Its first
    // entry must offer the delegate tool, and its last must be the coordinator's, or the checks
    // below read the wrong conversation.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_NE(json::serialize(requests.front().at("body").at("tools")).find(c.delegate_weather), std::string::npos);
    // The coordinator's last call saw both specialists' answers.
    const auto results = tool_results(requests);
    // Just two results, because the last request contains the coordinator's own messages and not
    // the specialists' tool traffic. The order is fixed too: weather, then arithmetic.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0].find("Tokyo: 25°C, clear skies."), std::string::npos) << results[0];
    EXPECT_NE(results[1].find("5 + 7 = 12."), std::string::npos) << results[1];
}

const std::string MULTI_ANSWER = "Response: The weather in Tokyo is 25°C with clear skies, and 5 + 7 is 12.\n";
const std::string MULTI_FRAME =
    "--- Agents Initialized ---\n\n--- Running query: What is the weather in Tokyo and what is 5 + 7? ---\n";

INSTANTIATE_TEST_SUITE_P(
    Programs, MultiAgentPrograms,
    ::testing::Values(MultiCase{"hello_world_multi_agent_langchain", "\"delegate_to_Weather_Agent\"", MULTI_ANSWER},
                      MultiCase{"hello_world_multi_agent_langgraph", "\"delegate_to_WeatherAgent\"", MULTI_FRAME + MULTI_ANSWER},
                      MultiCase{"hello_world_multi_agent_langgraph_lm_invoker", "\"delegate_to_WeatherAgent\"",
                                MULTI_FRAME + MULTI_ANSWER}),
    [](const auto& info) { return std::string(info.param.program); });

// ---------------------------------------------------------------- platform tools

struct PlatformPrograms : ::testing::Test {
    // Points the program at the fake platform and names the file for its recorded model requests;
    // a test that checks tool results hands the same path to read_requests() once the program has
    // ended.
    RunOptions options(const std::string& file) {
        RunOptions o;
        o.env = {{"QIRA_API_BASE_URL", platform.base_url()},
                 {"QIRA_API_KEY", "example-key"},
                 {"VELK_EXAMPLE_MODEL_REQUESTS", file}};
        return o;
    }
    // GoogleTest builds a new fixture for each test, so every test has its own fake server object
    // and must script the replies it needs.
    FakePlatformServer platform;
};

TEST_F(PlatformPrograms, PullRequestAgentFetchesUnderTheDefaultOwner) {
    // Has to equal the key that options() puts into QIRA_API_KEY.
    platform.require_key("example-key");
    // The probe for projects has to find one; with an empty list, as in the next test, the tool
    // reports the connector unavailable.
    platform.script("POST /github/list_projects", {FakeResponse{.body = json::parse(R"({"data": [{"id": 1}]})")}});
    // Two replies for two calls, in order: 1000, then 1500. The body "long" is a marker that must
    // not show up in the tool result.
    platform.script("POST /github/get_pull",
                    {FakeResponse{.body = json::parse(R"({"data": {"number": 1000, "state": "merged", "body": "long"}})")},
                     FakeResponse{.body = json::parse(R"({"data": {"number": 1500, "state": "merged", "body": "long"}})")}});
    const std::string file = requests_file("qira");
    const Result r = run_program("hello_world_langgraph_qira", options(file));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string query = "Get me PR data for PR numbers 1000 and 1500 in the repository velk-agents";
    EXPECT_EQ(r.out, "--- Agent: GitHubPRDetailsAgent ---\nQuery: " + query +
                         "\n\nRunning arun...\n[arun] Final Response: PR #1000 and PR #1500 of KWZ-ADMIN/velk-agents are "
                         "both merged.\n--- End of LangGraph QIRA Example ---\n");
    const auto pulls = platform.requests("POST /github/get_pull");
    ASSERT_EQ(pulls.size(), 2u);
    // The query names only the repository, so the owner in this request comes from the program's
    // side. Boost.JSON compares objects without regard to key order.
    EXPECT_EQ(pulls[0].body, json::parse(R"({"owner": "KWZ-ADMIN", "repo": "velk-agents", "pull_number": 1000})"));
    const auto results = tool_results(read_requests(file));
    // Two fetches but one result: a single tool message covers both numbers, which is why "1500"
    // is looked for in results[0].
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("1500"), std::string::npos);
    EXPECT_EQ(results[0].find("long"), std::string::npos) << "bodies are left out: " << results[0];
}

TEST_F(PlatformPrograms, PullRequestAgentAnswersWithWhatTheToolReturned) {
    // The platform's probe finds no project: the tool reports the connector unavailable,
    // and the offline answer says so instead of claiming what it could not see.
    platform.script("POST /github/list_projects", {FakeResponse{.body = json::parse(R"({"data": []})")}});
    const std::string file = requests_file("qira_unavailable");
    const Result r = run_program("hello_world_langgraph_qira", options(file));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(platform.requests("POST /github/get_pull").empty());
    const auto results = tool_results(read_requests(file));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("QIRA Connector is unavailable."), std::string::npos) << results[0];
    EXPECT_EQ(r.out.find("merged"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[arun] Final Response: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("QIRA Connector is unavailable."), std::string::npos) << r.out;
}

TEST_F(PlatformPrograms, PullRequestAgentNeedsThePlatformSettings) {
    RunOptions o;
    // Both names are passed without a value instead of being left out; the program must then
    // report them as not provided and stop.
    o.env = {{"QIRA_API_BASE_URL", std::nullopt}, {"QIRA_API_KEY", std::nullopt}};
    const Result r = run_program("hello_world_langgraph_qira", o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("QIRA_API_BASE_URL and QIRA_API_KEY must be provided"), std::string::npos) << r.err;
}

TEST_F(PlatformPrograms, TwitterAgentUsesTheGeneratedTools) {
    // The tools come from what the platform describes: /modules lists the apps, /twitter/tools
    // gives the schema, and the call goes to /twitter/tweet_search, a path that matches the action
    // and endpoint values in that schema.
    platform.script("GET /modules", {FakeResponse{.body = json::parse(R"(["github", "twitter"])")}});
    platform.script("GET /twitter/tools", {FakeResponse{.body = json::parse(R"([{"name": "tweet_search",
        "description": "Search tweets", "action": "twitter", "endpoint": "tweet_search",
        "parameters": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]}}])")}});
    platform.script("POST /twitter/tweet_search",
                    {FakeResponse{.body = json::parse(R"({"data": [{"text": "tweet one"}, {"text": "tweet two"}]})")}});
    const std::string file = requests_file("twitter");
    const Result r = run_program("hello_world_langgraph_qira_twitter", options(file));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "--- Agent: QIRAConnectorTwitterAgent ---\nQuery: Get 3 tweets about the latest Air India Incident\n"
                     "\nRunning arun...\n[arun] Final Response: Here are 3 tweets about the latest Air India incident.\n"
                     "--- End of LangGraph Example ---\n");
    ASSERT_EQ(platform.requests("POST /twitter/tweet_search").size(), 1u);
    // The tool argument is a short phrase, not the user's full sentence. Indexing [0] relies on
    // the fatal size check just above.
    EXPECT_EQ(platform.requests("POST /twitter/tweet_search")[0].body.at("query"), "Air India incident");
    const auto results = tool_results(read_requests(file));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("tweet two"), std::string::npos) << results[0];
}

TEST_F(PlatformPrograms, TwitterAgentWithoutTheAppFailsBeforeItsHeader) {
    // The list lacks "twitter", so the program has to fail at the app name; that is why no reply
    // is scripted for the tools path.
    platform.script("GET /modules", {FakeResponse{.body = json::parse(R"(["github"])")}});
    const Result r = run_program("hello_world_langgraph_qira_twitter", options(requests_file("twitter_none")));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Invalid app name: twitter"), std::string::npos) << r.err;
}

}  // namespace
