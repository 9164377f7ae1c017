/*
 * Starts an MCP server as a child process and sees to its end, using pipes, `posix_spawnp`, group
 * signals and `waitpid`. A caller builds the environment with `child_environment`, hands it to
 * `spawn_child`, and from then on owns the three pipe ends and the pid it gets back. Ending the
 * child takes two steps: `signal_group` only sends the signal, while `try_reap` or `wait_for_exit`
 * collects the status, without which the ended child stays a zombie.
 */
#include "child_process.hpp"

#include "mcp/errors.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::mcp::detail {

namespace asio = boost::asio;

// The map leaves one entry per name, sorted: with PATH=/bin in ours and PATH=/opt in `extra`, the
// child gets just PATH=/opt. A name unset here is left out, not passed as empty.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    static const char* const inherited[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"};
    std::map<std::string, std::string> vars;
    for (const char* name : inherited)
        if (const char* v = std::getenv(name)) vars[name] = v;
    for (const auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

namespace {

// Resetting to -1 makes a second call do nothing, so `cleanup` can run whichever pipes were
// opened.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which kills the process by
// default. A client of child processes must get EPIPE instead.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        // Only the default disposition is replaced; a handler the host program installed stays in
        // force.
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGPIPE, &ign, nullptr);
        }
    });
}

}  // namespace

SpawnedChild spawn_child(const std::string& command, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::optional<std::string>& cwd) {
    if (command.empty()) throw McpTransportError("cannot start the MCP server: the command is empty");
    ignore_sigpipe_once();

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because the closes in `cleanup` may change errno.
        int e = errno;
        cleanup();
        throw McpTransportError("cannot start the MCP server '" + command + "': " + std::strerror(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so only fds 0, 1 and 2 reach the child.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this reset the child would inherit
    // our ignored SIGPIPE; the empty mask likewise undoes signals blocked in the calling thread.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group, so that ending the group also ends what the server started
    // (a wrapper's node process, a shell's children).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, command.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) {
        cleanup();
        throw McpTransportError("cannot start the MCP server '" + command + "': " + std::strerror(rc));
    }
    // Our copies of the child's ends must go: while we held the write end of its stdout, reading
    // would not reach end of file after the child exits.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    SpawnedChild child;
    child.pid = pid;
    child.stdin_fd = in[1];
    child.stdout_fd = out[0];
    child.stderr_fd = err[0];
    return child;
}

void signal_group(pid_t pid, int sig) {
    // Zero would signal our own group, and -1 would turn into pid 1.
    if (pid <= 0) return;
    // The group has the leader's id and outlives the leader while members remain.
    if (::kill(-pid, sig) != 0 && errno == ESRCH) ::kill(pid, sig);
}

// The status is the raw wait word that `describe_status` reads. When there is no such child left
// to wait for, the answer is 0, which reads as exit status 0.
std::optional<int> try_reap(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        return 0;  // ECHILD: already reaped elsewhere
    }
}

asio::awaitable<std::optional<int>> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::microseconds step(200);
    for (;;) {
        if (auto st = try_reap(pid)) co_return st;
        auto now = std::chrono::steady_clock::now();
        // Checked after the reap, so a limit of zero still looks once.
        if (now >= deadline) co_return std::nullopt;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::deferred));
        if (ec) co_return try_reap(pid);  // cancelled: the caller's fallback kills and reaps
        // Pauses grow from 200 µs to 400 µs, 800 µs and so on up to 12.8 ms, then stay at 20 ms: a
        // quick exit is noticed soon and a slow one costs few wake-ups.
        step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(20));
    }
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

}  // namespace velk::mcp::detail
