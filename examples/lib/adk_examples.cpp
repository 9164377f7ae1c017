/*
 * Runs the Google ADK agent examples: a calculator agent with one local addition tool, and a
 * weather agent whose tools come from an MCP server over HTTP, SSE or stdio, each in a plain and a
 * streaming form. Each entry function hands run_example an offline script and a callable that
 * creates the example coroutine. The coroutine builds its agent, prints to the caller's stream and
 * awaits either one final result or a series of chunks. Script, query and tool name belong
 * together: the scripted calls name the tool and arguments that the matching agent and query use.
 */
#include "adk_examples.hpp"

#include "mcp_configs.hpp"
#include "tools/adk_arithmetic_tools.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"

#include <velk/text.hpp>


namespace velk_examples {

namespace json = boost::json;
using velk_agents::agent::GoogleADKAgent;
using velk_agents::agent::GoogleADKAgentOptions;
namespace arithmetic = velk_agents::examples::tools::adk_arithmetic_tools;
namespace configs = velk_agents::examples::mcp_configs::configs;

namespace {

// The four scripts below repeat this name as their key under "models", so a change here has to be
// made there too.
constexpr const char* ADK_MODEL = "gemini-2.0-flash";
// The scripted calls carry the running totals of this query: 23 + 47 = 70, 70 + 10 = 80, 80 + 5 =
// 85. Other figures here need other scripts.
constexpr const char* ARITHMETIC_QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";
constexpr const char* FORECAST_QUERY = "What's the weather forecast for monday?";

// Offline answers: three additions, then the total.
constexpr const char* CALCULATOR_SCRIPT = R"({"models": {"gemini-2.0-flash": [
  {"tool_calls": [{"id": "call_1", "name": "sum_numbers", "args": {"a": 23, "b": 47}}]},
  {"tool_calls": [{"id": "call_2", "name": "sum_numbers", "args": {"a": 70, "b": 10}}]},
  {"tool_calls": [{"id": "call_3", "name": "sum_numbers", "args": {"a": 80, "b": 5}}]},
  {"text": "23 + 47 = 70, then 70 + 10 = 80, and 80 + 5 = 85. The final answer is 85."}
]}})";

// Calls add_numbers, not sum_numbers, because that is the function the streaming calculator is
// given. The answer is split into chunks, whose trailing spaces keep the sentences apart when they
// are written one after another.
constexpr const char* STREAMING_CALCULATOR_SCRIPT = R"({"models": {"gemini-2.0-flash": [
  {"tool_calls": [{"id": "call_1", "name": "add_numbers", "args": {"a": 23, "b": 47}}]},
  {"tool_calls": [{"id": "call_2", "name": "add_numbers", "args": {"a": 70, "b": 10}}]},
  {"tool_calls": [{"id": "call_3", "name": "add_numbers", "args": {"a": 80, "b": 5}}]},
  {"chunks": ["First, 23 + 47 = 70. ", "Then 70 + 10 = 80. ", "Finally 80 + 5 = 85."]}
]}})";

constexpr const char* FORECAST_SCRIPT = R"({"models": {"gemini-2.0-flash": [
  {"tool_calls": [{"id": "call_1", "name": "get_weather_forecast", "args": {"day": "monday"}}]},
  {"text": "The forecast for Monday is sunny, with temperatures between 28°C and 32°C."}
]}})";

constexpr const char* STREAMING_FORECAST_SCRIPT = R"({"models": {"gemini-2.0-flash": [
  {"tool_calls": [{"id": "call_1", "name": "get_weather_forecast", "args": {"day": "monday"}}]},
  {"chunks": ["I called the forecast tool for monday. ", "Monday will be sunny, ", "between 28°C and 32°C."]}
]}})";

// Builds the agent both calculator examples share; they differ in name, instruction and the single
// tool, which is moved into the options. The tool's name has to match the one used in the
// instruction and in the script.
std::shared_ptr<GoogleADKAgent> calculator(std::string name, std::string instruction,
                                           velk::adk::FunctionPtr tool) {
    GoogleADKAgentOptions options;
    options.tools = std::vector<velk_agents::agent::AdkToolArg>{std::move(tool)};
    // The scripts hold four model turns, three tool calls and the answer; check this limit when
    // adding steps.
    options.max_iterations = 5;
    return GoogleADKAgent::create(std::move(name), std::move(instruction), ADK_MODEL, std::move(options));
}

}  // namespace

namespace hello_world_google_adk {

// Holds `out` by reference across suspension and also passes its address to the tool, so the
// stream must outlive the whole run.
boost::asio::awaitable<void> google_adk_example(std::ostream& out) {
    auto agent = calculator("GoogleADKCalculator",
                            join_instruction({"You are a calculator assistant. When asked math problems,",
                                              "extract numbers and call sum_numbers tool to add them.",
                                              "For multi-step problems, use multiple tool calls."}),
                            arithmetic::sum_numbers_function(&out));
    out << "--- Agent: GoogleADKCalculator ---\n";
    out << "Query: " << ARITHMETIC_QUERY << "\n";
    // Flushed so that the heading is visible while the agent is still working.
    out << "\nRunning arun...\n" << std::flush;
    auto run = agent->arun(ARITHMETIC_QUERY);
    const json::object result = co_await std::move(run);
    out << "[arun] Final Response: " << output_or_none(result) << "\n";
    out << "--- End of Google ADK Example ---\n" << std::flush;
}

// An ordinary function inside its namespace, not the program's entry point. The lambda delays
// building the agent until run_example calls it.
int main(std::ostream& out) {
    return run_example(Provider::google, CALCULATOR_SCRIPT, out, [&] { return google_adk_example(out); });
}

}  // namespace hello_world_google_adk

namespace hello_world_google_adk_stream {

boost::asio::awaitable<void> google_adk_example_stream(std::ostream& out) {
    auto agent = calculator("GoogleADKStreamingCalculator",
                            join_instruction({"You are a calculator assistant. When asked math problems,",
                                              "extract numbers and call add_numbers tool to add them.",
                                              "Explain your steps clearly for streaming demonstration."}),
                            arithmetic::add_numbers_function());
    out << "--- Agent: GoogleADKStreamingCalculator ---\n";
    out << "Query: " << ARITHMETIC_QUERY << "\n";
    out << "\nRunning arun_stream...\n";
    out << "Streaming response:\n" << std::flush;
    co_await write_stream_chunks(agent->arun_stream(ARITHMETIC_QUERY), out, OtherChunks::as_text);
    // The leading newline ends the streamed text, whose last scripted chunk has none.
    out << "\n--- End of Google ADK Streaming Example ---\n" << std::flush;
}

int main(std::ostream& out) {
    return run_example(Provider::google, STREAMING_CALCULATOR_SCRIPT, out, [&] { return google_adk_example_stream(out); });
}

}  // namespace hello_world_google_adk_stream

boost::asio::awaitable<void> google_adk_mcp_example(McpTransport transport, bool stream, std::ostream& out) {
    // `label` and `transport_words` are either both set or both null; the null ones must never be
    // written to a stream.
    struct Variant {
        const char* name;
        const char* label;  // "SSE", "Stdio"; none for the plain HTTP pair
        const char* transport_words;
    };
    // Rows are picked by the numeric value of `transport` and columns by `stream`, so the row
    // order must follow the enumerators. For example, sse (row 1) with streaming (column 1) gives
    // "GoogleADKMCPSSEStream".
    static const Variant variants[3][2] = {
        {{"GoogleADKMCPHTTP", nullptr, nullptr}, {"GoogleADKMCPHTTPStream", nullptr, nullptr}},
        {{"GoogleADKMCPSSE", "SSE", "MCP SSE"}, {"GoogleADKMCPSSEStream", "SSE", "MCP SSE"}},
        {{"GoogleADKMCPStdio", "Stdio", "MCP stdio"}, {"GoogleADKMCPStdioStream", "Stdio", "MCP stdio"}},
    };
    const Variant& v = variants[static_cast<int>(transport)][stream ? 1 : 0];

    const std::string instruction =
        stream ? join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                                   "For weather, specify the day in lowercase (e.g., 'monday').",
                                   "Explain your steps clearly for streaming demonstration."})
               : join_instruction({"You are a helpful assistant that can provide weather forecasts.",
                                   "For weather, specify the day in lowercase (e.g., 'monday')."});
    GoogleADKAgentOptions options;
    // No local tools: get_weather_forecast, which the scripts call, has to come from the MCP
    // server added below, before the run starts.
    options.tools = std::vector<velk_agents::agent::AdkToolArg>{};
    options.max_iterations = 5;
    auto agent = GoogleADKAgent::create(v.name, instruction, ADK_MODEL, std::move(options));
    // There is no default case, so a new transport needs a case here as well as a row in the table
    // above.
    switch (transport) {
    case McpTransport::http: agent->add_mcp_server(configs::mcp_config_http()); break;
    case McpTransport::sse: agent->add_mcp_server(configs::mcp_config_sse()); break;
    case McpTransport::stdio: agent->add_mcp_server(configs::mcp_config_stdio()); break;
    }

    if (!v.label) {
        // The HTTP pair prints no frame at all.
        if (stream) {
            co_await write_stream_chunks(agent->arun_stream(FORECAST_QUERY), out, OtherChunks::as_text);
        } else {
            auto run = agent->arun(FORECAST_QUERY);
            const json::object result = co_await std::move(run);
            out << "Response: " << output_or_none(result) << "\n" << std::flush;
        }
        // Without this return the HTTP pair would go on to the framed output, writing null words
        // and running the query a second time.
        co_return;
    }

    out << "--- Agent: " << v.name << " ---\n";
    out << "Query: " << FORECAST_QUERY << "\n";
    if (stream) {
        out << "\nRunning arun_stream with " << v.transport_words << " tools...\n";
        out << "Streaming response:\n" << std::flush;
        co_await write_stream_chunks(agent->arun_stream(FORECAST_QUERY), out, OtherChunks::as_text);
        out << "\n--- End of Google ADK MCP " << v.label << " Streaming Example ---\n" << std::flush;
    } else {
        out << "\nRunning arun with " << v.transport_words << " tools...\n" << std::flush;
        auto run = agent->arun(FORECAST_QUERY);
        const json::object result = co_await std::move(run);
        out << "[arun] Final Response: " << output_or_none(result) << "\n";
        out << "--- End of Google ADK MCP " << v.label << " Example ---\n" << std::flush;
    }
}

// The script depends on `stream` alone, since the three transports ask the same question and
// expect the same tool call. The lambda captures the parameters by reference, so it may only be
// called before this function returns.
int google_adk_mcp_main(McpTransport transport, bool stream, std::ostream& out) {
    return run_example(Provider::google, stream ? STREAMING_FORECAST_SCRIPT : FORECAST_SCRIPT, out,
                       [&] { return google_adk_mcp_example(transport, stream, out); });
}

}  // namespace velk_examples
