/*
 * Runs one agent request as a task: the checks yield a query and an updater, the agent's stream is
 * read item by item, and each item is turned into task updates. execute builds the processing
 * coroutine and hands it to _execute_agent_processing together with the run's cancellation, while
 * _process_stream drives the stream through an ItemSink. The sink, the stream and the coroutines
 * share references to the request's data, so the frame of execute has to outlive them all. A
 * stream that stops early, runs out, fails or is cancelled takes a different path at the end.
 */
#include "velk_agents/a2a/server/google_adk_executor.hpp"

#include "velk_agents/agent/google_adk_agent.hpp"
#include "velk_agents/utils/logger_manager.hpp"

#include <a2a/server/utils.hpp>

#include <velk/errors.hpp>

namespace velk_agents::a2a::server {

namespace json = boost::json;

namespace {

velk::logging::Logger& logger() {
    static auto& l = utils::LoggerManager().get_logger("velk_agents.a2a.server.google_adk_executor");
    return l;
}

// A status that is not a string gives false; the kind is tested first because as_string throws on
// any other kind.
bool is_auth_required(const agent::A2AStreamItem& item) {
    auto status = detail::item_value(item, "status");
    return status.is_string() && status.as_string() == "auth_required";
}

}  // namespace

GoogleADKExecutor::GoogleADKExecutor(std::shared_ptr<agent::AgentInterface> adk_agent)
    : agent(detail::require_agent_class(std::move(adk_agent), "GoogleADKAgent", "agent")) {}

boost::asio::awaitable<void> GoogleADKExecutor::execute(kit::RequestContext& context, kit::EventQueue& event_queue) {
    auto checks = co_await _handle_initial_execute_checks(context, event_queue);
    // Both are dereferenced below, so the run ends here if either is absent.
    if (!checks.updater || !checks.query) co_return;
    // An awaitable starts only when awaited, so no agent work happens on this line. It holds
    // references into checks and context, which stay alive because execute waits for it to finish.
    auto processing = _process_stream(*checks.query, *checks.updater, context.task_id, context.context_id,
                                      event_queue, checks.metadata);
    auto op = _execute_agent_processing(std::move(processing), *checks.updater, context.task_id,
                                        context.run_cancellation);
    co_await std::move(op);
}

// Takes the agent's items in place, in the agent's own stream: an "auth_required" status
// ends the task (and the stream), a text chunk goes at once, any other item through the
// dispatch, each with the request metadata.
class GoogleADKExecutor::ItemSink final : public velk::AsyncStream<agent::A2AStreamItem>::Sink {
public:
    ItemSink(GoogleADKExecutor& executor, kit::TaskUpdater& updater, const std::string& task_id,
             const std::string& context_id, kit::EventQueue& event_queue, const json::object* request_metadata,
             const std::string& default_auth_url)
        : executor_(executor), updater_(updater), task_id_(task_id), context_id_(context_id),
          event_queue_(event_queue), request_metadata_(request_metadata), default_auth_url_(default_auth_url) {}

    std::optional<boost::asio::awaitable<bool>> take(agent::A2AStreamItem& item) override {
        if (is_auth_required(item)) {
            // Stays empty when the item has no content, which later becomes a null pointer;
            // content that is present but null is passed on as a pointer to a null value.
            std::optional<json::value> content;
            if (detail::item_has(item, "content")) content = detail::item_value(item, "content");
            return executor_._report_auth_owned(std::move(content), updater_, task_id_, context_id_,
                                                default_auth_url_);
        }
        return executor_._dispatch_stream_item(item, updater_, task_id_, context_id_, event_queue_,
                                               request_metadata_);
    }

private:
    GoogleADKExecutor& executor_;
    kit::TaskUpdater& updater_;
    const std::string& task_id_;
    const std::string& context_id_;
    kit::EventQueue& event_queue_;
    const json::object* request_metadata_;
    const std::string& default_auth_url_;
};

// content is taken by value because the coroutine starts after take has returned and its local is
// gone; the copy in this frame keeps the pointer passed below valid across the await.
boost::asio::awaitable<bool> GoogleADKExecutor::_report_auth_owned(std::optional<json::value> content,
                                                                   kit::TaskUpdater& updater,
                                                                   const std::string& task_id,
                                                                   const std::string& context_id,
                                                                   const std::string& default_auth_url) {
    auto op = _report_auth_required(content ? &*content : nullptr, updater, task_id, context_id, default_auth_url);
    co_await std::move(op);
    // True stops the stream, so _process_stream does not also report an end without a final item.
    co_return true;
}

boost::asio::awaitable<void> GoogleADKExecutor::_process_stream(const std::string& query, kit::TaskUpdater& updater,
                                                                const std::string& task_id,
                                                                const std::string& context_id,
                                                                kit::EventQueue& event_queue,
                                                                std::optional<json::object>& metadata) {
    // co_await is not allowed inside a catch handler, so the exception is kept here and reported
    // after the try block.
    std::exception_ptr failure;
    try {
        std::string default_auth_url(agent::DEFAULT_AUTH_URL);
        agent::A2AStreamOptions options;
        json::object configurable;
        // Task "t1" in context "c1" gives {"thread_id": "t1", "context_id": "c1"}. The request
        // metadata is not put in the options; it travels with the sink.
        configurable["thread_id"] = task_id;
        configurable["context_id"] = context_id;
        options.configurable = std::move(configurable);
        auto stream = agent->arun_a2a_stream(query, std::move(options));
        const json::object* request_metadata = metadata ? &*metadata : nullptr;
        ItemSink sink(*this, updater, task_id, context_id, event_queue, request_metadata, default_auth_url);
        auto op = stream.for_each(sink);
        bool stopped = co_await std::move(op);  // a final or auth-required item: the rest is not read
        if (!stopped) {
            // Reached when the items run out, say after two text chunks and nothing final. An
            // exception from this report is caught below like one from the stream.
            auto report = _report_stream_ended_without_final(updater, task_id, context_id);
            co_await std::move(report);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Cancellation is rethrown for the awaiting caller to see, and must be tested before the
    // failure report, which would otherwise treat it as an agent error.
    if (velk::is_cancellation(failure)) {
        logger().info("ADK Stream processing for task " + task_id + " was cancelled.");
        std::rethrow_exception(failure);
    }
    auto report = _report_stream_failure(failure, logger(), "Error during ADK agent streaming for task " + task_id + ": ",
                                         updater, task_id, context_id);
    co_await std::move(report);
}

}  // namespace velk_agents::a2a::server
