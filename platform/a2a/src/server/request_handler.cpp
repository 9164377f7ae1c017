#include "a2a/server/request_handler.hpp"
#include "a2a/server/task_manager.hpp"
#include "a2a/server/utils.hpp"

#include "server/waiters.hpp"

#include <logging/logging.hpp>
#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/spawn.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <velk/trace_context.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>
#include <unordered_set>
#include <vector>

namespace velk::a2a::server {

namespace {
velk::logging::Logger& logger() {
    static auto& l = velk::logging::get_logger("a2a.server.request_handlers.default_request_handler");
    return l;
}
}  // namespace

// One `execute` call and what its events have done so far.
struct DefaultRequestHandler::Execution {
    Execution(EventQueue q, TaskManager m) : queue(std::move(q)), manager(std::move(m)) {}
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;
    // The queue may outlive its run (an executor can keep a handle to it): its filter,
    // which points here, then drops what still comes.
    ~Execution() {
        queue.set_filter([](Event&) { return false; });
    }

    // The ids are the manager's: a run keeps one copy of them.
    const std::string& task_id() const noexcept { return manager.task_id(); }
    const std::string& context_id() const noexcept { return manager.context_id(); }

    EventQueue queue;
    TaskManager manager;
    bool done = false;
    bool final_seen = false;
    bool failed = false;  // execute raised before any final event
    bool any_event = false;  // an event of the run was applied
    std::unique_ptr<Message> message_result;  // the first message event (a send's answer)
    detail::Waiters progress;
    boost::asio::cancellation_signal stop;  // cancels the run (`stop_runs`)
    RequestContext context;                 // the run's, alive as long as it
};

// The reader's side of a tap on another loop: the events arrive in `queue` (posted to
// the reader's loop, in order), and `failed` is set before the queue closes when the run
// failed. Touched on the reader's loop only.
struct DefaultRequestHandler::RemoteFeed {
    EventQueue queue;
    bool failed = false;
    std::function<void()> stop_owner;  // closes the owner's tap (posts to its loop)

    explicit RemoteFeed(EventQueueOptions o) : queue(o) {}
    void stop() {
        if (auto f = std::exchange(stop_owner, nullptr)) f();
    }
};

struct EventStream::State {
    std::shared_ptr<DefaultRequestHandler::Execution> execution;
    std::optional<EventQueue> tap;
    std::shared_ptr<DefaultRequestHandler::RemoteFeed> feed;  // set for a run on another loop
    std::vector<Event> pending;  // handed out before the tap's events
    bool ended = false;

    std::optional<Event> take(Event event) {
        if (is_final_event(event)) finish();
        return event;
    }
    void finish() {
        ended = true;
        if (tap) tap->close();
        if (feed) feed->stop();
    }
    // The tap is closed and empty: the run has ended.
    void run_over() {
        finish();
        if ((execution && execution->failed) || (feed && feed->failed)) {
            execution.reset();
            throw ServerError(ErrorCode::internal_error);
        }
    }
};

EventStream::~EventStream() {
    if (state_) state_->finish();
}

boost::asio::awaitable<std::optional<Event>> EventStream::next() {
    auto s = state_;
    if (!s || s->ended) co_return std::nullopt;
    if (!s->pending.empty()) {
        Event e = std::move(s->pending.front());
        s->pending.erase(s->pending.begin());
        co_return s->take(std::move(e));
    }
    if (!s->tap) {
        s->finish();
        co_return std::nullopt;
    }
    auto event = co_await s->tap->dequeue_event();
    if (!event) {
        s->run_over();
        co_return std::nullopt;
    }
    co_return s->take(std::move(*event));
}

bool EventStream::try_read_with(void* reader, void (*read)(void*, const Event&)) {
    auto& s = state_;
    if (!s || s->ended) return false;
    if (!s->pending.empty()) {
        Event e = std::move(s->pending.front());
        s->pending.erase(s->pending.begin());
        if (is_final_event(e)) s->finish();
        read(reader, e);
        return true;
    }
    if (!s->tap) return false;
    // Read where the tap holds it, then dropped: an event is a few hundred bytes, and
    // moving it out costs more than most of its readers do.
    const Event* e = s->tap->front();
    if (!e) return false;
    bool final = is_final_event(*e);
    read(reader, *e);
    s->tap->pop();
    if (final) s->finish();
    return true;
}

velk::ParkedGroup* EventStream::wait_group() {
    auto& s = state_;
    if (!s || s->ended || !s->pending.empty()) return nullptr;
    if (!s->tap) {
        s->finish();
        return nullptr;
    }
    if (auto* group = s->tap->wait_group()) return group;
    if (s->tap->size() == 0 && s->tap->is_closed()) s->run_over();
    return nullptr;
}

boost::asio::awaitable<void> EventStream::wait() {
    auto keep = state_;
    // The queue's wait, in this frame. A cancelled wait completes with operation_aborted,
    // which the await throws.
    while (auto* group = wait_group()) {
        velk::ParkedGroup::Waiter waiter(*group);
        co_await waiter.wait(boost::asio::deferred);
    }
}

bool EventStream::ended() const noexcept { return !state_ || state_->ended; }

std::size_t EventStream::ready() const noexcept {
    if (!state_ || state_->ended) return 0;
    return state_->pending.size() + (state_->tap ? state_->tap->size() : 0);
}

void EventStream::close() noexcept {
    if (state_) state_->finish();
}

DefaultRequestHandler::DefaultRequestHandler(std::shared_ptr<AgentExecutor> agent_executor,
                                             std::shared_ptr<TaskStore> task_store,
                                             RequestHandlerOptions options)
    : executor_(std::move(agent_executor)),
      store_(task_store ? std::move(task_store) : std::make_shared<InMemoryTaskStore>()),
      options_(options) {
    if (!executor_) throw velk::ValueError("DefaultRequestHandler needs an agent executor");
}

DefaultRequestHandler::~DefaultRequestHandler() = default;

namespace {

// A status update in a terminal state ends every stream of the task, whatever the
// executor set: a reader must never see the task end with "final": false.
void mark_terminal_final(Event& event) {
    if (auto* s = std::get_if<TaskStatusUpdateEvent>(&event); s && is_terminal(s->status.state)) s->final = true;
}

// A run that threw: logged, and its task failed unless it already ended.
void fail_execution(DefaultRequestHandler::Execution& exec, std::exception_ptr error) {
    velk::logging::LogOptions o;
    o.exception = error;
    logger().log(velk::logging::ERROR, "Agent execution failed for task " + exec.task_id(), std::move(o));
    if (exec.final_seen) return;
    exec.failed = true;
    // The run crashed: do not leave the task working for ever.
    TaskStatusUpdateEvent e;
    e.task_id = exec.task_id();
    e.context_id = exec.context_id();
    e.status.state = TaskState::failed;
    e.status.message = new_agent_text_message("Internal error", exec.context_id(), exec.task_id());
    e.status.timestamp = utc_timestamp();
    e.final = true;
    exec.manager.process(Event(std::move(e)));
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<DefaultRequestHandler::Execution>> DefaultRequestHandler::start(
    MessageSendParams params, bool stream, std::optional<EventQueue>* tap) {
    auto& message = params.message;
    std::optional<Task> task;
    if (message.task_id) {
        task = store_->get(*message.task_id);
        if (!task) throw ServerError(ErrorCode::task_not_found);
        if (is_terminal(task->status.state))
            throw ServerError(ErrorCode::invalid_params, "Task " + task->id + " is in terminal state: " +
                                                             std::string(to_string(task->status.state)));
        // One run per task: a second one would write into the first run's artifacts and
        // take its place in the table that cancel requests look in.
        if (running_.contains(task->id) || (options_.runs && options_.runs->find(task->id)))
            throw ServerError(ErrorCode::unsupported_operation, "Task " + task->id + " is still running");
    }
    std::string task_id = message.task_id ? *message.task_id : velk::uuid4();
    std::string context_id = message.context_id ? *message.context_id : task ? task->context_id : velk::uuid4();
    auto ex = co_await boost::asio::this_coro::executor;
    // Claimed before anything changes: of two messages for one task that reach two loops
    // at once, one runs and the other is refused.
    if (options_.runs && !options_.runs->try_add(task_id, RunRegistry::Owner{ex, weak_from_this()}))
        throw ServerError(ErrorCode::unsupported_operation, "Task " + task_id + " is still running");
    message.task_id = task_id;
    message.context_id = context_id;
    if (task) {
        store_->update(task_id, [&](Task& t) { update_with_message(t, message); });
        update_with_message(*task, message);
    }

    // Each referenced task is read once, however often the message names it: a small
    // message naming one large task many times must not hold that many copies of it.
    std::vector<Task> related;
    if (message.reference_task_ids) {
        std::unordered_set<std::string_view> seen;
        for (auto& id : *message.reference_task_ids)
            if (seen.insert(id).second)
                if (auto t = store_->get(id)) related.push_back(std::move(*t));
    }

    EventQueueOptions qo;
    qo.max_queue_size = options_.max_queue_size;
    qo.buffered = false;
    auto exec = std::make_shared<Execution>(EventQueue(qo), TaskManager(task_id, context_id, store_, message));
    // A plain pointer, not a weak one (whose lock costs an atomic operation per event):
    // the run's destructor takes this filter away, and nothing it calls frees the run.
    exec->queue.set_filter([x = exec.get()](Event& event) {
        mark_terminal_final(event);
        if (!x->manager.process(event)) return false;
        x->any_event = true;
        if (auto* m = std::get_if<Message>(&event); m && !x->message_result) x->message_result = std::make_unique<Message>(*m);
        if (is_final_event(event)) x->final_seen = true;
        x->progress.notify_all();
        return true;
    });
    if (tap) *tap = exec->queue.tap();
    // An entry left by another run of this id is replaced whole: its key views that run's id.
    if (auto [it, fresh] = running_.try_emplace(exec->task_id(), exec); !fresh) {
        running_.erase(it);
        running_.emplace(exec->task_id(), exec);
    }

    RequestContext& context = exec->context;
    context.params = std::move(params);
    context.task_id = task_id;
    context.context_id = context_id;
    context.current_task = std::move(task);
    context.related_tasks = std::move(related);
    context.run_cancellation = &exec->stop;

    // The run, alive for the whole task, is the executor's coroutine with nothing of
    // ours under it. Its end is handled as soon as `execute` is over, not a turn of the
    // loop later: a message that continues the task right after its final event must
    // find the run gone. The callback keeps the run (and the signal in it) alive.
    boost::asio::awaitable<void> work;
    try {
        work = agent_executor()->execute(exec->context, exec->queue);
    } catch (...) {  // an executor that fails before its coroutine starts
        end_run(exec, std::current_exception());
        co_return exec;
    }
    velk::trace::Key key = &(co_await velk::trace::this_coro_key());
    velk::spawn_here(
        ex, velk::trace::carry_if(velk::trace::current(key), std::move(work)),
        [self = shared_from_this(), exec](std::exception_ptr error) { self->end_run(exec, std::move(error)); },
        exec->stop.slot());
    (void)stream;
    co_return exec;
}

void DefaultRequestHandler::end_run(const std::shared_ptr<Execution>& exec, std::exception_ptr error) noexcept {
    try {
        if (error) fail_execution(*exec, std::move(error));
    } catch (...) {
        // Recording the failure failed (out of memory): the run ends all the same.
    }
    exec->done = true;
    exec->queue.close();
    exec->progress.notify_all();
    finished(exec);
}

void DefaultRequestHandler::stop_runs() {
    std::vector<std::shared_ptr<Execution>> runs;
    runs.reserve(running_.size());
    for (auto& [id, run] : running_) runs.push_back(run);
    for (auto& run : runs) run->stop.emit(boost::asio::cancellation_type::terminal);
}

void DefaultRequestHandler::finished(const std::shared_ptr<Execution>& execution) {
    auto it = running_.find(execution->task_id());
    if (it != running_.end() && it->second == execution) running_.erase(it);
    if (options_.runs) options_.runs->remove(execution->task_id(), this);
}

std::shared_ptr<DefaultRequestHandler> DefaultRequestHandler::remote_owner(
    const std::string& task_id, boost::asio::any_io_executor& owner_executor) const {
    if (!options_.runs || running_.contains(task_id)) return nullptr;
    auto owner = options_.runs->find(task_id);
    if (!owner) return nullptr;
    auto handler = owner->handler.lock();
    if (!handler || handler.get() == this) return nullptr;
    owner_executor = owner->executor;
    return handler;
}

namespace {

// Runs `op` on another loop and resumes the caller on its own loop with the result. The
// caller's cancellation is not passed on: a cancellation slot belongs to one thread.
template <class T>
boost::asio::awaitable<T> on_loop(boost::asio::any_io_executor loop, boost::asio::awaitable<T> op) {
    auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    co_return co_await boost::asio::co_spawn(loop, std::move(op), token);
}

boost::asio::awaitable<Task> cancel_on_owner(std::shared_ptr<DefaultRequestHandler> owner, TaskIdParams params) {
    auto op = owner->on_cancel_task(std::move(params));
    co_return co_await std::move(op);
}

// On the owner's loop: passes the tap's events to the reader's loop, up to the final one.
boost::asio::awaitable<void> forward_events(std::shared_ptr<DefaultRequestHandler::Execution> exec, EventQueue tap,
                                            boost::asio::any_io_executor reader,
                                            std::shared_ptr<DefaultRequestHandler::RemoteFeed> feed);

}  // namespace

boost::asio::awaitable<std::function<void()>> DefaultRequestHandler::open_remote_tap(
    std::string task_id, boost::asio::any_io_executor reader, std::shared_ptr<RemoteFeed> feed) {
    // The task as it stands and the tap are taken together, with no wait between: the
    // reader then misses no event and sees none twice.
    auto snapshot = store_->get(task_id);
    if (snapshot) {
        Event first(std::move(*snapshot));
        boost::asio::post(reader, [feed, e = std::move(first)]() mutable { feed->queue.try_enqueue_event(e); });
    }
    auto it = running_.find(task_id);
    if (it == running_.end()) {
        boost::asio::post(reader, [feed]() { feed->queue.close(); });
        co_return nullptr;
    }
    auto exec = it->second;
    EventQueue tap = exec->queue.tap();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, forward_events(exec, tap, reader, feed), boost::asio::detached);
    co_return [ex, tap]() {
        boost::asio::post(ex, [tap]() mutable { tap.close(); });
    };
}

namespace {

boost::asio::awaitable<void> forward_events(std::shared_ptr<DefaultRequestHandler::Execution> exec, EventQueue tap,
                                            boost::asio::any_io_executor reader,
                                            std::shared_ptr<DefaultRequestHandler::RemoteFeed> feed) {
    while (true) {
        std::optional<Event> event;
        try {
            auto op = tap.dequeue_event();
            event = co_await std::move(op);
        } catch (...) {
            break;
        }
        if (!event) break;
        bool final = is_final_event(*event);
        boost::asio::post(reader, [feed, e = std::move(*event)]() mutable { feed->queue.try_enqueue_event(e); });
        if (final) break;
    }
    bool failed = exec->failed;
    boost::asio::post(reader, [feed, failed]() {
        feed->failed = failed;
        feed->queue.close();
    });
}

}  // namespace

boost::asio::awaitable<SendMessageResult> DefaultRequestHandler::on_message_send(MessageSendParams params) {
    bool blocking = !(params.configuration && params.configuration->blocking == false);
    std::optional<std::int64_t> history_length;
    if (params.configuration) history_length = params.configuration->history_length;
    auto op = start(std::move(params), false, nullptr);
    auto exec = co_await std::move(op);
    while (!exec->done && !exec->message_result && !(blocking ? exec->final_seen : exec->any_event))
        co_await exec->progress.wait();
    if (exec->message_result) co_return SendMessageResult(*exec->message_result);
    auto task = store_->get(exec->task_id());
    if (!task) throw ServerError(ErrorCode::internal_error);
    co_return SendMessageResult(apply_history_length(std::move(*task), history_length));
}

boost::asio::awaitable<EventStream> DefaultRequestHandler::on_message_send_stream(MessageSendParams params) {
    std::optional<EventQueue> tap;
    auto op = start(std::move(params), true, &tap);
    auto exec = co_await std::move(op);
    auto state = std::make_shared<EventStream::State>();
    state->execution = std::move(exec);
    state->tap = std::move(tap);
    co_return EventStream(std::move(state));
}

boost::asio::awaitable<Task> DefaultRequestHandler::on_get_task(TaskQueryParams params) {
    auto task = store_->get(params.id);
    if (!task) throw ServerError(ErrorCode::task_not_found);
    co_return apply_history_length(std::move(*task), params.history_length);
}

boost::asio::awaitable<Task> DefaultRequestHandler::on_cancel_task(TaskIdParams params) {
    auto task = store_->get(params.id);
    if (!task) throw ServerError(ErrorCode::task_not_found);
    if (is_terminal(task->status.state))
        throw ServerError(ErrorCode::task_not_cancelable, "Task cannot be canceled - current state: " +
                                                               std::string(to_string(task->status.state)));

    boost::asio::any_io_executor owner_loop;
    if (auto owner = remote_owner(params.id, owner_loop)) {
        // The run belongs to another loop: its executor cancels it there.
        auto op = on_loop(owner_loop, cancel_on_owner(std::move(owner), std::move(params)));
        co_return co_await std::move(op);
    }

    std::optional<EventQueue> own;
    EventQueue* queue = nullptr;
    auto it = running_.find(params.id);
    std::shared_ptr<Execution> exec = it != running_.end() ? it->second : nullptr;
    if (exec) {
        queue = &exec->queue;
    } else {
        EventQueueOptions qo;
        qo.max_queue_size = options_.max_queue_size;
        qo.buffered = false;
        own.emplace(qo);
        auto manager = std::make_shared<TaskManager>(task->id, task->context_id, store_);
        own->set_filter([manager](Event& e) {
            mark_terminal_final(e);
            return manager->process(e);
        });
        queue = &*own;
    }

    RequestContext context;
    context.task_id = task->id;
    context.context_id = task->context_id;
    context.current_task = task;
    EventQueue handle = *queue;
    try {
        co_await executor_->cancel(context, handle);
    } catch (...) {
        if (own) own->close();
        throw;
    }
    if (own) own->close();
    auto after = store_->get(params.id);
    if (!after) throw ServerError(ErrorCode::internal_error);
    co_return std::move(*after);
}

boost::asio::awaitable<EventStream> DefaultRequestHandler::on_resubscribe_to_task(TaskIdParams params) {
    auto task = store_->get(params.id);
    if (!task) throw ServerError(ErrorCode::task_not_found);
    auto state = std::make_shared<EventStream::State>();
    bool terminal = is_terminal(task->status.state);
    state->pending.emplace_back(std::move(*task));
    boost::asio::any_io_executor owner_loop;
    if (!terminal) {
        if (auto it = running_.find(params.id); it != running_.end()) {
            state->execution = it->second;
            state->tap = it->second->queue.tap();
        } else if (auto owner = remote_owner(params.id, owner_loop)) {
            // The run belongs to another loop: a tap there passes its events here. The
            // feed holds what the run sends; its reader is this stream.
            EventQueueOptions qo;
            qo.max_queue_size = static_cast<std::size_t>(-1);
            auto feed = std::make_shared<RemoteFeed>(qo);
            state->pending.clear();  // the owner sends the task as it stands there first
            state->feed = feed;
            state->tap = feed->queue;
            auto reader = co_await boost::asio::this_coro::executor;
            auto open = owner->open_remote_tap(params.id, reader, feed);
            auto op = on_loop(owner_loop, std::move(open));
            feed->stop_owner = co_await std::move(op);
        }
    }
    co_return EventStream(std::move(state));
}

}  // namespace velk::a2a::server
