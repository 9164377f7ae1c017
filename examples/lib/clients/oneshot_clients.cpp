// One weather question to an example server, one reply: logged as JSON and text by the
// LangGraph and Google ADK clients, printed as text by the LangChain clients.

#include "clients/client_agents.hpp"
#include "clients/common.hpp"
#include "clients/programs.hpp"

#include <velk/text.hpp>

namespace velk_agents::examples::clients {

namespace {

using velk_agents::utils::A2AClientChunk;

// The two logging clients: the query record before the send, the raw reply and the answer
// after it.
int logged_send(std::ostream& err, velk_agents::agent::BaseAgent& agent, int port) {
    auto& logger = module_logger();
    auto agent_cards = discover_at(port);
    logger.info("Processing Query: " + std::string(WEATHER_QUERY));
    const auto& card = first_card(agent_cards);
    A2AClientChunk result = agent.send_to_agent(card, boost::json::value(WEATHER_QUERY));
    velk::JsonDumpsOptions json;
    json.indent = 4;
    logger.info("Raw response: \n\n" + velk::json_dumps(printable(result), json));
    // A failed call is no answer: its reason goes to standard error.
    if (auto failure = result_failure(result)) return report_failure(err, *failure);
    logger.info("Agent Response: " + result.content.value_or(""));
    return 0;
}

int printed_send(ClientContext& ctx, velk_agents::agent::BaseAgent& agent, int port) {
    auto agent_cards = discover_at(port);
    A2AClientChunk result = agent.send_to_agent(first_card(agent_cards), boost::json::value(WEATHER_QUERY));
    if (auto failure = result_failure(result)) return report_failure(ctx.err, *failure);
    ctx.out << result.content.value_or("") << "\n";
    return 0;
}

}  // namespace

int hello_world_a2a_langgraph_client_main(ClientContext ctx) {
    return run_program(ctx.err, [&] {
        module_logger();
        auto agent = make_graph_agent(GraphAgentName::LangGraphAgent, "AssistantAgent",
                                      std::string(GENERAL_ASSISTANT_INSTRUCTION), ChatOpenAIModel{.model = "gpt-4.1"},
                                      /*empty_tools=*/true);
        return logged_send(ctx.err, *agent, ctx.port_or(WEATHER_PORT));
    });
}

int hello_world_a2a_google_adk_client_main(ClientContext ctx) {
    return run_program(ctx.err, [&] {
        module_logger();
        auto agent = make_google_adk_agent("GoogleAssistantAgent", std::string(GENERAL_ASSISTANT_INSTRUCTION_ONE_LINE),
                                           "gemini-2.0-flash", 5);
        return logged_send(ctx.err, *agent, ctx.port_or(GOOGLE_ADK_PORT));
    });
}

int hello_world_a2a_langchain_client_main(ClientContext ctx) {
    return run_program(ctx.err, [&] {
        auto agent = make_graph_agent(GraphAgentName::LangChainAgent, "AssistantAgentLangChain",
                                      std::string(GENERAL_ASSISTANT_INSTRUCTION),
                                      ChatOpenAIModel{.model = "gpt-4.1", .temperature = 0.0}, /*empty_tools=*/false);
        return printed_send(ctx, *agent, ctx.port_or(WEATHER_PORT));
    });
}

int hello_world_a2a_langchain_client_lm_invoker_main(ClientContext ctx) {
    return run_program(ctx.err, [&] {
        auto agent = make_graph_agent(GraphAgentName::LangChainAgent, "AssistantAgentLangChain",
                                      std::string(GENERAL_ASSISTANT_INSTRUCTION), std::string("openai/gpt-4o"),
                                      /*empty_tools=*/false);
        return printed_send(ctx, *agent, ctx.port_or(WEATHER_PORT));
    });
}

}  // namespace velk_agents::examples::clients
