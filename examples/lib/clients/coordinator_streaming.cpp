// Example A2A streaming client for Multi-Agent Coordinator System: the coordinator is asked
// for a data table and an image in one request, and every chunk of its reply stream is
// printed whole as it arrives, so that the raw progress of the coordinated task shows.

#include "clients/coordinator_streaming.hpp"

#include "clients/chunk_rules.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"

#include <velk/env.hpp>
#include <velk/errors.hpp>

#include <memory>

namespace velk_agents::examples::clients {

namespace {

using velk_agents::agent::BaseAgent;

constexpr std::string_view COORDINATOR_START =
    "build/examples/hello_world_a2a_multi_agent_coordinator_server";

// Main function demonstrating the Multi-Agent Coordinator streaming client.
boost::asio::awaitable<int> coordinator_streaming_main(std::ostream* out_stream, std::ostream* err,
                                                       int port) {
    // Both stream pointers must be non-null and must outlive the coroutine, which stores only the
    // pointers. The caller below meets this by passing the addresses of its own reference
    // parameters.
    std::ostream& out = *out_stream;
    std::shared_ptr<BaseAgent> client_agent = make_graph_agent(
        GraphAgentName::LangGraphAgent, "StreamingClientAgent",
        "You are a helpful client that can communicate with specialized agents via A2A streaming.",
        std::string("openai/gpt-4o-mini"), /*empty_tools=*/true);
    const std::string query =
        "Generate a data table with 5 rows and create a blue image with text 'Hello World'";
    const std::string separator(50, '-');
    out << "=== Multi-Agent Coordinator Streaming Client ===\n\n";
    out << "Discovering available agents...\n";
    std::exception_ptr failure;
    StreamEnd end;
    try {
        auto agents = discover_at(port);
        if (agents.empty()) {
            out << "No agents found. Make sure the server is running on " << base_address(port) << "\n";
            out << "Start server with: " << COORDINATOR_START << "\n";
            // Finding no agent counts as a normal end: the hint goes to out, nothing goes to err,
            // and the status is 0.
            co_return 0;
        }
        const auto card = agents.front();
        out << "Found coordinator: " << card.name << "\n";
        out << "Description: " << card.description << "\n\n";
        out << "Query: " << query << "\n\n";
        out << "Streaming response:\n" << separator << "\n";
        auto stream = client_agent->astream_to_agent(card, boost::json::value(query));
        // follow is awaited to the end of the stream before the try block goes on, so the objects
        // the callback refers to, separator among them, are still there for each chunk.
        co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
            print_framed_chunk(out, chunk, separator);
            out.flush();
        });
        // Tests for a failure that the stream itself delivered. An exception does not reach this
        // line but goes to the handler below.
        if (!end.failed())
            out << separator << "\n"
                << "Streaming completed.\n";
    } catch (...) {
        failure = std::current_exception();
        // Cancellation is passed on to whoever runs the coroutine, instead of becoming the
        // connection hint and status 0.
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) {
        out << "Error connecting to coordinator: " << velk::error_text(failure) << "\n";
        out << "Make sure the server is running: " << COORDINATOR_START << "\n";
        // An exception ends here with status 0, whereas a failure recorded in end goes on to the
        // report on err and gives status 1.
        co_return 0;
    }
    out.flush();
    co_return end.report(*err);
}

}  // namespace

// The environment is loaded before the coroutine builds its agent, so settings from the file are
// in place by then. Passing the addresses of out and err is sound because this function returns
// only after run_program has finished.
int run_coordinator_streaming_client(std::ostream& out, std::ostream& err, int port) {
    velk::load_dotenv();
    return run_program(
        err, [&] { return run_async_main([&] { return coordinator_streaming_main(&out, &err, port); }); });
}

}  // namespace velk_agents::examples::clients
