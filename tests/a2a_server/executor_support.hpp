/*
 * Test doubles and helpers for exercising the executor base without a real agent. A script of
 * steps is replayed as an agent's stream, while a shared record counts calls, delivered items and
 * ended producers. The probe executor takes a request through the base's intake, builds the test's
 * processing coroutine and hands it to the base's wrapper, which runs it. Requests come from one
 * builder, and the events left on the queue are reduced to short strings, so a test can compare a
 * whole exchange at once.
 */
#pragma once
// Scripted agents (test-only subclasses of the agent contract) that yield exactly the
// stream items a test lists, and a probe executor that opens the base's internals.

#include "kit_support.hpp"

#include "velk_agents/a2a/server.hpp"
#include "velk_agents/a2a/server/base_executor.hpp"
#include "velk_agents/agent/interface.hpp"

#include <velk/errors.hpp>

#include <boost/json.hpp>

namespace a2a_test {

namespace json = boost::json;
namespace exec = velk_agents::a2a::server;
namespace agent = velk_agents::agent;
using velk_agents::types::A2AEvent;
using velk_agents::types::A2AStreamEventType;

/// One step of a scripted agent's stream.
struct Step {
    // The kind decides which other field is read: `value` for item, `delay` for sleep, `error` for
    // raise. The remaining fields keep their defaults and are ignored.
    enum class Kind { item, sleep, raise };
    Kind kind = Kind::item;
    agent::A2AStreamItem value;
    std::chrono::milliseconds delay{0};
    std::exception_ptr error;

    static Step item(agent::A2AStreamItem v) {
        Step s;
        s.value = std::move(v);
        return s;
    }
    static Step sleep(std::chrono::milliseconds d) {
        Step s;
        s.kind = Kind::sleep;
        s.delay = d;
        return s;
    }
    // The exception is stored under its static type E, so pass the concrete type a test wants to
    // see caught; a value passed as its base class would be sliced.
    template <class E>
    static Step raise(E e) {
        Step s;
        s.kind = Kind::raise;
        s.error = std::make_exception_ptr(std::move(e));
        return s;
    }
};

/// An agent of a chosen class name whose A2A stream is a fixed script.
class ScriptedAgent : public agent::AgentInterface {
public:
    // The arguments of one arun_a2a_stream call, kept so that a test can check what the executor
    // passed on.
    struct Call {
        std::string query;
        agent::A2AStreamOptions options;
    };
    // Shared between the agent and the producers of its streams, so a producer that ends late
    // still has a place to count.
    struct Record {
        std::vector<Call> calls;
        int taken = 0;       // items the consumer took
        int cleanups = 0;    // producers that ended (normally, by error or by close)
    };

    /// `class_name` answers `class_name()`; `bases` are the classes it counts as an
    /// instance of ("BaseLangGraphAgent", "GoogleADKAgent").
    static std::shared_ptr<ScriptedAgent> create(std::string class_name, std::vector<std::string> bases,
                                                 std::vector<Step> script,
                                                 std::optional<std::string> thread_key = std::nullopt) {
        // The constructor is protected, which std::make_shared cannot reach, so the object is
        // created with new inside the class.
        return std::shared_ptr<ScriptedAgent>(
            new ScriptedAgent(std::move(class_name), std::move(bases), std::move(script), std::move(thread_key)));
    }
    // Passing std::nullopt as the thread key gives an agent of this kind that names none.
    static std::shared_ptr<ScriptedAgent> langgraph(std::vector<Step> script,
                                                    std::optional<std::string> thread_key = "thread_id") {
        return create("LangGraphReactAgent", {"BaseLangGraphAgent", "BaseAgent"}, std::move(script),
                      std::move(thread_key));
    }
    // "GoogleADKAgent" need not be listed among the bases, because is_instance_of also matches the
    // class name itself. This agent has no thread key.
    static std::shared_ptr<ScriptedAgent> adk(std::vector<Step> script) {
        return create("GoogleADKAgent", {"BaseAgent"}, std::move(script));
    }

    std::string class_name() const override { return class_name_; }
    bool is_instance_of(std::string_view n) const override {
        // The scripted names are tried first, and the contract's own answer is the fallback, so
        // the bases can only add matches and not hide inherited ones.
        if (n == class_name_) return true;
        for (auto& b : bases_)
            if (n == b) return true;
        return AgentInterface::is_instance_of(n);
    }

    // The non-A2A entry points just echo the query, enough to satisfy the contract; the script is
    // not used by them.
    json::object run(std::string query, json::object) override { return json::object{{"output", query}}; }
    boost::asio::awaitable<json::object> arun(std::string query, json::object) override {
        co_return json::object{{"output", query}};
    }
    velk::AsyncStream<json::value> arun_stream(std::string query, json::object) override {
        return velk::AsyncStream<json::value>::from_values({json::value(query)});
    }
    void add_mcp_server(json::object config) override { mcp_config = std::move(config); }
    void register_a2a_agents(std::vector<velk::a2a::AgentCard>) override {}

    bool offers_a2a_stream() const noexcept override { return true; }
    std::optional<std::string> thread_id_key() const override { return thread_key_; }

    velk::AsyncStream<agent::A2AStreamItem> arun_a2a_stream(std::string query, agent::A2AStreamOptions options) override {
        // Recorded at the call and not when the stream is read, so a stream that is requested but
        // never consumed still counts as a call.
        record_->calls.push_back({query, options});
        // The producer gets its own copies and no pointer to the agent, so the stream can outlive
        // the agent, and each call replays the script from its first step.
        auto record = record_;
        auto script = script_;
        return velk::AsyncStream<agent::A2AStreamItem>(
            [record, script](velk::AsyncStream<agent::A2AStreamItem>::Writer out) -> boost::asio::awaitable<void> {
                // Counting in a destructor covers every way out of the producer: the end of the
                // script, a thrown step, and destruction of the suspended coroutine when the
                // stream is closed.
                struct Cleanup {
                    std::shared_ptr<Record> r;
                    ~Cleanup() { ++r->cleanups; }
                } cleanup{record};
                for (auto& step : script) {
                    if (step.kind == Step::Kind::sleep) {
                        co_await sleep_for(step.delay);
                    } else if (step.kind == Step::Kind::raise) {
                        // Ends the script here. Steps after a raise are not reached, while items
                        // put before it have already been passed to the writer.
                        std::rethrow_exception(step.error);
                    } else {
                        // The captured script is const inside this lambda, so put is given a copy
                        // of the item and the script stays intact.
                        agent::A2AStreamItem item = step.value;
                        // put returns an operation only when the producer has to wait. `taken`
                        // goes up after that wait, so an item whose wait is broken off is not
                        // counted.
                        if (auto op = out.put(item)) co_await std::move(*op);
                        ++record->taken;
                    }
                }
            });
    }

    const Record& record() const { return *record_; }

protected:
    ScriptedAgent(std::string cls, std::vector<std::string> bases, std::vector<Step> script,
                  std::optional<std::string> thread_key)
        : AgentInterface("scripted", "Answer questions."), class_name_(std::move(cls)), bases_(std::move(bases)),
          script_(std::move(script)), thread_key_(std::move(thread_key)), record_(std::make_shared<Record>()) {}

private:

    std::string class_name_;
    std::vector<std::string> bases_;
    std::vector<Step> script_;
    std::optional<std::string> thread_key_;
    // Created once in the constructor and not replaced, so the counts add up over all streams of
    // this agent.
    std::shared_ptr<Record> record_;
};

// Item builders.
inline A2AEvent event(A2AStreamEventType type, std::optional<std::string> content = std::nullopt) {
    A2AEvent e;
    e.event_type = type;
    e.content = std::move(content);
    return e;
}
inline A2AEvent chunk(std::string text) { return event(A2AStreamEventType::CONTENT_CHUNK, std::move(text)); }
inline A2AEvent final_response(std::string text) { return event(A2AStreamEventType::FINAL_RESPONSE, std::move(text)); }
// Builds an item as a plain JSON object with "status" and "content", the alternative to A2AEvent
// in a script. The content may be any JSON value, not just text.
inline json::object status_item(std::string status, json::value content) {
    json::object o;
    o["status"] = std::move(status);
    o["content"] = std::move(content);
    return o;
}
/// An artifact payload as the tool-side builders make it.
inline json::object payload(std::string data, std::optional<std::string> name, std::optional<std::string> mime) {
    json::object p;
    p["artifact_type"] = "file";
    p["data"] = std::move(data);
    // Name and MIME type are left out entirely when not given, whereas "metadata" is always
    // present as null. With a MIME type but no name, the object has five keys.
    if (name) p["name"] = *name;
    p["description"] = "a tool artifact";
    if (mime) p["mime_type"] = *mime;
    p["metadata"] = nullptr;
    return p;
}

/// A request for `text` on task "task-1" in context "ctx-1".
inline srv::RequestContext request(std::string text, std::optional<json::object> metadata = std::nullopt,
                                   std::optional<a2a::Task> current = std::nullopt, std::string task_id = "task-1") {
    srv::RequestContext c;
    a2a::MessageSendParams p;
    // The same task id goes into the message and into the context below, so it is copied here and
    // not moved.
    p.message = user_message(std::move(text), task_id, "ctx-1");
    // std::nullopt leaves the parameters without metadata, which is a different input from an
    // empty object.
    p.metadata = std::move(metadata);
    c.params = std::move(p);
    c.task_id = task_id;
    c.context_id = "ctx-1";
    // Left empty, the request counts as a new task and the intake reports "submitted" first.
    c.current_task = std::move(current);
    return c;
}

/// Opens the base's internal operations for tests; `execute` runs a test-given processing
/// coroutine through the intake and the wrapper.
class ProbeExecutor : public exec::BaseA2AExecutor {
public:
    using Processing = std::function<boost::asio::awaitable<void>(srv::TaskUpdater, std::string)>;
    // Must be set before a request passes the intake, since calling an empty std::function throws
    // std::bad_function_call. Do not replace it during a run: the lambda stored here holds the
    // captures its coroutine still uses.
    Processing processing;

    boost::asio::awaitable<void> execute(srv::RequestContext& context, srv::EventQueue& queue) override {
        auto checks = co_await _handle_initial_execute_checks(context, queue);
        // On a rejected request the intake has already sent the failed event and returns without
        // an updater or query, so there is nothing left to do.
        if (!checks.updater || !checks.query) co_return;
        // This only creates the coroutine. An Asio awaitable does not start until it is awaited or
        // spawned, so its body, and any error it throws, runs under the wrapper's control.
        auto work = processing(*checks.updater, *checks.query);
        co_await _execute_agent_processing(std::move(work), *checks.updater, context.task_id,
                                            context.run_cancellation);
    }

    /// The base's own `execute`.
    boost::asio::awaitable<void> base_execute(srv::RequestContext& c, srv::EventQueue& q) {
        // The qualified name bypasses the override above; an unqualified call would run the
        // probe's own execute.
        return exec::BaseA2AExecutor::execute(c, q);
    }

    // Writes the entry directly, replacing one with the same id, and neither starts nor cancels a
    // task. It lets a test set up a registration that a normal run would have cleared.
    void plant(const std::string& task_id, std::shared_ptr<exec::ProcessingTask> task) { active_tasks_[task_id] = task; }

    boost::asio::awaitable<void> _process_event_artifacts_probe(const Item& chunk, srv::TaskUpdater& updater,
                                                                std::optional<std::string> task_id) {
        return _process_event_artifacts(chunk, updater, std::move(task_id));
    }

    using BaseA2AExecutor::_extract_metadata;
    using BaseA2AExecutor::_extract_tool_result_status_message;
    using BaseA2AExecutor::_handle_content_chunk_event;
    using BaseA2AExecutor::_handle_initial_execute_checks;
    using BaseA2AExecutor::_handle_stream_event;
    using BaseA2AExecutor::_prepare_event_metadata;
    using BaseA2AExecutor::_remove_active_task;
    using BaseA2AExecutor::_create_artifact_part;
    using BaseA2AExecutor::_dispatch_stream_item;
    using BaseA2AExecutor::_is_duplicate_artifact;
};

/// True when no per-task map of the executor holds anything.
inline bool maps_empty(const exec::BaseA2AExecutor& e) {
    // All four maps are checked because each holds state of its own per task, and an entry left in
    // just one of them is a failed cleanup.
    return e.active_tasks().empty() && e.processed_artifacts().empty() && e.streaming_artifacts().empty() &&
           e.streaming_artifact_ids().empty();
}

/// Runs `execute` on a fresh queue and returns every event it put there.
inline boost::asio::awaitable<std::vector<srv::Event>> run_execute(exec::BaseA2AExecutor& executor,
                                                                   srv::RequestContext context) {
    // The context is taken by value and the queue is local, so both live in this coroutine's frame
    // for as long as execute refers to them, even when the caller passes a temporary.
    srv::EventQueue q;
    co_await executor.execute(context, q);
    co_return drain(q);
}

/// "state:text" for each status update.
inline std::vector<std::string> status_trail(const std::vector<srv::Event>& events) {
    std::vector<std::string> out;
    // Only status updates enter the trail, in queue order. Artifact events are left out and need
    // checks of their own.
    for (auto& s : status_events(events)) {
        auto line = std::string(a2a::to_string(s.status.state));
        auto text = first_text(s.status.message);
        // Without a message text the colon is dropped too, so a bare update reads "working" and
        // one with text reads "failed:boom".
        if (!text.empty()) line += ":" + text;
        out.push_back(line);
    }
    return out;
}

}  // namespace a2a_test
