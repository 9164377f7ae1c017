#pragma once
// A child process started from an argument vector with pipes on its stdin, stdout and
// stderr, and the waiting that reaps it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velk::mcp::detail {

struct SpawnedChild {
    pid_t pid = -1;
    int stdin_fd = -1;   // our end, write
    int stdout_fd = -1;  // our end, read
    int stderr_fd = -1;  // our end, read
};

/// The variables a child sees: HOME, LOGNAME, PATH, SHELL, TERM, USER from ours, then
/// `extra` (which wins).
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra);

/// Starts `command` (looked up on PATH when it has no "/") with `args`, in a process group
/// of its own; never through a shell. Throws `McpTransportError` when it cannot be started.
SpawnedChild spawn_child(const std::string& command, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::optional<std::string>& cwd);

/// Sends `sig` to the process group that `spawn_child` started `pid` in (the child and
/// everything it started that stayed in its group).
void signal_group(pid_t pid, int sig);

/// Reaps `pid` if it has ended; answers its wait status then.
std::optional<int> try_reap(pid_t pid);

/// Waits up to `limit` for `pid` to end (polling, so no SIGCHLD handler is needed);
/// answers its wait status, or none when it still runs.
boost::asio::awaitable<std::optional<int>> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

/// "exited with status 3", "was killed by signal 9".
std::string describe_status(int status);

}  // namespace velk::mcp::detail
