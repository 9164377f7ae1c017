// velk_demo (`make demo`): the multi-agent story over A2A in one command. It starts the coordinator
// server program (hello_world_a2a_multi_agent_coordinator_server, beside this program) on 127.0.0.1
// at its own port, 8999, runs the coordinator streaming client program
// (hello_world_a2a_multi_agent_coordinator_client_streaming, beside it too) against it, which
// shows the coordinator delegating to its image and table agents, their artifacts and the final
// answer, and then stops the server with SIGTERM. The server's log lines are shown with a
// "[server]" mark.
//
// The models are the scripted model server, started in this process and reached by the server
// through the environment, unless OPENAI_API_KEY is set (the real provider answers) or
// OPENAI_BASE_URL names another server. Its script is the file the build names in VELK_DEMO_SCRIPT.
#include "offline_model.hpp"

#include <velk/env.hpp>

#include <boost/json/parse.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* SERVER_PROGRAM = "hello_world_a2a_multi_agent_coordinator_server";
constexpr const char* CLIENT_PROGRAM = "hello_world_a2a_multi_agent_coordinator_client_streaming";
constexpr const char* READY_MARKER = "Uvicorn running on ";

// The server's log line as a person reads it: "<LEVEL> <message>" of a JSON record, or the
// line itself; colour codes removed either way.
std::string readable(const std::string& coloured) {
    std::string line;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b' && i + 1 < coloured.size() && coloured[i + 1] == '[') {
            const auto m = coloured.find('m', i);
            if (m == std::string::npos) break;
            i = m;
            continue;
        }
        line += coloured[i];
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return line;
    const auto& record = v.get_object();
    const auto* message = record.if_contains("message");
    if (!message || !message->is_string()) return line;
    const auto* level = record.if_contains("level");
    std::string text = level && level->is_string() ? std::string(level->get_string()) + " " : std::string();
    return text + std::string(message->get_string());
}

// A child process whose `to_pipe` streams (1, 2) go into one pipe; `null_stdout` sends its
// standard output nowhere instead. The pipe's ends are close-on-exec: the child gets only
// its own end. Throws when the pipe or the process cannot be made.
struct Spawned {
    pid_t pid = -1;
    int read_end = -1;
};

Spawned spawn_into_pipe(std::vector<std::string> args, std::initializer_list<int> to_pipe, bool null_stdout) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for " + args[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : to_pipe) posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], fd);
    if (null_stdout) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    Spawned out;
    const int rc = ::posix_spawn(&out.pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    out.read_end = pipe_fds[0];
    return out;
}

// The coordinator server as a child process, its log (stderr) read line by line all the
// time so that it never blocks on a full pipe.
class ServerChild {
public:
    explicit ServerChild(const std::string& program) {
        // Its log (stderr) into the pipe, its standard output nowhere.
        const Spawned child = spawn_into_pipe({program, "--host", "127.0.0.1"}, {2}, true);
        pid_ = child.pid;
        reader_ = std::thread([this, fd = child.read_end] { read_lines(fd); });
    }

    ~ServerChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    /// The served address once the server says it listens; none when it ended first or
    /// stayed silent past the limit.
    std::optional<std::string> wait_ready(std::chrono::seconds limit) {
        std::unique_lock g(lock_);
        std::optional<std::string> url;
        changed_.wait_for(g, limit, [&] {
            for (const auto& l : lines_)
                if (auto at = l.find(READY_MARKER); at != std::string::npos) {
                    at += std::string_view(READY_MARKER).size();
                    url = l.substr(at, l.find(' ', at) - at);
                    return true;
                }
            return ended_;
        });
        return url;
    }

    /// SIGTERM, then the exit status (128 + signal when a signal ended it); SIGKILL after
    /// `limit`.
    int stop(std::chrono::seconds limit) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        const auto until = Clock::now() + limit;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        if (reader_.joinable()) reader_.join();  // the pipe ends with the process
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    /// The log lines from `from` on, readable.
    std::vector<std::string> lines_from(std::size_t from) const {
        std::lock_guard g(lock_);
        std::vector<std::string> out;
        for (std::size_t i = from; i < lines_.size(); ++i) out.push_back(readable(lines_[i]));
        return out;
    }
    std::size_t line_count() const {
        std::lock_guard g(lock_);
        return lines_.size();
    }

private:
    void read_lines(int fd) {
        std::string partial;
        std::array<char, 4096> buf;
        while (true) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            partial.append(buf.data(), static_cast<std::size_t>(n));
            std::lock_guard g(lock_);
            for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
                lines_.push_back(partial.substr(0, nl));
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard g(lock_);
        if (!partial.empty()) lines_.push_back(partial);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// A program beside this one.
std::string beside(const char* program) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ((ec ? fs::path(".") : self.parent_path()) / program).string();
}

std::string server_path(const char* given) {
    if (given && *given) return given;
    return beside(SERVER_PROGRAM);
}

// Runs the client program to its end, its output (both streams) written to `out` as it
// comes and kept in `text`; answers its exit status (128 + signal when a signal ended it).
// A client still running after `limit` is killed.
int run_client(const std::string& program, std::ostream& out, std::string& text, std::chrono::seconds limit) {
    const Spawned child = spawn_into_pipe({program}, {1, 2}, false);
    const pid_t pid = child.pid;
    const int read_end = child.read_end;
    const auto until = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{read_end, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(read_end, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        out.write(buf, n);
        out.flush();
    }
    ::close(read_end);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string read_script() {
    std::ifstream in(VELK_DEMO_SCRIPT);
    if (!in)
        throw std::runtime_error(std::string("cannot read the scripted model's script ") + VELK_DEMO_SCRIPT);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void show_server_lines(std::ostream& out, const std::vector<std::string>& lines) {
    for (const auto& l : lines) out << "  [server] " << l << "\n";
}

// Returns the exit code: 0 when the client streamed to the end and the server stopped
// cleanly, 1 otherwise (the reason on `out`). `server_program` empty or null: the server
// program beside this one.
int demo(std::ostream& out, const char* server_program) {
    try {
        out << "velk_agents demo: a coordinator agent served over A2A delegates to its image and table "
               "agents\n\n";
        // Offline unless a provider key (or another model server) is set; the server child
        // inherits the settings this sets.
        auto model = velk_examples::OfflineModel::start(velk_examples::Provider::openai, read_script());
        if (model.offline())
            out << "Models: the scripted model server at " << velk::getenv("OPENAI_BASE_URL").value_or("")
                << "\n";
        else if (auto base = velk::getenv("OPENAI_BASE_URL"); base && !base->empty())
            out << "Models: the OpenAI-style server at " << *base << "\n";
        else
            out << "Models: OpenAI (OPENAI_API_KEY is set)\n";

        const std::string program = server_path(server_program);
        out << "Starting the coordinator server: " << fs::path(program).filename().string()
            << " --host 127.0.0.1\n";
        ServerChild server(program);
        const auto url = server.wait_ready(std::chrono::seconds(30));
        show_server_lines(out, server.lines_from(0));
        if (!url) {
            out << "The coordinator server did not start.\n";
            return 1;
        }
        const std::size_t seen = server.line_count();
        out << "\nRunning the coordinator streaming client against " << *url << "\n\n";
        out.flush();
        std::string client_text;
        const int client_status = run_client(beside(CLIENT_PROGRAM), out, client_text, std::chrono::seconds(300));
        // The client reports a failed connection and still ends normally, as its users
        // expect; the demo tells the story only when the stream ran to its end.
        const bool streamed = client_text.find("Streaming completed.") != std::string::npos;

        out << "\nStopping the coordinator server\n";
        const int server_status = server.stop(std::chrono::seconds(10));
        // What the server logged while it served, then its shutdown.
        out << "The server's log from the task on:\n";
        show_server_lines(out, server.lines_from(seen));
        out << "The coordinator server stopped with exit code " << server_status << ".\n";
        if (client_status != 0 || !streamed) {
            out << "The client did not stream to the end (exit code " << client_status << ").\n";
            return 1;
        }
        return server_status == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        out << "Demo failed: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

// VELK_DEMO_SERVER_PROGRAM names another coordinator server program to run.
int main() {
    return demo(std::cout, std::getenv("VELK_DEMO_SERVER_PROGRAM"));
}
