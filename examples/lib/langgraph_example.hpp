#pragma once
/// @file
/// @brief The agent run of the hello_world_langgraph example program, shared with the
/// telemetry web application (hello_world_sentry), whose "/langgraph-hello-world" route
/// runs it and answers with what it wrote.

#include <boost/asio/awaitable.hpp>

#include <ostream>

namespace velk_examples {

/// @brief The framed single run of "LangGraphArithmeticAgent".
///
/// Builds a new chat model and agent on each call ("gpt-4.1", temperature 0, the
/// `add_numbers` tool), writes the agent and query lines, awaits one `arun` of the
/// arithmetic question on the thread "lgraph_arith_example_arun", then writes the answer
/// and the closing line. An error reaches the caller; the lines written so far stay
/// written. Offline, `offline_scripts::ARITHMETIC` answers it.
boost::asio::awaitable<void> langgraph_example(std::ostream& out);

}  // namespace velk_examples
