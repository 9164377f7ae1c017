#pragma once
// Test support: a loopback peer that accepts connections, reads what they send and never
// answers: a remote agent or a model server that has gone silent. `close_all()` (or the
// destructor) closes every connection, so that whatever still waits on one ends.

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velk_test {

class SilentPeer {
public:
    SilentPeer() {
        listener_ = velk_test::loopback_listener(64, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
        close_all();
        ::close(listener_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    unsigned short port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    /// Connections that have sent at least one byte (a request is under way).
    int requests() const { return requests_; }

    /// Waits until `n` connections have sent something, up to `limit`.
    bool wait_for_requests(int n, std::chrono::milliseconds limit) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (requests_ < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    /// Closes every connection accepted so far; later ones are closed as they come.
    void close_all() {
        std::lock_guard l(lock_);
        closing_ = true;
        for (auto& c : conns_)
            if (c.fd >= 0) {
                ::shutdown(c.fd, SHUT_RDWR);
                ::close(c.fd);
                c.fd = -1;
            }
    }

private:
    struct Conn {
        int fd;
        bool sent = false;
    };

    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            {
                std::lock_guard l(lock_);
                for (auto& c : conns_)
                    if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    std::lock_guard l(lock_);
                    if (closing_) ::close(fd);
                    else conns_.push_back({fd});
                }
            }
            std::lock_guard l(lock_);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                for (auto& c : conns_) {
                    if (c.fd != fds[i].fd) continue;
                    char buf[4096];
                    auto n = ::recv(c.fd, buf, sizeof buf, 0);
                    if (n > 0 && !c.sent) {
                        c.sent = true;
                        ++requests_;
                    }
                    if (n <= 0) {
                        ::close(c.fd);
                        c.fd = -1;
                    }
                }
            }
        }
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex lock_;
    bool closing_ = false;
    std::vector<Conn> conns_;
    std::thread thread_;
};

}  // namespace velk_test
