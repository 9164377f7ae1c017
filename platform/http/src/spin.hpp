#pragma once
// Polling a socket for a moment before sleeping in the event loop.

#include <chrono>
#include <cerrno>

#include <sys/socket.h>

namespace velk::http::detail {

// Polls `fd` for up to `limit` without sleeping; returns once data, the end of the
// stream or an error is there (the read that follows then completes at once, without a
// wake-up through the event loop), or the time is up. A peer on loopback often answers
// within microseconds, far sooner than a sleeping loop is woken.
inline void spin_until_readable(int fd, std::chrono::microseconds limit) {
    if (limit.count() <= 0 || fd < 0) return;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace velk::http::detail
