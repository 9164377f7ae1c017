#pragma once
// Test support: child processes whose output a test reads (peer servers that print
// "PORT <n>", SDK clients), and the children of this process, to show that none is left
// behind.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velk_test {

// A child process started from an argument vector (looked up on PATH), with its stdout
// on a pipe that the test reads; killed and reaped on destruction.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        fd_ = out[0];
    }
    ~ChildProcess() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // One line of output, waiting up to `ms`; empty at the end or on time-out.
    std::string line(int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return "";
            char chunk[65536];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The port of the first "PORT <n>" line (other lines are skipped), or 0 when none
    // comes within `ms`.
    int port(int ms = 15000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return 0;
            std::string l = line(left);
            if (l.rfind("PORT ", 0) == 0) return std::stoi(l.substr(5));
            if (l.empty() && std::chrono::steady_clock::now() >= deadline) return 0;
        }
    }

    // Waits for the child to end; answers its exit status (-1 when it was killed or is
    // still running after `ms`).
    int wait(int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
    bool reaped_ = false;
};

// The pids of this process's children that still exist (zombies included).
inline std::set<pid_t> child_pids() {
    std::set<pid_t> out;
    const pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        long ppid;
        rest >> state >> ppid;
        if (ppid == self) out.insert(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

// The children besides `keep` (a zombie counts: it was not reaped), waiting up to `ms`
// for them to go.
inline std::set<pid_t> children_left(const std::set<pid_t>& keep, int ms = 0) {
    std::set<pid_t> left;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        left.clear();
        for (pid_t p : child_pids())
            if (!keep.count(p)) left.insert(p);
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return left;
}

}  // namespace velk_test
