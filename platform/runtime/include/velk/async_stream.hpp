#pragma once
/// @file
/// @brief `AsyncStream<T>`: an asynchronous generator.
///
/// A producer coroutine hands values one at a time (a rendezvous) to one consumer that
/// `co_await`s `next()`. The hand-over resumes the other side inline on the loop, so a
/// value costs no turn of the loop: the producer runs only while the consumer waits for
/// it. The stream is lazy (the producer starts at the first `next()`), an exception thrown
/// by the producer reaches the consumer at its next `next()`, and closing or destroying the
/// stream cancels the producer so that its cleanup runs. Every `kInlineRun` values the
/// hand-over goes through the loop's bulk lane (velk/bulk_lane.hpp), so that a producer
/// that never waits shares its loop with the rest of the loop's work.
///
/// A consumer that handles every value the same way can instead run the producer itself
/// with `for_each(sink)`: each value goes to the sink in place, in the producer's own
/// `yield`, with no coroutine for the producer and no hand-over per value.
///
/// @par Thread safety
/// One stream belongs to one event loop: the producer runs on the executor of the first
/// consumer call, and every call must come from that loop.
///
/// @par Cancellation
/// Cancelling the consumer while it waits in `next()` makes `next()` throw
/// `operation_aborted`; the producer keeps its state until the stream is closed. A stream
/// built with `ConsumerCancellation::reaches_producer` passes that cancellation on to the
/// producer's current operation instead, and `next()` gives what the producer makes of it:
/// a last value (its report of the cancellation), or its error. `close()` emits a terminal
/// cancellation into the producer's current operation and fails its pending `yield`.

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <velk/bulk_lane.hpp>
#include <velk/parked.hpp>
#include <velk/trace_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velk {

/// @brief What a consumer's cancellation while it waits in `AsyncStream::next()` does to
/// the producer.
enum class ConsumerCancellation {
    /// Nothing: `next()` throws `operation_aborted` and the producer waits where it is.
    stays_with_consumer,
    /// The producer's current operation is cancelled with the same type, and `next()` waits
    /// (at most `kCancelAnswerWait`) for the producer's answer: a value it yields, its
    /// end, or its error.
    reaches_producer,
};

template <class T>
class AsyncStream {
    struct State;

public:
    using value_type = T;
    /// Values a producer hands over inline, one after the other, before it lets its loop
    /// run other work.
    static constexpr unsigned kInlineRun = 64;
    /// The same for `for_each`: after its first value the producer waits one turn of the
    /// loop, then runs `kFirstPushRun` values, then goes on in the bulk lane in runs of
    /// `kPushRun`. Its values cost no hand-over, so the later runs are long: a producer's
    /// values come out together, and its state is loaded once for them.
    static constexpr unsigned kFirstPushRun = kInlineRun / 2;
    static constexpr unsigned kPushRun = 2 * kInlineRun;

    /// Takes the values of `for_each`, in place in the producer: `take` handles a value at
    /// once (no operation), or gives the operation that handles it, awaited before the
    /// producer goes on; the operation's true stops the stream. May move from the value.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual std::optional<boost::asio::awaitable<bool>> take(T& value) = 0;
    };

    /// The producer's handle: `co_await out.yield(value)` hands one value to the consumer
    /// and resumes when the consumer has taken it.
    class Writer {
    public:
        /// Hands `value` to the consumer. Throws `operation_aborted` when the stream was
        /// closed, which ends the producer through its normal unwinding.
        ///
        /// Taken by reference and handed over in place: the consumer moves (or, for a
        /// const value, copies) it straight out of the producer, which is suspended in
        /// this call until then. So `value` must live until the returned awaitable has
        /// completed: await it in the same expression, as `co_await out.yield(v)`. The
        /// stream keeps no slot of its own for a value.
        boost::asio::awaitable<void> yield(T&& value) {
            return state_->sink ? push(state_.get(), &value) : hand_over(state_, &value, true);
        }
        boost::asio::awaitable<void> yield(const T& value) {
            return state_->sink ? push_copy(state_, value) : hand_over(state_, &value, false);
        }

        /// `yield` without a coroutine when none is needed: a `for_each` sink takes `value`
        /// right here, and no operation is returned. Else the returned operation finishes
        /// the hand-over as `yield`'s does (the sink's own operation, the producer's turn
        /// of the loop, or a `next()` reader's hand-over). Written as
        /// `if (auto op = out.put(v)) co_await std::move(*op);` on a named value, which
        /// may be moved from and must live until the operation has completed. Throws
        /// `operation_aborted` where the operation would.
        std::optional<boost::asio::awaitable<void>> put(T& value) {
            State* s = state_.get();
            if (!s->sink) return hand_over(state_, &value, true);
            if (s->closed || gives_way(s->handed)) return push(s, &value);
            ++s->handed;
            std::optional<boost::asio::awaitable<bool>> op;
            try {
                op = s->sink->take(value);
            } catch (...) {
                sink_failed(*s);
            }
            if (op) return settle(s, std::move(*op));
            return std::nullopt;
        }

        /// True once the consumer has closed or dropped the stream.
        bool closed() const noexcept { return state_->closed; }

    private:
        friend class AsyncStream;
        explicit Writer(std::shared_ptr<State> s) : state_(std::move(s)) {}

        // Offers the value, then waits until the consumer has taken it (or the stream is
        // closed).
        static boost::asio::awaitable<void> hand_over(std::shared_ptr<State> state, const T* value, bool movable) {
            if (state->closed) throw boost::system::system_error(boost::asio::error::operation_aborted);
            state->value = value;
            state->movable = movable;
            // A waiting consumer takes it now. Every few values it takes it in the loop's
            // bulk lane instead: a producer that never waits must not keep the loop from
            // its other work (new requests, other streams' first values) for long.
            state->hand_over(state->consumer);
            while (state->value && !state->closed) {
                auto [ec] = co_await state->producer_wait.wait(boost::asio::as_tuple(boost::asio::deferred));
                if (ec) break;
            }
            if (state->value) {  // closed before the consumer took it
                state->value = nullptr;
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }

        // for_each: the sink takes the value here, in the producer. What the sink raises
        // goes to for_each's caller, not through the producer: the producer only sees the
        // stream stop (operation_aborted), as when the stream is closed.
        // The state by pointer, not a counted copy per value: the stream that for_each
        // reads, and this writer in the suspended producer, keep it while this runs.
        static boost::asio::awaitable<void> push(State* state, T* value) {
            if (state->closed) throw boost::system::system_error(boost::asio::error::operation_aborted);
            // As the hand-over: every few values the producer goes on in the loop's bulk
            // lane, and after the first one it waits a turn of the loop, so that streams
            // started together all get their first values out before any runs on.
            unsigned n = state->handed++;
            if (n != 0 && gives_way(n)) co_await post_bulk(state->lane, boost::asio::deferred);
            bool stop = false;
            try {
                if (auto op = state->sink->take(*value)) stop = co_await std::move(*op);
            } catch (...) {
                sink_failed(*state);
            }
            if (stop) {
                mark_stopped(*state);
                co_return;
            }
            if (n == 0) {
                auto ex = co_await boost::asio::this_coro::executor;
                co_await boost::asio::post(ex, boost::asio::deferred);
            }
        }

        // The values after which `push` lets the loop run: the first (a turn of the loop),
        // then the ones that start a run in the bulk lane.
        static bool gives_way(unsigned n) noexcept {
            return n == 0 || n == kFirstPushRun || (n > kFirstPushRun && (n - kFirstPushRun) % kPushRun == 0);
        }

        // What the sink raised goes to for_each's caller; the producer sees its yield fail.
        // Called in the handler of what the sink raised.
        [[noreturn]] static void sink_failed(State& state) {
            state.sink_error = std::current_exception();
            state.closed = true;
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }

        // The sink stopped the stream at this value, which it took: this yield returns, as
        // a hand-over's does, and the producer's next one fails.
        static void mark_stopped(State& state) noexcept {
            state.closed = true;
            state.sink_stopped = true;
        }

        // put's operation when the sink gave one: the rest of its taking of the value.
        static boost::asio::awaitable<void> settle(State* state, boost::asio::awaitable<bool> op) {
            bool stop = false;
            try {
                stop = co_await std::move(op);
            } catch (...) {
                sink_failed(*state);
            }
            if (stop) mark_stopped(*state);
        }

        static boost::asio::awaitable<void> push_copy(std::shared_ptr<State> state, T value) {
            co_await push(state.get(), &value);
        }

        std::shared_ptr<State> state_;
    };

    using Producer = std::function<boost::asio::awaitable<void>(Writer)>;

    /// An empty stream: `next()` answers at once with no value.
    AsyncStream() = default;

    /// How long `next()` waits for the producer's answer to a cancellation that it passed
    /// on (`ConsumerCancellation::reaches_producer`) before it throws `operation_aborted`.
    static constexpr std::chrono::seconds kCancelAnswerWait{2};

    explicit AsyncStream(Producer producer,
                         ConsumerCancellation on_cancel = ConsumerCancellation::stays_with_consumer)
        : state_(std::make_shared<State>()) {
        state_->producer = std::move(producer);
        state_->on_cancel = on_cancel;
    }

    AsyncStream(AsyncStream&& other) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;

    ~AsyncStream() { close(); }

    /// The next value, or no value once the producer has finished. Rethrows the
    /// producer's exception once, after every value it yielded before it.
    boost::asio::awaitable<std::optional<T>> next() {
        auto s = state_;
        if (!s || s->closed) co_return std::nullopt;
        if (!s->started || (!s->value && !s->finished)) co_await wait_ready();
        co_return take(*s);
    }

    /// Waits until `take_ready()` has something to hand: a value, the end, or the
    /// producer's error. With the two, a consumer that waits keeps no room for a value in
    /// its frames (`next()` keeps its result's). Throws `operation_aborted` when the
    /// waiting coroutine is cancelled.
    boost::asio::awaitable<void> wait_ready() {
        auto s = state_;
        if (!s || s->closed) co_return;
        if (!s->started) {
            // The producer runs as a thread of its own: it goes on in the trace context
            // of the coroutine that starts it.
            velk::trace::Key key = &(co_await velk::trace::this_coro_key());
            start(s, co_await boost::asio::this_coro::executor, velk::trace::current(key));
        }
        while (!s->value && !s->finished && !s->closed) {
            auto [ec] = co_await s->consumer.wait(boost::asio::as_tuple(boost::asio::deferred));
            if (ec == boost::asio::error::operation_aborted && !s->closed && !s->finished && !s->value) {
                // Cancelled through the consumer's own slot: the stream stays as it is,
                // unless the producer is to hear of it.
                if (s->on_cancel != ConsumerCancellation::reaches_producer)
                    throw boost::system::system_error(boost::asio::error::operation_aborted);
                // This coroutine is cancelled: waiting for the answer must not throw.
                const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
                co_await boost::asio::this_coro::throw_if_cancelled(false);
                auto answer = await_cancel_answer(s);
                const bool answered = co_await std::move(answer);
                co_await boost::asio::this_coro::throw_if_cancelled(throwing);
                if (!answered) throw boost::system::system_error(boost::asio::error::operation_aborted);
                co_return;
            }
        }
    }

    /// After `wait_ready()`: the value, or no value once the producer has finished;
    /// rethrows the producer's exception once. Throws `std::logic_error` when nothing is
    /// ready yet, which would otherwise read as the end.
    std::optional<T> take_ready() {
        if (!state_ || state_->closed) return std::nullopt;
        if (!state_->value && !state_->finished) throw std::logic_error("AsyncStream::take_ready before wait_ready");
        return take(*state_);
    }

    /// Runs the producer here, in the calling coroutine, and gives each value to `sink` in
    /// place: the producer has no coroutine of its own and a value no hand-over, and the
    /// caller keeps no room for one. True when the sink stopped the stream (the producer's
    /// next `yield` then fails, and it unwinds before this returns), false when the
    /// producer finished. Rethrows the producer's exception, or the sink's. Cancelling the caller
    /// cancels the producer's current operation. On a stream already read with `next()`,
    /// the remaining values go to the sink one by one.
    boost::asio::awaitable<bool> for_each(Sink& sink) {
        auto s = state_;
        if (!s || s->closed) co_return false;
        if (s->started) co_return co_await drain_into(sink);
        s->started = true;
        s->lane = co_await lane_here();
        s->sink = &sink;
        // The producer's error waits in the state, not in a local: this frame lives as
        // long as the stream, and every local takes room in it.
        try {
            co_await s->producer(Writer(s));
        } catch (...) {
            s->error = std::current_exception();
        }
        co_return end_for_each(*s);
    }

    /// Stops the stream: a running producer is cancelled (its cleanup runs on the loop),
    /// and every later `next()` answers with no value. Safe to call more than once.
    void close() noexcept {
        auto s = state_;
        if (!s || s->closed) return;
        s->closed = true;
        if (s->started && !s->finished) {
            s->cancel.emit(boost::asio::cancellation_type::terminal);
            s->producer_wait.wake();
            s->consumer.wake();
        }
    }

    /// Closes the stream and waits until the producer has finished its cleanup.
    boost::asio::awaitable<void> aclose() {
        auto s = state_;
        close();
        if (s && s->started && !s->finished) {
            ParkedGroup::Waiter waiter(s->closers);
            auto [ec] = co_await waiter.wait(boost::asio::as_tuple(boost::asio::deferred));
            (void)ec;
        }
    }

    /// Reads every remaining value.
    boost::asio::awaitable<std::vector<T>> collect() {
        std::vector<T> out;
        while (true) {
            auto item = co_await next();
            if (!item) break;
            out.push_back(std::move(*item));
        }
        co_return out;
    }

    /// A stream over fixed values.
    static AsyncStream from_values(std::vector<T> values) {
        return AsyncStream([values = std::move(values)](Writer out) mutable -> boost::asio::awaitable<void> {
            for (auto& v : values) {
                T item = std::move(v);
                co_await out.yield(std::move(item));
            }
        });
    }

    /// A stream whose producer throws `error` before yielding anything.
    static AsyncStream from_error(std::exception_ptr error) {
        return AsyncStream([error](Writer) -> boost::asio::awaitable<void> {
            std::rethrow_exception(error);
            co_return;
        });
    }

    /// Wraps the producer's run before the stream starts: `wrap(run)` gives the coroutine
    /// that runs in its place (a span around it, say). Does nothing once started.
    template <class Wrap>
    void around(Wrap wrap) {
        if (!state_ || state_->started) return;
        state_->producer = [inner = std::move(state_->producer), wrap = std::move(wrap)](Writer out) {
            return wrap(inner(std::move(out)));
        };
    }

    /// True when this stream holds a producer (a default-built one holds none).
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    // The consumer was cancelled: the producer's current operation is cancelled the same
    // way, and the consumer waits, under a deadline of its own, for what the producer
    // answers. False when no answer came in time. Awaited with cancellation not thrown.
    static boost::asio::awaitable<bool> await_cancel_answer(std::shared_ptr<State> s) {
        namespace asio = boost::asio;
        auto cs = co_await asio::this_coro::cancellation_state;
        const asio::cancellation_type type =
            cs.cancelled() != asio::cancellation_type::none ? cs.cancelled() : asio::cancellation_type::terminal;
        auto gave_up = std::make_shared<bool>(false);
        asio::steady_timer deadline(co_await asio::this_coro::executor, kCancelAnswerWait);
        deadline.async_wait([s, gave_up](const boost::system::error_code& ec) {
            if (ec) return;
            *gave_up = true;
            s->consumer.wake();
        });
        s->cancel.emit(type);
        while (!s->value && !s->finished && !s->closed && !*gave_up) {
            auto [ec] = co_await s->consumer.wait(asio::as_tuple(asio::deferred));
            (void)ec;
        }
        deadline.cancel();
        co_return s->value || s->finished;
    }

    // In a coroutine of its own: the executor it reads would otherwise take room in the
    // frame of for_each, which lives as long as the stream.
    static boost::asio::awaitable<BulkLane*> lane_here() {
        co_return BulkLane::of(co_await boost::asio::this_coro::executor);
    }

    // for_each's end, once its producer has returned: the sink's error first, then the
    // producer's, unless the stream was stopped or closed (the producer's unwinding is
    // then not an error of the stream). True when the sink stopped the stream.
    static bool end_for_each(State& s) {
        s.sink = nullptr;
        s.producer_ended();
        std::exception_ptr failure = std::exchange(s.error, nullptr);
        if (auto e = std::exchange(s.sink_error, nullptr)) std::rethrow_exception(e);
        if (failure && !s.closed) std::rethrow_exception(failure);
        return s.sink_stopped;
    }

    boost::asio::awaitable<bool> drain_into(Sink& sink) {
        while (true) {
            auto value = co_await next();
            if (!value) co_return false;
            auto op = sink.take(*value);
            if (!op) continue;
            bool stop = co_await std::move(*op);
            if (stop) {
                close();
                co_return true;
            }
        }
    }

    struct State {
        Producer producer;
        Sink* sink = nullptr;            // for_each's: values go to it in place
        std::exception_ptr sink_error;   // what the sink raised, for for_each's caller
        bool sink_stopped = false;
        const T* value = nullptr;  // offered by the suspended producer, not taken yet
        bool movable = false;      // the value may be moved from (it was not const)
        Parked consumer;           // next() waiting for a value or the end
        Parked producer_wait;      // yield() waiting for its value to be taken
        ParkedGroup closers;       // aclose() waiting for the producer to finish
        // Lives here, not in the stream object, because the producer's completion
        // handler holds this state and may outlive the consumer.
        boost::asio::cancellation_signal cancel;
        std::exception_ptr error;  // the producer's, until a reader takes it or for_each ends
        BulkLane* lane = nullptr;  // of the producer's loop, none off a plain loop
        ConsumerCancellation on_cancel = ConsumerCancellation::stays_with_consumer;
        unsigned handed = 0;     // values taken so far
        unsigned inline_run = 0; // hand-overs that resumed the other side inline

        // Resumes the side that waits for this hand-over: inline, but every kInlineRun
        // times in the loop's bulk lane. Only a side that waits counts: whichever side
        // drives the run of values, one in kInlineRun of its hand-overs lets the loop in.
        void hand_over(Parked& other) {
            if (!other.waiting()) return;
            if (++inline_run % kInlineRun != 0) other.resume();
            else other.wake_later(lane);
        }
        bool started = false;
        bool finished = false;
        bool closed = false;

        // The producer's coroutine has ended: its object goes (what it captured must not
        // outlive the run), and aclose() waiters go on.
        void producer_ended() {
            producer = nullptr;
            finished = true;
            closers.wake_all();
        }
    };

    // The value handed over, or the end: no value, or the producer's error once.
    // One return object, built in place of the caller's result: the value is moved once.
    static std::optional<T> take(State& s) {
        std::optional<T> out;
        if (!s.value) {
            if (auto e = std::exchange(s.error, nullptr)) std::rethrow_exception(e);
            return out;
        }
        // Only a value given as T&& is moved from; it is not a const object.
        if (s.movable) out.emplace(std::move(*const_cast<T*>(s.value)));
        else out.emplace(*s.value);
        s.value = nullptr;
        // The producer makes its next value now, except after the first: then it waits
        // one turn of the loop, so that streams started together all get going (and
        // their first values out) before any of them runs on. Every few values the
        // producer goes on in the loop's bulk lane instead (see yield).
        if (s.handed++ == 0) s.producer_wait.wake();
        else s.hand_over(s.producer_wait);
        return out;
    }

    static void start(const std::shared_ptr<State>& s, const boost::asio::any_io_executor& ex,
                      velk::trace::Context context) {
        s->started = true;
        s->lane = BulkLane::of(ex);
        // The producer object stays in the state while its coroutine runs (a lambda's
        // coroutine reads its captures through it), and goes when the coroutine has
        // ended, so that what it captured never outlives the run.
        boost::asio::co_spawn(
            ex, velk::trace::carry_if(std::move(context), s->producer(Writer(s))),
            boost::asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e) {
                if (!s->closed) s->error = std::move(e);
                s->producer_ended();
                s->consumer.wake();
            }));
    }

    std::shared_ptr<State> state_;
};

}  // namespace velk
