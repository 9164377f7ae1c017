#include "a2a/server/request_handler.hpp"
#include "a2a/server/task_manager.hpp"
#include "a2a/server/utils.hpp"

#include "server/waiters.hpp"

#include <logging/logging.hpp>
#include <velk/encoding.hpp>
#include <velk/errors.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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
    Execution(std::string task, std::string context, EventQueue q, TaskManager m)
        : task_id(std::move(task)), context_id(std::move(context)), queue(std::move(q)), manager(std::move(m)) {}

    std::string task_id;
    std::string context_id;
    EventQueue queue;
    TaskManager manager;
    bool done = false;
    bool final_seen = false;
    bool failed = false;  // execute raised before any final event
    std::size_t events = 0;
    std::optional<Message> message_result;
    detail::Waiters progress;
};

struct EventStream::State {
    std::shared_ptr<DefaultRequestHandler::Execution> execution;
    std::optional<EventQueue> tap;
    std::vector<Event> pending;  // handed out before the tap's events
    bool ended = false;

    std::optional<Event> take(Event event) {
        if (is_final_event(event)) finish();
        return event;
    }
    void finish() {
        ended = true;
        if (tap) tap->close();
    }
    // The tap is closed and empty: the run has ended.
    void run_over() {
        finish();
        if (execution && execution->failed) {
            execution.reset();
            throw ServerError(ErrorCode::internal_error);
        }
    }
};

EventStream::~EventStream() {
    if (state_ && state_->tap) state_->tap->close();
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

std::optional<Event> EventStream::try_next() {
    auto& s = state_;
    if (!s || s->ended) return std::nullopt;
    if (!s->pending.empty()) {
        Event e = std::move(s->pending.front());
        s->pending.erase(s->pending.begin());
        return s->take(std::move(e));
    }
    if (!s->tap) return std::nullopt;
    auto event = s->tap->try_dequeue_event();
    if (event && is_final_event(*event)) s->finish();
    return event;
}

boost::asio::awaitable<void> EventStream::wait() {
    auto s = state_;
    if (!s || s->ended || !s->pending.empty()) co_return;
    if (!s->tap) {
        s->finish();
        co_return;
    }
    co_await s->tap->wait_ready();
    if (s->tap->size() == 0 && s->tap->is_closed() && !s->ended) s->run_over();
}

bool EventStream::ended() const noexcept { return !state_ || state_->ended; }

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

boost::asio::awaitable<void> run_execution(std::shared_ptr<DefaultRequestHandler> self,
                                           std::shared_ptr<DefaultRequestHandler::Execution> exec,
                                           RequestContext context,
                                           std::function<void(const std::shared_ptr<DefaultRequestHandler::Execution>&)> done) {
    std::exception_ptr error;
    try {
        co_await self->agent_executor()->execute(context, exec->queue);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        velk::logging::LogOptions o;
        o.exception = error;
        logger().log(velk::logging::ERROR, "Agent execution failed for task " + exec->task_id, std::move(o));
        if (!exec->final_seen) {
            exec->failed = true;
            // The run crashed: do not leave the task working for ever.
            TaskStatusUpdateEvent e;
            e.task_id = exec->task_id;
            e.context_id = exec->context_id;
            e.status.state = TaskState::failed;
            e.status.message = new_agent_text_message("Internal error", exec->context_id, exec->task_id);
            e.status.timestamp = utc_timestamp();
            e.final = true;
            exec->manager.process(Event(std::move(e)));
        }
    }
    exec->done = true;
    exec->queue.close();
    exec->progress.notify_all();
    done(exec);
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
    }
    std::string task_id = message.task_id ? *message.task_id : velk::uuid4();
    std::string context_id = message.context_id ? *message.context_id : task ? task->context_id : velk::uuid4();
    message.task_id = task_id;
    message.context_id = context_id;
    if (task) {
        store_->update(task_id, [&](Task& t) { update_with_message(t, message); });
        update_with_message(*task, message);
    }

    std::vector<Task> related;
    if (message.reference_task_ids)
        for (auto& id : *message.reference_task_ids)
            if (auto t = store_->get(id)) related.push_back(std::move(*t));

    EventQueueOptions qo;
    qo.max_queue_size = options_.max_queue_size;
    qo.buffered = false;
    auto exec = std::make_shared<Execution>(task_id, context_id, EventQueue(qo),
                                            TaskManager(task_id, context_id, store_, message));
    std::weak_ptr<Execution> weak = exec;
    exec->queue.set_filter([weak](Event& event) {
        auto x = weak.lock();
        if (!x) return false;
        if (!x->manager.process(event)) return false;
        ++x->events;
        if (auto* m = std::get_if<Message>(&event); m && !x->message_result) x->message_result = *m;
        if (is_final_event(event)) x->final_seen = true;
        x->progress.notify_all();
        return true;
    });
    if (tap) *tap = exec->queue.tap();
    running_[task_id] = exec;

    RequestContext context;
    context.params = std::move(params);
    context.task_id = task_id;
    context.context_id = context_id;
    context.current_task = std::move(task);
    context.related_tasks = std::move(related);

    auto ex = co_await boost::asio::this_coro::executor;
    std::weak_ptr<DefaultRequestHandler> weak_self = weak_from_this();
    auto done = [weak_self](const std::shared_ptr<Execution>& e) {
        if (auto self = weak_self.lock()) self->finished(e);
    };
    auto self = shared_from_this();
    boost::asio::co_spawn(ex, run_execution(std::move(self), exec, std::move(context), std::move(done)),
                          boost::asio::detached);
    (void)stream;
    co_return exec;
}

void DefaultRequestHandler::finished(const std::shared_ptr<Execution>& execution) {
    auto it = running_.find(execution->task_id);
    if (it != running_.end() && it->second == execution) running_.erase(it);
}

boost::asio::awaitable<SendMessageResult> DefaultRequestHandler::on_message_send(MessageSendParams params) {
    bool blocking = !(params.configuration && params.configuration->blocking == false);
    std::optional<std::int64_t> history_length;
    if (params.configuration) history_length = params.configuration->history_length;
    auto op = start(std::move(params), false, nullptr);
    auto exec = co_await std::move(op);
    while (!exec->done && !exec->message_result && !(blocking ? exec->final_seen : exec->events > 0))
        co_await exec->progress.wait();
    if (exec->message_result) co_return SendMessageResult(*exec->message_result);
    auto task = store_->get(exec->task_id);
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
        own->set_filter([manager](Event& e) { return manager->process(e); });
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
    if (!terminal) {
        if (auto it = running_.find(params.id); it != running_.end()) {
            state->execution = it->second;
            state->tap = it->second->queue.tap();
        }
    }
    co_return EventStream(std::move(state));
}

}  // namespace velk::a2a::server
