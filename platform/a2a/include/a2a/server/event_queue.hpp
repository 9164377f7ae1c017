#pragma once
/// @file
/// @brief `EventQueue`: where an agent executor puts the events of a task.

#include <a2a/types.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace velk {
class ParkedGroup;
}

namespace velk::a2a::server {

/// One event an executor reports: a whole task, a message, a status change or an
/// artifact change.
using Event = std::variant<Message, Task, TaskStatusUpdateEvent, TaskArtifactUpdateEvent>;

/// The wire form of an event (the `result` of a streamed JSON-RPC response).
boost::json::value event_to_json(const Event& event);

/// The id of the task an event belongs to (a message's `taskId`, empty when it has none),
/// as a reference into the event.
const std::string& event_task_id(const Event& event);

/// True for the events after which a stream of the task ends: a message, a status update
/// flagged `final`, and a task or status update in a terminal state.
bool is_final_event(const Event& event) noexcept;

/// An event in a block of its own. A queue holds its events boxed, and a reader that
/// drops one gives its box back to this thread's spares: an event is filled in once, and
/// then only the box moves between the executor, the queue and its reader.
using EventBox = std::unique_ptr<Event>;

/// Puts an artifact update to fill in into `box`, made from one that a reader on this
/// thread dropped when there is one: it keeps the storage of its ids, names and part list,
/// so that a stream of updates does not allocate them anew for each. Its members hold
/// stale values (its parts are empty, its metadata and extensions absent): assign every
/// other one.
TaskArtifactUpdateEvent& take_spare_artifact_update(EventBox& box);

/// @brief Settings of an event queue.
struct EventQueueOptions {
    /// Events held by this queue (and by each tap) before `enqueue_event` waits for the
    /// reader: back-pressure from a slow client to the agent.
    std::size_t max_queue_size = 1024;
    /// Keep events for `dequeue_event`. A queue that only feeds its filter and its taps
    /// (the request handler's queue of a running task) holds nothing itself.
    bool buffered = true;
};

/// @brief A handle to a queue of events; copies share one queue.
///
/// The executor writes with `enqueue_event`; readers take events in order with
/// `dequeue_event`. `tap()` makes a child queue that receives every event enqueued on
/// this one from then on: each reader of a task (a streaming client, a resubscribed
/// client) reads its own tap. A filter set with `set_filter` sees each event first and may
/// drop it (the request handler applies it to the task store there).
///
/// @par Thread safety
/// A queue belongs to the event loop that uses it; no locking.
///
/// @par Cancellation
/// `dequeue_event` and `enqueue_event` (while it waits for room) support terminal
/// cancellation: they throw `operation_aborted` and leave the queue unchanged.
class EventQueue {
public:
    explicit EventQueue(EventQueueOptions options = {});

    /// Puts the event on the queue and its open taps. Waits while this queue or a tap is
    /// full. On a closed queue the event is dropped with a warning.
    boost::asio::awaitable<void> enqueue_event(Event event);

    /// `enqueue_event` without waiting: false (and `event` untouched) when the queue or a
    /// tap is full, so the caller awaits `enqueue_event`; true once it is handled.
    bool try_enqueue_event(Event& event);
    /// The same for a boxed event: false (and `box` untouched) when the queue or a tap is
    /// full; true once it is handled, the box taken.
    bool try_enqueue_event(EventBox& box);

    /// The next event; waits for one. None once the queue is closed and drained.
    boost::asio::awaitable<std::optional<Event>> dequeue_event();

    /// Waits until an event is held or the queue is closed (then `try_dequeue_event`
    /// takes it); for readers that keep no event across the wait.
    boost::asio::awaitable<void> wait_ready();

    /// Null when an event is held or the queue is closed; else the group whose wake-up
    /// means that this may have changed. For a reader that waits in its own frame, as
    /// `wait_ready` does: `while (auto* g = q.wait_group()) { velk::ParkedGroup::Waiter
    /// w(*g); co_await w.wait(boost::asio::deferred); }`.
    velk::ParkedGroup* wait_group();

    /// The next event if one is held, without waiting.
    std::optional<Event> try_dequeue_event();

    /// The next event held, read in place, or null when none is; it stays held until
    /// `pop()`, and the queue must not be changed while it is read.
    const Event* front() const noexcept;
    /// Drops the next event held (there must be one), as `try_dequeue_event` takes it.
    void pop();

    /// A child queue that receives every later event of this one. A tap of a closed
    /// queue is closed at once.
    EventQueue tap();

    /// Closes the queue and its taps: later events are dropped, readers drain what is
    /// held and then get none. Safe to call more than once.
    void close() noexcept;

    bool is_closed() const noexcept;
    /// Events held by this queue.
    std::size_t size() const noexcept;

    /// Sets the filter that sees each event before it is held or passed to taps; it may
    /// change the event, and returning false drops it.
    void set_filter(std::function<bool(Event&)> filter);

    /// True when both handles name the same queue.
    bool same_queue(const EventQueue& other) const noexcept { return state_ == other.state_; }

    struct State;

private:
    explicit EventQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace velk::a2a::server
