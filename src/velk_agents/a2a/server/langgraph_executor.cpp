#include "velk_agents/a2a/server/langgraph_executor.hpp"

#include "qira_core/logger/secret_masking.hpp"

#include "velk_agents/utils/logger_manager.hpp"

#include <a2a/server/utils.hpp>

#include <velk/errors.hpp>
#include <velk/text.hpp>
#include <velk/truthy.hpp>

namespace velk_agents::a2a::server {

namespace json = boost::json;

namespace {

velk::logging::Logger& logger() {
    static auto& l = utils::LoggerManager().get_logger("velk_agents.a2a.server.langgraph_executor");
    return l;
}

// Folds an item's "metadata" into the stream's running metadata; a bad payload is
// logged and skipped.
void merge_item_metadata(json::object& current, const agent::A2AStreamItem& item) {
    // An event's metadata is an object, merged in place rather than through a copy.
    if (auto* e = std::get_if<types::A2AEvent>(&item)) {
        if (e->metadata)
            for (auto& [k, v] : *e->metadata) current[k] = v;
        return;
    }
    auto entry = detail::item_value(item, "metadata");
    if (entry.is_null()) return;
    try {
        detail::update_mapping(current, entry);
    } catch (const velk::TypeError& e) {
        logger().warning("Invalid metadata payload from chunk: " + qira_core::logger::loggable_text(entry) +
                         ", error: " + e.what());
    }
}

}  // namespace

LangGraphA2AExecutor::LangGraphA2AExecutor(std::shared_ptr<agent::AgentInterface> langgraph_agent_instance)
    : agent(detail::require_agent_class(std::move(langgraph_agent_instance), "BaseLangGraphAgent",
                                        "langgraph_agent_instance")) {}

boost::asio::awaitable<void> LangGraphA2AExecutor::execute(kit::RequestContext& context, kit::EventQueue& event_queue) {
    auto checks = co_await _handle_initial_execute_checks(context, event_queue);
    if (!checks.updater || !checks.query) co_return;
    auto processing = _process_stream(*checks.query, *checks.updater, context.task_id, context.context_id,
                                      event_queue, checks.metadata);
    auto op = _execute_agent_processing(std::move(processing), *checks.updater, context.task_id,
                                        context.run_cancellation);
    co_await std::move(op);
}

json::object LangGraphA2AExecutor::_get_configurable_kwargs(const std::string& task_id) const {
    json::object kwargs;
    if (auto key = agent->thread_id_key()) {
        json::object configurable;
        configurable[*key] = task_id;
        kwargs["configurable"] = std::move(configurable);
    }
    return kwargs;
}

// Takes the agent's items in place, in the agent's own stream: each with the metadata
// gathered so far, a text chunk at once, any other item through the dispatch.
class LangGraphA2AExecutor::ItemSink final : public velk::AsyncStream<agent::A2AStreamItem>::Sink {
public:
    ItemSink(LangGraphA2AExecutor& executor, json::object metadata, kit::TaskUpdater& updater,
             const std::string& task_id, const std::string& context_id, kit::EventQueue& event_queue)
        : executor_(executor), metadata_(std::move(metadata)), updater_(updater), task_id_(task_id),
          context_id_(context_id), event_queue_(event_queue) {}

    std::optional<boost::asio::awaitable<bool>> take(agent::A2AStreamItem& item) override {
        merge_item_metadata(metadata_, item);
        const json::object* passed = metadata_.empty() ? nullptr : &metadata_;
        return executor_._dispatch_stream_item(item, updater_, task_id_, context_id_, event_queue_, passed);
    }

private:
    LangGraphA2AExecutor& executor_;
    json::object metadata_;  // the stream's running metadata
    kit::TaskUpdater& updater_;
    const std::string& task_id_;
    const std::string& context_id_;
    kit::EventQueue& event_queue_;
};

boost::asio::awaitable<void> LangGraphA2AExecutor::_process_stream(const std::string& query,
                                                                   kit::TaskUpdater& updater,
                                                                   const std::string& task_id,
                                                                   const std::string& context_id,
                                                                   kit::EventQueue& event_queue,
                                                                   std::optional<json::object>& metadata) {
    // This frame lives as long as the stream: its locals are few, and what only the start
    // needs is set up on the stack of a plain call.
    std::exception_ptr failure;
    boost::asio::awaitable<void> report;  // of the stream's end, when it is not a final item
    try {
        auto stream = [&] {
            auto kwargs = _get_configurable_kwargs(task_id);
            agent::A2AStreamOptions options;
            if (auto* c = kwargs.if_contains("configurable")) options.configurable = c->as_object();
            if (metadata && !metadata->empty()) options.metadata = *metadata;
            return agent->arun_a2a_stream(query, std::move(options));
        }();
        ItemSink sink(*this, metadata ? std::move(*metadata) : json::object(), updater, task_id, context_id,
                      event_queue);
        auto op = stream.for_each(sink);
        bool stopped = co_await std::move(op);  // a final item: the rest is not read
        if (!stopped) {
            report = _report_stream_ended_without_final(updater, task_id, context_id);
            co_await std::move(report);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (velk::is_cancellation(failure)) {
        logger().info("LangChain stream processing for task " + task_id + " was cancelled.");
        std::rethrow_exception(failure);
    }
    report = _report_stream_failure(failure, logger(), "Error during LangChain agent streaming for task " + task_id + ": ",
                                    updater, task_id, context_id);
    co_await std::move(report);
}

}  // namespace velk_agents::a2a::server
