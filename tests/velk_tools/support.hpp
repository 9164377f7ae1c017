#pragma once
// Helpers of the MCP client tests: server processes on loopback, and the children of
// this process (to show that no server is left behind).

#include "../support/child_process.hpp"

#include <string>

namespace tools_test {

inline const std::string kInterop = std::string(VELK_SOURCE_DIR) + "/tests/interop/";

// A server process that prints "PORT <n>" when it listens.
using ServerProcess = velk_test::ChildProcess;
using velk_test::child_pids;
using velk_test::children_left;

}  // namespace tools_test
