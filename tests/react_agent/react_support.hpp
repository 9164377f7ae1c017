/*
 * Builds the inputs of the ReAct agent tests and drives the agent's coroutines from plain
 * synchronous code. A test makes tools and scripted turns, puts the turns in a fake chat model,
 * and gets an agent from them; the run helpers then block on one node or one tool call and return
 * its result. For tests that need a real HTTP exchange, a scripted server is started instead and
 * an invoker is pointed at its address, after which the recorded requests can be read back.
 */
#pragma once
// Shared pieces of the ReAct agent tests: tools built from functions, fake-model agents,
// invokers on the scripted model server, and readers of messages.

#include "velk_agents/agent/langgraph_react_agent.hpp"
#include "velk_agents/utils/artifact_helpers.hpp"

#include "scripted_model/scripted_model.hpp"

#include "velk_inference/builder.hpp"

#include <chat/chat.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <string>
#include <vector>

namespace react_test {

namespace json = boost::json;
namespace chat = velk::chat;
namespace graph = velk::graph;
using velk_agents::agent::LangGraphReactAgent;

// The name is copied into the first field, not moved, because the description and the schema name
// after it still read it: "add" gives "The add tool." and "addInput".
inline chat::ToolPtr tool(std::string name, std::vector<chat::FieldSpec> fields, chat::StructuredTool::Func fn) {
    return chat::StructuredTool::from_function({
        .name = name,
        .description = "The " + name + " tool.",
        .args_schema = chat::Schema{name + "Input", "", std::move(fields)},
        .func = std::move(fn),
    });
}

// Fills the coroutine field where the helper above fills func, so the two kinds of tool differ
// only in how they are run.
inline chat::ToolPtr async_tool(std::string name, std::vector<chat::FieldSpec> fields, chat::StructuredTool::Coroutine fn) {
    return chat::StructuredTool::from_function({
        .name = name,
        .description = "The " + name + " tool.",
        .args_schema = chat::Schema{name + "Input", "", std::move(fields)},
        .coroutine = std::move(fn),
    });
}

// With the default text the turn carries tool calls alone; pass a text to have the model speak and
// call tools in the same turn.
inline chat::FakeTurn call_turn(std::vector<chat::ToolCall> calls, std::string text = "") {
    chat::FakeTurn t;
    t.text = std::move(text);
    t.tool_calls = std::move(calls);
    return t;
}

// Leaves tool_calls as FakeTurn sets it up, so the turn holds nothing but text.
inline chat::FakeTurn answer_turn(std::string text) {
    chat::FakeTurn t;
    t.text = std::move(text);
    return t;
}

// Whatever the caller put in options.model or options.tools is overwritten by the first two
// arguments; the other options pass through unchanged.
inline std::shared_ptr<LangGraphReactAgent> agent_on(std::shared_ptr<chat::FakeChatModel> model,
                                                     std::vector<chat::ToolPtr> tools,
                                                     LangGraphReactAgent::Options options = {}) {
    // The model option also accepts a model name as a string, so the fake is wrapped explicitly as
    // a model pointer.
    options.model = velk_agents::agent::ChatModelPtr(std::move(model));
    options.tools = std::move(tools);
    return LangGraphReactAgent::make("helper", "Be brief.", std::move(options));
}

/// The tool messages of a message list.
inline std::vector<std::shared_ptr<chat::ToolMessage>> tool_messages(const graph::Messages& ms) {
    // Keeps the order of the list and skips messages of other kinds, so an index into the result
    // counts tool messages only.
    std::vector<std::shared_ptr<chat::ToolMessage>> out;
    for (const auto& m : ms)
        if (auto t = chat::as<chat::ToolMessage>(m)) out.push_back(t);
    return out;
}

// The text must hold a JSON object, as parse throws on malformed input. Returning by value keeps
// the result independent of the temporary that parse made.
inline json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// The node coroutines take their arguments by reference (the graph awaits them at once);
// these keep the arguments alive while the coroutine runs.
inline graph::State run_agent_node(LangGraphReactAgent& agent, graph::State state, graph::RunnableConfig config = {}) {
    return velk::run_sync([&] { return agent.agent_node(state, config); });
}

inline graph::State run_tool_node(LangGraphReactAgent& agent, graph::State state, graph::RunnableConfig config = {}) {
    return velk::run_sync([&] { return agent.tool_node_logic(state, config); });
}

// Runs one call without going through tool_node_logic, so the test chooses the tool map itself.
// The map is only borrowed, for as long as run_sync blocks.
inline velk_agents::agent::ToolCallResult run_call(LangGraphReactAgent& agent, const velk_agents::agent::ToolMap& map,
                                                   chat::ToolCall call, graph::State state = {},
                                                   boost::json::array pending = {}, graph::RunnableConfig config = {}) {
    return velk::run_sync([&] { return agent._run_single_tool_call(map, call, config, state, pending); });
}

/// The scripted model server on a thread of its own.
class Models {
public:
    // The script is parsed before the server is built, so a malformed one throws with nothing
    // started. Once the constructor returns, base_url can be handed to clients.
    explicit Models(std::string_view script) : server_(velk::testing::Script::from_json(json::parse(script))) {
        server_.start();
    }
    ~Models() { server_.stop(); }
    std::string base_url() const { return server_.base_url() + "/v1"; }
    std::vector<velk::testing::RecordedRequest> requests() const { return server_.requests(); }
    velk::testing::ScriptedModelServer& server() { return server_; }

    /// An OpenAI-format invoker of `model` on this server, without retries.
    std::shared_ptr<velk_inference::BaseLMInvoker> invoker(const std::string& model) const {
        // The invoker knows the server by its address alone and does not keep it alive, so this
        // object must outlive the requests made through it.
        velk_inference::LMInvokerConfig config;
        config.set("base_url", json::value(base_url()));
        auto rc = std::make_shared<velk_core::utils::RetryConfig>();
        // With no retries a scripted failure reaches the test after one request, and the recorded
        // requests match the calls made.
        rc->max_retries = 0;
        rc->timeout = 10.0;
        config.set("retry_config", velk_inference::LMInvokerConfig::RetryConfigPtr(rc));
        return velk_inference::build_lm_invoker("openai/" + model, std::string("sk-test"), config);
    }

private:
    velk::testing::ScriptedModelServer server_;
};

}  // namespace react_test
