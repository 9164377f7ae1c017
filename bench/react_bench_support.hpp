#pragma once
// The ReAct chain of the side-by-side benchmarks: a chat model that asks for the weather
// tool until it has seen a tool result and then answers, and the agent around it. The
// LangGraph.js side (react_compare.mjs, react_a2a_js_server.mjs) scripts the same model.

#include "velk_agents/agent/langgraph_react_agent.hpp"

#include <chat/chat.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <memory>
#include <string>

namespace react_bench {

namespace asio = boost::asio;
namespace json = boost::json;
namespace chat = velk::chat;
using velk_agents::agent::LangGraphReactAgent;

/// The answer of `words` tokens ("w0 w1 ... "), the text both sides send.
inline std::string answer_text(int words) {
    if (words <= 0) return "It is sunny in Oslo.";
    std::string out;
    for (int i = 0; i < words; ++i) out += "w" + std::to_string(i) + " ";
    return out;
}

class TurnModel : public chat::BaseChatModel {
public:
    explicit TurnModel(int answer_words = 0) : answer_(answer_text(answer_words)) {}
    std::string class_name() const override { return "TurnModel"; }
    asio::awaitable<std::shared_ptr<chat::AIMessage>> agenerate(chat::ChatRequest request,
                                                                chat::RunnableConfig) const override {
        const bool answered = !request.messages.empty() && chat::as<chat::ToolMessage>(request.messages.back());
        auto reply = std::make_shared<chat::AIMessage>(json::value(answered ? answer_ : std::string()));
        if (!answered) reply->tool_calls = {chat::ToolCall{"call_1", "weather", json::object{{"city", "Oslo"}}}};
        co_return reply;
    }

private:
    std::string answer_;
};

inline std::shared_ptr<LangGraphReactAgent> weather_agent(int answer_words = 0) {
    chat::Schema args{"WeatherInput", "", {chat::FieldSpec{.name = "city"}}};
    auto weather = chat::StructuredTool::from_function({
        .name = "weather",
        .description = "Weather of a city.",
        .args_schema = std::move(args),
        .coroutine = [](json::object a, chat::RunnableConfig) -> asio::awaitable<chat::ToolOutput> {
            co_return chat::ToolOutput{"Sunny in " + std::string(a.at("city").as_string())};
        },
    });
    LangGraphReactAgent::Options o;
    o.model = velk_agents::agent::ChatModelPtr(std::make_shared<TurnModel>(answer_words));
    o.tools = std::vector<chat::ToolPtr>{weather};
    return LangGraphReactAgent::make("weather_agent", "Be brief.", std::move(o));
}

}  // namespace react_bench
