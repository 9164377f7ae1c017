#pragma once
/// @file
/// @brief `BulkLane`: a loop's second queue, for work that runs long in small steps.
///
/// A producer that streams hundreds of values without waiting on I/O (an agent that
/// answers from memory, a stream relayed at full speed) would keep its loop busy for a
/// whole answer at a time; a loop that serves many such streams then runs a full round of
/// all of them before it next polls its sockets, so a new request waits behind every
/// answer in progress. The steps of such work are queued here instead: the lane runs one
/// bounded slice of them per turn of the loop, in order, and everything else the loop has
/// (new connections, reads, a stream's first events) runs between two slices.
///
/// @par Thread safety
/// One lane per `io_context`, as a service of it; `push` may be called from any thread.
/// The lane's steps run one at a time on a thread that runs the loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace velk {

class BulkLane : public boost::asio::execution_context::service {
public:
    using key_type = BulkLane;
    static inline boost::asio::execution_context::id id;

    /// How long one slice runs before the loop gets its turn (checked after each step, so
    /// a slice is at least one step: a pushed stream's step is up to
    /// `AsyncStream::kPushRun` values). Short
    /// slices keep a new stream's first events early and a stream's events, written soon
    /// after they are made, still in the cache.
    static constexpr std::chrono::microseconds kSlice{100};

    explicit BulkLane(boost::asio::execution_context& context);
    ~BulkLane() override;

    /// The lane of the loop behind `ex`, or none when `ex` is not a plain `io_context`
    /// executor (a strand or a thread pool keeps its own order: work for it is posted).
    static BulkLane* of(const boost::asio::any_io_executor& ex);

    /// Queues `step` (a callable without arguments) to run in a later slice.
    template <class F>
    void push(F&& step) {
        add(std::make_unique<Step<std::decay_t<F>>>(std::forward<F>(step)));
    }

private:
    struct StepBase {
        virtual ~StepBase() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Step final : StepBase {
        template <class G>
        explicit Step(G&& g) : fn(std::forward<G>(g)) {}
        void run() override { std::move(fn)(); }
        F fn;
    };

    void add(std::unique_ptr<StepBase> step);
    void drain();
    void shutdown() override;

    boost::asio::io_context* loop_;
    std::mutex lock_;
    std::deque<std::unique_ptr<StepBase>> steps_;
    bool scheduled_ = false;  // a drain is queued on the loop
    bool stopped_ = false;
};

namespace detail {
struct PostBulk {
    BulkLane* lane;
    bool look_up;  // the lane of the handler's executor instead of `lane`
    template <class Handler>
    void operator()(Handler handler) const {
        auto ex = boost::asio::get_associated_executor(handler);
        if (auto* l = look_up ? BulkLane::of(ex) : lane) {
            l->push([h = std::move(handler)]() mutable { std::move(h)(); });
            return;
        }
        boost::asio::post(ex, std::move(handler));
    }
};
}  // namespace detail

/// Completes on the executor of the awaiting coroutine in its loop's bulk lane (posted
/// when it has none): `co_await velk::post_bulk(boost::asio::use_awaitable)` lets the
/// loop's other work, and the lane's earlier steps, run first.
template <class Token>
auto post_bulk(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(detail::PostBulk{nullptr, true}, token);
}

/// `post_bulk` into a lane looked up before (`BulkLane::of` of the awaiting coroutine's
/// executor); none posts.
template <class Token>
auto post_bulk(BulkLane* lane, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(detail::PostBulk{lane, false}, token);
}

}  // namespace velk
