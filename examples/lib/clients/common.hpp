#pragma once
/// @file
/// @brief What the example A2A clients share: base addresses, discovery, the first card,
/// the printed forms of replies and chunks (with access keys masked), the module logger,
/// the run-as-program wrapper and the failure rules.

#include "velk_agents/utils/a2a_connector.hpp"

#include <a2a/types.hpp>
#include <logging/logger.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velk_agents::examples::clients {

/// The loopback host of every example address.
inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";

/// "http://127.0.0.1:<port>": no path, no trailing slash.
std::string base_address(int port);

/// Discovery with one base address, as every client does it.
std::vector<velk::a2a::AgentCard> discover_at(int port);

/// The list's first card.
/// @throws velk::IndexError "list index out of range" for an empty list.
const velk::a2a::AgentCard& first_card(const std::vector<velk::a2a::AgentCard>& cards);

/// A copy of the value in which the value of every "auth_key" and "api_key" entry, at any
/// depth, is "***". Every whole reply, chunk or metadata mapping a client prints goes
/// through it, so no access key reaches the output.
boost::json::value mask_access_keys(const boost::json::value& value);

/// The chunk as a mapping (its keys in chunk order), access keys masked.
boost::json::value printable(const velk_agents::utils::A2AClientChunk& chunk);

/// The names in list notation: ['a', "b's"].
std::string py_list_of_texts(const std::vector<std::string>& items);

/// The module logger of a client run as a program ("__main__"), made through the
/// system's logger manager so that its records go to standard error in the standard
/// format.
velk::logging::Logger& module_logger();

/// Runs a client body and turns an error that leaves it into the report a program ends
/// with: "<kind>: <text>" on `err`, and the exit status 1. Otherwise the body's status.
int run_program(std::ostream& err, const std::function<int()>& body);

/// Runs an asynchronous body to completion on a new event loop on this thread.
int run_async_main(const std::function<boost::asio::awaitable<int>()>& body);

/// @brief Follows a stream for the failure rules: a stream that ends in an error chunk, a
/// remote task that ends failed, canceled or rejected, and a stream that ends with no final
/// state are failed runs. Feed it every chunk; afterwards `report` writes the reason to
/// `err` and gives the exit status 1, or gives 0.
class StreamEnd {
public:
    void see(const velk_agents::utils::A2AClientChunk& chunk);
    /// The reason the run failed, if it did (only once the stream has ended).
    std::optional<std::string> failure() const;
    bool failed() const { return failure().has_value(); }
    /// Writes the reason and a line break to `err` when the run failed. Returns the exit
    /// status.
    int report(std::ostream& err) const;

    /// Reads `stream` to its end, seeing every chunk and handing it to `on_chunk`.
    template <class Stream, class OnChunk>
    boost::asio::awaitable<void> follow(Stream& stream, OnChunk on_chunk) {
        while (auto chunk = co_await stream.next()) {
            see(*chunk);
            on_chunk(*chunk);
        }
    }

private:
    std::optional<std::string> error_;  // of an error chunk, or of a failed remote task
    bool final_state_ = false;
};

/// The reason a one-result call (`send_to_agent`) failed, if it did: an error result, a
/// remote task that ended failed, canceled or rejected, or a stream that ended with no final
/// state (the result of a stream cut short after progress is the last progress chunk).
std::optional<std::string> result_failure(const velk_agents::utils::A2AClientChunk& result);

/// Writes `reason` and a line break to `err`; gives the exit status 1.
int report_failure(std::ostream& err, const std::string& reason);

}  // namespace velk_agents::examples::clients
