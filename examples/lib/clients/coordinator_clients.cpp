// The coordinator over its image and table sub-agents, asked for both in one request: one
// reply with an artifact report, or the stream of whole chunks.

#include "clients/artifact_report.hpp"
#include "clients/chunk_rules.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"
#include "clients/programs.hpp"

#include <velk/env.hpp>
#include <velk/errors.hpp>
#include <velk/text.hpp>

#include <boost/json/value_from.hpp>

#include <memory>

namespace velk_agents::examples::clients {

namespace {

using velk_agents::agent::BaseAgent;

// Used only in the printed hints; nothing here starts the server. The path is relative, so the
// hint works from the directory that contains build.
constexpr std::string_view COORDINATOR_START = "build/examples/hello_world_a2a_multi_agent_coordinator_server";

// Gives the reason the request failed, if it did.
boost::asio::awaitable<std::optional<std::string>> test_combined_request(ClientContext ctx, std::shared_ptr<BaseAgent> client_agent,
                                                   velk::a2a::AgentCard coordinator_card) {
    const std::string query =
        "Generate a data table with 5 rows and 3 columns showing Name, Age, and City, and create a simple blue "
        "image with the text 'Hello World'.";
    ctx.out << "--- Test 1: Combined Request (Image + Table) ---\n";
    ctx.out << "Query: " << query << "\n";
    // This is a plain call, not an awaited one, so the coroutine holds its thread until the
    // complete reply is back.
    auto result = client_agent->send_to_agent(coordinator_card, boost::json::value(query));
    const boost::json::value reply = printable(result);
    ctx.out << "Result: " << velk::py_repr(reply) << "\n";
    auto failure = result_failure(result);
    // The raw result is printed above even for a failed request, but the artifact report is made
    // only for a successful one. A failure is not written to the error stream here; it goes back
    // as the return value, and coordinator_main turns it into the exit status.
    if (!failure) handle_artifacts(ctx.out, reply, "Combined Request", COORDINATOR_REPORT);
    ctx.out << "\n";
    co_return failure;
}

// Discovers the coordinator, sends it the combined request and maps the outcome to an exit status.
// An empty discovery or an exception other than a cancellation ends with a hint on ctx.out and
// status 0, while a request that comes back as failed ends with what report_failure gives.
boost::asio::awaitable<int> coordinator_main(ClientContext ctx) {
    std::shared_ptr<BaseAgent> client_agent = make_graph_agent(
        GraphAgentName::LangGraphAgent, "ClientAgent",
        "You are a helpful client that can communicate with specialized agents via A2A.",
        ChatOpenAIModel{.model = "gpt-4.1", .streaming = true}, /*empty_tools=*/true);
    const int port = ctx.port_or(ARTIFACT_PORT);
    ctx.out << "=== Multi-Agent Coordinator Client ===\n\n";
    ctx.out << "Discovering available agents...\n";
    // Both outcomes are declared outside the try block so that they can be examined after it. An
    // exception lands in failure, and a request that returned normally but did not succeed leaves
    // its reason in request_failure. At most one of them is set, since a throw skips the
    // assignment of the other.
    std::exception_ptr failure;
    std::optional<std::string> request_failure;
    try {
        auto agents = discover_at(port);
        if (agents.empty()) {
            ctx.out << "No agents found. Make sure the server is running on " << base_address(port) << "\n";
            co_return 0;
        }
        // Only the first discovered agent is used, however many there are; the emptiness check
        // above is what makes front() valid.
        const auto coordinator_card = agents.front();
        ctx.out << "Found coordinator: " << coordinator_card.name << "\n";
        ctx.out << "Description: " << coordinator_card.description << "\n";
        ctx.out << "Skills: " << coordinator_card.skills.size() << " available\n\n";
        request_failure = co_await test_combined_request(ctx, client_agent, coordinator_card);
    } catch (...) {
        failure = std::current_exception();
        // A cancellation must leave the coroutine as an exception. Without this rethrow it would
        // be printed as a connection error and the program would end with status 0.
        if (velk::is_cancellation(failure)) throw;
    }
    // The try block covers discovery as well as the request, so an exception from either one gets
    // this same wording.
    if (failure) {
        ctx.out << "Error connecting to coordinator: " << velk::error_text(failure) << "\n";
        ctx.out << "Make sure the server is running: " << COORDINATOR_START << "\n";
    }
    if (request_failure) co_return report_failure(ctx.err, *request_failure);
    co_return 0;
}

boost::asio::awaitable<int> coordinator_streaming_main(ClientContext ctx) {
    std::shared_ptr<BaseAgent> client_agent = make_graph_agent(
        GraphAgentName::LangGraphAgent, "StreamingClientAgent",
        "You are a helpful client that can communicate with specialized agents via A2A streaming.",
        std::string("openai/gpt-4o-mini"), /*empty_tools=*/true);
    const int port = ctx.port_or(ARTIFACT_PORT);
    const std::string query = "Generate a data table with 5 rows and create a blue image with text 'Hello World'";
    const std::string separator(50, '-');
    ctx.out << "=== Multi-Agent Coordinator Streaming Client ===\n\n";
    ctx.out << "Discovering available agents...\n";
    std::exception_ptr failure;
    // Declared before the try block because it is asked twice: inside, whether the stream failed,
    // and at the end, for the exit status.
    StreamEnd end;
    try {
        auto agents = discover_at(port);
        if (agents.empty()) {
            ctx.out << "No agents found. Make sure the server is running on " << base_address(port) << "\n";
            ctx.out << "Start server with: " << COORDINATOR_START << "\n";
            co_return 0;
        }
        const auto card = agents.front();
        ctx.out << "Found coordinator: " << card.name << "\n";
        ctx.out << "Description: " << card.description << "\n\n";
        ctx.out << "Query: " << query << "\n\n";
        ctx.out << "Streaming response:\n" << separator << "\n";
        auto stream = client_agent->astream_to_agent(card, boost::json::value(query));
        // The callback captures ctx and separator by reference. Both live in this coroutine's
        // frame, which stays alive while the awaited follow runs.
        co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
            print_framed_chunk(ctx.out, chunk, separator);
            // Flushing after each chunk makes it visible on arrival; otherwise a buffered stream
            // could hold back the progress until the end.
            ctx.out.flush();
        });
        // The closing lines are for a stream that did not fail. A failed stream skips them and
        // falls through to end.report below.
        if (!end.failed()) ctx.out << separator << "\n" << "Streaming completed.\n";
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) {
        ctx.out << "Error connecting to coordinator: " << velk::error_text(failure) << "\n";
        ctx.out << "Make sure the server is running: " << COORDINATOR_START << "\n";
        // Returning here keeps end.report from being asked about a stream that was cut short by an
        // exception or was never opened.
        co_return 0;
    }
    // Pushes out everything printed so far before a failure is written to ctx.err, so the two keep
    // their order when they share a terminal.
    ctx.out.flush();
    co_return end.report(ctx.err);
}

}  // namespace

int hello_world_a2a_multi_agent_coordinator_client_main(ClientContext ctx) {
    velk::load_dotenv();
    // The inner lambda only creates the coroutine. It captures ctx by reference, but
    // coordinator_main takes its context by value, so the coroutine works on its own copy.
    return run_program(ctx.err, [&] { return run_async_main([&] { return coordinator_main(ctx); }); });
}

int hello_world_a2a_multi_agent_coordinator_client_streaming_main(ClientContext ctx) {
    velk::load_dotenv();
    return run_program(ctx.err, [&] { return run_async_main([&] { return coordinator_streaming_main(ctx); }); });
}

}  // namespace velk_agents::examples::clients
