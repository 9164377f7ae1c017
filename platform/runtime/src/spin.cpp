#include "velk/spin.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace velk {

namespace {

// Calls `attempt` (-1 with errno set: nothing yet) until it answers otherwise, a hard
// error comes, or `limit` is up; answers its last result.
template <class Attempt>
long spin(std::chrono::microseconds limit, Attempt attempt) {
    if (limit.count() <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        long n = attempt();
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        if (std::chrono::steady_clock::now() >= until) return -1;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace

std::size_t spin_read(int fd, char* buf, std::size_t size, std::chrono::microseconds limit) {
    long n = spin(limit, [&] { return static_cast<long>(::read(fd, buf, size)); });
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void spin_until_readable(int fd, std::chrono::microseconds limit) {
    if (fd < 0) return;
    char c;
    spin(limit, [&] { return static_cast<long>(::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT)); });
}

}  // namespace velk
