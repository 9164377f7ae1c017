#include "child_process.hpp"
#include "log.hpp"
#include "transports.hpp"

#include "mcp/errors.hpp"

#include <velk/spin.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::mcp::detail {

namespace asio = boost::asio;

namespace {

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The child's stderr, read line by line into the log until it ends. Shared with the
// reader coroutine, which may outlive the transport by a moment.
struct StderrPump : std::enable_shared_from_this<StderrPump> {
    asio::posix::stream_descriptor fd;
    std::function<void(std::string_view)> sink;
    std::string label;
    std::string pending;

    StderrPump(const asio::any_io_executor& ex, int raw, std::function<void(std::string_view)> s, std::string l)
        : fd(ex, raw), sink(std::move(s)), label(std::move(l)) {}

    void emit_lines(bool flush_rest) {
        std::size_t start = 0;
        for (;;) {
            auto nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            deliver(line);
            start = nl + 1;
        }
        pending.erase(0, start);
        if (flush_rest && !pending.empty()) {
            deliver(pending);
            pending.clear();
        }
        // A child that never ends its line must not grow us without bound.
        if (pending.size() > 64 * 1024) {
            deliver(pending);
            pending.clear();
        }
    }

    void deliver(std::string_view line) {
        if (sink) sink(line);
        else log(INFO, "mcp.client.stdio", label + ": " + std::string(line));
    }

    static asio::awaitable<void> run(std::shared_ptr<StderrPump> self) {
        char buf[4096];
        for (;;) {
            auto [ec, n] = co_await self->fd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::deferred));
            if (ec) break;
            self->pending.append(buf, n);
            self->emit_lines(false);
        }
        self->emit_lines(true);
    }

    // Reads what is left without waiting, then closes; ends the reader coroutine.
    void drain_and_close() {
        if (!fd.is_open()) return;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd.native_handle(), buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            emit_lines(false);
        }
        emit_lines(true);
        boost::system::error_code ec;
        fd.close(ec);
    }
};

// The child's stdin. Messages are queued and written by a coroutine of their own, so
// that a sender never waits for the child to read: the child may be busy writing to us
// (a flood of requests), and reading its output must go on meanwhile. Shared with that
// coroutine, which may outlive the transport by a moment.
//
// Messages sent in one turn of the loop (callers resumed together by one read of
// answers) leave in one write: the first one posts a flush, and the reader flushes too
// before it waits for answers, which cannot come before the requests are out.
struct InputPipe : std::enable_shared_from_this<InputPipe> {
    InputPipe(const asio::any_io_executor& ex, std::size_t max_bytes) : fd(ex), max_bytes(max_bytes) {}
    asio::posix::stream_descriptor fd;
    std::string pending;   // queued, not yet handed to a write
    std::string inflight;  // being written
    std::size_t max_bytes;
    bool writing = false;
    bool flush_posted = false;
    bool failed = false;
    std::function<void()> on_fail;  // ends the transport's read: no answer can come now

    // Queues one line; a flush follows in this turn of the loop.
    void queue(std::string_view line) {
        pending.append(line);
        if (writing || flush_posted) return;
        flush_posted = true;
        asio::post(fd.get_executor(), [self = shared_from_this()] {
            self->flush_posted = false;
            self->flush();
        });
    }

    // Writes what is queued: usually the pipe has room and one write takes it all;
    // what is left goes to the draining coroutine.
    void flush() {
        if (writing || failed || pending.empty() || !fd.is_open()) return;
        ssize_t n = ::write(fd.native_handle(), pending.data(), pending.size());
        if (n == static_cast<ssize_t>(pending.size())) {
            pending.clear();
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail();
            return;
        }
        if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
        writing = true;
        asio::co_spawn(fd.get_executor(), drain(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> drain(std::shared_ptr<InputPipe> self) {
        while (!self->pending.empty() && !self->failed) {
            self->inflight.swap(self->pending);
            auto [ec, n] =
                co_await asio::async_write(self->fd, asio::buffer(self->inflight), asio::as_tuple(asio::deferred));
            (void)n;
            self->inflight.clear();
            if (ec) self->fail();
        }
        self->writing = false;
    }

    void fail() {
        failed = true;
        pending.clear();
        if (on_fail) on_fail();
    }
};

class StdioClientTransport final : public ClientTransport {
public:
    StdioClientTransport(const asio::any_io_executor& ex, StdioServerParameters params)
        : params_(std::move(params)), in_(std::make_shared<InputPipe>(ex, params_.max_queued_input_bytes)), out_(ex) {
        auto env = child_environment(params_.env);
        SpawnedChild child = spawn_child(params_.command, params_.args, env, params_.cwd);
        pid_ = child.pid;
        for (int fd : {child.stdin_fd, child.stdout_fd, child.stderr_fd}) set_nonblocking(fd);
        in_->fd.assign(child.stdin_fd);
        out_.assign(child.stdout_fd);
        in_->on_fail = [this] {
            boost::system::error_code ec;
            out_.cancel(ec);
        };
        label_ = "MCP server '" + params_.command + "'";
        err_ = std::make_shared<StderrPump>(ex, child.stderr_fd, params_.stderr_line, label_);
        asio::co_spawn(ex, StderrPump::run(err_), asio::detached);
    }

    ~StdioClientTransport() override {
        in_->on_fail = nullptr;  // a posted flush may still run
        boost::system::error_code ec;
        in_->fd.close(ec);
        out_.close(ec);
        if (!status_) {
            // Not closed through close(): do not leave a zombie or an orphan behind.
            signal_group(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
        }
        err_->drain_and_close();
    }

    // Queues the message and returns: the pipe's own coroutine writes it.
    asio::awaitable<void> send(jsonrpc::Message message) override {
        if (closed_) throw McpTransportError(label_ + " is closed");
        InputPipe& in = *in_;
        if (in.failed) {
            std::string why = co_await exit_text();
            throw McpTransportError(label_ + " stopped reading its input" + why);
        }
        // The line is built in a buffer kept between sends: it costs no allocation.
        std::string& line = wbuf_;
        line.clear();
        jsonrpc::encode_to(line, message);
        line += '\n';
        if (in.pending.size() + line.size() > in.max_bytes)
            throw McpTransportError(label_ + " does not read its input: more than " + std::to_string(in.max_bytes) +
                                    " bytes wait to be written");
        in.queue(line);
        co_return;
    }

    asio::awaitable<jsonrpc::Message> receive() override {
        if (closed_) throw McpTransportError(label_ + " is closed");
        // The read buffer is the transport's: a 64 KiB array in this coroutine's frame
        // would be allocated for every message.
        char* chunk = chunk_.get();
        for (;;) {
            // rbuf_[rhead_, size) is not taken yet; what is taken is cut off before a read.
            auto nl = rbuf_.find('\n', scanned_);
            if (nl != std::string::npos && nl - rhead_ > params_.max_line_bytes) nl = std::string::npos;
            if (nl != std::string::npos) {
                std::string_view line(rbuf_.data() + rhead_, nl - rhead_);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                std::optional<jsonrpc::Message> msg;
                bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
                if (!blank && filter_ && filter_(line)) blank = true;  // taken
                if (!blank) {
                    try {
                        msg = jsonrpc::decode(line);
                    } catch (const jsonrpc::DecodeError& e) {
                        throw McpTransportError(label_ + " sent a line that is not a JSON-RPC message (" +
                                                e.what() + ")");
                    }
                }
                rhead_ = scanned_ = nl + 1;
                if (msg) co_return std::move(*msg);
                continue;
            }
            rbuf_.erase(0, rhead_);
            rhead_ = 0;
            scanned_ = rbuf_.size();
            if (rbuf_.size() > params_.max_line_bytes)
                throw McpTransportError(label_ + " sent a line longer than " + std::to_string(params_.max_line_bytes) +
                                        " bytes");
            if (params_.spin_wait.count() > 0) {
                // The callers just answered resume through the loop: let them send their
                // next requests before we spin, or the spin only delays them.
                co_await asio::post(co_await asio::this_coro::executor, asio::deferred);
            }
            // cancel_io() may have come while we were not in a read.
            if (io_cancelled_) throw boost::system::system_error(asio::error::operation_aborted);
            in_->flush();
            if (in_->failed) co_return co_await input_failed();
            if (std::size_t got = velk::spin_read(out_.native_handle(), chunk, CHUNK_BYTES, params_.spin_wait)) {
                rbuf_.append(chunk, got);
                continue;
            }
            auto [ec, n] = co_await out_.async_read_some(asio::buffer(chunk, CHUNK_BYTES), asio::as_tuple(asio::deferred));
            if (ec == asio::error::operation_aborted && in_->failed && !io_cancelled_) co_return co_await input_failed();
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            if (ec) {
                std::string why = co_await exit_text();
                throw McpTransportError(label_ + " closed its output" + why);
            }
            rbuf_.append(chunk, n);
        }
    }

    asio::awaitable<void> close() override {
        co_await asio::this_coro::throw_if_cancelled(false);
        if (closed_) co_return;
        closed_ = true;
        boost::system::error_code ec;
        in_->fd.close(ec);  // end of input: a well-behaved server exits now
        out_.close(ec);
        if (!status_) status_ = co_await wait_for_exit(pid_, params_.shutdown_grace);
        if (!status_) {
            signal_group(pid_, SIGTERM);
            status_ = co_await wait_for_exit(pid_, params_.shutdown_grace);
        }
        if (!status_) {
            signal_group(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            status_ = st;
        }
        co_await end_leftovers();
        err_->drain_and_close();
    }

    std::string describe() const override { return "stdio server '" + params_.command + "'"; }

    void set_frame_filter(std::function<bool(std::string_view)> filter) override { filter_ = std::move(filter); }

    bool can_cancel_io() const noexcept override { return true; }
    void cancel_io() noexcept override {
        io_cancelled_ = true;
        boost::system::error_code ec;
        in_->fd.cancel(ec);
        out_.cancel(ec);
    }

private:
    // What the server started in its group and left running when it ended: asked to
    // stop, then killed.
    asio::awaitable<void> end_leftovers() {
        if (::kill(-pid_, 0) != 0) co_return;  // the group is gone
        ::kill(-pid_, SIGTERM);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(params_.shutdown_grace, std::chrono::milliseconds(500));
        while (::kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::as_tuple(asio::deferred));
        }
        ::kill(-pid_, SIGKILL);
    }

    // A request could not be written: its answer cannot come.
    asio::awaitable<jsonrpc::Message> input_failed() {
        std::string why = co_await exit_text();
        throw McpTransportError(label_ + " stopped reading its input" + why);
    }

    // Why the pipe ended, when the child has (just) exited.
    asio::awaitable<std::string> exit_text() {
        if (!status_) status_ = co_await wait_for_exit(pid_, std::chrono::milliseconds(200));
        if (status_) co_return ": the process " + describe_status(*status_);
        co_return "";
    }

    StdioServerParameters params_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::shared_ptr<InputPipe> in_;
    asio::posix::stream_descriptor out_;
    std::shared_ptr<StderrPump> err_;
    std::string label_;
    static constexpr std::size_t CHUNK_BYTES = 65536;
    std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(CHUNK_BYTES);
    std::string rbuf_;
    std::size_t rhead_ = 0;
    std::size_t scanned_ = 0;
    std::string wbuf_;
    std::function<bool(std::string_view)> filter_;
    bool closed_ = false;
    bool io_cancelled_ = false;
};

}  // namespace

std::unique_ptr<ClientTransport> start_stdio_transport(const asio::any_io_executor& ex,
                                                       StdioServerParameters params) {
    return std::make_unique<StdioClientTransport>(ex, std::move(params));
}

}  // namespace velk::mcp::detail
