#pragma once
// Test support: how long a server's `stop()` takes while a task waits on a silent peer.
// A watchdog closes the peer's connections after `give_up`, so that a stop that would wait
// forever still ends and the test reports the time instead of hanging.

#include "silent_peer.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velk_test {

template <class Stop>
std::chrono::steady_clock::duration time_stop(SilentPeer& peer, std::chrono::milliseconds give_up, Stop stop) {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    std::thread watchdog([&] {
        std::unique_lock l(m);
        if (!cv.wait_for(l, give_up, [&] { return stopped; })) peer.close_all();
    });
    auto start = std::chrono::steady_clock::now();
    stop();
    auto took = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard l(m);
        stopped = true;
    }
    cv.notify_all();
    watchdog.join();
    return took;
}

}  // namespace velk_test
