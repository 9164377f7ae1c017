/*
 * Lets a test run a whole agent, graph included, against a local server that plays back prepared
 * model replies. In MiniAgent control passes between the model node and the tool node until a
 * reply asks for no tool. Each node returns only what is new, and the merge functions of the
 * schema fold that into the shared state. Both nodes read the agent's resolved tools at every
 * step, so tools registered after construction are picked up. A ScriptedModel has to exist before
 * the agent that uses it and stay alive during its runs, with its replies loaded first.
 */
#pragma once
// A minimal concrete graph-based agent for the tests of the base: a model node (through the
// agent's invoker, or its chat model bound to the resolved tools) and a tool node that turns
// tool outputs (texts and commands) into tool messages, artifacts, metadata, references and
// token usage. Plus the scripted model server and small tool builders.

#include "../foundations/log_capture.hpp"

#include "scripted_model/scripted_model.hpp"

#include "velk_agents/agent/base_langgraph_agent.hpp"
#include "velk_agents/utils/token_usage_helper.hpp"

#include "velk_inference/builder.hpp"

#include <chat/add_messages.hpp>
#include <chat/chat_model.hpp>
#include <chat/openai.hpp>
#include <graph/state_graph.hpp>

#include <velk/env.hpp>
#include <velk/errors.hpp>
#include <velk/run_sync.hpp>
#include <velk/text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

namespace lgtest {

namespace asio = boost::asio;
namespace json = boost::json;
using velk::chat::AIMessage;
using velk::chat::HumanMessage;
using velk::chat::SystemMessage;
using velk::chat::ToolMessage;
using velk::chat::ToolOutput;
using velk::chat::ToolPtr;
using velk::graph::Messages;
using velk::graph::State;
using velk::graph::Value;
using velk_agents::agent::BaseLangGraphAgent;
using velk_agents::agent::BaseLangGraphAgentOptions;
using velk_agents::agent::RunKwargs;

// Appends the update to the current array: [1] and [2, 3] give [1, 2, 3]. A side that is not an
// array counts as empty, which covers the first write to the state, so the result is an array in
// any case.
inline Value concat_arrays(Value current, Value update) {
    json::array out;
    if (auto* c = std::get_if<json::value>(&current); c && c->is_array()) out = c->get_array();
    if (auto* u = std::get_if<json::value>(&update); u && u->is_array())
        for (auto& v : u->get_array()) out.push_back(v);
    return Value{json::value(std::move(out))};
}

// Merges one level deep, and the update wins for a key both have: {"a": 1, "b": 1} with {"b": 2}
// gives {"a": 1, "b": 2}. A side that is not an object, null included, adds nothing.
inline Value merge_objects(Value current, Value update) {
    json::object out;
    if (auto* c = std::get_if<json::value>(&current); c && c->is_object()) out = c->get_object();
    if (auto* u = std::get_if<json::value>(&update); u && u->is_object())
        for (auto& [k, v] : u->get_object()) out[k] = v;
    return Value{json::value(std::move(out))};
}

// A side that is not an object leaves its record unset. If there is no sum either, null is stored,
// which the next merge again reads as unset.
inline Value add_usage(Value current, Value update) {
    velk_agents::utils::UsageRecord a, b;
    if (auto* c = std::get_if<json::value>(&current); c && c->is_object()) a = c->get_object();
    if (auto* u = std::get_if<json::value>(&update); u && u->is_object()) b = u->get_object();
    auto sum = velk_agents::utils::add_usage_metadata(a, b);
    return Value{sum ? json::value(*sum) : json::value(nullptr)};
}

/// The test agent. Its state: messages, artifacts, references, metadata, total_usage and the
/// run's event emitter.
class MiniAgent : public BaseLangGraphAgent {
public:
    std::string class_name() const override { return "MiniAgent"; }

    /// Counts compiles; `fail_compile_at` makes that compile (1-based) fail.
    int compiles = 0;
    // The default 0 never matches, because the counter has already reached 1 when it is compared.
    int fail_compile_at = 0;

    // Static, so that options can be filled in before an agent exists. The names must match the
    // keys that the input hook and the nodes set. The emitter has no merge function: the input
    // hook writes it and no node does.
    static velk::graph::StateSchema schema() {
        velk::graph::StateSchema s;
        s.field("messages", velk::chat::add_messages)
            .field("artifacts", concat_arrays)
            .field("references", concat_arrays)
            .field("metadata", merge_objects)
            .field("total_usage", add_usage)
            .field("event_emitter");
        return s;
    }

    std::shared_ptr<velk::graph::CompiledStateGraph> define_graph(velk::graph::StateGraph& builder) override {
        // Counted before anything can throw, so a compile that fails is included in the number.
        ++compiles;
        if (compiles == fail_compile_at) throw velk::ValueError("bad graph");
        // The node functions hold a bare pointer to the agent, and the agent holds the graph. A
        // copy of the graph that is kept longer than its agent must therefore not be run.
        builder.add_node("agent", [this](const State& s, const velk::graph::RunnableConfig& cfg) {
            return model_node(s, cfg);
        });
        builder.add_node("tools", [this](const State& s, const velk::graph::RunnableConfig& cfg) {
            return tool_node(s, cfg);
        });
        builder.set_entry_point("agent");
        // Goes on to the tools only when the last message is a model reply with at least one tool
        // call. An empty history or any other kind of message ends the run. tool_node relies on
        // this check.
        builder.add_conditional_edges("agent", [](const State& s) -> std::string {
            const auto* m = s.messages("messages");
            if (!m || m->empty()) return velk::graph::END;
            auto ai = velk::chat::as<AIMessage>(m->back());
            return ai && !ai->tool_calls.empty() ? "tools" : velk::graph::END;
        });
        builder.add_edge("tools", "agent");
        // Passed on every compile, so a graph rebuilt after a registration keeps storing its
        // threads in the same place.
        return builder.compile(checkpointer);
    }

    // Builds the starting state of a run. Messages given by the caller come first and the new
    // question last, so the model answers the question and sees the rest as history.
    State _prepare_graph_input(const json::value& input, const RunKwargs& kw) override {
        std::string query;
        // Accepts plain text or an object with "query", whose value is turned into text, so
        // {"query": 5} asks "5". Other input throws here, before the graph starts.
        if (input.is_string()) query = std::string(input.get_string());
        else if (input.is_object() && input.as_object().contains("query")) query = velk::py_str(input.at("query"));
        else throw velk::TypeError("Unsupported input type for MiniAgent");
        Messages messages = kw.messages.value_or(Messages{});
        messages.push_back(std::make_shared<HumanMessage>(json::value(query)));
        State s;
        s.set("messages", std::move(messages));
        // An empty array adds nothing when concat_arrays merges it, so it makes the entry present
        // without removing artifacts already stored.
        s.set("artifacts", json::value(json::array{}));
        const json::value* metadata = kw.find("metadata");
        // Null metadata is passed on unchanged; merge_objects skips it because it is not an
        // object.
        s.set("metadata", metadata ? *metadata : json::value(json::object{}));
        // std::any remembers the exact type put into it, so model_node has to ask for this same
        // shared pointer type to find the emitter.
        if (kw.event_emitter) s.set("event_emitter", std::any(kw.event_emitter));
        return s;
    }

    json::value _format_graph_output(const State& final_state) override {
        return _extract_output_from_final_state(final_state);
    }

protected:
    using BaseLangGraphAgent::BaseLangGraphAgent;

private:
    // The state and configuration are taken by value because the coroutine is suspended while it
    // waits for the model, and references to a caller's objects might not last that long.
    asio::awaitable<velk::graph::NodeResult> model_node(State s, velk::graph::RunnableConfig cfg) {
        Messages history = *s.messages("messages");
        std::shared_ptr<AIMessage> reply;
        // The invoker is preferred. Without one the model must hold a chat model pointer,
        // otherwise std::get throws, so an agent made with no model can be built and compiled but
        // not run.
        if (lm_invoker) {
            velk_inference::MultimodalPrompt prompt;
            // The instruction is put in front for this call and is not written to the state, so it
            // does not pile up as the graph loops.
            prompt.push_back({velk_inference::PromptRole::SYSTEM, {instruction}});
            for (const auto& m : history) {
                if (auto ai = velk::chat::as<AIMessage>(m)) {
                    std::vector<velk_inference::PromptContent> parts;
                    // A reply that only calls tools has no text, and no empty part is sent for it.
                    // Its calls are repeated with their ids, which the tool results that follow
                    // refer to.
                    if (!ai->text().empty()) parts.emplace_back(ai->text());
                    for (const auto& c : ai->tool_calls) parts.emplace_back(velk_inference::ToolCall{c.id, c.name, c.args});
                    prompt.push_back({velk_inference::PromptRole::ASSISTANT, std::move(parts)});
                } else if (auto tool = velk::chat::as<ToolMessage>(m)) {
                    // The result goes back under the user role; the call id is what ties it to the
                    // request it answers.
                    prompt.push_back({velk_inference::PromptRole::USER,
                                      {velk_inference::ToolResult{tool->tool_call_id, json::value(tool->text())}}});
                } else {
                    prompt.push_back({velk_inference::PromptRole::USER, {m->text()}});
                }
            }
            // Set before each call because the list may have changed since the last one through a
            // registration or newly loaded MCP tools.
            lm_invoker->set_tools(resolved_tools);
            std::shared_ptr<velk_core::EventEmitter> emitter = event_emitter;
            // An emitter in the state belongs to this run and takes precedence over the agent's
            // own.
            if (auto* e = s.object<std::shared_ptr<velk_core::EventEmitter>>("event_emitter")) emitter = *e;
            auto call = lm_invoker->invoke(std::move(prompt), emitter);
            velk_inference::LMOutput out = co_await std::move(call);
            reply = std::make_shared<AIMessage>(json::value(out.response));
            for (const auto& c : out.tool_calls) reply->tool_calls.push_back({c.id, c.name, c.args});
            reply->response_metadata["finish_reason"] = out.finish_reason;
            // The total is computed here from input and output, for example 10 + 2 = 12. Without
            // usage the field stays unset and the state update below leaves the total alone.
            if (out.token_usage)
                reply->usage_metadata = json::object{{"input_tokens", out.token_usage->input_tokens},
                                                     {"output_tokens", out.token_usage->output_tokens},
                                                     {"total_tokens", out.token_usage->input_tokens +
                                                                          out.token_usage->output_tokens}};
        } else {
            auto chat = std::get<velk_agents::agent::ChatModelPtr>(model)->bind_tools(resolved_tools);
            // The system message goes into a local copy of the history, so the state keeps only
            // the conversation itself.
            Messages msgs{std::make_shared<SystemMessage>(json::value(instruction))};
            msgs.insert(msgs.end(), history.begin(), history.end());
            auto call = chat->ainvoke(std::move(msgs), cfg);
            reply = co_await std::move(call);
        }
        State update;
        // Returns just the new reply; add_messages joins it to the history already in the state.
        update.set("messages", Messages{reply});
        if (reply->usage_metadata) update.set("total_usage", json::value(*reply->usage_metadata));
        co_return velk::graph::NodeResult{std::move(update)};
    }

    asio::awaitable<velk::graph::NodeResult> tool_node(State s, velk::graph::RunnableConfig cfg) {
        // Used without a null check: the edge out of the model node leads here only if the last
        // message is a model reply with tool calls.
        auto ai = velk::chat::as<AIMessage>(s.messages("messages")->back());
        Messages out;
        json::array artifacts, references;
        json::object metadata;
        std::optional<json::object> usage;
        // Calls are run one after another, and each gets exactly one tool message, even if the
        // tool is unknown or fails, so no call id is left without an answer.
        for (const auto& call : ai->tool_calls) {
            ToolPtr tool;
            // The search runs to the end of the list, so if two tools share a name the later one
            // is used.
            for (const auto& t : resolved_tools)
                if (t->name == call.name) tool = t;
            std::string text;
            auto started = std::chrono::steady_clock::now();
            // An unknown tool is reported to the model as text, which lets the run continue and
            // gives the model a chance to react.
            if (!tool) {
                text = "Error: tool " + call.name + " not found";
            } else {
                std::exception_ptr failure;
                std::optional<ToolOutput> output;
                try {
                    auto run = tool->ainvoke(json::value(call.args), cfg);
                    output.emplace(co_await std::move(run));
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) {
                    // Cancellation must leave the node. Turned into text like other errors, it
                    // would let a cancelled run carry on and call the model again.
                    if (velk::is_cancellation(failure)) std::rethrow_exception(failure);
                    text = "Error: " + velk::error_text(failure);
                } else if (auto* cmd = std::get_if<velk::graph::Command>(&*output)) {
                    // A command carries more than text: its "result" becomes the message, empty if
                    // absent, and its other entries are gathered over the calls of this step.
                    // Arrays are appended, and for equal metadata keys the later tool wins.
                    const json::value* r = cmd->update.json("result");
                    text = r ? velk::py_str(*r) : std::string();
                    if (auto* a = cmd->update.json("artifacts"); a && a->is_array())
                        for (auto& x : a->get_array()) artifacts.push_back(x);
                    if (auto* a = cmd->update.json("references"); a && a->is_array())
                        for (auto& x : a->get_array()) references.push_back(x);
                    if (auto* m = cmd->update.json("metadata"); m && m->is_object())
                        for (auto& [k, v] : m->get_object()) metadata[k] = v;
                    if (auto* u = cmd->update.json("usage_metadata"); u && u->is_object()) {
                        // Starts from an unset record, so the first tool's usage is taken as it is
                        // and later ones are added to it.
                        auto sum = velk_agents::utils::add_usage_metadata(usage, u->get_object());
                        usage = sum;
                    }
                } else {
                    text = velk::chat::to_text(*output);
                }
            }
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            auto msg = std::make_shared<ToolMessage>(json::value(text), call.id);
            // Keeps a record of the call on the message, with the time in seconds. Failed and
            // unknown tools get one too, their error text standing as the output.
            msg->tool_calls = json::object{{"name", call.name}, {"args", call.args}, {"output", text}, {"time", took}};
            out.push_back(msg);
        }
        State update;
        update.set("messages", std::move(out));
        // Entries are set only when a tool produced something, so a step with plain text results
        // leaves the rest of the state untouched.
        if (!artifacts.empty()) update.set("artifacts", json::value(std::move(artifacts)));
        if (!references.empty()) update.set("references", json::value(std::move(references)));
        if (!metadata.empty()) update.set("metadata", json::value(std::move(metadata)));
        if (usage) update.set("total_usage", json::value(*usage));
        co_return velk::graph::NodeResult{std::move(update)};
    }
};

// A schema already chosen by the caller is kept; only a missing one is filled in. Without this the
// base would use its default state, which holds just the messages.
inline BaseLangGraphAgentOptions with_schema(BaseLangGraphAgentOptions o) {
    if (!o.state_schema) o.state_schema = MiniAgent::schema();
    return o;
}

// The graph is compiled inside create, so the agent comes back ready to run, with `compiles` at 1.
inline std::shared_ptr<MiniAgent> make_agent(std::string name, BaseLangGraphAgentOptions options = {}) {
    return velk_agents::agent::BaseAgent::create<MiniAgent>(std::move(name), std::string("Be helpful."),
                                                           with_schema(std::move(options)));
}

/// A tool from a synchronous body over its arguments.
/// The schema of text arguments named `fields` (all required).
inline velk::chat::Schema text_args(std::vector<std::string> fields) {
    velk::chat::Schema s;
    for (auto& f : fields) s.fields.push_back(velk::chat::FieldSpec{.name = std::move(f)});
    return s;
}

// The argument names default to a single "q", so a body that reads other arguments needs them
// listed in `fields`.
inline ToolPtr sync_tool(std::string name, std::function<ToolOutput(const json::object&)> body,
                         std::vector<std::string> fields = {"q"}, std::string description = "A tool.") {
    velk::chat::StructuredTool::Options o;
    o.name = std::move(name);
    o.description = std::move(description);
    o.args_schema = text_args(std::move(fields));
    // The closure owns the body, so the tool can outlive the code that made it. The run
    // configuration is dropped, since these bodies work from their arguments alone.
    o.func = [body = std::move(body)](const json::object& args, const velk::chat::RunnableConfig&) { return body(args); };
    return velk::chat::StructuredTool::from_function(std::move(o));
}

inline ToolPtr async_tool(std::string name, velk::chat::StructuredTool::Coroutine body,
                          std::vector<std::string> fields = {"q"}) {
    velk::chat::StructuredTool::Options o;
    o.name = std::move(name);
    o.args_schema = text_args(std::move(fields));
    o.description = "An asynchronous tool.";
    o.coroutine = std::move(body);
    return velk::chat::StructuredTool::from_function(std::move(o));
}

/// What a slow tool saw: that it started, and whether it was cancelled or ran to its end.
struct SlowToolProbe {
    // Atomic, so a test may watch the flags from another thread while the tool is still waiting.
    std::atomic<bool> started{false}, cancelled{false}, finished{false};
};

/// A tool "slow" that waits 30 s before it answers, reporting to `probe`.
inline ToolPtr slow_tool(std::shared_ptr<SlowToolProbe> probe) {
    // The captured probe lives in the lambda and not in the coroutine's frame, so the tool that
    // stores the lambda must stay alive while the wait is pending. tool_node ensures this by
    // holding its own pointer to the tool.
    return async_tool("slow", [probe](json::object, velk::chat::RunnableConfig) -> boost::asio::awaitable<ToolOutput> {
        probe->started = true;
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
        // Asking for the error as a value, instead of an exception, gives the code the chance to
        // record the cancellation before it throws.
        auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            probe->cancelled = true;
            // Thrown on so that the caller sees an interrupted wait and not an answer; tool_node
            // then recognises the cancellation and passes it up.
            throw boost::system::system_error(ec);
        }
        probe->finished = true;
        co_return std::string("late");
    });
}

/// The scripted model server, with the OpenAI base address pointed at it while it lives.
class ScriptedModel {
public:
    ScriptedModel() {
        // Started first, because the base address is asked for two lines further down. The old
        // variable is read before it is overwritten.
        server_.start();
        old_base_ = velk::getenv("OPENAI_BASE_URL");
        velk::setenv("OPENAI_BASE_URL", base_url());
    }
    // Puts back the earlier value, or removes the variable if there was none. The environment
    // belongs to the whole process, so nested instances must end in reverse order for the original
    // value to return.
    ~ScriptedModel() {
        if (old_base_) velk::setenv("OPENAI_BASE_URL", *old_base_);
        else velk::unsetenv("OPENAI_BASE_URL");
        server_.stop();
    }
    std::string base_url() const { return server_.base_url() + "/v1"; }
    void script(const std::string& text) { server_.load_script_json(json::parse(text)); }
    std::vector<velk::testing::RecordedRequest> requests() const { return server_.requests(); }

    /// An OpenAI-format invoker of `model` on this server.
    std::shared_ptr<velk_inference::BaseLMInvoker> invoker(const std::string& model = "gpt-test") const {
        velk_inference::LMInvokerConfig config;
        config.set("base_url", json::value(base_url()));
        auto rc = std::make_shared<velk_core::utils::RetryConfig>();
        // With no retries a scripted error reaches the agent at once, and it uses up one reply
        // instead of several.
        rc->max_retries = 0;
        rc->timeout = 10.0;
        config.set("retry_config", velk_inference::LMInvokerConfig::RetryConfigPtr(rc));
        // The provider goes in front of the model name, giving "openai/gpt-test" by default. The
        // part after the slash is the key under which the replies are scripted.
        return velk_inference::build_lm_invoker("openai/" + model, std::string("sk-test"), config);
    }
    /// The chat layer's OpenAI model on this server.
    std::shared_ptr<velk::chat::ChatOpenAI> chat_model(const std::string& model = "gpt-test") const {
        return std::make_shared<velk::chat::ChatOpenAI>(
            velk::chat::ChatOpenAIOptions{.model = model, .api_key = "sk-test", .base_url = base_url()});
    }

private:
    velk::testing::ScriptedModelServer server_;
    std::optional<std::string> old_base_;
};

/// Every item of an A2A stream.
inline std::vector<velk_agents::agent::A2AStreamItem> collect(velk::AsyncStream<velk_agents::agent::A2AStreamItem> s) {
    // Capturing the stream by reference is sound because run_sync returns only after the coroutine
    // has finished. It blocks, so this helper is for plain test code and not for use inside a
    // coroutine.
    return velk::run_sync([&]() -> asio::awaitable<std::vector<velk_agents::agent::A2AStreamItem>> {
        auto all = co_await s.collect();
        co_return all;
    });
}

inline std::vector<json::value> collect(velk::AsyncStream<json::value> s) {
    return velk::run_sync([&]() -> asio::awaitable<std::vector<json::value>> {
        auto all = co_await s.collect();
        co_return all;
    });
}

// Gives null for an item of another kind, such as the status object of a failed run. The pointer
// refers into the item and is valid only as long as that item exists.
inline const velk_agents::types::A2AEvent* event(const velk_agents::agent::A2AStreamItem& item) {
    return std::get_if<velk_agents::types::A2AEvent>(&item);
}

}  // namespace lgtest
