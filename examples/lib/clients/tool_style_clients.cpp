// The remote agent registered as a tool of the local agent, whose model decides whether
// to call it while it answers the weather question.

#include "clients/client_agents.hpp"
#include "clients/common.hpp"
#include "clients/programs.hpp"

#include <velk/errors.hpp>
#include <velk/text.hpp>

namespace velk_agents::examples::clients {

namespace {

// The result's "output" in its text form.
std::string output_of(const boost::json::object& response) {
    auto it = response.find("output");
    // A result without this key raises an error instead of giving an empty answer. The single
    // quotes are part of the error text.
    if (it == response.end()) throw velk::KeyError("'output'");
    return velk::py_str(it->value());
}

// Discovers the remote agents, registers them with the local agent and lets it answer. The query
// is logged only after discovery and registration succeed, so a query record means that both are
// done.
int logged_run(velk_agents::agent::BaseAgent& assistant_agent, int port) {
    auto& logger = module_logger();
    auto agent_cards = discover_at(port);
    // Registration has to precede run, because the model can only choose a remote agent that is
    // already among its tools. The whole list is registered, not just the first card.
    assistant_agent.register_a2a_agents(agent_cards);
    const std::string query(WEATHER_QUERY);
    logger.info("Processing Query: " + query);
    auto response = assistant_agent.run(query);
    // There is no failed chunk to test for here, unlike in the clients that send directly; trouble
    // shows up as an exception, for example from output_of.
    logger.info("Assistant Agent Response: " + output_of(response));
    return 0;
}

// Takes the same path as logged_run but writes no records: the answer alone goes to ctx.out.
int printed_run(ClientContext& ctx, velk_agents::agent::BaseAgent& assistant_agent, int port) {
    auto agent_cards = discover_at(port);
    assistant_agent.register_a2a_agents(agent_cards);
    auto response = assistant_agent.run(std::string(WEATHER_QUERY));
    ctx.out << output_of(response) << "\n";
    return 0;
}

}  // namespace

int hello_world_a2a_langgraph_client_agent_main(ClientContext ctx) {
    return run_program(ctx.err, [&] {
        module_logger();
        auto assistant_agent = make_graph_agent(GraphAgentName::LangGraphAgent, "AssistantAgent",
                                                std::string(GENERAL_ASSISTANT_INSTRUCTION),
                                                ChatOpenAIModel{.model = "gpt-4.1"}, /*empty_tools=*/true);
        // Passing the agent by reference is enough, because logged_run finishes before this lambda
        // returns and releases it.
        return logged_run(*assistant_agent, ctx.port_or(WEATHER_PORT));
    });
}

int hello_world_a2a_google_adk_client_agent_main(ClientContext ctx) {
    return run_program(ctx.err, [&] {
        module_logger();
        auto assistant_agent = make_google_adk_agent(
            "GoogleAssistantAgent", std::string(GENERAL_ASSISTANT_INSTRUCTION_ONE_LINE), "gemini-2.0-flash", 5);
        return logged_run(*assistant_agent, ctx.port_or(GOOGLE_ADK_PORT));
    });
}

int hello_world_a2a_langchain_client_agent_main(ClientContext ctx) {
    return run_program(ctx.err, [&] {
        auto assistant_agent = make_graph_agent(GraphAgentName::LangChainAgent, "AssistantAgentLangChain",
                                                std::string(GENERAL_ASSISTANT_INSTRUCTION),
                                                ChatOpenAIModel{.model = "gpt-4.1", .temperature = 0.0},
                                                /*empty_tools=*/false);
        return printed_run(ctx, *assistant_agent, ctx.port_or(WEATHER_PORT));
    });
}

// Runs a LangChainAgent whose model is named by a string, and prints the answer instead of logging
// it.
int hello_world_a2a_langgraph_client_agent_lm_invoker_main(ClientContext ctx) {
    return run_program(ctx.err, [&] {
        auto assistant_agent = make_graph_agent(GraphAgentName::LangChainAgent, "AssistantAgentLangChain",
                                                std::string(GENERAL_ASSISTANT_INSTRUCTION),
                                                std::string("openai/gpt-4.1"), /*empty_tools=*/false);
        return printed_run(ctx, *assistant_agent, ctx.port_or(WEATHER_PORT));
    });
}

}  // namespace velk_agents::examples::clients
