// SIGINT and SIGTERM taken synchronously: each case sends real signals to its own process,
// so it runs in a forked child that reports by its exit status.

#include "velk/stop_signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `body` in a child process and answers its wait status. The child ends with what
// `body` answers; an alarm ends a child that hangs.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

bool blocked_here(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

// A signal sent to the process, from this thread or from a thread started later, before or
// during the wait, ends the wait with that signal; the process lives on.
TEST(StopSignals, WaitAnswersTheSignalSentToTheProcess) {
    struct Case {
        const char* name;
        int sig;
        bool from_later_thread;  // else sent by the waiting thread before it waits
    };
    const Case cases[] = {
        {"SIGINT before the wait", SIGINT, false},
        {"SIGTERM before the wait", SIGTERM, false},
        {"SIGINT from a later thread", SIGINT, true},
        {"SIGTERM from a later thread", SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = in_child([&] {
            velk::StopSignals signals;
            std::atomic<bool> done{false};
            std::atomic<bool> worker_blocks{false};
            std::thread worker;
            if (c.from_later_thread) {
                // The worker keeps running while the signal is pending: it inherited the
                // block and must leave the signal to the wait.
                worker = std::thread([&] {
                    worker_blocks = blocked_here(SIGINT) && blocked_here(SIGTERM);
                    ::kill(::getpid(), c.sig);
                    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                });
            } else {
                ::kill(::getpid(), c.sig);
            }
            const int got = signals.wait();
            done = true;
            if (worker.joinable()) worker.join();
            if (c.from_later_thread && !worker_blocks) return 3;
            return got == c.sig ? 0 : 1;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    }
}

// cancel() ends the wait with 0, whether it comes before the wait or from another thread
// during it.
TEST(StopSignals, CancelEndsTheWaitWithoutASignal) {
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "cancel before the wait" : "cancel during the wait");
        const int status = in_child([&] {
            velk::StopSignals signals;
            std::thread canceller;
            if (before) {
                signals.cancel();
            } else {
                canceller = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    signals.cancel();
                });
            }
            const int got = signals.wait();
            if (canceller.joinable()) canceller.join();
            return got == 0 ? 0 : 1;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    }
}

// After destruction the thread's mask is what it was and a SIGTERM kills the process as
// usual; one that came between the wait and the destruction was taken and dropped.
TEST(StopSignals, DestructionRestoresTheMaskAndTheDefaultAction) {
    for (bool int_blocked_before : {false, true}) {
        SCOPED_TRACE(int_blocked_before ? "SIGINT blocked before" : "nothing blocked before");
        const int status = in_child([&] {
            if (int_blocked_before) {
                sigset_t only_int;
                sigemptyset(&only_int);
                sigaddset(&only_int, SIGINT);
                pthread_sigmask(SIG_BLOCK, &only_int, nullptr);
            }
            {
                velk::StopSignals signals;
                ::kill(::getpid(), SIGINT);
                if (signals.wait() != SIGINT) return 1;
                ::kill(::getpid(), SIGTERM);  // during the shutdown: dropped
            }
            if (blocked_here(SIGTERM)) return 2;
            if (blocked_here(SIGINT) != int_blocked_before) return 3;
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            return 4;  // SIGTERM did not end the process
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe(status);
    }
}

// A thread started before, that does not block the signals, may be the one the kernel picks:
// its handler still ends the wait.
TEST(StopSignals, ThreadStartedBeforeStillEndsTheWait) {
    const int status = in_child([] {
        std::atomic<bool> running{false};
        std::atomic<bool> done{false};
        std::thread early([&] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                running = true;
            }
        });
        while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int got = 0;
        {
            velk::StopSignals signals;
            // Only the early thread leaves SIGTERM unblocked: the kernel delivers it there.
            ::kill(::getpid(), SIGTERM);
            got = signals.wait();
        }
        done = true;
        early.join();
        return got == SIGTERM ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

// StopSignalsBlocked blocks both for its scope only, and a thread started inside begins
// with both blocked.
TEST(StopSignalsBlocked, BlocksForItsScopeAndForThreadsStartedInIt) {
    ASSERT_FALSE(blocked_here(SIGINT));
    ASSERT_FALSE(blocked_here(SIGTERM));
    bool thread_int = false, thread_term = false;
    {
        velk::StopSignalsBlocked blocked;
        EXPECT_TRUE(blocked_here(SIGINT));
        EXPECT_TRUE(blocked_here(SIGTERM));
        std::thread t([&] {
            thread_int = blocked_here(SIGINT);
            thread_term = blocked_here(SIGTERM);
        });
        t.join();
    }
    EXPECT_TRUE(thread_int);
    EXPECT_TRUE(thread_term);
    EXPECT_FALSE(blocked_here(SIGINT));
    EXPECT_FALSE(blocked_here(SIGTERM));
}
