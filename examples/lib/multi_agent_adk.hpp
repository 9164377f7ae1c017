#pragma once
/// @file
/// @brief The Google ADK multi-agent program: a coordinator that hands weather questions
/// to a weather agent and sums to a math agent, asked two questions in a row.

#include <boost/asio/awaitable.hpp>

#include <ostream>

namespace velk_examples::hello_world_multi_agent_adk {

/// Builds the three agents and asks the coordinator both questions, each in a new session.
boost::asio::awaitable<void> multi_agent_example(std::ostream& out);
/// The program body: offline unless a Google key is set.
int main(std::ostream& out);

}  // namespace velk_examples::hello_world_multi_agent_adk
