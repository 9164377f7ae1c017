#pragma once
/// @file
/// @brief `A2ACardResolver`: fetches the agent card a remote agent serves.

#include <a2a/types.hpp>

#include <http/client.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velk::a2a {

/// Where agents serve their card, below their base address.
inline constexpr std::string_view AGENT_CARD_WELL_KNOWN_PATH = "/.well-known/agent.json";

/// @brief Fetches and decodes "<base>/.well-known/agent.json" (or another card path).
///
/// @par Errors
/// `HttpError` for transport failures and error statuses ("HTTP 404 Not Found from
/// ..."); `InvalidData` when the body is not a valid agent card.
///
/// @par Cancellation
/// Terminal cancellation of the awaiting coroutine aborts the fetch.
class A2ACardResolver {
public:
    explicit A2ACardResolver(std::string base_url, std::string agent_card_path = std::string(AGENT_CARD_WELL_KNOWN_PATH),
                             http::ClientOptions options = {});

    /// The card at the base address joined with the card path (or `relative_card_path`).
    boost::asio::awaitable<AgentCard> get_agent_card(std::string relative_card_path = {}) const;

    /// The URL the card is read from.
    std::string card_url(std::string_view relative_card_path = {}) const;

private:
    std::string base_url_;
    std::string agent_card_path_;
    http::ClientOptions options_;
};

}  // namespace velk::a2a
