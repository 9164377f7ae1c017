#pragma once
/// @file
/// @brief The Google ADK example programs: the two calculator agents and the six weather
/// agents that take their tools from the example MCP server over streamable HTTP, SSE and
/// stdio. Each `*_main` is one program's body: offline (the scripted model server) unless a
/// Google key is set, output on `out`, the exit code returned.

#include "program_frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velk_examples {

namespace hello_world_google_adk {
/// "GoogleADKCalculator" with `sum_numbers`; one `arun`, framed by header and end lines.
boost::asio::awaitable<void> google_adk_example(std::ostream& out);
int main(std::ostream& out);
}  // namespace hello_world_google_adk

namespace hello_world_google_adk_stream {
/// "GoogleADKStreamingCalculator" with the ADK `add_numbers`; the answer streamed.
boost::asio::awaitable<void> google_adk_example_stream(std::ostream& out);
int main(std::ostream& out);
}  // namespace hello_world_google_adk_stream

/// The six MCP client programs, by transport and run kind.
enum class McpTransport { http, sse, stdio };

/// One MCP client program: a tool-less ADK weather agent given the example server's
/// configuration for `transport`, asked once (`stream` false) or streamed.
boost::asio::awaitable<void> google_adk_mcp_example(McpTransport transport, bool stream, std::ostream& out);
/// The program body around `google_adk_mcp_example`.
int google_adk_mcp_main(McpTransport transport, bool stream, std::ostream& out);

}  // namespace velk_examples
