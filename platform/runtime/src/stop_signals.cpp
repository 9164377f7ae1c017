/*
 * Takes SIGINT and SIGTERM as values that a waiting thread receives, not as interruptions. The
 * constructor blocks both in its thread and opens a signalfd for them; wait() runs a private
 * io_context until that descriptor, the signal_set or cancel() ends it. The mask belongs to a
 * thread, so construction and destruction belong on the same one.
 */
#include "velk/stop_signals.hpp"

#include "velk/errors.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velk {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

struct StopSignals::Impl {
    sigset_t old_mask;
    asio::io_context ctx{1};
    asio::posix::stream_descriptor fd{ctx};
    // The handler for a thread that does not block the signals (one started before).
    asio::signal_set fallback{ctx};
    signalfd_siginfo info{};

    void finish() {
        error_code ignored;
        fd.cancel(ignored);
        fallback.cancel(ignored);
    }
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, &impl_->old_mask);
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        // Kept at once, because later calls may overwrite errno before the message is built.
        const int e = errno;
        pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
        throw RuntimeError(std::string("cannot watch SIGINT and SIGTERM: ") + std::strerror(e));
    }
    impl_->fd.assign(fd);
    impl_->fallback.add(SIGINT);
    impl_->fallback.add(SIGTERM);
}

StopSignals::~StopSignals() {
    auto& s = *impl_;
    error_code ignored;
    // The dispositions go back first; what came since the wait is then taken and dropped,
    // and only then may a new signal reach the thread with its usual effect.
    s.fallback.clear(ignored);
    signalfd_siginfo info;
    while (::read(s.fd.native_handle(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    s.fd.close(ignored);
    sigset_t unblock;
    sigemptyset(&unblock);
    // A signal that was blocked before construction stays blocked.
    for (int sig : {SIGINT, SIGTERM})
        if (!sigismember(&s.old_mask, sig)) sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

int StopSignals::wait() {
    auto& s = *impl_;
    int taken = 0;
    // Whichever handler comes first sets the result and cancels the other, which leaves run()
    // without work; a plain cancel() leaves 0.
    s.fallback.async_wait([&](error_code ec, int sig) {
        if (!ec && taken == 0) taken = sig;
        s.finish();
    });
    s.fd.async_read_some(asio::buffer(&s.info, sizeof s.info), [&](error_code ec, std::size_t n) {
        if (!ec && n == sizeof s.info && taken == 0) taken = static_cast<int>(s.info.ssi_signo);
        s.finish();
    });
    // A context that ran out of work stays stopped, and a second wait() would return at once.
    s.ctx.restart();
    s.ctx.run();
    return taken;
}

void StopSignals::cancel() {
    Impl* s = impl_.get();
    // Posted, so that finish() runs on the thread inside run(); a cancel that comes before wait()
    // stays queued for it.
    asio::post(s->ctx, [s] { s->finish(); });
}

StopSignalsBlocked::StopSignalsBlocked() noexcept {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace velk
