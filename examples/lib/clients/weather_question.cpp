/*
 * Puts one question to the agent server at a given port in three ways: sent directly for a single
 * reply, answered by a local agent that has the remote ones as tools, or followed as a stream.
 * Each way comes in a logging and a printing form. All start with discovery at the port; the
 * direct and streaming forms then use the first card, while the tool forms register the whole
 * list. Failures carried in a reply or stream go to standard error and decide the returned status.
 */
#include "clients/weather_question.hpp"

#include "clients/chunk_rules.hpp"
#include "clients/common.hpp"

#include <velk/errors.hpp>
#include <velk/text.hpp>

#include <iostream>

namespace velk_agents::examples::clients {

namespace {

using velk_agents::utils::A2AClientChunk;

// The agent result's "output" in its text form.
std::string output_of(const boost::json::object& response) {
    auto it = response.find("output");
    // A missing key raises an error, so a caller never logs or prints an empty text in place of an
    // answer.
    if (it == response.end()) throw velk::KeyError("'output'");
    return velk::py_str(it->value());
}

}  // namespace

int send_and_log(velk_agents::agent::BaseAgent& agent, int port, const std::string& query) {
    auto& logger = module_logger();
    auto agent_cards = discover_at(port);
    logger.info("Processing Query: " + query);
    const auto& card = first_card(agent_cards);
    A2AClientChunk result = agent.send_to_agent(card, boost::json::value(query));
    velk::JsonDumpsOptions json;
    json.indent = 4;
    // Logged before the failure check, so the raw form of a failed reply is on record too.
    logger.info("Raw response: \n\n" + velk::json_dumps(printable(result), json));
    // A failed call is no answer: its reason goes to standard error.
    if (auto failure = result_failure(result)) return report_failure(std::cerr, *failure);
    logger.info("Agent Response: " + result.content.value_or(""));
    return 0;
}

int send_and_print(velk_agents::agent::BaseAgent& agent, int port, const std::string& query) {
    auto agent_cards = discover_at(port);
    A2AClientChunk result = agent.send_to_agent(first_card(agent_cards), boost::json::value(query));
    // The check comes first so that standard output receives only real answers; a reply without
    // content prints an empty line.
    if (auto failure = result_failure(result)) return report_failure(std::cerr, *failure);
    std::cout << result.content.value_or("") << "\n";
    return 0;
}

int run_and_log(velk_agents::agent::BaseAgent& agent, int port, const std::string& query) {
    auto& logger = module_logger();
    auto agent_cards = discover_at(port);
    // Must come before run, which can only offer the model tools that are already registered.
    agent.register_a2a_agents(agent_cards);
    logger.info("Processing Query: " + query);
    auto response = agent.run(query);
    logger.info("Assistant Agent Response: " + output_of(response));
    return 0;
}

int run_and_print(velk_agents::agent::BaseAgent& agent, int port, const std::string& query) {
    auto agent_cards = discover_at(port);
    agent.register_a2a_agents(agent_cards);
    auto response = agent.run(query);
    std::cout << output_of(response) << "\n";
    return 0;
}

// The agent and the query are taken by value because the coroutine may run after the caller's own
// copies are gone; its frame then holds them until the stream ends.
boost::asio::awaitable<int> stream_and_log(std::shared_ptr<velk_agents::agent::BaseAgent> agent, int port,
                                           std::string query) {
    auto& logger = module_logger();
    auto agent_cards = discover_at(port);
    logger.info("Processing Query: " + query);
    AnswerGatherer gatherer;
    StreamEnd end;
    auto stream = agent->astream_to_agent(first_card(agent_cards), boost::json::value(query));
    co_await end.follow(stream, [&](const A2AClientChunk& chunk) {
        if (auto progress = gatherer.see(chunk)) logger.info(*progress);
    });
    // On failure the text gathered so far is dropped and only the reason is reported.
    if (end.failed()) co_return end.report(std::cerr);
    logger.info("Agent Response: " + gatherer.agent_result);
    co_return 0;
}

boost::asio::awaitable<int> stream_and_print(std::shared_ptr<velk_agents::agent::BaseAgent> agent, int port,
                                             std::string query) {
    auto agent_cards = discover_at(port);
    StreamEnd end;
    auto stream = agent->astream_to_agent(first_card(agent_cards), boost::json::value(query));
    co_await end.follow(stream, [&](const A2AClientChunk& chunk) { print_content_line(std::cout, chunk); });
    // Gives the status for both outcomes, since the chunks were already printed as they arrived.
    co_return end.report(std::cerr);
}

}  // namespace velk_agents::examples::clients
