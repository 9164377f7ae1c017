/*
 * Sends log lines to the logging layer or, without it, to stderr under a lock.
 */
#include "log.hpp"

#ifdef VELK_MCP_WITH_LOGGING
#include "logging/logging.hpp"
#else
#include <iostream>
#include <mutex>
#endif

namespace velk::mcp::detail {

void log(int level, std::string_view logger, std::string_view message) {
#ifdef VELK_MCP_WITH_LOGGING
    velk::logging::get_logger(logger).log(level, message);
#else
    // DEBUG (10) stops here; INFO (20) and above print.
    if (level < INFO) return;
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::cerr << logger << ": " << message << '\n';
#endif
}

}  // namespace velk::mcp::detail
