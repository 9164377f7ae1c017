// The Google ADK example programs, run offline: the calculators and the MCP weather agents
// over streamable HTTP, SSE and stdio.

#include "program_runner.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace example_programs_test;

// The calculator programs print this query back, and the expected outputs below are joined from
// it, so a change of wording in the programs must be made here too.
const std::string ARITHMETIC_QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";
// Searched for inside serialized JSON. Boost.JSON writes non-ASCII characters as plain UTF-8
// rather than as escapes, so the degree signs match byte for byte.
const std::string FORECAST = "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C";

// The texts of the function responses the model received, in order.
std::vector<std::string> function_responses(const json::array& requests) {
    std::vector<std::string> out;
    // back() on an empty array is undefined, so a run that recorded nothing yields an empty list
    // and the callers' size checks report it.
    if (requests.empty()) return out;
    // Only the last request is read, because each request repeats the conversation so far: after
    // three tool calls the fourth request holds all three responses. Adding up the requests would
    // count the earlier ones again.
    const auto& last = requests.back().at("body").at("contents").as_array();
    for (const auto& content : last)
        for (const auto& part : content.at("parts").as_array())
            if (const auto* r = part.as_object().if_contains("functionResponse"))
                out.push_back(json::serialize(r->at("response")));
    return out;
}

TEST(HelloWorldGoogleAdk, PrintsEveryToolCallBeforeTheAnswer) {
    const auto [r, requests] = run_recorded("hello_world_google_adk");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole output is compared, so a missing, extra or reordered tool line fails. Each sum
    // feeds the next call: 23 + 47 = 70, 70 + 10 = 80, 80 + 5 = 85.
    EXPECT_EQ(r.out, "--- Agent: GoogleADKCalculator ---\n"
                     "Query: " + ARITHMETIC_QUERY + "\n"
                     "\nRunning arun...\n"
                     "Tool executed: sum_numbers(23, 47)\n"
                     "Tool executed: sum_numbers(70, 10)\n"
                     "Tool executed: sum_numbers(80, 5)\n"
                     "[arun] Final Response: 23 + 47 = 70, then 70 + 10 = 80, and 80 + 5 = 85. The final answer is 85.\n"
                     "--- End of Google ADK Example ---\n");
    // Three requests each lead to a tool call, and a fourth carries the last sum and gets the
    // final text.
    ASSERT_EQ(requests.size(), 4u);
    const json::object& first = requests.front().at("body").as_object();
    // The prompt is searched in its serialized form, where a line break is the two characters
    // backslash and n; hence the doubled backslash in the literal.
    EXPECT_NE(json::serialize(first.at("systemInstruction")).find(
                  "You are a calculator assistant. When asked math problems,\\n        extract numbers"),
              std::string::npos);
    const auto declared = json::serialize(first.at("tools"));
    EXPECT_NE(declared.find("\"sum_numbers\""), std::string::npos);
    // The model got the real sums back.
    const auto responses = function_responses(requests);
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_NE(responses[0].find("70"), std::string::npos);
    EXPECT_NE(responses[2].find("85"), std::string::npos);
}

TEST(HelloWorldGoogleAdk, StreamsChunksBackToBack) {
    const Result r = run_program("hello_world_google_adk_stream");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "--- Agent: GoogleADKStreamingCalculator ---\n"
                     "Query: " + ARITHMETIC_QUERY + "\n"
                     "\nRunning arun_stream...\n"
                     "Streaming response:\n"
                     "First, 23 + 47 = 70. Then 70 + 10 = 80. Finally 80 + 5 = 85."
                     "\n--- End of Google ADK Streaming Example ---\n");
}

TEST(HelloWorldGoogleAdk, AFailedModelCallStillPrintsTheFrame) {
    // A base address where nothing listens: the run fails, the program reports it as output.
    const Result r = run_program("hello_world_google_adk",
                                 {.env = {{"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:9"}, {"GOOGLE_API_KEY", "k"}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // wording after "Error in agent execution: " is left open, so the output is checked in pieces.
    EXPECT_EQ(r.out.rfind("--- Agent: GoogleADKCalculator ---\n", 0), 0u);
    EXPECT_NE(r.out.find("[arun] Final Response: Error in agent execution: "), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("--- End of Google ADK Example ---\n")) << r.out;
    EXPECT_EQ(r.out.find("Tool executed"), std::string::npos);
}

// The members are bare pointers, so what they point to must outlive the tests; literals and the
// constant strings at namespace scope do.
struct McpCase {
    const char* program;
    const char* server;  // the HTTP server to start; none for stdio
    const char* want;    // expected standard output
};

class AdkMcpPrograms : public ::testing::TestWithParam<McpCase> {};

TEST_P(AdkMcpPrograms, AnswerWithTheServersForecastTool) {
    const McpCase& c = GetParam();
    // For the stdio cases c.server is null, so the test names no server to start.
    const auto [r, requests] = run_recorded(c.program, {}, c.server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    // One request in which the model asks for the tool, and one that brings back its result.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(json::serialize(requests.front().at("body").at("tools")).find("get_weather_forecast"), std::string::npos);
    const auto responses = function_responses(requests);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_NE(responses[0].find(FORECAST), std::string::npos) << responses[0];
}

// Strings at namespace scope in one file are built in order of definition, so these pieces have to
// stay above the expected outputs joined from them.
const std::string FRAME_QUERY = "Query: What's the weather forecast for monday?\n";
const std::string ONE_PIECE = "The forecast for Monday is sunny, with temperatures between 28°C and 32°C.";
const std::string STREAMED = "I called the forecast tool for monday. Monday will be sunny, between 28°C and 32°C.";

const std::string HTTP_WANT = "Response: " + ONE_PIECE + "\n";
const std::string SSE_WANT = "--- Agent: GoogleADKMCPSSE ---\n" + FRAME_QUERY + "\nRunning arun with MCP SSE tools...\n" +
                             "[arun] Final Response: " + ONE_PIECE + "\n--- End of Google ADK MCP SSE Example ---\n";
const std::string SSE_STREAM_WANT = "--- Agent: GoogleADKMCPSSEStream ---\n" + FRAME_QUERY +
                                    "\nRunning arun_stream with MCP SSE tools...\nStreaming response:\n" + STREAMED +
                                    "\n--- End of Google ADK MCP SSE Streaming Example ---\n";
const std::string STDIO_WANT = "--- Agent: GoogleADKMCPStdio ---\n" + FRAME_QUERY +
                               "\nRunning arun with MCP stdio tools...\n[arun] Final Response: " + ONE_PIECE +
                               "\n--- End of Google ADK MCP Stdio Example ---\n";
const std::string STDIO_STREAM_WANT = "--- Agent: GoogleADKMCPStdioStream ---\n" + FRAME_QUERY +
                                      "\nRunning arun_stream with MCP stdio tools...\nStreaming response:\n" + STREAMED +
                                      "\n--- End of Google ADK MCP Stdio Streaming Example ---\n";

// The name generator cuts the shared prefix; sizeof also counts the closing null character, hence
// the minus one. "hello_world_google_adk_mcp_sse_stream" becomes "sse_stream". GoogleTest needs
// names that are unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Transports, AdkMcpPrograms,
    ::testing::Values(McpCase{"hello_world_google_adk_mcp_http", "mcp_server_http", HTTP_WANT.c_str()},
                      McpCase{"hello_world_google_adk_mcp_http_stream", "mcp_server_http", STREAMED.c_str()},
                      McpCase{"hello_world_google_adk_mcp_sse", "mcp_server_sse", SSE_WANT.c_str()},
                      McpCase{"hello_world_google_adk_mcp_sse_stream", "mcp_server_sse", SSE_STREAM_WANT.c_str()},
                      McpCase{"hello_world_google_adk_mcp_stdio", nullptr, STDIO_WANT.c_str()},
                      McpCase{"hello_world_google_adk_mcp_stdio_stream", nullptr, STDIO_STREAM_WANT.c_str()}),
    [](const auto& info) { return std::string(info.param.program).substr(sizeof("hello_world_google_adk_mcp_") - 1); });

// The parameterized tests are registered as Transports/AdkMcpPrograms, so this plain TEST can
// share the name without mixing fixtures with them.
TEST(AdkMcpPrograms, WithoutTheServerTheErrorIsTheAnswer) {
    // Nothing listens on this port: the tool load fails before any session exists.
    const std::string port = unused_port();

    const Result http = run_program("hello_world_google_adk_mcp_http", {.env = {{"MCP_EXAMPLE_PORT", port}}});
    ASSERT_EQ(http.exit_code, 0) << http.err;
    EXPECT_EQ(http.out.rfind("Response: Error in agent execution: Failed to load tools from MCP servers: ", 0), 0u)
        << http.out;
    // The agent's own failure result: the session id goes to the log line, not the output.
    EXPECT_EQ(http.out.find("(Session: "), std::string::npos) << http.out;
    EXPECT_NE(http.err.find("(Session: unknown_due_to_early_error)"), std::string::npos);
    // One line break in total means the error stayed on a single line and nothing was printed on a
    // line after it.
    EXPECT_EQ(std::count(http.out.begin(), http.out.end(), '\n'), 1);

    const Result sse = run_program("hello_world_google_adk_mcp_sse_stream", {.env = {{"MCP_EXAMPLE_PORT", port}}});
    ASSERT_EQ(sse.exit_code, 0) << sse.err;
    EXPECT_NE(sse.out.find("Streaming response:\nError in streaming setup: Failed to load tools from MCP servers: "),
              std::string::npos)
        << sse.out;
    EXPECT_TRUE(sse.out.ends_with("\n--- End of Google ADK MCP SSE Streaming Example ---\n")) << sse.out;
}

}  // namespace
