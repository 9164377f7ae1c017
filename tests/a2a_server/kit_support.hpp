/*
 * Gives test coroutines assertions that leave by co_return, records log output for the length of a
 * scope, and builds and takes apart A2A messages and events. A LogCapture hooks a handler into a
 * logger, and the records it receives pile up under a mutex until a test reads a copy of them.
 * Queue checks run in two steps: drain empties a queue into a vector, and the event filters then
 * copy out one kind of update in its original order. The waiting helpers suspend on the loop's
 * timers, so they must be awaited from a coroutine.
 */
#pragma once
// Shared helpers of the A2A server tests: running coroutines, capturing log records,
// building requests.

#include <a2a/server/server.hpp>
#include <logging/logging.hpp>
#include <velk/run_sync.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// gtest's ASSERT_* return from the function: inside a coroutine use these.
#define CO_ASSERT_TRUE(cond)                      \
    do {                                          \
        bool co_ok_ = static_cast<bool>(cond);    \
        EXPECT_TRUE(co_ok_) << #cond;             \
        if (!co_ok_) co_return;                   \
    } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
// Both operands are evaluated twice, once for the comparison and once inside EXPECT_EQ, so pass
// plain values: an operand that pops a queue would take two items.
#define CO_ASSERT_EQ(a, b)                        \
    do {                                          \
        bool co_ok_ = ((a) == (b));               \
        EXPECT_EQ(a, b);                          \
        if (!co_ok_) co_return;                   \
    } while (0)

namespace a2a_test {

namespace a2a = velk::a2a;
namespace srv = velk::a2a::server;

/// Records every log record of one logger (and its children) while alive.
class LogCapture {
public:
    struct Line {
        int level;
        std::string logger;
        std::string message;
        bool has_exception;
    };

    explicit LogCapture(std::string logger_name, int level = velk::logging::DEBUG)
        : logger_(velk::logging::get_logger(logger_name)), handler_(std::make_shared<Sink>(this)) {
        // The old level is read before it is overwritten, so the destructor can put it back.
        previous_level_ = logger_.level();
        logger_.set_level(level);
        // Attached last, when lock_ and lines_ already exist, because a record may arrive at once
        // from another thread.
        logger_.add_handler(handler_);
    }
    // The handler goes first because Sink holds a raw pointer to this object. Two captures on one
    // logger must end in reverse order, or the level restored last is the one the other capture
    // had set.
    ~LogCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(previous_level_);
    }

    // Returns a copy, so callers can loop over it without holding the lock while other threads
    // still log.
    std::vector<Line> lines() const {
        std::lock_guard l(lock_);
        return lines_;
    }
    /// Messages at exactly this level.
    std::vector<std::string> messages(int level) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.level == level) out.push_back(l.message);
        return out;
    }
    // Matches the whole message, not a part of it.
    bool contains(int level, const std::string& text) const {
        for (auto& l : lines())
            if (l.level == level && l.message == text) return true;
        return false;
    }
    void clear() {
        std::lock_guard l(lock_);
        lines_.clear();
    }

private:
    struct Sink : velk::logging::Handler {
        explicit Sink(LogCapture* owner) : owner(owner) {}
        void emit(velk::logging::LogRecord& r) override {
            std::lock_guard l(owner->lock_);
            owner->lines_.push_back({r.levelno, r.name, r.msg, static_cast<bool>(r.exc_info)});
        }
        LogCapture* owner;
    };
    velk::logging::Logger& logger_;
    std::shared_ptr<Sink> handler_;
    int previous_level_ = 0;
    mutable std::mutex lock_;
    std::vector<Line> lines_;
};

/// Suspends the calling coroutine for `d`.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

/// Lets other ready coroutines on the loop run (a few rounds of posting).
inline boost::asio::awaitable<void> yield_loop(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
        // A timer that is already due still completes through the loop and not inline, so each
        // round gives other ready handlers a turn.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::now());
        co_await t.async_wait(boost::asio::use_awaitable);
    }
}

inline a2a::Message user_message(std::string text, std::optional<std::string> task_id = std::nullopt,
                                 std::optional<std::string> context_id = std::nullopt) {
    a2a::Message m;
    // Built before text is moved into the part below. The text "hello" gives the id "msg-hello",
    // so two messages with equal text share an id.
    m.message_id = "msg-" + text;
    m.role = a2a::Role::user;
    m.parts.emplace_back(a2a::TextPart{std::move(text), std::nullopt});
    m.task_id = std::move(task_id);
    m.context_id = std::move(context_id);
    return m;
}

inline a2a::MessageSendParams send_params(a2a::Message m) {
    a2a::MessageSendParams p;
    p.message = std::move(m);
    return p;
}

/// The text of a message's first text part ("" when it has none).
inline std::string first_text(const a2a::Message* m) {
    if (!m) return "";
    for (auto& p : m->parts)
        if (auto* t = std::get_if<a2a::TextPart>(&p)) return t->text;
    return "";
}
inline std::string first_text(const a2a::Message& m) { return first_text(&m); }
// An empty optional becomes a null pointer and so gives "".
inline std::string first_text(const std::optional<a2a::Message>& m) { return first_text(m ? &*m : nullptr); }
inline std::string first_text(const velk::Boxed<a2a::Message>& m) { return first_text(m ? &*m : nullptr); }

/// Every event a queue holds now.
inline std::vector<srv::Event> drain(srv::EventQueue& q) {
    // The events are taken out of the queue, so a second call returns just what arrived in
    // between.
    std::vector<srv::Event> out;
    while (auto e = q.try_dequeue_event()) out.push_back(std::move(*e));
    return out;
}

/// The status updates among events.
inline std::vector<a2a::TaskStatusUpdateEvent> status_events(const std::vector<srv::Event>& events) {
    std::vector<a2a::TaskStatusUpdateEvent> out;
    for (auto& e : events)
        if (auto* s = std::get_if<a2a::TaskStatusUpdateEvent>(&e)) out.push_back(*s);
    return out;
}

inline std::vector<a2a::TaskArtifactUpdateEvent> artifact_events(const std::vector<srv::Event>& events) {
    std::vector<a2a::TaskArtifactUpdateEvent> out;
    for (auto& e : events)
        if (auto* s = std::get_if<a2a::TaskArtifactUpdateEvent>(&e)) out.push_back(*s);
    return out;
}

}  // namespace a2a_test
