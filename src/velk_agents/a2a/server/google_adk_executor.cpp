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

bool is_auth_required(const agent::A2AStreamItem& item) {
    auto status = detail::item_value(item, "status");
    return status.is_string() && status.as_string() == "auth_required";
}

}  // namespace

GoogleADKExecutor::GoogleADKExecutor(std::shared_ptr<agent::AgentInterface> adk_agent)
    : agent(detail::require_agent_class(std::move(adk_agent), "GoogleADKAgent", "agent")) {}

boost::asio::awaitable<void> GoogleADKExecutor::execute(kit::RequestContext& context, kit::EventQueue& event_queue) {
    auto checks = co_await _handle_initial_execute_checks(context, event_queue);
    if (!checks.updater || !checks.query) co_return;
    auto processing = _process_stream(*checks.query, *checks.updater, context.task_id, context.context_id,
                                      event_queue, checks.metadata);
    auto op = _execute_agent_processing(std::move(processing), *checks.updater, context.task_id);
    co_await std::move(op);
}

BaseA2AExecutor::StreamStep GoogleADKExecutor::_take_stream_item(
    velk::AsyncStream<agent::A2AStreamItem>& stream, kit::TaskUpdater& updater, const std::string& task_id,
    const std::string& context_id, kit::EventQueue& event_queue, const json::object* request_metadata,
    const std::string& default_auth_url) {
    StreamStep step;
    auto item = stream.take_ready();
    if (!item) {
        step.ended = true;
    } else if (is_auth_required(*item)) {
        std::optional<json::value> content;
        if (detail::item_has(*item, "content")) content = detail::item_value(*item, "content");
        step.op = _report_auth_owned(std::move(content), updater, task_id, context_id, default_auth_url);
    } else if (!_try_handle_content_chunk(*item, task_id, context_id, event_queue, request_metadata)) {
        step.op = _handle_owned_event(std::move(*item), updater, task_id, context_id, event_queue, request_metadata);
    }
    return step;
}

boost::asio::awaitable<bool> GoogleADKExecutor::_report_auth_owned(std::optional<json::value> content,
                                                                   kit::TaskUpdater& updater,
                                                                   const std::string& task_id,
                                                                   const std::string& context_id,
                                                                   const std::string& default_auth_url) {
    auto op = _report_auth_required(content ? &*content : nullptr, updater, task_id, context_id, default_auth_url);
    co_await std::move(op);
    co_return true;
}

boost::asio::awaitable<void> GoogleADKExecutor::_process_stream(std::string query, kit::TaskUpdater updater,
                                                                std::string task_id, std::string context_id,
                                                                kit::EventQueue event_queue,
                                                                std::optional<json::object> metadata) {
    std::exception_ptr failure;
    try {
        std::string default_auth_url(agent::DEFAULT_AUTH_URL);
        agent::A2AStreamOptions options;
        json::object configurable;
        configurable["thread_id"] = task_id;
        configurable["context_id"] = context_id;
        options.configurable = std::move(configurable);
        auto stream = agent->arun_a2a_stream(query, std::move(options));
        const json::object* request_metadata = metadata ? &*metadata : nullptr;
        while (true) {
            co_await stream.wait_ready();
            auto step = _take_stream_item(stream, updater, task_id, context_id, event_queue, request_metadata,
                                          default_auth_url);
            if (step.ended) {
                auto op = _report_stream_ended_without_final(updater, task_id, context_id);
                co_await std::move(op);
                break;
            }
            if (!step.op) continue;
            bool stop = co_await std::move(*step.op);
            if (stop) break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (velk::is_cancellation(failure)) {
        logger().info("ADK Stream processing for task " + task_id + " was cancelled.");
        std::rethrow_exception(failure);
    }
    auto report = _report_stream_failure(failure, logger(), "Error during ADK agent streaming for task " + task_id + ": ",
                                         updater, task_id, context_id);
    co_await std::move(report);
}

}  // namespace velk_agents::a2a::server
