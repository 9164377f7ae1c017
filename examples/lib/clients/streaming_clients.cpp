// The weather answer followed chunk by chunk, the reference client that shows every chunk
// whole, and the metadata client that sends a per-request tool configuration.

#include "clients/chunk_rules.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"
#include "clients/programs.hpp"

#include <velk/env.hpp>
#include <velk/text.hpp>

#include <memory>

namespace velk_agents::examples::clients {

namespace {

using velk_agents::agent::BaseAgent;

// Working chunks are logged as progress, completed chunks make up the answer.
boost::asio::awaitable<int> state_tracking(ClientContext ctx, std::shared_ptr<BaseAgent> assistant_agent, int port) {
    auto& logger = module_logger();
    // The list stays in a local variable because the card handed to the stream is taken from it;
    // as part of the coroutine frame it also survives each suspension.
    auto agent_cards = discover_at(port);
    const std::string query(WEATHER_QUERY);
    logger.info("Processing Query: " + query);
    // gatherer collects the answer text across chunks, while end records how the stream finished.
    // They are separate, so a partly gathered answer can be dropped when the stream fails.
    AnswerGatherer gatherer;
    StreamEnd end;
    auto stream = assistant_agent->astream_to_agent(first_card(agent_cards), boost::json::value(query));
    co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
        // see gives a text only for chunks that count as progress. For the others the optional is
        // empty and nothing is logged here.
        if (auto progress = gatherer.see(chunk)) logger.info(*progress);
    });
    // This check comes before the answer is logged, so an incomplete answer is never presented as
    // the agent's response.
    if (end.failed()) co_return end.report(ctx.err);
    logger.info("Agent Response: " + gatherer.agent_result);
    co_return 0;
}

// Every chunk's text on a line of its own.
boost::asio::awaitable<int> printing(ClientContext ctx, std::shared_ptr<BaseAgent> agent, int port) {
    auto agent_cards = discover_at(port);
    StreamEnd end;
    auto stream = agent->astream_to_agent(first_card(agent_cards), boost::json::value(WEATHER_QUERY));
    co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
        print_content_line(ctx.out, chunk);
    });
    // Chunks have already been printed as they came, so a failure late in the stream leaves the
    // earlier text on ctx.out and adds the report on ctx.err.
    co_return end.report(ctx.err);
}

// Runs the coroutine that body creates and gives its exit status. body is called inside
// run_program, so an exception thrown while it builds the agent is reported in the same way as one
// thrown while streaming.
int run_streaming(ClientContext& ctx, std::function<boost::asio::awaitable<int>()> body) {
    return run_program(ctx.err, [&] { return run_async_main(body); });
}

}  // namespace

int hello_world_a2a_google_adk_client_streaming_main(ClientContext ctx) {
    return run_streaming(ctx, [&]() -> boost::asio::awaitable<int> {
        // The returned logger is not needed yet; the call is made here so that the logger is
        // obtained before the agent is built.
        module_logger();
        std::shared_ptr<BaseAgent> agent = make_google_adk_agent(
            "GoogleADKWeatherAgent", std::string(GENERAL_ASSISTANT_INSTRUCTION_ONE_LINE), "gemini-2.0-flash", 5);
        // This lambda is not itself a coroutine, so its local agent pointer is gone once it
        // returns. state_tracking takes the shared_ptr by value, and that copy in its frame keeps
        // the agent alive for the whole stream.
        return state_tracking(ctx, agent, ctx.port_or(GOOGLE_ADK_PORT));
    });
}

int hello_world_a2a_langgraph_client_streaming_main(ClientContext ctx) {
    return run_streaming(ctx, [&]() -> boost::asio::awaitable<int> {
        module_logger();
        std::shared_ptr<BaseAgent> agent = make_graph_agent(
            GraphAgentName::LangGraphAgent, "AssistantAgent", std::string(GENERAL_ASSISTANT_INSTRUCTION),
            ChatOpenAIModel{.model = "gpt-4.1", .streaming = true}, /*empty_tools=*/true);
        return state_tracking(ctx, agent, ctx.port_or(WEATHER_PORT));
    });
}

int hello_world_a2a_langchain_client_streaming_main(ClientContext ctx) {
    return run_streaming(ctx, [&]() -> boost::asio::awaitable<int> {
        // The pointer must be shared, not borrowed, because printing runs after this lambda has
        // returned.
        std::shared_ptr<BaseAgent> agent =
            make_graph_agent(GraphAgentName::LangChainAgent, "AssistantAgentLangChain",
                             std::string(GENERAL_ASSISTANT_INSTRUCTION),
                             ChatOpenAIModel{.model = "gpt-4.1", .streaming = true, .temperature = 0.0},
                             /*empty_tools=*/false);
        return printing(ctx, agent, ctx.port_or(WEATHER_PORT));
    });
}

// Builds a LangChainAgent with the model given as a string and prints the chunks through printing,
// without the progress records that state_tracking logs.
int hello_world_a2a_langgraph_client_streaming_lm_invoker_main(ClientContext ctx) {
    return run_streaming(ctx, [&]() -> boost::asio::awaitable<int> {
        std::shared_ptr<BaseAgent> agent = make_graph_agent(
            GraphAgentName::LangChainAgent, "AssistantAgentLangChain", std::string(GENERAL_ASSISTANT_INSTRUCTION),
            std::string("openai/gpt-4.1"), /*empty_tools=*/false);
        return printing(ctx, agent, ctx.port_or(WEATHER_PORT));
    });
}

namespace {

constexpr std::string_view REFERENCE_QUERY = "Search for information about VedAR and what's the current time?";

// Shows who was discovered, then streams the fixed query and prints each chunk whole. Unlike the
// weather clients above, it deals with an empty discovery itself, giving a hint and status 0.
boost::asio::awaitable<int> reference_main(ClientContext ctx) {
    std::shared_ptr<BaseAgent> agent = make_graph_agent(
        GraphAgentName::LangChainAgent, "ReferenceClientAgent",
        "You are a helpful assistant that can delegate tasks to specialized agents.\n        You can ask the time "
        "tool server for current time information or mock Google search results.",
        ChatOpenAIModel{.model = "gpt-4.1", .streaming = true, .temperature = 0.0}, /*empty_tools=*/false);
    const int port = ctx.port_or(WEATHER_PORT);
    auto agent_cards = discover_at(port);
    if (agent_cards.empty()) {
        ctx.out << "No agents discovered. Make sure the reference server is running on " << base_address(port) << "\n";
        co_return 0;
    }
    // A reference into agent_cards, which must therefore stay unchanged and in scope until the
    // stream has been followed to its end.
    const auto& card = agent_cards.front();
    std::vector<std::string> skills;
    for (const auto& skill : card.skills) skills.push_back(skill.name);
    const std::string rule(60, '=');
    ctx.out << "Discovered agent: " << card.name << "\n"
            << "Description: " << card.description << "\n"
            << "Skills: " << py_list_of_texts(skills) << "\n"
            << "\n"
            << rule << "\n"
            << "Query: " << REFERENCE_QUERY << "\n"
            << rule << "\n";
    const std::string separator(50, '-');
    StreamEnd end;
    auto stream = agent->astream_to_agent(card, boost::json::value(REFERENCE_QUERY));
    co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
        print_framed_chunk(ctx.out, chunk, separator);
    });
    // The callback does not flush, so this puts all the printed chunks out before end.report may
    // write to ctx.err.
    ctx.out.flush();
    co_return end.report(ctx.err);
}

constexpr std::string_view CURRENCY_QUERY = "Convert 100 USD to EUR";

// Sends the same currency query twice, first without metadata and then with a tenant override, so
// that the two answers can be compared. The first failed stream ends the program.
boost::asio::awaitable<int> metadata_main(ClientContext ctx) {
    // The tenant's access key is a setting; without it there is nothing to send.
    auto standard_key = velk::getenv(std::string(STANDARD_TENANT_KEY_VARIABLE));
    // An unset variable and one set to an empty text are treated alike. The check runs before the
    // agent is built or discovery starts, and it makes the later dereference of standard_key
    // valid.
    if (!standard_key || standard_key->empty()) {
        ctx.err << "Error: set " << STANDARD_TENANT_KEY_VARIABLE
                << " to the access key of the tenant standard_business before running this example.\n";
        co_return 1;
    }
    std::shared_ptr<BaseAgent> client =
        make_graph_agent(GraphAgentName::LangGraphReactAgent, "Client", "You request currency services.",
                         std::string("openai/gpt-4o-mini"), /*empty_tools=*/false);
    auto agents = discover_at(ctx.port_or(METADATA_PORT));
    // Copied out of the list, since both requests below go to this same card.
    const auto server_agent = first_card(agents);
    const std::string rule(60, '=');
    ctx.out << "🚀 RunnableConfig Demo: Agent Defaults vs Runtime Overrides\n" << rule << "\n";
    ctx.out << "📊 Test 1: Agent Defaults\n"
            << "Query: " << CURRENCY_QUERY << "\n";
    {
        // Each request has its own block and its own StreamEnd, so the second starts with no state
        // left over from the first.
        StreamEnd end;
        auto stream = client->astream_to_agent(server_agent, boost::json::value(CURRENCY_QUERY));
        co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
            print_content_and_metadata(ctx.out, chunk);
        });
        // Without a first answer there is nothing to compare with, so the override request is not
        // sent.
        if (end.failed()) co_return end.report(ctx.err);
    }
    ctx.out << "\n\n";
    ctx.out << "📊 Test 2: Runtime Override\n"
            << "Query: " << CURRENCY_QUERY << "\n"
            << "Metadata: Overriding to standard_business tenant\n";
    // The braces nest as an object: tool_configs holds currency_exchange, which holds the pair
    // tenant_id and auth_key. The query text stays the same in both requests; only this object
    // differs.
    boost::json::object metadata{
        {"tool_configs",
         {{"currency_exchange", {{"tenant_id", "standard_business"}, {"auth_key", *standard_key}}}}}};
    {
        StreamEnd end;
        boost::json::object kwargs;
        // The override travels under the key metadata in the keyword arguments. Both objects are
        // moved onward, so neither may be read after the stream has been created.
        kwargs["metadata"] = std::move(metadata);
        auto stream = client->astream_to_agent(server_agent, boost::json::value(CURRENCY_QUERY), std::move(kwargs));
        co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
            print_content_and_metadata(ctx.out, chunk);
        });
        if (end.failed()) co_return end.report(ctx.err);
    }
    // Reached only when both streams ended without failure. The program does not compare the rates
    // itself; that is left to the reader of the output.
    ctx.out << "\n\n"
            << "✅ Demo completed! Notice different rates between premium_corp and standard_business.\n";
    co_return 0;
}

}  // namespace

int hello_world_a2a_langchain_reference_client_streaming_main(ClientContext ctx) {
    return run_streaming(ctx, [&] { return reference_main(ctx); });
}

int hello_world_a2a_with_metadata_langchain_client_main(ClientContext ctx) {
    // Must come before metadata_main, which reads the tenant key from the environment; a key kept
    // only in the .env file would otherwise count as unset.
    velk::load_dotenv();
    return run_streaming(ctx, [&] { return metadata_main(ctx); });
}

}  // namespace velk_agents::examples::clients
