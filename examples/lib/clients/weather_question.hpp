#pragma once
/// @file
/// @brief The weather question of the one-shot, tool-style and streaming clients, asked of the
/// server at one port. Clients come in pairs that report alike and differ only in their
/// client agent and port; each pair shares one of these runs.
///
/// Every run discovers the server at the port first. Output goes to standard output, the
/// records of the "__main__" logger and the reason of a failed call to standard error. Each
/// gives the program's exit status: 0, or 1 after a failed call.

#include "velk_agents/agent/base_agent.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace velk_agents::examples::clients {

/// One send with the first card, logged: "Processing Query: <query>" before it, the raw
/// reply ("Raw response: ", two line breaks, its indented JSON) and "Agent Response:
/// <content>" after it.
int send_and_log(velk_agents::agent::BaseAgent& agent, int port, const std::string& query);

/// One send with the first card; the reply's content printed as one line.
int send_and_print(velk_agents::agent::BaseAgent& agent, int port, const std::string& query);

/// The discovered cards registered as tools of the agent, then one run of it, logged:
/// "Processing Query: <query>", then "Assistant Agent Response: <output>".
int run_and_log(velk_agents::agent::BaseAgent& agent, int port, const std::string& query);

/// The same run, its output printed as one line.
int run_and_print(velk_agents::agent::BaseAgent& agent, int port, const std::string& query);

/// One stream to the first card, followed by state: the text of working chunks is logged as
/// progress ("Event Working: <text>"), the text of completed chunks is gathered and logged as
/// "Agent Response: <answer>" once the stream has ended.
boost::asio::awaitable<int> stream_and_log(std::shared_ptr<velk_agents::agent::BaseAgent> agent, int port,
                                           std::string query);

/// One stream to the first card, the text of every chunk printed on a line of its own.
boost::asio::awaitable<int> stream_and_print(std::shared_ptr<velk_agents::agent::BaseAgent> agent, int port,
                                             std::string query);

}  // namespace velk_agents::examples::clients
