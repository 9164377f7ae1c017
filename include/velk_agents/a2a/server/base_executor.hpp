#pragma once
/// @file
/// @brief `BaseA2AExecutor`: the common base of the system's A2A server executors.

#include "velk_agents/agent/interface.hpp"

#include <a2a/server/agent_executor.hpp>
#include <logging/logging.hpp>
#include <velk/parked.hpp>
#include <a2a/server/task_updater.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velk_agents::a2a::server {

namespace kit = ::velk::a2a::server;

/// @brief The asynchronous task that runs one A2A task's agent processing: it can be
/// asked whether it has finished or ended cancelled, asked to cancel, and waited for.
///
/// @par Cancellation
/// `cancel()` emits one terminal cancellation into the work (later calls and calls after
/// the end do nothing). `join()` passes a cancellation of the waiting coroutine on to the
/// work and still waits for its end; `wait_for()` is shielded: neither its time-out nor a
/// cancellation of the waiting coroutine reaches the work.
///
/// A task can also stand for work that its caller awaits itself, in a run that a signal
/// of its own cancels (`in_run`): `cancel()` then emits that signal, and the caller tells
/// the task how the work ended.
///
/// @par Thread safety
/// Belongs to the loop that started it.
class ProcessingTask : public std::enable_shared_from_this<ProcessingTask> {
public:
    /// Starts `work` on `executor`.
    static std::shared_ptr<ProcessingTask> start(boost::asio::any_io_executor executor,
                                                 boost::asio::awaitable<void> work);
    /// A task for work awaited in the run that `run_signal` cancels; the signal must
    /// outlive the task's work.
    static std::shared_ptr<ProcessingTask> in_run(boost::asio::cancellation_signal& run_signal);

    bool done() const noexcept { return done_; }
    /// True when the work ended by cancellation.
    bool cancelled() const noexcept { return cancelled_; }
    /// True once `cancel()` asked the running work to stop.
    bool cancel_requested() const noexcept { return cancel_requested_; }
    /// The ordinary error the work ended with, or null.
    const std::exception_ptr& error() const noexcept { return error_; }

    /// Asks the running work to stop.
    void cancel();

    /// Waits for the end and rethrows its outcome: the work's error, or
    /// `operation_aborted` when it ended cancelled.
    boost::asio::awaitable<void> join();

    /// Waits for the end at most `timeout`; true when it ended. Throws
    /// `operation_aborted` when the waiting coroutine is cancelled.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

    ProcessingTask() = default;

private:
    friend class BaseA2AExecutor;
    void finish(std::exception_ptr e);
    boost::asio::awaitable<bool> wait_until(boost::asio::steady_timer::time_point deadline);

    boost::asio::cancellation_signal signal_;
    boost::asio::cancellation_signal* run_signal_ = nullptr;  // in_run: the run's, emitted by cancel()
    std::vector<boost::asio::steady_timer*> waiters_;  // deadline waits
    velk::ParkedGroup joiners_;                        // join(): no timer
    bool done_ = false;
    bool cancelled_ = false;
    bool cancel_requested_ = false;
    std::exception_ptr error_;
};

/// @brief What the request intake hands back: all three values, or none after it has
/// reported the task failed.
struct InitialExecuteChecks {
    std::optional<kit::TaskUpdater> updater;
    std::optional<std::string> query;
    std::optional<boost::json::object> metadata;
};

/// @brief The base of the A2A server executors: per-task bookkeeping, request intake,
/// the processing wrapper, cancellation, and the translation of an agent's stream items
/// into task updates (status messages, the streamed text artifact, tool artifacts).
///
/// Status items (mappings with "status" and "content" and no event type) that reach the
/// dispatch are mapped: "working" gives a working message, "completed" is handled as a
/// final response, "failed" as an error, "canceled" cancels the task, "auth_required"
/// gives the final auth-required status; other statuses are unknown items. A stream that
/// ends without any of these finishing the task fails it.
///
/// A final response whose content is a mapping sends the mapping's JSON text as its
/// answer.
///
/// @par Thread safety
/// One executor serves every request of its application on one event loop; its four
/// per-task maps are touched only there, so no lock guards them.
class BaseA2AExecutor : public kit::AgentExecutor {
public:
    /// The wait of `cancel` for a cancelled processing task.
    static constexpr std::chrono::milliseconds CANCEL_WAIT{5000};

    BaseA2AExecutor();
    ~BaseA2AExecutor() override;

    virtual std::string class_name() const { return "BaseA2AExecutor"; }

    /// Supplied by each concrete executor; the base's own body fails with
    /// `velk::NotImplementedError` "Concrete A2A executors must implement the 'execute'
    /// method." when awaited.
    boost::asio::awaitable<void> execute(kit::RequestContext& context, kit::EventQueue& event_queue) override = 0;

    /// Cancels the processing task registered under `context.task_id`, waits for it at
    /// most `CANCEL_WAIT` (shielded), removes the task's bookkeeping and reports the task
    /// canceled with a text that says what it found.
    boost::asio::awaitable<void> cancel(kit::RequestContext& context, kit::EventQueue& event_queue) override;

    using ArtifactHashes = std::unordered_set<std::string>;

    /// The per-task maps, keyed by A2A task id; entries live while a task's processing runs.
    const std::unordered_map<std::string, std::shared_ptr<ProcessingTask>>& active_tasks() const noexcept {
        return active_tasks_;
    }
    const std::unordered_map<std::string, ArtifactHashes>& processed_artifacts() const noexcept {
        return processed_artifacts_;
    }
    const std::unordered_map<std::string, bool>& streaming_artifacts() const noexcept { return streaming_artifacts_; }
    const std::unordered_map<std::string, std::string>& streaming_artifact_ids() const noexcept {
        return streaming_artifact_ids_;
    }

protected:
    using Item = agent::A2AStreamItem;

    /// Removes the task id from the four maps.
    void _remove_active_task(const std::string& task_id);

    /// The end of a concrete executor's stream processing that caught an ordinary error
    /// (callers rethrow a cancellation themselves, before any further suspension): logs
    /// "<error_prefix><error>" at ERROR on `log`, reports the task failed with
    /// "Error during streaming: <error>", and rethrows.
    static boost::asio::awaitable<void> _report_stream_failure(std::exception_ptr failure, velk::logging::Logger& log,
                                                               std::string error_prefix, kit::TaskUpdater& updater,
                                                               std::string task_id, std::string context_id);

    /// The end of a stream that gave no final answer, no error and no terminal status:
    /// logs a warning and fails the task with "Agent stream ended without a final
    /// response.", so that it is not left working for ever.
    boost::asio::awaitable<void> _report_stream_ended_without_final(kit::TaskUpdater& updater, std::string task_id,
                                                                    std::string context_id);

    /// The request intake: message checks, the query, the request metadata, the task
    /// updater, submitted (for a new task) and working.
    boost::asio::awaitable<InitialExecuteChecks> _handle_initial_execute_checks(kit::RequestContext& context,
                                                                                kit::EventQueue& event_queue);
    /// A new one-level copy of the request parameters' metadata (empty when none).
    boost::json::object _extract_metadata(const kit::RequestContext& context);

    /// Runs `agent_processing_coro` as the task's processing task, registered under
    /// `task_id`, and turns its cancellation or error into the task's outcome. Returns
    /// normally also when the processing was cancelled or failed. `updater` and `task_id`
    /// are the caller's and must outlive the returned operation. With `run_cancellation`
    /// (the request context's, when the request handler gives one) the processing is
    /// awaited in the run itself, and cancelling it emits that signal; else it runs as a
    /// coroutine of its own.
    boost::asio::awaitable<void> _execute_agent_processing(boost::asio::awaitable<void> agent_processing_coro,
                                                           kit::TaskUpdater& updater, const std::string& task_id,
                                                           boost::asio::cancellation_signal* run_cancellation = nullptr);

    // Tool artifacts.
    boost::asio::awaitable<void> _handle_artifact_event(boost::json::value payload, kit::TaskUpdater& updater,
                                                        std::optional<std::string> task_id);
    bool _is_duplicate_artifact(const boost::json::object& payload, const std::string& task_id);
    std::optional<::velk::a2a::Artifact> _create_a2a_artifact(const boost::json::object& payload);
    std::optional<::velk::a2a::Part> _create_artifact_part(const boost::json::object& payload);
    boost::asio::awaitable<void> _send_artifact_to_client(::velk::a2a::Artifact artifact, kit::TaskUpdater& updater);

    /// Builds one text artifact update event and enqueues it; never lets an ordinary
    /// error escape. `content` is text, or a list of content parts whose text parts are
    /// sent.
    boost::asio::awaitable<void> _send_content_as_artifact(boost::json::value content, kit::EventQueue& event_queue,
                                                           std::string task_id, std::string context_id,
                                                           bool append = true, bool last_chunk = false,
                                                           std::string artifact_name = "streaming_response",
                                                           std::optional<boost::json::object> metadata = std::nullopt);

    /// A plain content chunk (text, no artifacts) as its artifact update, with `text` as
    /// its text, handed to the queue at once: false (the event left boxed in `pending`)
    /// when the queue is full and the caller must await `enqueue_event`. `append`: the task's
    /// streamed artifact has been sent before; `artifact_id`: that artifact's id, null
    /// when it has none yet (the caller has looked both up already).
    bool try_send_content_chunk(std::string text, const types::A2AEvent& chunk, kit::EventQueue& event_queue,
                                const std::string& task_id, const std::string& context_id,
                                const boost::json::object* metadata, bool append, const std::string* artifact_id,
                                kit::EventBox& pending);

    /// One item taken in place from an agent's stream (`AsyncStream::Sink`): a plain text
    /// chunk is sent at once (no operation), its text moved into its event; a chunk that
    /// meets a full queue gives the operation that waits for room and sends the event
    /// built; any other item is moved into the returned `_handle_stream_event` operation,
    /// which owns it while it is handled. `metadata` must outlive the operation.
    std::optional<boost::asio::awaitable<bool>> _dispatch_stream_item(Item& chunk, kit::TaskUpdater& updater,
                                                                     const std::string& task_id,
                                                                     const std::string& context_id,
                                                                     kit::EventQueue& event_queue,
                                                                     const boost::json::object* metadata);

private:
    // A plain chunk with `text` as its text: sent at once when the queue has room (no
    // operation), else the operation that waits for room and sends the event built.
    // Either way the send is logged, and a failure other than cancellation is not thrown.
    std::optional<boost::asio::awaitable<bool>> _send_plain_chunk(std::string text, const types::A2AEvent& chunk,
                                                                  const std::string& task_id,
                                                                  const std::string& context_id,
                                                                  kit::EventQueue& event_queue,
                                                                  const boost::json::object* metadata);
    // The rest of a plain chunk's send when the queue was full: waits for room, then
    // logs and marks the task's streamed artifact as `_send_plain_chunk` does.
    boost::asio::awaitable<bool> _send_waiting_chunk(kit::Event event, kit::EventQueue& event_queue,
                                                     const std::string& task_id, bool append);
    // Logs a plain chunk's send (or its failure) and marks the task's streamed artifact.
    void _content_chunk_sent(const std::string& task_id, bool append, const std::exception_ptr& failure);
    boost::asio::awaitable<bool> _handle_owned_event(Item chunk, kit::TaskUpdater& updater,
                                                     const std::string& task_id, const std::string& context_id,
                                                     kit::EventQueue& event_queue,
                                                     const boost::json::object* metadata);

protected:
    /// Handles one stream item; true when the caller must stop reading the stream.
    /// `metadata` (the request metadata, or null) must outlive the call.
    boost::asio::awaitable<bool> _handle_stream_event(const Item& chunk, kit::TaskUpdater& updater,
                                                      std::string task_id, std::string context_id,
                                                      kit::EventQueue& event_queue,
                                                      const boost::json::object* metadata = nullptr);
    /// The merged metadata of an item: request metadata, then the item's metadata,
    /// "tool_info", "references", "step_usage", "total_usage".
    boost::json::object _prepare_event_metadata(const Item& chunk, const boost::json::object* metadata);
    boost::asio::awaitable<void> _process_event_artifacts(const Item& chunk, kit::TaskUpdater& updater,
                                                          std::optional<std::string> task_id);
    boost::asio::awaitable<bool> _handle_tool_call_event(const Item& chunk, kit::TaskUpdater& updater,
                                                         std::string task_id, std::string context_id,
                                                         const boost::json::object* metadata = nullptr);
    boost::asio::awaitable<bool> _handle_tool_result_event(const Item& chunk, kit::TaskUpdater& updater,
                                                           std::string task_id, std::string context_id,
                                                           const boost::json::object* metadata = nullptr);
    boost::asio::awaitable<bool> _handle_content_chunk_event(const Item& chunk, kit::EventQueue& event_queue,
                                                             std::string task_id, std::string context_id,
                                                             boost::json::object final_metadata);
    boost::asio::awaitable<bool> _handle_final_response_event(const Item& chunk, kit::TaskUpdater& updater,
                                                              kit::EventQueue& event_queue, std::string task_id,
                                                              std::string context_id,
                                                              boost::json::object final_metadata);
    boost::asio::awaitable<bool> _handle_status_update_event(const Item& chunk, kit::TaskUpdater& updater,
                                                             std::string task_id, std::string context_id);
    boost::asio::awaitable<bool> _handle_error_event(const Item& chunk, kit::TaskUpdater& updater,
                                                     std::string task_id, std::string context_id);
    std::string _extract_tool_result_status_message(const Item& chunk);

    /// A status item that reached the dispatch (see the class notes); none when its
    /// status is not one the dispatch maps.
    boost::asio::awaitable<std::optional<bool>> _handle_status_item(const Item& chunk, kit::TaskUpdater& updater,
                                                                    kit::EventQueue& event_queue, std::string task_id,
                                                                    std::string context_id,
                                                                    boost::json::object final_metadata);
    /// The final auth-required report: "<message> Visit <url>" from a status item's
    /// "content" mapping ("Authorization is required." and `DEFAULT_AUTH_URL` by default).
    boost::asio::awaitable<void> _report_auth_required(const boost::json::value* content, kit::TaskUpdater& updater,
                                                       std::string task_id, std::string context_id,
                                                       std::string default_auth_url);

    std::unordered_map<std::string, std::shared_ptr<ProcessingTask>> active_tasks_;
    std::unordered_map<std::string, ArtifactHashes> processed_artifacts_;
    std::unordered_map<std::string, bool> streaming_artifacts_;
    std::unordered_map<std::string, std::string> streaming_artifact_ids_;

private:
    // The plain-chunk path's look-ups for the task whose chunk came last, once its
    // streamed artifact has been sent: that artifact's id, in `streaming_artifact_ids_`.
    // A stream's chunks come one after another and each look-up hashes the task id; an
    // entry stays put until `_remove_active_task` erases it, which clears this.
    std::string last_chunk_task_;
    const std::string* last_chunk_artifact_id_ = nullptr;
};

namespace detail {
/// The value of an item's key, or null when it has none ("metadata", "status", ...).
boost::json::value item_value(const agent::A2AStreamItem& item, std::string_view key);
/// True when the item has the key.
bool item_has(const agent::A2AStreamItem& item, std::string_view key);
/// `target.update(other)`: `other` is a mapping or a list of key-value pairs; anything
/// else raises `velk::TypeError` and leaves `target` unchanged.
void update_mapping(boost::json::object& target, const boost::json::value& other);
/// The agent when it is an instance of `class_name`; else `velk::TypeError`
/// "Expected <what> to be <class_name>, got <its class or NoneType>".
std::shared_ptr<agent::AgentInterface> require_agent_class(std::shared_ptr<agent::AgentInterface> agent,
                                                           std::string_view class_name, std::string_view what);
}  // namespace detail

}  // namespace velk_agents::a2a::server
