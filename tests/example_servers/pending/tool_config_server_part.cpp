/*
 * Serves a LangGraph currency agent over A2A whose tool gets its tenant and key from per-tool
 * configuration. run loads the environment file, then hands spec and build_application to the
 * shared server command, which calls the builder with the host and port to serve. The builder
 * joins the card, the agent and the default tool configuration. The default key is looked up
 * during that build, so the environment has to be loaded first.
 */
namespace hello_world_a2a_with_metadata_langchain_server_lm_invoker {

namespace currency = tools::langchain_currency_exchange_tool;

// The outer name must be the tool's name. at throws when the tenant has no key, so the build fails
// instead of going on without one.
boost::json::object default_tool_configs() {
    // The key is the currency tool's own setting for the tenant, so the two always agree.
    return boost::json::object{
        {"currency_exchange",
         boost::json::object{{"tenant_id", "premium_corp"}, {"auth_key", currency::default_keys().at("premium_corp")}}}};
}

const ServerCommandSpec& spec() {
    // Built once, on the first call, so the returned reference stays valid for the rest of the
    // run.
    static const ServerCommandSpec s{
        .program = "hello_world_a2a_with_metadata_langchain_server_lm_invoker",
        .help = "Runs the LangChain Weather A2A server.",
        .agent_name = SERVER_AGENT_NAME,
        .logger_name = "velk_agents.examples.hello_world_a2a_with_metadata_langchain_server_lm_invoker",
        .default_port = 8885};
    return s;
}

agent::A2AWebApplication build_application(const std::string& host, int port, velk::logging::Logger&) {
    auto card = make_agent_card(
        CardSpec{.name = SERVER_AGENT_NAME,
                 .description = "A weather agent that provides weather information for cities",
                 .skills = {make_skill("currency_exchange", "Currency Exchange",
                                       "Provides current currency exchange information for cities.",
                                       {"What's the currency exchange in Tokyo?", "Get currency exchange for London"},
                                       {"currency_exchange"})},
                 .tags = {"currency_exchange"}},
        host, port);
    LangGraphReactAgentOptions options =
        with_tools(std::string("openai/gpt-4o-mini"), {std::make_shared<currency::CurrencyExchangeTool>()});
    // Must be set before options is moved into the agent below.
    options.tool_configs = default_tool_configs();
    auto currency_agent = agent::LangGraphReactAgent::make(
        "CurrencyAgent", "You are a currency exchange agent. Use the currency_exchange tool for conversions.",
        std::move(options));
    return currency_agent->to_a2a(std::move(card));
}

int run(int argc, char** argv, std::ostream& out) {
    // Variables already set keep their values.
    velk::load_dotenv();
    return run_server_command(spec(), argc, argv, out, std::cerr, build_application);
}

}  // namespace hello_world_a2a_with_metadata_langchain_server_lm_invoker
