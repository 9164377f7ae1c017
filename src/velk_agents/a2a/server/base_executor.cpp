/*
 * Turns the items an agent streams for an A2A task into status messages and artifact events, and
 * tracks running work so that a client can cancel it. After the initial checks, the processing is
 * registered as a `ProcessingTask` under its task id, and each streamed item goes through
 * `_dispatch_stream_item` to the handler for its kind. Plain text chunks take a shorter path that
 * needs no coroutine while the event queue has room. The handlers share per-task maps of artifact
 * ids, streaming marks and seen hashes, which `_remove_active_task` clears together.
 */
#include "velk_agents/a2a/server/base_executor.hpp"

#include "qira_core/logger/secret_masking.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"
#include "velk_agents/utils/artifact_helpers.hpp"
#include "velk_agents/utils/logger_manager.hpp"
#include "velk_agents/utils/reference_helper.hpp"

#include <a2a/server/utils.hpp>

#include <velk/encoding.hpp>
#include <velk/errors.hpp>
#include <velk/spawn.hpp>
#include <velk/text.hpp>
#include <velk/trace_context.hpp>
#include <velk/truthy.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace velk_agents::a2a::server {

namespace json = boost::json;
namespace proto = ::velk::a2a;
using types::A2AStreamEventType;

namespace {

// The logger is looked up on the first call and the reference is kept for later ones.
velk::logging::Logger& logger() {
    static auto& l = utils::LoggerManager().get_logger("velk_agents.a2a.server.base_executor");
    return l;
}

void log_with_error(int level, const std::string& text, std::exception_ptr error) {
    velk::logging::LogOptions o;
    o.exception = std::move(error);
    logger().log(level, text, std::move(o));
}

std::string text_of(const std::exception_ptr& e) { return velk::error_text(e); }

const json::value* find(const json::object& o, std::string_view key) { return o.if_contains(key); }

// `d.get(key, default)` as text form.
std::string get_text_form(const json::object& o, std::string_view key, std::string_view fallback) {
    // The fallback stands in only for an absent key. A key that is present with null gives the
    // text form of null, as `dict.get` followed by `str` would.
    if (auto* v = find(o, key)) return velk::py_str(*v);
    return std::string(fallback);
}

// The content of an item as a required key.
json::value required_content(const agent::A2AStreamItem& item) {
    // A key that is present with null passes this check and comes back as null; it is left to the
    // caller, such as `message_text`, to reject it.
    if (!detail::item_has(item, "content")) throw velk::KeyError("'content'");
    return detail::item_value(item, "content");
}

// Text of a message part: must be text.
std::string message_text(const json::value& content) {
    // Status messages take plain text only. A list of content parts, which `streamable_text`
    // accepts for artifacts, throws here.
    if (!content.is_string())
        throw velk::ValidationError("1 validation error for TextPart\ntext\n  Input should be a valid string");
    return std::string(content.as_string());
}

// The text that a content value streams: a text as it is; a list of content parts gives
// the texts of its text parts (so a model's list-shaped answer is not lost).
std::optional<std::string> streamable_text(const json::value& content) {
    // None means that the content cannot be streamed at all, while a list without text parts gives
    // "". For example, ["a", {"type": "text", "text": "b"}, {"type": "image"}] gives "ab": the
    // texts are joined without a separator and other parts are passed over.
    if (content.is_string()) return std::string(content.as_string());
    if (!content.is_array()) return std::nullopt;
    std::string out;
    for (auto& part : content.as_array()) {
        if (part.is_string()) {
            out += part.as_string();
            continue;
        }
        if (!part.is_object()) continue;
        auto& o = part.as_object();
        auto* type = o.if_contains("type");
        // "kind" is looked at only when "type" is absent; a part whose "type" is something other
        // than "text" is skipped even if its "kind" is "text".
        if (!type) type = o.if_contains("kind");
        auto* text = o.if_contains("text");
        if (type && type->is_string() && type->as_string() == "text" && text && text->is_string()) out += text->as_string();
    }
    return out;
}

}  // namespace

namespace detail {

// Merges as Python's `dict.update` does: `other` may be a mapping or a list of [key, value] pairs,
// and its values replace those already in `target`. Anything else, null included, throws, so
// callers test for an empty value first.
void update_mapping(json::object& target, const json::value& other) {
    if (other.is_object()) {
        for (auto& [k, v] : other.as_object()) target[k] = v;
        return;
    }
    if (other.is_array()) {
        // Pairs are collected here first so that a bad one leaves `target` as it was: [["a", 1],
        // ["b"]] throws for element #1 and "a" is not stored either. A repeated key keeps its last
        // value.
        json::object staged;
        std::size_t i = 0;
        for (auto& element : other.as_array()) {
            if (!element.is_array() || element.as_array().size() != 2)
                throw velk::TypeError("cannot convert dictionary update sequence element #" + std::to_string(i) +
                                      " to a sequence");
            auto& pair = element.as_array();
            if (!pair[0].is_string()) throw velk::TypeError("keys must be str");
            staged[pair[0].as_string()] = pair[1];
            ++i;
        }
        for (auto& [k, v] : staged) target[k] = v;
        return;
    }
    throw velk::TypeError("'" + std::string(velk::py_type_name(other)) + "' object is not iterable");
}

// Hands the agent back unchanged when it is an instance of `class_name`, and throws otherwise; a
// null agent is reported as "NoneType". This lets a constructor check its argument while passing
// it on.
std::shared_ptr<agent::AgentInterface> require_agent_class(std::shared_ptr<agent::AgentInterface> agent,
                                                           std::string_view class_name, std::string_view what) {
    if (!agent || !agent->is_instance_of(class_name))
        throw velk::TypeError("Expected " + std::string(what) + " to be " + std::string(class_name) + ", got " +
                              (agent ? agent->class_name() : std::string("NoneType")));
    return agent;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Items

namespace detail {

// Items come in two forms, a mapping or a typed event. For a mapping a key counts as present even
// when its value is null; for an event the optional field must be set. A key not named here is
// absent for an event, so a field added to `A2AEvent` needs a line both here and in `item_value`.
bool item_has(const agent::A2AStreamItem& item, std::string_view key) {
    if (auto* o = std::get_if<json::object>(&item)) return o->contains(key);
    auto& e = std::get<types::A2AEvent>(item);
    if (key == "event_type") return e.event_type.has_value();
    if (key == "content") return e.content.has_value();
    if (key == "metadata") return e.metadata.has_value();
    if (key == "tool_info") return e.tool_info.has_value();
    if (key == "is_final") return e.is_final.has_value();
    if (key == "artifacts") return e.artifacts.has_value();
    if (key == "references") return e.references.has_value();
    if (key == "step_usage") return e.step_usage.has_value();
    if (key == "total_usage") return e.total_usage.has_value();
    return false;
}

// Reads a field as JSON whichever form the item has. An absent field gives null, the same as a
// field holding null, so a caller that must tell them apart asks `item_has` first. The value is a
// copy, which is why the path for plain chunks reads the event in place instead.
json::value item_value(const agent::A2AStreamItem& item, std::string_view key) {
    if (auto* o = std::get_if<json::object>(&item)) {
        auto* v = o->if_contains(key);
        return v ? *v : json::value(nullptr);
    }
    auto& e = std::get<types::A2AEvent>(item);
    if (key == "event_type") return e.event_type ? json::value(types::to_string(*e.event_type)) : json::value(nullptr);
    if (key == "content") return e.content ? json::value(*e.content) : json::value(nullptr);
    if (key == "metadata") return e.metadata ? json::value(*e.metadata) : json::value(nullptr);
    if (key == "tool_info") return e.tool_info ? json::value(*e.tool_info) : json::value(nullptr);
    if (key == "is_final") return e.is_final ? json::value(*e.is_final) : json::value(nullptr);
    if (key == "artifacts") return e.artifacts ? json::value(*e.artifacts) : json::value(nullptr);
    if (key == "step_usage") return e.step_usage ? json::value(*e.step_usage) : json::value(nullptr);
    if (key == "total_usage") return e.total_usage ? json::value(*e.total_usage) : json::value(nullptr);
    // References are typed records in an event, so they are turned into JSON one by one. An empty
    // list stays an empty array, while an unset field gives null.
    if (key == "references") {
        if (!e.references) return nullptr;
        json::array out;
        for (auto& r : *e.references) out.push_back(utils::reference_item_to_json(r));
        return out;
    }
    return nullptr;
}

}  // namespace detail

namespace {

// Mappings therefore miss every event-type branch in `_handle_stream_event` and can be handled
// only through their "status".
std::optional<A2AStreamEventType> event_type_of(const agent::A2AStreamItem& item) {
    if (auto* e = std::get_if<types::A2AEvent>(&item)) return e->event_type;
    return std::nullopt;  // a mapping's "event_type" is never a member, only its text
}

// Only a mapping that has a text "status" and no "event_type" key qualifies. When both keys are
// present the "event_type" rules the item out, whatever its value, and it ends in the unknown-type
// warning.
bool is_status_item(const agent::A2AStreamItem& item) {
    auto* o = std::get_if<json::object>(&item);
    if (!o || o->contains("event_type")) return false;
    auto* s = o->if_contains("status");
    return s && s->is_string();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ProcessingTask

std::shared_ptr<ProcessingTask> ProcessingTask::start(boost::asio::any_io_executor executor,
                                                      boost::asio::awaitable<void> work) {
    // The work runs as a separate coroutine whose cancellation slot belongs to this task's
    // `signal_`, so `cancel` can reach it without knowing where it is suspended. Its completion
    // calls `finish` with the error, or null on success.
    auto task = std::make_shared<ProcessingTask>();
    // The signal lives in the task object, which the completion keeps alive.
    auto slot = task->signal_.slot();
    velk::spawn_here(executor, std::move(work), [task](std::exception_ptr e) { task->finish(std::move(e)); }, slot);
    return task;
}

// For work that the caller awaits itself: nothing is started here. The caller has to call `finish`
// when the work ends, or waiters would not learn of it. The signal is held by pointer and must
// outlive any `cancel` on a task that is not done.
std::shared_ptr<ProcessingTask> ProcessingTask::in_run(boost::asio::cancellation_signal& run_signal) {
    auto task = std::make_shared<ProcessingTask>();
    task->run_signal_ = &run_signal;
    return task;
}

// Records how the work ended and wakes whoever waits for it. The state is complete before anyone
// is woken, because waiters read `done_`, `cancelled_` and `error_` as soon as they resume. A
// cancellation sets only the flag and leaves `error_` null, which lets `cancel` tell a cancelled
// run from a failed one.
void ProcessingTask::finish(std::exception_ptr e) {
    done_ = true;
    if (e) {
        if (velk::is_cancellation(e)) cancelled_ = true;
        else error_ = std::move(e);
    }
    // Cancelling a timer only queues its completion, so the waits in `wait_until` take their
    // timers out of `waiters_` after this loop, not while it runs.
    for (auto* t : waiters_) t->cancel();
    joiners_.wake_all();
}

// Asks the work to stop; the task counts as done only when the work has ended and `finish` has
// run. Repeated calls have no effect, and neither has a call after the end. The flag is set before
// the signal is emitted because emitting can run handlers at once, and those may look at it.
void ProcessingTask::cancel() {
    if (done_ || cancel_requested_) return;
    cancel_requested_ = true;
    (run_signal_ ? *run_signal_ : signal_).emit(boost::asio::cancellation_type::terminal);
}

// Waits until the work ends or the deadline passes, and tells which: true when the work is done.
// If the waiting coroutine is itself cancelled first, this throws `operation_aborted` and leaves
// the work running, unlike `join`, which passes the cancellation on.
boost::asio::awaitable<bool> ProcessingTask::wait_until(boost::asio::steady_timer::time_point deadline) {
    auto self = shared_from_this();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, deadline);
    // `finish` ends the wait early by cancelling this timer. The list holds a bare pointer to an
    // object in this frame, so the pointer has to be gone from it before the frame is.
    waiters_.push_back(&timer);
    // Unregisters also when the wait throws (a coroutine already cancelled throws at once).
    struct Unregister {
        std::vector<boost::asio::steady_timer*>& waiters;
        boost::asio::steady_timer* timer;
        // The guard is declared after the timer and so destroyed before it: the pointer leaves the
        // list while the timer still exists.
        ~Unregister() { waiters.erase(std::remove(waiters.begin(), waiters.end(), timer), waiters.end()); }
    } unregister{waiters_, &timer};
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::deferred));
    (void)ec;
    auto state = co_await boost::asio::this_coro::cancellation_state;
    // A cancelled timer may mean that the work ended or that this coroutine was cancelled, and the
    // error code does not say which. When both happened, the finished work wins and true is
    // returned.
    if (state.cancelled() != boost::asio::cancellation_type::none && !done_)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return done_;
}

// Waits for the end of the work without a time limit and then passes its result on: a normal
// return, its error, or `operation_aborted` if it was cancelled. A caller that is cancelled while
// waiting does not leave early; it cancels the work and keeps waiting until the work has finished
// its clean-up.
boost::asio::awaitable<void> ProcessingTask::join() {
    auto self = shared_from_this();
    while (!done_) {
        bool interrupted = false;
        try {
            velk::ParkedGroup::Waiter waiter(joiners_);
            auto [ec] = co_await waiter.wait(boost::asio::as_tuple(boost::asio::deferred));
            // The waiter's abort counts as an interruption only while the work is still running;
            // once `done_` is set the loop ends and the recorded result decides.
            if (ec == boost::asio::error::operation_aborted && !done_) interrupted = true;
        } catch (const boost::system::system_error& e) {
            // A coroutine already cancelled throws at the wait itself.
            if (e.code() != boost::asio::error::operation_aborted) throw;
            interrupted = true;
        }
        if (interrupted) {
            // Cancelling the wait cancels the work, which is still awaited.
            cancel();
            // Without the reset the next wait in this loop would throw at once instead of
            // suspending, and the loop would spin without letting the work finish.
            co_await boost::asio::this_coro::reset_cancellation_state();
        }
    }
    if (error_) std::rethrow_exception(error_);
    if (cancelled_) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Waits at most `timeout` for the work to end. False means that the time ran out, and the work
// goes on; a task already done gives true without suspending. Cancelling the waiting coroutine
// throws `operation_aborted`, as in `wait_until`.
boost::asio::awaitable<bool> ProcessingTask::wait_for(std::chrono::steady_clock::duration timeout) {
    auto self = shared_from_this();
    // The deadline is fixed once, so going round the loop again does not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_) {
        auto op = wait_until(deadline);
        bool ended = co_await std::move(op);
        if (ended) break;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
    }
    co_return true;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

BaseA2AExecutor::BaseA2AExecutor() = default;
BaseA2AExecutor::~BaseA2AExecutor() = default;

// The `co_return` is not reached but makes this a coroutine, so the error appears when the result
// is awaited and not at the call itself.
boost::asio::awaitable<void> BaseA2AExecutor::execute(kit::RequestContext&, kit::EventQueue&) {
    throw velk::NotImplementedError("Concrete A2A executors must implement the 'execute' method.");
    co_return;
}

boost::asio::awaitable<void> BaseA2AExecutor::_report_stream_failure(std::exception_ptr failure, velk::logging::Logger& log,
                                                              std::string error_prefix, kit::TaskUpdater& updater,
                                                              std::string task_id, std::string context_id) {
    // Logs the failure, tells the client by a failed status and then rethrows the same exception.
    // Awaiting this therefore never returns normally, and the code that runs the processing still
    // learns of the error.
    auto e = velk::error_text(failure);
    velk::logging::LogOptions o;
    o.exception = failure;
    log.log(velk::logging::ERROR, error_prefix + e, std::move(o));
    auto message = kit::new_agent_text_message("Error during streaming: " + e, context_id, task_id);
    auto op = updater.failed(std::move(message));
    co_await std::move(op);
    std::rethrow_exception(failure);
}

// For a stream that stopped without an error but also without a final item. The task is marked
// failed so that it does not stay in the working state. In contrast to `_report_stream_failure`
// this returns normally, as there is no exception to pass on.
boost::asio::awaitable<void> BaseA2AExecutor::_report_stream_ended_without_final(kit::TaskUpdater& updater,
                                                                                  std::string task_id,
                                                                                  std::string context_id) {
    logger().warning("Agent stream for task " + task_id + " ended without a final response.");
    auto message = kit::new_agent_text_message("Agent stream ended without a final response.", context_id, task_id);
    auto op = updater.failed(std::move(message));
    co_await std::move(op);
}

// Drops everything kept for one task id, so a later run under the same id starts with a new
// streaming artifact and an empty set of hashes. Both the end of the processing and `cancel` call
// it, in either order; erasing a missing entry does nothing. The maps belong together: state added
// per task has to be erased here as well.
void BaseA2AExecutor::_remove_active_task(const std::string& task_id) {
    last_chunk_artifact_id_ = nullptr;  // may point into the entries erased here
    active_tasks_.erase(task_id);
    processed_artifacts_.erase(task_id);
    streaming_artifacts_.erase(task_id);
    streaming_artifact_ids_.erase(task_id);
}

// Checks the request and announces the work. A request without parts or without text is answered
// with a failed status, and the result comes back with `updater` not set. Otherwise the task is
// moved to working, and the result carries the updater, the query and the request's metadata.
boost::asio::awaitable<InitialExecuteChecks> BaseA2AExecutor::_handle_initial_execute_checks(
    kit::RequestContext& context, kit::EventQueue& event_queue) {
    const proto::Message* message = context.message();
    std::optional<std::string> failure;
    std::string query;
    if (!message || message->parts.empty()) {
        failure = "No message content provided.";
    } else {
        // Text parts are joined by a newline, so "a" and "b" give "a\nb". The flag, not the length
        // of `query`, decides about the separator, which keeps an empty first part as an empty
        // line.
        bool first = true;
        for (auto& text : proto::get_text_parts(message->parts)) {
            if (!first) query += "\n";
            query += text;
            first = false;
        }
        // Reached when the message has parts but no text among them, for example only files, or a
        // single empty text.
        if (query.empty()) failure = "Extracted query is empty.";
    }
    if (failure) {
        kit::TaskUpdater rejected(event_queue, context.task_id, context.context_id);
        auto text = kit::new_agent_text_message(*failure);
        auto op = rejected.failed(std::move(text));
        co_await std::move(op);
        co_return InitialExecuteChecks{};
    }
    auto metadata = _extract_metadata(context);
    kit::TaskUpdater updater(event_queue, context.task_id, context.context_id);
    // Only a new task is submitted. A message that continues an existing task has `current_task`
    // set and goes straight to working.
    if (!context.current_task) co_await updater.submit();
    co_await updater.start_work();
    InitialExecuteChecks out;
    out.updater.emplace(std::move(updater));
    out.query = std::move(query);
    out.metadata = std::move(metadata);
    co_return out;
}

// Copies the request's metadata; absent and empty metadata both give an empty object. The caller
// gets the values as they were sent, since only the log line goes through `loggable_text`. Masking
// for outgoing events happens in `_prepare_event_metadata` and `chunk_metadata`.
json::object BaseA2AExecutor::_extract_metadata(const kit::RequestContext& context) {
    json::object metadata;
    if (auto* m = context.metadata(); m && !m->empty())
        for (auto& [k, v] : *m) metadata[k] = v;
    logger().debug("Final extracted metadata: " + qira_core::logger::loggable_text(json::value(metadata)));
    return metadata;
}

namespace {

// The status the run's end gives when it was cancelled or failed; its own failure to send
// that status is raised after the status was tried.
boost::asio::awaitable<void> report_processing_outcome(std::exception_ptr outcome, kit::TaskUpdater& updater,
                                                       const std::string& task_id) {
    // A cancellation is reported as canceled and logged as information; any other outcome is
    // reported as failed and logged as an error with its text. `outcome` must not be null. An
    // error raised while sending the status is kept and rethrown at the end.
    std::exception_ptr report_error;
    if (velk::is_cancellation(outcome)) {
        logger().info("Agent processing task " + task_id + " was cancelled by client request.");
        try {
            auto text = kit::new_agent_text_message("Task was cancelled by client.");
            auto op = updater.update_status(proto::TaskState::canceled, std::move(text));
            co_await std::move(op);
        } catch (...) {
            report_error = std::current_exception();
        }
    } else {
        auto e = text_of(outcome);
        log_with_error(velk::logging::ERROR, "Error during agent execution for task " + task_id + ": " + e, outcome);
        try {
            auto text = kit::new_agent_text_message("Error during execution: " + e);
            auto op = updater.failed(std::move(text));
            co_await std::move(op);
        } catch (...) {
            report_error = std::current_exception();
        }
    }
    if (report_error) std::rethrow_exception(report_error);
}

}  // namespace

namespace {

// The processing as a coroutine of its own, registered while it runs: the error or
// cancellation it ended with, or null.
boost::asio::awaitable<std::exception_ptr> join_own_processing(
    std::unordered_map<std::string, std::shared_ptr<ProcessingTask>>& active, boost::asio::awaitable<void> work,
    const std::string& task_id) {
    // Starts the work as its own coroutine and waits for it. The way it ended is returned as a
    // value and not thrown, so the caller can clear its bookkeeping before it reports. Cancelling
    // this wait cancels the work too, through `join`.
    auto ex = co_await boost::asio::this_coro::executor;
    velk::trace::Key key = &(co_await velk::trace::this_coro_key());
    auto task = ProcessingTask::start(ex, velk::trace::carry_if(velk::trace::current(key), std::move(work)));
    // Registered before the wait below suspends, so that `cancel` can find the task by its id
    // while it runs. An earlier entry under the same id is replaced.
    active[task_id] = task;
    try {
        co_await task->join();
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

}  // namespace

// Its frame lives as long as the task runs: what only its start or its end needs is done
// in coroutines of their own.
boost::asio::awaitable<void> BaseA2AExecutor::_execute_agent_processing(
    boost::asio::awaitable<void> agent_processing_coro, kit::TaskUpdater& updater, const std::string& task_id,
    boost::asio::cancellation_signal* run_cancellation) {
    // Runs the agent's work to its end, then clears the task's state and reports a cancellation or
    // an error. With `run_cancellation` the work is awaited in this coroutine and is cancelled
    // through the run's signal; without it the work runs as a coroutine with its own signal.
    // Either way the task is found in `active_tasks_` while it runs, and `outcome` stays null when
    // it succeeds. Success sends no status from here; that comes from the handler of the final
    // item.
    std::exception_ptr outcome;
    if (run_cancellation) {
        // Awaited right here, in the run: a cancel emits the run's signal.
        auto task = ProcessingTask::in_run(*run_cancellation);
        active_tasks_[task_id] = task;
        try {
            co_await std::move(agent_processing_coro);
        } catch (...) {
            outcome = std::current_exception();
        }
        // An in-run task has no completion handler, so it is finished by hand, after success as
        // well as after an error. This is what ends the wait in `cancel`.
        task->finish(outcome);
        if (task->cancel_requested()) {
            // The cancel request waits for this end and reports first, as it does for a
            // processing coroutine of its own, whose end reaches its joiner a turn later.
            // (A cancelled coroutine's next await throws: the state is reset here, in
            // this frame.)
            co_await boost::asio::this_coro::reset_cancellation_state();
            co_await boost::asio::post(boost::asio::use_awaitable);
        }
    } else {
        auto op = join_own_processing(active_tasks_, std::move(agent_processing_coro), task_id);
        outcome = co_await std::move(op);
    }
    // The state is cleared before the report, so nothing stays behind if sending the status
    // throws. A `cancel` that is still waiting holds its own pointer to the task and is not
    // affected.
    _remove_active_task(task_id);
    if (outcome) {
        // The wait itself may have been cancelled: the report still goes out.
        if (velk::is_cancellation(outcome)) co_await boost::asio::this_coro::reset_cancellation_state();
        // A separate coroutine, so that this one (alive for the whole run) does not hold
        // the reporting's messages in its frame.
        auto op = report_processing_outcome(outcome, updater, task_id);
        co_await std::move(op);
    }
}

// Asks a running task to stop, waits up to `CANCEL_WAIT` for its end, and reports the outcome to
// the client. At most one status is sent on each path. A task that is not found still gets a
// canceled status; one that has already ended gets it only if it was cancelled or its stored state
// is not final.
boost::asio::awaitable<void> BaseA2AExecutor::cancel(kit::RequestContext& context, kit::EventQueue& event_queue) {
    std::string task_id = context.task_id;
    std::shared_ptr<ProcessingTask> task;
    // The pointer is copied out of the map because the processing erases its entry when it ends,
    // which can happen during the wait below.
    if (auto it = active_tasks_.find(task_id); it != active_tasks_.end()) task = it->second;
    kit::TaskUpdater updater(event_queue, task_id, context.context_id);
    bool cancelled_by_client = false;

    // The lambda is a coroutine that reaches `updater` through its closure, so `report` itself has
    // to stay alive until each operation it returned has been awaited. All of them are awaited in
    // this frame.
    auto report = [&updater](std::string text) -> boost::asio::awaitable<void> {
        auto message = kit::new_agent_text_message(std::move(text));
        auto op = updater.update_status(proto::TaskState::canceled, std::move(message));
        co_await std::move(op);
    };

    if (task && !task->done()) {
        logger().info("Attempting to cancel task " + task_id + " due to client request.");
        task->cancel();
        // Set once the cancellation has been asked for. The general report further down depends on
        // it, also when the wait times out or the work still ends normally.
        cancelled_by_client = true;
        bool ended = false;
        bool wait_cancelled = false;
        try {
            auto op = task->wait_for(CANCEL_WAIT);
            ended = co_await std::move(op);
        } catch (const boost::system::system_error& e) {
            // `wait_for` throws this code when the coroutine running `cancel` was itself
            // cancelled, not when the awaited task was; the task's own end is read from
            // `cancelled` and `error`.
            if (e.code() != boost::asio::error::operation_aborted) throw;
            wait_cancelled = true;
        }
        if (wait_cancelled) {
            logger().info("Task " + task_id +
                          " was externally cancelled and finished its cancellation logic or timed out.");
            // The report below has to be awaited, and in a cancelled coroutine that await would
            // throw at once.
            co_await boost::asio::this_coro::reset_cancellation_state();
        } else if (!ended) {
            logger().warning("Timeout waiting for task " + task_id +
                             " to complete after cancellation request. It might still be running cleanup in the "
                             "background or may not have handled cancellation properly.");
        } else if (task->cancelled()) {
            logger().info("Task " + task_id +
                          " was externally cancelled and finished its cancellation logic or timed out.");
        } else if (task->error()) {
            auto e = text_of(task->error());
            log_with_error(velk::logging::ERROR,
                           "Error encountered while waiting for cancelled task " + task_id + " to finish: " + e,
                           task->error());
            // The error during clean-up has its own text, so this branch reports, clears the state
            // and returns; going on would send a second canceled status.
            auto op = report("Task cancelled, but an error occurred during its cleanup: " + e);
            co_await std::move(op);
            _remove_active_task(task_id);
            co_return;
        } else {
            logger().info("Task " + task_id + " completed its execution or cleanup after cancellation request.");
        }
    }

    // Does nothing new if the processing has already removed itself. It matters after a time-out,
    // when the work is still running and its entry is still there.
    _remove_active_task(task_id);

    if (cancelled_by_client) {
        auto op = report("Task cancelled successfully by client request.");
        co_await std::move(op);
    } else if (task && task->cancelled()) {
        auto op = report("Task was found to be already cancelled.");
        co_await std::move(op);
    } else if (task) {
        // The task ended before the cancel request was handled. If its stored state is completed,
        // failed or canceled, nothing is sent and that state stands; if it is still working, for
        // example, it is set to canceled. Without a stored task there is no state to correct.
        logger().info("Task " + task_id + " was already done (completed/failed) when cancel was processed.");
        if (context.current_task) {
            auto state = context.current_task->status.state;
            if (state != proto::TaskState::completed && state != proto::TaskState::failed &&
                state != proto::TaskState::canceled) {
                auto op = report("Task was already done but marked as cancelled per request.");
                co_await std::move(op);
            }
        }
    } else {
        auto op = report("Task cancellation processed; task was not actively running or already handled.");
        co_await std::move(op);
    }
}

// ---------------------------------------------------------------------------------------
// Tool artifacts

boost::asio::awaitable<void> BaseA2AExecutor::_process_event_artifacts(const Item& chunk, kit::TaskUpdater& updater,
                                                                       std::optional<std::string> task_id) {
    // Sends the artifacts attached to an item, one after another and in their order. Null, an
    // unset field and an empty list all mean that there are none. Another value that cannot be
    // iterated, such as a number, throws a TypeError to the caller, whereas a bad element in a
    // list is only logged by `_handle_artifact_event`.
    json::value artifacts = detail::item_value(chunk, "artifacts");
    if (!velk::is_truthy(artifacts)) co_return;
    if (!artifacts.is_array()) {
        if (artifacts.is_object()) {
            // Iterating a mapping gives its keys.
            for (auto& [k, v] : artifacts.as_object()) {
                // Keys are texts and not payload mappings, so each one ends as a logged error in
                // `_handle_artifact_event`: {"a": 1} logs one error, for "a", and sends nothing.
                auto op = _handle_artifact_event(json::value(k), updater, task_id);
                co_await std::move(op);
            }
            co_return;
        }
        throw velk::TypeError("'" + std::string(velk::py_type_name(artifacts)) + "' object is not iterable");
    }
    for (auto& payload : artifacts.as_array()) {
        auto op = _handle_artifact_event(payload, updater, task_id);
        co_await std::move(op);
    }
}

boost::asio::awaitable<void> BaseA2AExecutor::_handle_artifact_event(json::value payload, kit::TaskUpdater& updater,
                                                                     std::optional<std::string> task_id) {
    // Takes one payload through its steps: check for data, skip a duplicate, build the artifact,
    // send it. Errors are logged and go no further, so one bad artifact does not stop the stream.
    // A cancellation is passed on, because swallowing it would let the run continue after it was
    // told to stop.
    std::exception_ptr failure;
    try {
        if (!payload.is_object())
            throw velk::AttributeError("'" + std::string(velk::py_type_name(payload)) + "' object has no attribute 'get'");
        auto& p = payload.as_object();
        auto* data = p.if_contains("data");
        // Empty data counts as missing, so an artifact with "data": "" is skipped with a warning,
        // even when the payload has a "text".
        if (!data || !velk::is_truthy(*data)) {
            logger().warning("Artifact payload missing 'data' field");
            co_return;
        }
        // Without a task id there is no set of hashes to compare with, and the artifact is sent
        // unchecked.
        if (task_id && !task_id->empty() && _is_duplicate_artifact(p, *task_id)) co_return;
        auto artifact = _create_a2a_artifact(p);
        if (!artifact) co_return;
        auto op = _send_artifact_to_client(std::move(*artifact), updater);
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) log_with_error(velk::logging::ERROR, "Failed to process artifact payload: " + text_of(failure), failure);
}

// Two payloads are the same when data, name and mime type all agree; the description and the
// metadata do not count. The same data under another name is therefore sent again. Hashes are kept
// per task, so an artifact seen in one task is still new to another. The lookup also records the
// digest, so a second call with the same payload returns true.
bool BaseA2AExecutor::_is_duplicate_artifact(const json::object& payload, const std::string& task_id) {
    auto form = [&](std::string_view key) { return get_text_form(payload, key, ""); };
    auto digest = utils::ArtifactHandler::generate_artifact_hash(form("data"), form("name"), form("mime_type"));
    auto& seen = processed_artifacts_[task_id];
    auto name = get_text_form(payload, "name", "unnamed");
    // The first eight characters are enough to recognise an artifact in the log; the comparison
    // uses the whole digest.
    auto shown = "(hash: " + digest.substr(0, 8) + "...)";
    if (seen.contains(digest)) {
        logger().warning("Skipping duplicate artifact: " + name + " " + shown);
        return true;
    }
    seen.insert(digest);
    logger().info("Processing new artifact: " + name + " " + shown);
    return false;
}

// Builds the artifact that wraps a single part. Any error other than a cancellation is logged and
// gives none, which the caller takes as nothing to send.
std::optional<proto::Artifact> BaseA2AExecutor::_create_a2a_artifact(const json::object& payload) {
    try {
        auto part = _create_artifact_part(payload);
        if (!part) return std::nullopt;
        // Three cases are kept apart: an absent key takes the fallback, null gives no value, and
        // anything else must be a string. So a payload without "name" is called "Generated
        // Artifact", while "name": null leaves the artifact without a name.
        auto optional_text = [&](std::string_view key, std::string_view fallback) -> std::optional<std::string> {
            auto* v = payload.if_contains(key);
            if (!v) return std::string(fallback);
            if (v->is_null()) return std::nullopt;
            if (!v->is_string())
                throw velk::ValidationError("1 validation error for Artifact\n" + std::string(key) +
                                            "\n  Input should be a valid string");
            return std::string(v->as_string());
        };
        auto name = optional_text("name", "Generated Artifact");
        auto description = optional_text("description", "");
        std::vector<proto::Part> parts;
        parts.push_back(std::move(*part));
        auto artifact = kit::new_artifact(std::move(parts), "", std::move(description));
        // The name is set afterwards because it may be none, which the text argument of
        // `new_artifact` above does not express.
        artifact.name = std::move(name);
        return artifact;
    } catch (...) {
        auto e = std::current_exception();
        if (velk::is_cancellation(e)) throw;
        logger().error("Failed to create artifact: " + text_of(e));
        return std::nullopt;
    }
}

// Chooses between a text part and a file part. A "text" key or a mime type that starts with
// "text/" makes it text; everything else becomes a file. For example, {"data": d, "mime_type":
// "image/png"} gives a file part named "artifact" that holds d, and the same payload with
// "text/csv" gives a text part whose text is d. Errors are logged and give none.
std::optional<proto::Part> BaseA2AExecutor::_create_artifact_part(const json::object& payload) {
    try {
        auto metadata_of = [&]() -> std::optional<json::object> {
            auto* m = payload.if_contains("metadata");
            if (!m || m->is_null()) return std::nullopt;
            if (!m->is_object())
                throw velk::ValidationError("1 validation error for Part\nmetadata\n  Input should be a valid dictionary");
            return m->as_object();
        };
        auto string_of = [&](const json::value& v, std::string_view field) {
            if (!v.is_string())
                throw velk::ValidationError("1 validation error for Part\n" + std::string(field) +
                                            "\n  Input should be a valid string");
            return std::string(v.as_string());
        };
        bool text_part = payload.contains("text");
        if (!text_part) {
            // The mime type is looked at only when there is no "text" key. An absent one leaves
            // the part a file; one that is not a string, null included, is an error.
            if (auto* mime = payload.if_contains("mime_type")) {
                if (!mime->is_string())
                    throw velk::AttributeError("'" + std::string(velk::py_type_name(*mime)) + "' object has no attribute 'startswith'");
                text_part = mime->as_string().starts_with("text/");
            }
        }
        if (text_part) {
            // Without a "text" key the data goes out as it is (base64); clients decode it.
            auto* text = payload.if_contains("text");
            proto::TextPart part;
            // `at` throws when "data" is absent. `_handle_artifact_event` has checked for it
            // already; another caller gets the logged error and no part.
            part.text = string_of(text ? *text : payload.at("data"), "text");
            part.metadata = metadata_of();
            return proto::Part(std::move(part));
        }
        proto::FilePart part;
        part.file->bytes = string_of(payload.at("data"), "bytes");
        // Follows the same three cases as in `_create_a2a_artifact`: absent takes the fallback,
        // null gives no value, any other value must be a string.
        auto nullable = [&](std::string_view key, std::string_view fallback) -> std::optional<std::string> {
            auto* v = payload.if_contains(key);
            if (!v) return std::string(fallback);
            if (v->is_null()) return std::nullopt;
            return string_of(*v, key);
        };
        part.file->name = nullable("name", "artifact");
        part.file->mime_type = nullable("mime_type", "application/octet-stream");
        part.metadata = metadata_of();
        return proto::Part(std::move(part));
    } catch (...) {
        auto e = std::current_exception();
        if (velk::is_cancellation(e)) throw;
        logger().error("Failed to create artifact part: " + text_of(e));
        return std::nullopt;
    }
}

boost::asio::awaitable<void> BaseA2AExecutor::_send_artifact_to_client(proto::Artifact artifact,
                                                                       kit::TaskUpdater& updater) {
    std::exception_ptr failure;
    try {
        // Copied because the name is needed again for the log line after the artifact has been
        // handed over.
        auto name = artifact.name;
        auto op = updater.add_artifact(std::move(artifact.parts), artifact.artifact_id, name);
        co_await std::move(op);
        logger().info("Successfully sent artifact '" + name.value_or("None") + "' to client");
    } catch (...) {
        // A failed send is logged and dropped so that the stream goes on with its next item; only
        // a cancellation leaves this method.
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) logger().error("Failed to send artifact to client: " + text_of(failure));
}

// ---------------------------------------------------------------------------------------
// Streamed text artifact

boost::asio::awaitable<void> BaseA2AExecutor::_send_content_as_artifact(json::value content,
                                                                        kit::EventQueue& event_queue,
                                                                        std::string task_id, std::string context_id,
                                                                        bool append, bool last_chunk,
                                                                        std::string artifact_name,
                                                                        std::optional<json::object> metadata) {
    // Sends one piece of text as an update of the task's streaming artifact. Failures are logged
    // and not thrown, so the callers go on: after a failed final piece,
    // `_handle_final_response_event` still completes the task. Cancellation is passed on.
    std::exception_ptr failure;
    try {
        auto text = streamable_text(content);
        // None stands for content with no text form here, such as null, a number or a mapping. An
        // empty text is accepted and sent.
        if (!text) throw velk::ValidationError("1 validation error for TextPart\ntext\n  Input should be a valid string");
        // One artifact id per task's stream: the first piece gets a new one, later pieces
        // reuse it (no id is made for them).
        std::optional<std::string> known;
        if (auto it = streaming_artifact_ids_.find(task_id); it != streaming_artifact_ids_.end()) known = it->second;
        bool first_piece = !known;
        auto artifact = kit::new_text_artifact(artifact_name, std::move(*text), "Streaming response from the agent.",
                                               std::move(known));
        // Stored before the event is queued, so the pieces that follow use the same id.
        if (first_piece) streaming_artifact_ids_[task_id] = artifact.artifact_id;
        proto::TaskArtifactUpdateEvent event;
        event.append = append;
        event.context_id = context_id;
        event.task_id = task_id;
        event.last_chunk = last_chunk;
        event.artifact = std::move(artifact);
        event.metadata = std::move(metadata);
        kit::Event queued(std::move(event));
        // When there is no room, the call gives false and the event is still in `queued`, ready to
        // be moved into the waiting call.
        if (!event_queue.try_enqueue_event(queued)) {  // waits only when a reader is behind
            auto op = event_queue.enqueue_event(std::move(queued));
            co_await std::move(op);
        }
        if (logger().is_enabled_for(velk::logging::DEBUG))
            logger().debug("Sent content as artifact: " + artifact_name + " (append=" + (append ? "True" : "False") +
                           ", lastChunk=" + (last_chunk ? "True" : "False") + ")");
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    if (failure) log_with_error(velk::logging::ERROR, "Failed to send content as artifact: " + text_of(failure), failure);
}

boost::asio::awaitable<bool> BaseA2AExecutor::_handle_content_chunk_event(const Item& chunk,
                                                                          kit::EventQueue& event_queue,
                                                                          std::string task_id, std::string context_id,
                                                                          json::object final_metadata) {
    // From `_handle_stream_event` this gets the chunks that `is_plain_chunk` turns down: those
    // that also carry artifacts, and those without content, which throw here. The first chunk of a
    // task goes out with append false and starts the artifact; later ones go out with append true
    // and extend it.
    auto content = required_content(chunk);
    bool first = !streaming_artifacts_.contains(task_id);
    auto op = _send_content_as_artifact(std::move(content), event_queue, task_id, context_id, !first, false,
                                        "streaming_response", std::move(final_metadata));
    co_await std::move(op);
    // Set after the send, since `first` was read from the same map. `_send_plain_chunk` and the
    // final response look at this mark as well, so the two chunk paths can alternate within one
    // stream.
    streaming_artifacts_[task_id] = true;
    co_return false;
}

boost::asio::awaitable<bool> BaseA2AExecutor::_handle_final_response_event(const Item& chunk,
                                                                           kit::TaskUpdater& updater,
                                                                           kit::EventQueue& event_queue,
                                                                           std::string task_id, std::string context_id,
                                                                           json::object final_metadata) {
    // Sends the final content as the last piece of the answer and then completes the task. If
    // chunks were streamed before, it goes out under "streaming_response" with append true; if
    // not, as a new artifact named "final_response". The result is true, as with the other
    // handlers that finish or interrupt a task; handlers that leave it working give false.
    auto content = required_content(chunk);
    bool streamed = streaming_artifacts_.contains(task_id);
    // A list of content parts counts by the text it streams; a mapping (a structured
    // answer) goes out as its JSON text rather than being lost.
    if (content.is_array()) content = json::value(streamable_text(content).value_or(""));
    else if (content.is_object() && !content.get_object().empty()) content = json::value(json::serialize(content));
    // An empty answer sends no artifact, and the completed status below follows all the same.
    // After earlier chunks this means that no piece was marked as the last one.
    if (velk::is_truthy(content)) {
        std::string name = streamed ? "streaming_response" : "final_response";
        auto op = _send_content_as_artifact(std::move(content), event_queue, task_id, context_id, streamed, true,
                                            std::move(name), std::move(final_metadata));
        co_await std::move(op);
    }
    // Sent after the artifact, because the completed status ends the task and the content has to
    // reach the client before that.
    auto message = kit::new_agent_text_message("Task completed successfully.", context_id, task_id);
    auto op = updater.complete(std::move(message));
    co_await std::move(op);
    co_return true;
}

// ---------------------------------------------------------------------------------------
// Dispatch and status messages

json::object BaseA2AExecutor::_prepare_event_metadata(const Item& chunk, const json::object* metadata) {
    // Merges what goes along with an event, with later sources replacing earlier ones: first the
    // request's metadata, then the item's own, then the named fields. For example, {"a": 1, "b":
    // 1} from the request and {"b": 2} from the item give {"a": 1, "b": 2}. Empty fields are left
    // out. `chunk_metadata` has to give the same result for events, so a change here belongs there
    // too.
    json::object merged;
    if (metadata && !metadata->empty())
        for (auto& [k, v] : *metadata) merged[k] = v;
    auto own = detail::item_value(chunk, "metadata");
    if (velk::is_truthy(own)) detail::update_mapping(merged, own);
    auto tool_info = detail::item_value(chunk, "tool_info");
    if (velk::is_truthy(tool_info)) merged["tool_info"] = tool_info;
    auto references = detail::item_value(chunk, "references");
    if (velk::is_truthy(references)) {
        // An event already holds typed references. Those of a mapping are JSON and are first
        // parsed into the typed form, so that both kinds are serialised in the same way.
        if (auto* e = std::get_if<types::A2AEvent>(&chunk)) {
            merged["references"] = utils::serialize_references_for_metadata(*e->references);
        } else {
            if (!references.is_array()) throw velk::TypeError("'" + std::string(velk::py_type_name(references)) + "' object is not iterable");
            utils::References refs;
            for (auto& r : references.as_array()) refs.push_back(utils::reference_item_from_json(r));
            merged["references"] = utils::serialize_references_for_metadata(refs);
        }
    }
    auto step = detail::item_value(chunk, "step_usage");
    if (velk::is_truthy(step)) merged["step_usage"] = step;
    auto total = detail::item_value(chunk, "total_usage");
    if (velk::is_truthy(total)) merged["total_usage"] = total;
    // Events go back to the client and into the task store: secrets of the request (a
    // tenant's auth_key), also as the agent echoes them, go out masked.
    qira_core::logger::mask_secret_values(merged);
    return merged;
}

namespace {

// The merged metadata of a content chunk: `_prepare_event_metadata` for an event item,
// read in place instead of through copied values, into `merged` (empty).
void chunk_metadata(json::object& merged, const types::A2AEvent& e, const json::object* metadata) {
    // The order of the sources decides which value wins and has to match
    // `_prepare_event_metadata`. The tests for emptiness stand in for `is_truthy` there, which
    // avoids building a JSON value just to test it.
    if (metadata && !metadata->empty())
        for (auto& [k, v] : *metadata) merged[k] = v;
    if (e.metadata && !e.metadata->empty())
        for (auto& [k, v] : *e.metadata) merged[k] = v;
    if (e.tool_info && !e.tool_info->empty()) merged["tool_info"] = *e.tool_info;
    if (e.references && !e.references->empty())
        merged["references"] = utils::serialize_references_for_metadata(*e.references);
    if (e.step_usage && !e.step_usage->empty()) merged["step_usage"] = *e.step_usage;
    if (e.total_usage && !e.total_usage->empty()) merged["total_usage"] = *e.total_usage;
    if (!merged.empty()) qira_core::logger::mask_secret_values(merged);  // as in _prepare_event_metadata
}

}  // namespace

// Returns true when the event is in the queue. False means that the queue is full and `pending`
// still holds the finished event, which the caller then has to send by waiting. A null
// `artifact_id` means that the task has no streaming artifact yet, and a new id is made.
bool BaseA2AExecutor::try_send_content_chunk(std::string text, const types::A2AEvent& e,
                                             kit::EventQueue& event_queue, const std::string& task_id,
                                             const std::string& context_id, const json::object* metadata,
                                             bool append, const std::string* artifact_id,
                                             kit::EventBox& pending) {
    // The common item of a stream, a piece of text: built straight into its event and
    // handed to the queue here, with no coroutine and no value tree. The same event as
    // `_handle_content_chunk_event` sends.
    static const std::string name = "streaming_response", description = "Streaming response from the agent.";
    // Built in place, in the box and the storage of an update that a reader dropped: only
    // the box moves from here on. Every member is set.
    auto& event = kit::take_spare_artifact_update(pending);
    event.append = append;
    event.context_id = context_id;
    event.task_id = task_id;
    event.last_chunk = false;
    if (artifact_id) event.artifact.artifact_id = *artifact_id;
    else event.artifact.artifact_id = velk::uuid4();
    // A spare update most often held a chunk already: its name and description stay.
    if (!event.artifact.name || *event.artifact.name != name) event.artifact.name = name;
    if (!event.artifact.description || *event.artifact.description != description)
        event.artifact.description = description;
    // The part is added to the list and not assigned, so this relies on the spare update coming
    // without parts.
    event.artifact.parts.emplace_back(std::in_place_type<proto::TextPart>, std::move(text));
    // Merged into the spare's own empty metadata, which it keeps for the next chunk.
    if (event.metadata) event.metadata->clear();
    else event.metadata.emplace();
    chunk_metadata(*event.metadata, e, metadata);
    // Recorded even if the queue turns out to be full, because the event waiting in `pending`
    // already carries this id and later chunks must use the same one.
    if (!artifact_id) streaming_artifact_ids_.emplace(task_id, event.artifact.artifact_id);
    return event_queue.try_enqueue_event(pending);  // else full: the caller waits for room
}

namespace {

// A chunk with artifacts is not plain, even when the list is empty, and one without content is not
// either. Both need the general path, which sends the artifacts or raises the error for the
// missing content.
bool is_plain_chunk(const types::A2AEvent& e) {
    return e.event_type == A2AStreamEventType::CONTENT_CHUNK && e.content && !e.artifacts;
}

}  // namespace

// The bookkeeping after a plain chunk, shared by the direct send and the one that waits for room,
// so that both log alike. `append` must be the value the chunk was sent with: false marks the
// first chunk, and the mark set here makes the next one append.
void BaseA2AExecutor::_content_chunk_sent(const std::string& task_id, bool append, const std::exception_ptr& failure) {
    if (failure)
        log_with_error(velk::logging::ERROR, "Failed to send content as artifact: " + text_of(failure), failure);
    else if (logger().is_enabled_for(velk::logging::DEBUG))
        logger().debug(std::string("Sent content as artifact: streaming_response (append=") +
                       (append ? "True" : "False") + ", lastChunk=False)");
    if (!append) streaming_artifacts_[task_id] = true;  // marked already when appending
}

// The slow path for a full queue. The event is taken by value and lives in this frame while it
// waits, but `task_id` is a reference and must outlive the operation. The result is false, since a
// chunk does not finish the task.
boost::asio::awaitable<bool> BaseA2AExecutor::_send_waiting_chunk(kit::Event event, kit::EventQueue& event_queue,
                                                                  const std::string& task_id, bool append) {
    std::exception_ptr failure;
    try {
        auto op = event_queue.enqueue_event(std::move(event));
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    _content_chunk_sent(task_id, append, failure);
    co_return false;
}

std::optional<boost::asio::awaitable<bool>> BaseA2AExecutor::_send_plain_chunk(std::string text,
                                                                              const types::A2AEvent& e,
                                                                              const std::string& task_id,
                                                                              const std::string& context_id,
                                                                              kit::EventQueue& event_queue,
                                                                              const json::object* metadata) {
    // Sends one text chunk, without suspending if the queue has room. None means that it is done;
    // otherwise the caller has to await the returned operation before the next item, or the order
    // of the text could change.
    bool append = true;
    const std::string* artifact_id = last_chunk_artifact_id_;
    // The cached id saves the map lookups on a long stream. The first chunk of a task finds no
    // mark and goes out with append false, and nothing is cached. The second finds the mark and
    // the id, goes out with append true and fills the cache. From the third on the cache answers,
    // until a chunk of another task arrives or the task's state is erased.
    if (!artifact_id || task_id != last_chunk_task_) {
        append = streaming_artifacts_.contains(task_id);
        auto known = streaming_artifact_ids_.find(task_id);
        artifact_id = known == streaming_artifact_ids_.end() ? nullptr : &known->second;
        // Cached only when appending, because a hit above skips the lookup and takes append to be
        // true. The pointer refers to the entry in `streaming_artifact_ids_`, so code that erases
        // the entry must clear the pointer too, as `_remove_active_task` does.
        last_chunk_artifact_id_ = append ? artifact_id : nullptr;
        if (last_chunk_artifact_id_) last_chunk_task_ = task_id;
    }
    std::exception_ptr failure;
    // This catches only what goes wrong while the event is built or queued directly.
    // `_send_waiting_chunk` runs later, when it is awaited, and so handles its own errors.
    try {
        kit::EventBox pending;
        if (!try_send_content_chunk(std::move(text), e, event_queue, task_id, context_id, metadata, append,
                                    artifact_id, pending))
            return _send_waiting_chunk(std::move(*pending), event_queue, task_id, append);
    } catch (...) {
        failure = std::current_exception();
        if (velk::is_cancellation(failure)) throw;
    }
    _content_chunk_sent(task_id, append, failure);
    return std::nullopt;
}

std::optional<boost::asio::awaitable<bool>> BaseA2AExecutor::_dispatch_stream_item(
    Item& chunk, kit::TaskUpdater& updater, const std::string& task_id, const std::string& context_id,
    kit::EventQueue& event_queue, const json::object* metadata) {
    // Entry point for an item that may be consumed. None means that it was handled on the spot and
    // leaves the task working; otherwise the caller awaits the operation for the result. The
    // references passed in are kept by that operation and must stay valid until it ends.
    auto* e = std::get_if<types::A2AEvent>(&chunk);
    if (!e || !is_plain_chunk(*e))
        return _handle_owned_event(std::move(chunk), updater, task_id, context_id, event_queue, metadata);
    // A plain chunk, the common item: its text moves into its event (the stream lets the
    // sink take its values).
    return _send_plain_chunk(std::move(*e->content), *e, task_id, context_id, event_queue, metadata);
}

// Owns the item in its frame for the time `_handle_stream_event` handles it.
boost::asio::awaitable<bool> BaseA2AExecutor::_handle_owned_event(Item chunk, kit::TaskUpdater& updater,
                                                                  const std::string& task_id,
                                                                  const std::string& context_id,
                                                                  kit::EventQueue& event_queue,
                                                                  const json::object* metadata) {
    // `chunk` is a parameter of this coroutine, so the reference passed on stays valid across each
    // suspension of the handler.
    auto op = _handle_stream_event(chunk, updater, task_id, context_id, event_queue, metadata);
    co_return co_await std::move(op);
}

boost::asio::awaitable<bool> BaseA2AExecutor::_handle_stream_event(const Item& chunk, kit::TaskUpdater& updater,
                                                                   std::string task_id, std::string context_id,
                                                                   kit::EventQueue& event_queue,
                                                                   const json::object* metadata) {
    // Handles an item that the caller keeps. Typed events are sorted by their type, and mappings
    // by their "status". The result is true when the item finished or interrupted the task. Errors
    // such as missing content are thrown to the caller, while failures to send an artifact are
    // only logged.
    if (auto* e = std::get_if<types::A2AEvent>(&chunk); e && is_plain_chunk(*e)) {
        // The item is not ours to take from: its text is copied.
        if (auto op = _send_plain_chunk(*e->content, *e, task_id, context_id, event_queue, metadata))
            co_return co_await std::move(*op);
        co_return false;
    }
    auto event_type = event_type_of(chunk);
    // Built before anything is sent, so malformed metadata or references throw while the client
    // has seen nothing of the item. The tool handlers do not use this copy; they merge again from
    // `metadata`.
    auto final_metadata = _prepare_event_metadata(chunk, metadata);
    // Artifacts go out before the item's own message. A final response may carry some, and they
    // have to be sent before the task is completed.
    if (detail::item_has(chunk, "artifacts")) {  // most items carry none
        auto op = _process_event_artifacts(chunk, updater, task_id);
        co_await std::move(op);
    }
    if (event_type == A2AStreamEventType::TOOL_CALL) {
        auto op = _handle_tool_call_event(chunk, updater, task_id, context_id, metadata);
        co_return co_await std::move(op);
    }
    if (event_type == A2AStreamEventType::TOOL_RESULT) {
        auto op = _handle_tool_result_event(chunk, updater, task_id, context_id, metadata);
        co_return co_await std::move(op);
    }
    if (event_type == A2AStreamEventType::CONTENT_CHUNK) {
        auto op = _handle_content_chunk_event(chunk, event_queue, task_id, context_id, std::move(final_metadata));
        co_return co_await std::move(op);
    }
    if (event_type == A2AStreamEventType::FINAL_RESPONSE) {
        auto op = _handle_final_response_event(chunk, updater, event_queue, task_id, context_id,
                                               std::move(final_metadata));
        co_return co_await std::move(op);
    }
    if (event_type == A2AStreamEventType::STATUS_UPDATE) {
        auto op = _handle_status_update_event(chunk, updater, task_id, context_id);
        co_return co_await std::move(op);
    }
    if (event_type == A2AStreamEventType::ERROR) {
        auto op = _handle_error_event(chunk, updater, task_id, context_id);
        co_return co_await std::move(op);
    }
    // Typed events do not get past this test; one whose type is unset or has no branch above ends
    // in the warning below.
    if (is_status_item(chunk)) {
        auto op = _handle_status_item(chunk, updater, event_queue, task_id, context_id, std::move(final_metadata));
        auto handled = co_await std::move(op);
        // An empty result stands for a status text that `_handle_status_item` does not know, which
        // is logged as unknown and does not end the stream.
        if (handled) co_return *handled;
    }
    logger().warning("Unknown event type: " + qira_core::logger::loggable_text(detail::item_value(chunk, "event_type")));
    co_return false;
}

boost::asio::awaitable<std::optional<bool>> BaseA2AExecutor::_handle_status_item(const Item& chunk,
                                                                                 kit::TaskUpdater& updater,
                                                                                 kit::EventQueue& event_queue,
                                                                                 std::string task_id,
                                                                                 std::string context_id,
                                                                                 json::object final_metadata) {
    // Maps the status text of a mapping to the handler that a typed event of the same meaning
    // would reach: "working", "completed" and "failed" share those handlers, while "canceled" and
    // "auth_required" are dealt with here. Any other text gives none. The item must have passed
    // `is_status_item`, because the reads in this line throw for a typed event or a missing
    // "status".
    auto status = std::string(std::get<json::object>(chunk).at("status").as_string());
    if (status == "working") {
        auto op = _handle_status_update_event(chunk, updater, task_id, context_id);
        co_return co_await std::move(op);
    }
    if (status == "completed") {
        auto op = _handle_final_response_event(chunk, updater, event_queue, task_id, context_id,
                                               std::move(final_metadata));
        co_return co_await std::move(op);
    }
    if (status == "failed") {
        auto op = _handle_error_event(chunk, updater, task_id, context_id);
        co_return co_await std::move(op);
    }
    if (status == "canceled") {
        // The content is read before the status is sent, so an item without text throws and the
        // task is not moved to canceled.
        auto text = message_text(required_content(chunk));
        auto message = kit::new_agent_text_message(std::move(text), context_id, task_id);
        auto op = updater.cancel(std::move(message));
        co_await std::move(op);
        co_return true;
    }
    if (status == "auth_required") {
        // Content is optional for this status, unlike the others: an absent value, null or a plain
        // text all lead to the default address and message.
        auto content = detail::item_value(chunk, "content");
        bool has = detail::item_has(chunk, "content");
        auto op = _report_auth_required(has ? &content : nullptr, updater, task_id, context_id,
                                        std::string(agent::DEFAULT_AUTH_URL));
        co_await std::move(op);
        co_return true;
    }
    co_return std::nullopt;
}

boost::asio::awaitable<void> BaseA2AExecutor::_report_auth_required(const json::value* content,
                                                                    kit::TaskUpdater& updater, std::string task_id,
                                                                    std::string context_id,
                                                                    std::string default_auth_url) {
    // Tells the client where to authorise. Each of the two fields falls back on its own:
    // {"message": "Sign in."} gives "Sign in. Visit " followed by the default address. Content
    // that is null or not a mapping uses both defaults.
    std::string url = default_auth_url;
    std::string message = "Authorization is required.";
    if (content && content->is_object()) {
        auto& c = content->as_object();
        url = get_text_form(c, "auth_url", default_auth_url);
        message = get_text_form(c, "message", "Authorization is required.");
    }
    auto text = kit::new_agent_text_message(message + " Visit " + url, context_id, task_id);
    auto op = updater.update_status(proto::TaskState::auth_required, std::move(text), true);
    co_await std::move(op);
}

namespace {

// Built field by field because tool messages carry metadata, which the calls to
// `new_agent_text_message` in the other handlers do not pass. Each message gets a new id, so two
// calls of the same tool stay distinct.
proto::Message tool_status_message(std::string text, const std::string& task_id, const std::string& context_id,
                                   json::object metadata) {
    proto::Message m;
    m.role = proto::Role::agent;
    m.parts.emplace_back(proto::TextPart{std::move(text), std::nullopt});
    m.message_id = velk::uuid4();
    m.task_id = task_id;
    m.context_id = context_id;
    m.metadata = std::move(metadata);
    return m;
}

}  // namespace

boost::asio::awaitable<bool> BaseA2AExecutor::_handle_tool_call_event(const Item& chunk, kit::TaskUpdater& updater,
                                                                      std::string task_id, std::string context_id,
                                                                      const json::object* metadata) {
    // Reports a tool call as a working status, with the tool's details in the message metadata.
    // The content must be a text; otherwise this throws before any status goes out.
    auto text = message_text(required_content(chunk));
    auto merged = _prepare_event_metadata(chunk, metadata);
    auto message = tool_status_message(std::move(text), task_id, context_id, std::move(merged));
    auto op = updater.update_status(proto::TaskState::working, std::move(message));
    co_await std::move(op);
    co_return false;
}

boost::asio::awaitable<bool> BaseA2AExecutor::_handle_tool_result_event(const Item& chunk, kit::TaskUpdater& updater,
                                                                        std::string task_id, std::string context_id,
                                                                        const json::object* metadata) {
    // Same path as a tool call, but the text comes from the tool's name where there is one. The
    // tool's output is therefore not put into the status text in that case.
    auto text = _extract_tool_result_status_message(chunk);
    auto merged = _prepare_event_metadata(chunk, metadata);
    auto message = tool_status_message(std::move(text), task_id, context_id, std::move(merged));
    auto op = updater.update_status(proto::TaskState::working, std::move(message));
    co_await std::move(op);
    co_return false;
}

// With "tool_info": {"name": "search"} the text is "Completed search", and the content is not
// looked at, so it may be missing or a list. Without a usable name the content serves as the text
// and has to be a string.
std::string BaseA2AExecutor::_extract_tool_result_status_message(const Item& chunk) {
    auto tool_info = detail::item_value(chunk, "tool_info");
    if (velk::is_truthy(tool_info) && tool_info.is_object()) {
        auto* name = tool_info.as_object().if_contains("name");
        if (name && velk::is_truthy(*name)) return "Completed " + velk::py_str(*name);
    }
    return message_text(required_content(chunk));
}

// Serves typed status updates and mappings with the status "working". The task stays in the
// working state, and the item's metadata is not sent along.
boost::asio::awaitable<bool> BaseA2AExecutor::_handle_status_update_event(const Item& chunk,
                                                                          kit::TaskUpdater& updater,
                                                                          std::string task_id,
                                                                          std::string context_id) {
    auto text = message_text(required_content(chunk));
    auto message = kit::new_agent_text_message(std::move(text), context_id, task_id);
    auto op = updater.update_status(proto::TaskState::working, std::move(message));
    co_await std::move(op);
    co_return false;
}

// Serves typed error events and mappings with the status "failed". The client gets the item's text
// without a prefix, and the result is true because the task has ended. An error item without text
// throws instead of sending the failed status.
boost::asio::awaitable<bool> BaseA2AExecutor::_handle_error_event(const Item& chunk, kit::TaskUpdater& updater,
                                                                  std::string task_id, std::string context_id) {
    auto text = message_text(required_content(chunk));
    auto message = kit::new_agent_text_message(std::move(text), context_id, task_id);
    auto op = updater.failed(std::move(message));
    co_await std::move(op);
    co_return true;
}

}  // namespace velk_agents::a2a::server
