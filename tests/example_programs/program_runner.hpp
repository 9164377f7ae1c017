/*
 * Starts example programs for the tests and hands back what they wrote and how they ended.
 * `run_recorded` is the widest path: it names a request file, may start a server and pass on its
 * port, then goes through `run_program` to `run_executable` and loads the file once the program
 * has ended. `run_executable` builds the child's environment and pipes, then feeds and drains them
 * in one poll loop until both outputs close or time runs out. Settings travel to the child through
 * environment variables, and the request file is the way back for the model traffic.
 */
#pragma once
// Runs an example program as a child process: its own environment changes, text on its
// standard input, both output streams captured, a time limit.

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace example_programs_test {

// `EXAMPLES_DIR` must be a string literal set by the build, as it is joined to "/" at compile
// time.
inline std::string program_path(const std::string& name) {
    std::string path = EXAMPLES_DIR "/";
    path += name;
    return path;
}

struct Result {
    // Stays -1 for a child ended by a signal, which includes one killed at the time limit.
    int exit_code = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
};

struct RunOptions {
    std::vector<std::string> args;
    /// Set (a value) or removed (none) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;
    // Limits the run as a whole, not each wait for output.
    std::chrono::seconds timeout{60};
    std::optional<std::filesystem::path> cwd;
};

/// The variables that would send a program to a real provider: always removed, so every
/// run is offline unless a test sets them.
inline const std::vector<std::string>& provider_variables() {
    static const std::vector<std::string> v = {"OPENAI_API_KEY", "OPENAI_BASE_URL", "GOOGLE_API_KEY",
                                               "GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL", "ANTHROPIC_API_KEY",
                                               "ANTHROPIC_BASE_URL", "DEEPINFRA_API_KEY", "MCP_EXAMPLE_PORT",
                                               "VELK_EXAMPLE_MODEL_REQUESTS"};
    return v;
}

/// Runs the executable at `path` (an absolute path) as `run_program` runs an example
/// program.
inline Result run_executable(const std::string& path, RunOptions options = {}) {
    // A map holds one value per name, so an override replaces the inherited entry instead of
    // adding a second one.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // Splits at the first '=' so that values may contain more: "A=b=c" gives the name A and
        // the value "b=c".
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Must come before the loop over `options.env`, or a test could not set one of these variables
    // itself.
    for (const auto& v : provider_variables()) env.erase(v);
    for (const auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into `env_strings`, so that vector must be complete here and stay
    // unchanged until the spawn; the same holds for `argv` and `args` below.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv{path};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child keeps only the copies on 0, 1 and 2. If it also kept `in[1]`, it would hold its
    // own input open and never see the end of it.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::string old_cwd;
    if (options.cwd) {
        old_cwd = std::filesystem::current_path();
        // The spawn call takes no directory, so the child inherits the parent's. This changes it
        // for the whole test process, so nothing running alongside may depend on it.
        std::filesystem::current_path(*options.cwd);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), envp.data());
    // Restored before `rc` is looked at, so a failed start leaves the test in its own directory
    // too.
    if (options.cwd) std::filesystem::current_path(old_cwd);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + path);

    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    // With no input the child reads end of file at once.
    if (options.input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    } else {
        ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    Result result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool out_open = true, err_open = true;
    // A stream ends only when every copy of its write end is closed, which is why the parent
    // closed its own copies above.
    while (out_open || err_open) {
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out[0], POLLIN, 0});
        if (err_open) fds.push_back({err[0], POLLIN, 0});
        if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
        // Worked out anew on each pass, so a child that keeps writing cannot stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Output read so far is kept; the kill lets the wait below return.
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted call goes back to the top, where the time left is checked
        // again.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
        for (const auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == in[1]) {
                // The pipe may take only part of the text, and `written` marks where to go on: if
                // 65536 of 100000 bytes fit, the next write offers the other 34464. As the write
                // does not block, a child stuck on full output pipes still gets drained.
                const ssize_t n = ::write(in[1], options.input.data() + written, options.input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // A write fails once the child has closed its input; SIGPIPE is ignored above, so
                // that shows up here as -1, and the rest of the text is dropped.
                if (n < 0 || written == options.input.size()) {
                    ::close(in[1]);
                    // -1 takes the pipe out of later polls and keeps it from being closed twice.
                    in[1] = -1;
                }
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            // Zero is end of file and a negative count an error; either one finishes this stream
            // only.
            if (n <= 0) {
                (p.fd == out[0] ? out_open : err_open) = false;
                continue;
            }
            (p.fd == out[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    if (in[1] >= 0) ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

/// Runs the example program `name` (built beside this test) as a child process.
inline Result run_program(const std::string& name, RunOptions options = {}) {
    return run_executable(program_path(name), std::move(options));
}

/// A file name for the requests the program's scripted model received.
inline std::string requests_file(const std::string& tag) {
    // The process id keeps test processes running side by side apart; within one process the same
    // tag gives the same name again.
    return (std::filesystem::temp_directory_path() /
            ("velk_example_requests_" + tag + "_" + std::to_string(::getpid()) + ".json"))
        .string();
}

inline boost::json::array read_requests(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // Deleted on reading, so a later run under the same name starts afresh and a second read gives
    // an empty array, as does a file that was never written.
    std::filesystem::remove(path);
    if (ss.str().empty()) return {};
    return boost::json::parse(ss.str()).as_array();
}

/// A loopback port where nothing listens (bound once, then released).
inline std::string unused_port() {
    // The port is left at 0 in the zeroed address, so the system picks one, and `getsockname`
    // reads it back.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return std::to_string(ntohs(a.sin_port));
}

/// An HTTP example MCP server on a free port, for the life of the object.
class McpServerProcess {
public:
    // Returns only after the server has announced its address, so `port` can be used at once.
    explicit McpServerProcess(const std::string& program) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string path = program_path(program);
        std::vector<std::string> argv{path, "--port", "0"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // Passes the test's environment on unchanged; the provider variables are not stripped
        // here.
        if (::posix_spawn(&pid_, path.c_str(), &fa, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("spawn failed");
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string line;
        char c;
        // Reads byte by byte up to the first newline. The 15 seconds apply to each byte, not to
        // the line.
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 15000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const auto colon = line.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("no address announced: " + line);
        std::string rest = line.substr(colon + 1);
        port = static_cast<unsigned short>(std::stoi(rest));
    }
    ~McpServerProcess() {
        ::kill(pid_, SIGTERM);
        // Waits for the exit, so the server is gone when the destructor returns.
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    unsigned short port = 0;

private:
    pid_t pid_ = -1;
};

/// A program run with the requests its scripted model received.
struct RecordedRun {
    Result result;
    boost::json::array requests;
};

/// Runs `name` with its model requests recorded. With `mcp_server`, that HTTP example MCP
/// server runs for the length of the run and the program is given its port.
inline RecordedRun run_recorded(const std::string& name, RunOptions options = {}, const char* mcp_server = nullptr) {
    const std::string file = requests_file(name);
    options.env["VELK_EXAMPLE_MODEL_REQUESTS"] = file;
    // Declared at function level so that the server outlives the program's run and stops on
    // return, also when the run throws.
    std::optional<McpServerProcess> server;
    if (mcp_server) {
        server.emplace(mcp_server);
        options.env["MCP_EXAMPLE_PORT"] = std::to_string(server->port);
    }
    Result result = run_program(name, std::move(options));
    // The requests are read only now, after the program has ended.
    return {std::move(result), read_requests(file)};
}

}  // namespace example_programs_test
