#pragma once
/// @file
/// @brief `DefaultRequestHandler`: the A2A methods on top of an agent executor and a task
/// store.

#include <a2a/server/agent_executor.hpp>
#include <a2a/server/errors.hpp>
#include <a2a/server/event_queue.hpp>
#include <a2a/server/run_registry.hpp>
#include <a2a/server/task_store.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace velk::a2a::server {

class DefaultRequestHandler;

/// @brief The events of one task for one reader (a `message/stream` or
/// `tasks/resubscribe` client), ending after the first final event or when the run ends.
///
/// Dropping the stream only stops this reader: the task's run goes on and the store keeps
/// following it.
class EventStream {
public:
    EventStream() = default;
    EventStream(EventStream&&) noexcept = default;
    EventStream& operator=(EventStream&&) noexcept = default;
    ~EventStream();

    /// The next event, or none at the end. Throws `ServerError` (internal error) when the
    /// run failed before it reported a final event.
    boost::asio::awaitable<std::optional<Event>> next();
    /// Hands the next event that is ready now to `read(const Event&)`, read in place where
    /// the queue holds it, without waiting: false when none is ready (also at the end: see
    /// `ended()`).
    template <class F>
    bool try_read(F&& read) {
        return try_read_with(&read, [](void* f, const Event& e) { (*static_cast<std::remove_reference_t<F>*>(f))(e); });
    }
    /// Waits until `try_read()` has an event or the stream has ended; throws as `next()`
    /// does when the run failed.
    boost::asio::awaitable<void> wait();
    /// The wait of `wait()` without a coroutine of its own, for a reader that waits in its
    /// own frame: the group to park in until it is woken, then to ask again; null when
    /// there is nothing to wait for. Throws as `wait()` does.
    velk::ParkedGroup* wait_group();
    /// True once the final event was handed out or the run ended and was drained.
    bool ended() const noexcept;
    /// Events that `try_read` would hand out now, without waiting.
    std::size_t ready() const noexcept;
    /// Stops this reader (its client left): a pending `wait()` or `next()` returns, and
    /// the stream counts as ended. The task's run goes on.
    void close() noexcept;

    struct State;

private:
    friend class DefaultRequestHandler;
    explicit EventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool try_read_with(void* reader, void (*read)(void*, const Event&));
    std::shared_ptr<State> state_;
};

/// @brief Settings of the request handler.
struct RequestHandlerOptions {
    /// Size of each event queue (see `EventQueueOptions::max_queue_size`).
    std::size_t max_queue_size = 1024;
    /// The runs of the handlers that serve the same agent on other event loops (one
    /// registry for all of them, with one shared task store); none for a handler that
    /// serves alone.
    std::shared_ptr<RunRegistry> runs;
};

/// @brief Serves the A2A methods with one agent executor and one task store.
///
/// - `message/send` and `message/stream`: a message without `taskId` starts a task (new
///   task id; the message's context id or a new one). A message for a stored task continues
///   it (appended to its history); an unknown task id is "task not found" (-32001), a
///   task in a terminal state is refused with invalid params (-32602), and a task whose
///   run is still going is refused with unsupported operation (-32004): the running task
///   stays as it was, and cancellable. The executor's
///   `execute` then runs in the background; its events update the store as they come.
///   `message/send` answers with the task as stored once a final event arrived or the run
///   ended (a message the executor sends is the answer instead); with
///   `configuration.blocking` false it answers after the first event.
/// - `tasks/get`: the stored task with `historyLength` applied; unknown: -32001.
/// - `tasks/cancel`: unknown -32001; terminal -32002; else the executor's `cancel` runs
///   with the running task's queue (or a queue of its own) and the answer is the task as
///   stored afterwards.
/// - `tasks/resubscribe`: unknown -32001; the stored task first, then, while its run goes
///   on, its later events up to the final one.
///
/// With a `RunRegistry` shared by the handlers of several loops, a cancel or resubscribe
/// for a task that runs on another loop is carried out on that loop (the answer and the
/// events come back to the caller's loop), and a message for it is refused as above.
///
/// @par Thread safety
/// One handler, its executor and its runs belong to one event loop (hold it in a
/// `std::shared_ptr`: runs keep it alive). The store and the registry may be shared.
class DefaultRequestHandler : public std::enable_shared_from_this<DefaultRequestHandler> {
public:
    explicit DefaultRequestHandler(std::shared_ptr<AgentExecutor> agent_executor,
                                   std::shared_ptr<TaskStore> task_store = nullptr,
                                   RequestHandlerOptions options = {});
    ~DefaultRequestHandler();

    /// @throws ServerError as described above.
    boost::asio::awaitable<SendMessageResult> on_message_send(MessageSendParams params);
    boost::asio::awaitable<EventStream> on_message_send_stream(MessageSendParams params);
    boost::asio::awaitable<Task> on_get_task(TaskQueryParams params);
    boost::asio::awaitable<Task> on_cancel_task(TaskIdParams params);
    boost::asio::awaitable<EventStream> on_resubscribe_to_task(TaskIdParams params);

    const std::shared_ptr<AgentExecutor>& agent_executor() const noexcept { return executor_; }
    const std::shared_ptr<TaskStore>& task_store() const noexcept { return store_; }
    /// Runs (`execute` calls) that have not ended yet.
    std::size_t running_count() const noexcept { return running_.size(); }
    /// Cancels every run that has not ended (a server that shuts down): each ends through
    /// its executor's handling of cancellation. Call on the handler's loop.
    void stop_runs();

    struct Execution;
    struct RemoteFeed;

private:
    /// On the loop that runs the task: a tap of its run whose events are passed to
    /// `feed` on the `reader` loop. Gives what stops the passing early (none when the
    /// run had ended; the feed is closed then).
    boost::asio::awaitable<std::function<void()>> open_remote_tap(std::string task_id,
                                                                  boost::asio::any_io_executor reader,
                                                                  std::shared_ptr<RemoteFeed> feed);
    boost::asio::awaitable<std::shared_ptr<Execution>> start(MessageSendParams params, bool stream,
                                                             std::optional<EventQueue>* tap);
    // The end of a run: its error (or none) recorded, its queue closed, its entry gone.
    void end_run(const std::shared_ptr<Execution>& execution, std::exception_ptr error) noexcept;
    void finished(const std::shared_ptr<Execution>& execution);
    /// The owner of the task's run when it is another loop's handler.
    std::shared_ptr<DefaultRequestHandler> remote_owner(const std::string& task_id,
                                                        boost::asio::any_io_executor& owner_executor) const;

    std::shared_ptr<AgentExecutor> executor_;
    std::shared_ptr<TaskStore> store_;
    RequestHandlerOptions options_;
    // Keyed by a view of the run's own task id (`Execution::task_id`), which lives as
    // long as the entry: a run keeps one copy fewer of it.
    std::unordered_map<std::string_view, std::shared_ptr<Execution>> running_;
};

}  // namespace velk::a2a::server
