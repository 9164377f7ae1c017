#pragma once
// Helpers of the HTTP tests: running a coroutine to completion, and a child process
// (node peers) that prints its port first.

#include <velk/run_sync.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velk::http::test {

// Waits `d` on the calling coroutine's executor.
inline boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls `pred` until it holds or `within` has passed; its last answer.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A child process started from an argument vector; its first stdout line is read with a
// deadline. Killed and reaped on destruction.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line of output, waiting at most `ms`.
    std::string first_line(int ms = 10000) {
        std::string line;
        while (true) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) throw std::runtime_error("child printed nothing in time");
            char c;
            ssize_t n = read(out_, &c, 1);
            if (n <= 0) throw std::runtime_error("child ended before printing its port");
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

inline std::string fixture(const std::string& name) {
    return std::string(VELK_SOURCE_DIR) + "/tests/http/fixtures/" + name;
}

}  // namespace velk::http::test
