#pragma once
// Log lines of the MCP kit: through the logging layer when it is built, else stderr.

#include <string_view>

namespace velk::mcp::detail {

inline constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;

void log(int level, std::string_view logger, std::string_view message);

}  // namespace velk::mcp::detail
