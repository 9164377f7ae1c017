/*
 * Makes external agents callable as chat tools. Registering a list of agent cards builds one tool
 * per card; running a tool takes the query text from its input, sends it to the agent over A2A and
 * returns the reply as text. The blocking and awaitable paths follow the same steps and share one
 * error rule: a failed exchange comes back as result text, while a cancellation is thrown on. A
 * tool holds its own copy of the card, so it does not depend on the manager once made.
 */
#include "velk_agents/utils/langgraph/tool_managers/a2a_tool_manager.hpp"

#include "velk_agents/utils/a2a_connector.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include <velk/errors.hpp>
#include <velk/text.hpp>

#include <boost/json/value_from.hpp>

namespace velk_agents::utils::langgraph::tool_managers {

namespace json = boost::json;

namespace {

velk::logging::Logger& logger() {
    static auto& l = LoggerManager().get_logger("velk_agents.utils.langgraph.tool_managers.a2a_tool_manager");
    return l;
}

// Creates the logger during static initialization instead of at the first message; the comma
// expression calls logger() and yields a value for the constant.
[[maybe_unused]] const bool logger_made = (logger(), true);

// The tools share this one schema object, so a change made through one of them would show in the
// others.
velk::chat::SchemaPtr query_schema() {
    static const velk::chat::SchemaPtr schema = std::make_shared<velk::chat::Schema>(
        "communicate_with_agent", "Communicate with external agent via A2A protocol.",
        std::vector<velk::chat::FieldSpec>{velk::chat::FieldSpec{.name = "query"}});
    return schema;
}

// Tries the most specific form first: {"query": "hi"} and a bare "hi" both give "hi", while
// {"query": 5} falls through to the text of the whole object.
std::string query_text(const json::value& input) {
    if (const auto* o = input.if_object(); o && o->contains("query") && o->at("query").is_string())
        return std::string(o->at("query").get_string());
    if (input.is_string()) return std::string(input.get_string());
    return velk::py_str(input);
}

}  // namespace

// card has been moved into agent_card before the body runs, so the body must read agent_card and
// not the parameter.
A2ATool::A2ATool(velk::a2a::AgentCard card) : agent_card(std::move(card)) {
    name = agent_card.name;
    const std::string& desc = agent_card.description;
    description = "Communicate with external agent '" + agent_card.name + "'. Use this when you need to: " +
                  (desc.empty() ? std::string("collaborate with this agent") : desc);
    function_name = agent_card.name;
    args_schema = query_schema();
}

std::string A2ATool::communicate_with_agent(const std::string& query) const {
    const std::string& card_name = agent_card.name;
    try {
        logger().debug("A2AToolManager: Sending A2A message to '" + card_name + "'");
        A2AClientChunk response = A2AConnector::send_to_agent(agent_card, json::value(query));
        logger().debug("A2AToolManager: Received A2A response from '" + card_name + "'");
        if (response.content) return *response.content;
        // A reply without content is returned as the text of the whole chunk, so the caller still
        // sees what came back.
        return velk::py_str(json::value_from(response));
    } catch (...) {
        auto e = std::current_exception();
        // A cancellation has to leave as an exception: turned into text, it would look like a
        // finished call and the caller would carry on.
        if (velk::is_cancellation(e)) throw;
        std::string error_msg = "A2A communication with '" + card_name + "' failed: " + velk::error_text(e);
        logger().error("A2AToolManager: " + error_msg);
        return error_msg;
    }
}

velk::chat::ToolOutput A2ATool::_run(const json::value& input,
                                     const std::shared_ptr<velk::chat::CallbackManagerForToolRun>&,
                                     const velk::chat::RunnableConfig&) {
    return communicate_with_agent(query_text(input));
}

// query is taken by value and card_name is a copy, so both live in the coroutine frame across the
// suspension. agent_card is still read through this, so the tool must stay alive until the
// coroutine ends.
boost::asio::awaitable<std::string> A2ATool::acommunicate_with_agent(std::string query) const {
    const std::string card_name = agent_card.name;
    std::exception_ptr failure;
    try {
        logger().debug("A2AToolManager: Sending A2A message to '" + card_name + "'");
        json::value message(query);
        auto send = A2AConnector::asend_to_agent(agent_card, std::move(message));
        A2AClientChunk response = co_await std::move(send);
        logger().debug("A2AToolManager: Received A2A response from '" + card_name + "'");
        if (response.content) co_return *response.content;
        co_return velk::py_str(json::value_from(response));
    } catch (...) {
        // The exception is only stored here and dealt with after the handler is left. C++ does not
        // allow co_await inside a catch block, so an awaiting step added to the error path belongs
        // below.
        failure = std::current_exception();
    }
    if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
    std::string error_msg = "A2A communication with '" + card_name + "' failed: " + velk::error_text(failure);
    logger().error("A2AToolManager: " + error_msg);
    co_return error_msg;
}

// Holds a shared pointer to the tool during the exchange, so agent_card survives even if the last
// outside reference is dropped meanwhile. This needs a tool owned by a shared_ptr, as
// _create_a2a_tool makes it.
boost::asio::awaitable<velk::chat::ToolOutput> A2ATool::_arun(json::value input,
                                                             std::shared_ptr<velk::chat::AsyncCallbackManagerForToolRun>,
                                                             velk::chat::RunnableConfig) {
    // Awaited on the caller's loop: the exchange holds no worker thread while the remote
    // agent works, and a cancellation closes its connection.
    auto self = std::static_pointer_cast<const A2ATool>(shared_from_this());
    std::string query = query_text(input);
    auto call = self->acommunicate_with_agent(std::move(query));
    std::string out = co_await std::move(call);
    co_return out;
}

// Replaces the earlier registration instead of adding to it. The returned reference is to the
// member itself, so the next call changes what its holder sees.
std::vector<velk::chat::ToolPtr>& A2AToolManager::register_resources(std::vector<velk::a2a::AgentCard> agent_cards) {
    registered_agents = agent_cards;
    std::vector<velk::chat::ToolPtr> made;
    // The tools are built in a local list first, so created_tools is replaced only after all of
    // them exist.
    made.reserve(agent_cards.size());
    for (const auto& card : agent_cards) made.push_back(_create_a2a_tool(card));
    created_tools = std::move(made);
    logger().info("A2AToolManager: Created " + std::to_string(created_tools.size()) + " A2A communication tools");
    return created_tools;
}

// Names follow the order of registration, and repeated names are kept.
std::vector<std::string> A2AToolManager::get_resource_names() const {
    std::vector<std::string> names;
    for (const auto& card : registered_agents) names.push_back(card.name);
    return names;
}

velk::chat::ToolPtr A2AToolManager::_create_a2a_tool(const velk::a2a::AgentCard& agent_card) const {
    return std::make_shared<A2ATool>(agent_card);
}

}  // namespace velk_agents::utils::langgraph::tool_managers
