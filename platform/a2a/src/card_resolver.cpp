/*
 * Fetches an agent's card over HTTP: the base URL and card path are joined, the document is
 * requested with GET, and the JSON body is converted to an AgentCard.
 */
#include "a2a/card_resolver.hpp"

#include <http/url.hpp>

#include <boost/json/value_to.hpp>

namespace velk::a2a {

A2ACardResolver::A2ACardResolver(std::string base_url, std::string agent_card_path, http::ClientOptions options)
    : base_url_(std::move(base_url)), agent_card_path_(std::move(agent_card_path)), options_(std::move(options)) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string A2ACardResolver::card_url(std::string_view relative_card_path) const {
    // An empty argument selects the path given at construction.
    return http::join(base_url_, relative_card_path.empty() ? std::string_view(agent_card_path_) : relative_card_path);
}

boost::asio::awaitable<AgentCard> A2ACardResolver::get_agent_card(std::string relative_card_path) const {
    http::Request request;
    request.method = "GET";
    request.url = card_url(relative_card_path);
    request.headers.set("Accept", "application/json");
    auto options = options_;
    auto response = co_await http::fetch(std::move(request), std::move(options));
    // Checked ahead of parsing, so a rejected response is not read as a card.
    response.raise_for_status();
    auto body = parse_json(response.body);
    co_return boost::json::value_to<AgentCard>(body);
}

}  // namespace velk::a2a
