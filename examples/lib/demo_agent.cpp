#include "demo_agent.hpp"

#include "velk_inference/lm_invoker/lm_invoker.hpp"

#include <a2a/server/task_updater.hpp>
#include <a2a/server/utils.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

namespace velk_demo {

namespace json = boost::json;
using velk_agents::agent::A2AStreamItem;
using velk_agents::types::A2AEvent;
using velk_agents::types::A2AStreamEventType;

namespace {

velk_inference::MultimodalPrompt make_prompt(const std::string& instruction, const std::string& query) {
    velk_inference::MultimodalPrompt prompt;
    prompt.push_back({velk_inference::PromptRole::SYSTEM, {velk_inference::PromptContent(instruction)}});
    prompt.push_back({velk_inference::PromptRole::USER, {velk_inference::PromptContent(query)}});
    return prompt;
}

}  // namespace

json::object DemoAgent::run(std::string query, json::object kwargs) {
    return velk::run_sync([&]() { return arun(query, kwargs); });
}

boost::asio::awaitable<json::object> DemoAgent::arun(std::string query, json::object) {
    if (!lm_invoker) throw velk::ValueError("DemoAgent needs a language-model invoker");
    auto prompt = make_prompt(instruction, query);
    auto output = co_await lm_invoker->invoke(std::move(prompt));
    json::object result;
    result["output"] = output.response;
    co_return result;
}

velk::AsyncStream<json::value> DemoAgent::arun_stream(std::string query, json::object kwargs) {
    auto self = std::static_pointer_cast<DemoAgent>(shared_from_this());
    return velk::AsyncStream<json::value>(
        [self, query = std::move(query), kwargs = std::move(kwargs)](velk::AsyncStream<json::value>::Writer out)
            -> boost::asio::awaitable<void> {
            auto result = co_await self->arun(query, kwargs);
            json::value text = result.at("output");
            co_await out.yield(std::move(text));
        });
}

void DemoAgent::register_a2a_agents(std::vector<velk::a2a::AgentCard>) { not_implemented("register_a2a_agents"); }

velk::AsyncStream<A2AStreamItem> DemoAgent::arun_a2a_stream(std::string query, velk_agents::agent::A2AStreamOptions) {
    auto self = std::static_pointer_cast<DemoAgent>(shared_from_this());
    return velk::AsyncStream<A2AStreamItem>(
        [self, query = std::move(query)](velk::AsyncStream<A2AStreamItem>::Writer out) -> boost::asio::awaitable<void> {
            A2AEvent event;
            try {
                auto result = co_await self->arun(query);
                event.event_type = A2AStreamEventType::FINAL_RESPONSE;
                event.content = std::string(result.at("output").as_string());
                event.is_final = true;
            } catch (...) {
                auto error = std::current_exception();
                if (velk::is_cancellation(error)) throw;
                event.event_type = A2AStreamEventType::ERROR;
                event.content = "Error: " + velk::error_text(error);
                event.is_final = true;
            }
            A2AStreamItem item = std::move(event);
            co_await out.yield(std::move(item));
        });
}

boost::asio::awaitable<void> DemoA2AExecutor::execute(velk::a2a::server::RequestContext& context,
                                                      velk::a2a::server::EventQueue& event_queue) {
    namespace kit = velk::a2a::server;
    kit::TaskUpdater updater(event_queue, context.task_id, context.context_id);
    if (!context.current_task) co_await updater.submit();
    co_await updater.start_work();
    std::string query = context.get_user_input();
    auto stream = agent_->arun_a2a_stream(query);
    while (true) {
        auto item = co_await stream.next();
        if (!item) break;
        const auto* event = std::get_if<A2AEvent>(&*item);
        if (!event || !event->event_type) continue;
        std::string text = event->content.value_or("");
        if (*event->event_type == A2AStreamEventType::ERROR) {
            auto message = kit::new_agent_text_message(text, context.context_id, context.task_id);
            co_await updater.failed(std::move(message));
            co_return;
        }
        if (*event->event_type == A2AStreamEventType::FINAL_RESPONSE) {
            std::vector<velk::a2a::Part> parts;
            parts.push_back(velk::a2a::Part(velk::a2a::TextPart{.text = text}));
            std::optional<std::string> name = std::string("answer");
            co_await updater.add_artifact(std::move(parts), std::nullopt, name);
            auto message = kit::new_agent_text_message(text, context.context_id, context.task_id);
            co_await updater.complete(std::move(message));
            co_return;
        }
    }
    auto message = kit::new_agent_text_message("The agent gave no answer", context.context_id, context.task_id);
    co_await updater.failed(std::move(message));
}

boost::asio::awaitable<void> DemoA2AExecutor::cancel(velk::a2a::server::RequestContext& context,
                                                     velk::a2a::server::EventQueue& event_queue) {
    velk::a2a::server::TaskUpdater updater(event_queue, context.task_id, context.context_id);
    co_await updater.cancel();
}

}  // namespace velk_demo
