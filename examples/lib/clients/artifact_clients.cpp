// A table and an image asked of the example artifact server, one-shot or streamed, with a
// short report of every artifact that comes back.

#include "clients/artifact_report.hpp"
#include "clients/chunk_rules.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"
#include "clients/programs.hpp"

#include <velk/text.hpp>

#include <memory>

namespace velk_agents::examples::clients {

namespace {

using velk_agents::agent::BaseAgent;

// No api_key is given, so the chat model reads OPENAI_API_KEY itself. Both programs use this agent
// only to send to the remote one.
std::shared_ptr<BaseAgent> artifact_client_agent() {
    return make_graph_agent(GraphAgentName::LangGraphAgent, "AssistantAgent",
                            std::string(GENERAL_ASSISTANT_INSTRUCTION),
                            ChatOpenAIModel{.model = "gpt-4.1", .streaming = true}, /*empty_tools=*/true);
}

constexpr std::string_view ONE_SHOT_QUERY =
    "Generate a data table with 5 rows and 3 columns showing Name, Age, and City and Create a simple image.";
constexpr std::string_view STREAMING_QUERY = "Generate me just 1 single image and a table data of 10 rows";

boost::asio::awaitable<int> one_shot_main(ClientContext ctx) {
    auto agent = artifact_client_agent();
    auto agent_cards = discover_at(ctx.port_or(ARTIFACT_PORT));
    // Copies the card out of the list. An empty list makes first_card throw IndexError, which
    // run_program turns into an error line and exit status 1.
    const auto card = first_card(agent_cards);
    // The blocking send, made inside this loop, runs its exchange on a worker thread.
    auto result = agent->send_to_agent(card, boost::json::value(ONE_SHOT_QUERY));
    // Printed before the failure check, so a failed result still appears, access keys masked, as
    // well as its reason on ctx.err.
    ctx.out << "Result: " << velk::py_repr(printable(result)) << "\n";
    if (auto failure = result_failure(result)) co_return report_failure(ctx.err, *failure);
    // A result that did not fail but carries no artifacts still counts as a successful run.
    if (!result.artifacts || result.artifacts->empty()) co_return 0;
    ctx.out << "\n--- " << result.artifacts->size() << " Artifacts Received ---\n";
    for (const auto& entry : *result.artifacts) {
        report_artifact_entry(ctx.out, entry.model_dump());
        ctx.out << "---\n";
    }
    ctx.out << "--- End Artifacts ---\n\n";
    co_return 0;
}

boost::asio::awaitable<int> streaming_main(ClientContext ctx) {
    auto agent = artifact_client_agent();
    auto agent_cards = discover_at(ctx.port_or(ARTIFACT_PORT));
    const auto card = first_card(agent_cards);
    StreamEnd end;
    auto stream = agent->astream_to_agent(card, boost::json::value(STREAMING_QUERY));
    // Each chunk reaches end before this lambda prints it. The stream must be read to its end
    // before report is called, because until a final state has been seen report counts the run as
    // failed.
    co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
        print_artifact_chunk(ctx.out, chunk);
    });
    // print_artifact_chunk does not flush, so the output is pushed out here before a failure
    // reason goes to ctx.err.
    ctx.out.flush();
    co_return end.report(ctx.err);
}

}  // namespace

int hello_world_a2a_langgraph_artifact_client_main(ClientContext ctx) {
    // run_program is the outer wrapper so that it can catch what run_async_main throws and still
    // return an exit status.
    return run_program(ctx.err, [&] { return run_async_main([&] { return one_shot_main(ctx); }); });
}

int hello_world_a2a_langgraph_artifact_client_streaming_main(ClientContext ctx) {
    return run_program(ctx.err, [&] { return run_async_main([&] { return streaming_main(ctx); }); });
}

}  // namespace velk_agents::examples::clients
