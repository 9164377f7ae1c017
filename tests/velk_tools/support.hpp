#pragma once
// Helpers of the MCP client tests: server processes on loopback, and the children of
// this process (to show that no server is left behind).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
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

namespace tools_test {

inline const std::string kInterop = std::string(VELK_SOURCE_DIR) + "/tests/interop/";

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

// A server process that prints "PORT <n>" when it listens; killed and reaped on
// destruction.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> argv) {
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
    ~ServerProcess() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The port it printed, or 0 when it printed none within `ms`.
    int port(int ms = 15000) {
        std::string buf;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (line.rfind("PORT ", 0) == 0) return std::stoi(line.substr(5));
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return 0;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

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

}  // namespace tools_test
