// Simple A2A client demonstrating RunnableConfig tool configuration.
//
// The currency server on port 8885 configures its tool "currency_exchange" for the tenant
// "premium_corp" by default. The same question is streamed twice: first without request
// metadata, so the server's default applies; then with request metadata whose
// "tool_configs" entry names the tenant "standard_business" and its access key, which
// replaces the default for that one request. Each chunk's text and metadata are printed
// (access keys masked), so the two answers, which differ in the converted amount, can be
// compared.
//
// The standard tenant's access key is read from CURRENCY_TENANT_KEY_STANDARD_BUSINESS (a
// `.env` file in the working directory may set it).

#include "clients/chunk_rules.hpp"
#include "clients/client_agents.hpp"
#include "clients/common.hpp"

#include <velk/env.hpp>

#include <iostream>
#include <memory>

using namespace velk_agents::examples::clients;

namespace {

constexpr int SERVER_PORT = 8885;
constexpr std::string_view QUERY = "Convert 100 USD to EUR";
constexpr std::string_view STANDARD_TENANT_KEY_VARIABLE = "CURRENCY_TENANT_KEY_STANDARD_BUSINESS";

// Streams the query to the card (with the request's keyword arguments), each chunk printed.
// Gives the stream's exit status.
boost::asio::awaitable<int> stream_query(std::shared_ptr<velk_agents::agent::BaseAgent> client,
                                         velk::a2a::AgentCard server_agent, boost::json::object kwargs) {
    StreamEnd end;
    auto stream = client->astream_to_agent(server_agent, boost::json::value(QUERY), std::move(kwargs));
    co_await end.follow(stream, [&](const velk_agents::utils::A2AClientChunk& chunk) {
        print_content_and_metadata(std::cout, chunk);
    });
    co_return end.report(std::cerr);
}

// Demonstrate RunnableConfig with agent defaults and runtime overrides.
boost::asio::awaitable<int> async_main() {
    // The tenant's access key is a setting; without it there is nothing to send.
    auto standard_key = velk::getenv(std::string(STANDARD_TENANT_KEY_VARIABLE));
    if (!standard_key || standard_key->empty()) {
        std::cerr << "Error: set " << STANDARD_TENANT_KEY_VARIABLE
                  << " to the access key of the tenant standard_business before running this example.\n";
        co_return 1;
    }
    std::shared_ptr<velk_agents::agent::BaseAgent> client =
        make_graph_agent(GraphAgentName::LangGraphReactAgent, "Client", "You request currency services.",
                         std::string("openai/gpt-4o-mini"), /*empty_tools=*/false);
    auto agents = discover_at(SERVER_PORT);
    const auto server_agent = first_card(agents);
    const std::string rule(60, '=');
    std::cout << "🚀 RunnableConfig Demo: Agent Defaults vs Runtime Overrides\n" << rule << "\n";
    std::cout << "📊 Test 1: Agent Defaults\n"
              << "Query: " << QUERY << "\n";
    if (int status = co_await stream_query(client, server_agent, {}); status != 0) co_return status;
    std::cout << "\n\n";
    std::cout << "📊 Test 2: Runtime Override\n"
              << "Query: " << QUERY << "\n"
              << "Metadata: Overriding to standard_business tenant\n";
    boost::json::object metadata{
        {"tool_configs",
         {{"currency_exchange", {{"tenant_id", "standard_business"}, {"auth_key", *standard_key}}}}}};
    boost::json::object kwargs;
    kwargs["metadata"] = std::move(metadata);
    if (int status = co_await stream_query(client, server_agent, std::move(kwargs)); status != 0)
        co_return status;
    std::cout << "\n\n"
              << "✅ Demo completed! Notice different rates between premium_corp and standard_business.\n";
    co_return 0;
}

}  // namespace

int main() {
    velk::load_dotenv();
    return run_program(std::cerr, [] { return run_async_main(async_main); });
}
