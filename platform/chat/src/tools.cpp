/*
 * Runs chat tools, synchronously through run and asynchronously through arun, with the same steps
 * in both: pick the callbacks, announce the start, parse the input, call _run or _arun, then
 * report the end or the error. A tool that has just a blocking _run still works asynchronously,
 * because the base _arun sends it to a shared thread pool and resumes the caller on its own
 * executor. StructuredTool wraps plain functions or coroutines, and two small tools turn a bad
 * call into ordinary output.
 */
#include "chat/tools.hpp"

#include "chat/call_tracing.hpp"

#include "velk/errors.hpp"
#include "velk/run_sync.hpp"
#include "velk/stop_signals.hpp"
#include "velk/text.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace velk::chat {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Its threads start with SIGINT and SIGTERM blocked: those are for the thread that waits
// for them, and a pool thread parked in a wait would hold one back.
struct WorkerPool {
    WorkerPool() {
        // Threads inherit the signal mask of the thread that creates them, so the block has to be
        // in force while the pool is built. That is why the pool is an optional filled in the
        // constructor body: a plain member would start its threads before this line.
        velk::StopSignalsBlocked blocked;
        pool.emplace(4);
    }
    std::optional<asio::thread_pool> pool;
};

// One pool for the whole process, built on first use. It has four threads, so a fifth blocking job
// waits until one of them is free.
asio::thread_pool& worker_pool() {
    static WorkerPool workers;
    return *workers.pool;
}

std::string input_text(const json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    return velk::py_str(v);
}

// Removes titles from the schema and its direct properties; deeper levels keep theirs. A property
// that is itself called "title" survives, because the keys of "properties" aren't erased, just the
// "title" inside each property's schema.
void strip_titles(json::object& o) {
    o.erase("title");
    auto p = o.find("properties");
    if (p != o.end() && p->value().is_object())
        for (auto& [k, v] : p->value().get_object())
            if (v.is_object()) v.get_object().erase("title");
}

}  // namespace

// Runs a blocking function on the pool while the calling coroutine waits on a timer. The job
// stores its result or exception in Shared, then posts back to the caller's executor, where `done`
// is set and the timer cancelled to wake the coroutine. If the caller is cancelled first, the job
// still runs to its end and its result is dropped.
asio::awaitable<ToolOutput> run_on_worker(std::function<ToolOutput()> fn) {
    auto ex = co_await asio::this_coro::executor;
    struct Shared {
        // A deadline of max() means the timer serves purely as a signal: it ends by being
        // cancelled, not by running out.
        explicit Shared(const asio::any_io_executor& e) : wake(e, asio::steady_timer::time_point::max()) {}
        std::optional<ToolOutput> value;
        std::exception_ptr error;
        asio::steady_timer wake;
        bool done = false;
    };
    auto sh = std::make_shared<Shared>(ex);
    // The tracked executor keeps the caller's loop alive until the job has reported back.
    auto back = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    asio::post(worker_pool(), [sh, fn = std::move(fn), back]() mutable {
        try {
            sh->value.emplace(fn());
        } catch (...) {
            sh->error = std::current_exception();
        }
        // `done` and the timer are touched on the caller's executor rather than on the pool
        // thread, since a timer object must not be used from two threads at once. The result is
        // written before this post, so the woken coroutine sees it complete.
        asio::post(back, [sh] {
            sh->done = true;
            sh->wake.cancel();
        });
        // Our share goes first: `back` (destroyed after it) may let the caller's loop end,
        // and the timer must go on that loop, never here after the loop is gone.
        sh.reset();
    });
    // The flag is tested before waiting, because cancelling a timer that nobody waits on yet wakes
    // no one: if the handler has already run, the loop is skipped.
    while (!sh->done) {
        // Being cancelled is the normal way for this wait to end, so the error code is taken as a
        // value instead of being thrown.
        auto [ec] = co_await sh->wake.async_wait(asio::as_tuple(asio::deferred));
        (void)ec;
        auto cs = co_await asio::this_coro::cancellation_state;
        // A job that has already reported wins over a cancellation arriving at the same time, and
        // its result is delivered.
        if (!sh->done && cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (sh->error) std::rethrow_exception(sh->error);
    co_return std::move(*sh->value);
}

json::value BaseTool::_format_agent_reference(const ToolOutput&) {
    throw velk::AttributeError("'" + class_name() + "' object has no attribute '_format_agent_reference'");
}

// Lets a tool with a single argument be called with a bare value: with one field "query", the
// input "cats" becomes {"query": "cats"} and is validated. With no fields or several, a bare value
// can't be matched to a name and is returned as it came.
json::value BaseTool::parse_input(const json::value& input) const {
    if (!args_schema) return input;
    if (input.is_object()) return args_schema->validate(input);
    if (args_schema->fields.size() == 1) {
        json::object one;
        one[args_schema->fields.front().name] = input;
        return args_schema->validate(one);
    }
    return input;
}

ToolOutput BaseTool::_run(const json::value&, const std::shared_ptr<CallbackManagerForToolRun>&, const RunnableConfig&) {
    throw velk::NotImplementedError("Tool " + name + " does not implement _run.");
}

// Default for tools without an async version of their own: runs _run on the worker pool so that it
// doesn't hold up the caller's loop.
asio::awaitable<ToolOutput> BaseTool::_arun(json::value input, std::shared_ptr<AsyncCallbackManagerForToolRun> run_manager,
                                            RunnableConfig config) {
    // The job holds this reference, so the tool outlives a job that goes on after its caller was
    // cancelled. It requires the tool to be owned by a shared_ptr; otherwise shared_from_this
    // throws.
    auto self = shared_from_this();
    std::shared_ptr<CallbackManagerForToolRun> sync = run_manager ? run_manager->get_sync() : nullptr;
    std::function<ToolOutput()> job = [self, input = std::move(input), sync, config = std::move(config)]() {
        return self->_run(input, sync, config);
    };
    ToolOutput out = co_await run_on_worker(std::move(job));
    co_return out;
}

// run_tool is a lazy coroutine that takes its own reference to the tool when it first runs, so the
// caller must keep the tool alive until then.
asio::awaitable<ToolOutput> BaseTool::arun(json::value tool_input, ToolRunOptions options) {
    return maybe_traced(CallKind::tool, name, this, run_tool(std::move(tool_input), std::move(options)));
}

asio::awaitable<ToolOutput> BaseTool::run_tool(json::value tool_input, ToolRunOptions options) {
    auto self = shared_from_this();
    RunnableConfig config = options.config.value_or(RunnableConfig{});
    Callbacks handlers = options.callbacks;
    // Callbacks given in the options replace those of the config; the two sets aren't merged.
    if (handlers.empty()) handlers = config.callbacks;
    AsyncCallbackManager manager(handlers);
    std::string in_text = input_text(tool_input);
    auto run_manager = co_await manager.on_tool_start(name, in_text);
    std::exception_ptr failure;
    std::optional<ToolOutput> output;
    // Parsing sits inside the try so that rejected input is reported through on_tool_error like a
    // failure of the tool itself. The exception is stored because co_await isn't allowed in a
    // catch block.
    try {
        json::value parsed = parse_input(tool_input);
        ToolOutput out = co_await _arun(std::move(parsed), run_manager, config);
        output.emplace(std::move(out));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancellation isn't reported as a tool error, but it is still rethrown to the caller.
        if (!velk::is_cancellation(failure)) co_await run_manager->on_tool_error(failure);
        std::rethrow_exception(failure);
    }
    co_await run_manager->on_tool_end(*output);
    if (graph::streams_events(config)) {
        graph::StreamEvent e;
        e.event = "on_tool_end";
        e.name = name;
        e.run_id = run_manager->run_id();
        // The event carries the input as the caller gave it, not the parsed form with conversions
        // and defaults.
        e.data["input"] = tool_input;
        e.data["output"] = to_json(*output);
        graph::emit_event(config, std::move(e));
    }
    co_return std::move(*output);
}

// Synchronous counterpart of run_tool: it calls _run directly on the calling thread and emits no
// stream event.
ToolOutput BaseTool::run(json::value tool_input, ToolRunOptions options) {
    RunnableConfig config = options.config.value_or(RunnableConfig{});
    Callbacks handlers = options.callbacks;
    if (handlers.empty()) handlers = config.callbacks;
    CallbackManager manager(handlers);
    auto run_manager = manager.on_tool_start(name, input_text(tool_input));
    try {
        json::value parsed = parse_input(tool_input);
        ToolOutput out = _run(parsed, run_manager, config);
        run_manager->on_tool_end(out);
        return out;
    } catch (...) {
        run_manager->on_tool_error(std::current_exception());
        throw;
    }
}

asio::awaitable<ToolOutput> BaseTool::ainvoke(json::value input, RunnableConfig config) {
    ToolRunOptions options;
    // The callbacks are copied out before the next line moves config away; swapping the two would
    // read a moved-from object.
    options.callbacks = config.callbacks;
    options.config = std::move(config);
    return arun(std::move(input), std::move(options));
}

ToolOutput BaseTool::invoke(json::value input, RunnableConfig config) {
    ToolRunOptions options;
    options.callbacks = config.callbacks;
    options.config = std::move(config);
    return run(std::move(input), std::move(options));
}

// Describes the tool in the OpenAI function-calling format. The schema's titles and own
// description are taken out of a copy, since the function entry already has a name and
// description.
json::object BaseTool::to_openai_tool() const {
    json::object params;
    if (args_schema) {
        params = args_schema->json_schema();
        strip_titles(params);
        params.erase("description");
    } else {
        // A tool without a schema is still given an object schema, with no properties.
        params = json::object{{"type", "object"}, {"properties", json::object{}}};
    }
    json::object fn;
    fn["name"] = name;
    fn["description"] = description;
    fn["parameters"] = std::move(params);
    return json::object{{"type", "function"}, {"function", std::move(fn)}};
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<StructuredTool> StructuredTool::from_function(Options options) {
    if (!options.func && !options.coroutine) throw velk::ValueError("Function and/or coroutine must be provided");
    auto t = std::make_shared<StructuredTool>();
    t->name = std::move(options.name);
    t->description = std::move(options.description);
    // An untitled schema takes the tool's name, which then shows up in validation messages. It
    // reads t->name because options.name has been moved from by now.
    if (options.args_schema.title.empty()) options.args_schema.title = t->name;
    t->args_schema = std::make_shared<Schema>(std::move(options.args_schema));
    t->return_direct = options.return_direct;
    t->func_ = std::move(options.func);
    t->coroutine_ = std::move(options.coroutine);
    return t;
}

ToolOutput StructuredTool::_run(const json::value& input, const std::shared_ptr<CallbackManagerForToolRun>&,
                                const RunnableConfig& config) {
    if (!func_) throw velk::NotImplementedError("StructuredTool does not support sync invocation.");
    // parse_input can let a bare value through when the schema doesn't have exactly one field; the
    // function then gets empty arguments.
    json::object args = input.is_object() ? input.get_object() : json::object{};
    return func_(args, config);
}

// Prefers the coroutine and awaits it on the caller's executor. Without one, the base version runs
// func_ on the worker pool.
asio::awaitable<ToolOutput> StructuredTool::_arun(json::value input, std::shared_ptr<AsyncCallbackManagerForToolRun> run_manager,
                                                  RunnableConfig config) {
    if (!coroutine_) {
        ToolOutput out = co_await BaseTool::_arun(std::move(input), std::move(run_manager), std::move(config));
        co_return out;
    }
    json::object args = input.is_object() ? input.get_object() : json::object{};
    ToolOutput out = co_await coroutine_(std::move(args), std::move(config));
    co_return out;
}

// ---------------------------------------------------------------------------------------

InvalidTool::InvalidTool()
    : BaseTool("invalid_tool", "Called when tool name is invalid. Suggests valid tool names.") {}

// Answers with a sentence instead of throwing: a request for "foo" with tools "a" and "b" gives
// "foo is not a valid tool, try one of [a, b].". A missing key leaves its part of the sentence
// empty.
ToolOutput InvalidTool::_run(const json::value& input, const std::shared_ptr<CallbackManagerForToolRun>&,
                             const RunnableConfig&) {
    std::string requested;
    std::string names;
    if (input.is_object()) {
        const auto& o = input.get_object();
        if (auto it = o.find("requested_tool_name"); it != o.end())
            requested = it->value().is_string() ? std::string(it->value().get_string()) : velk::py_str(it->value());
        if (auto it = o.find("available_tool_names"); it != o.end() && it->value().is_array()) {
            bool first = true;
            for (const auto& n : it->value().get_array()) {
                if (!first) names += ", ";
                first = false;
                names += n.is_string() ? std::string(n.get_string()) : velk::py_str(n);
            }
        }
    }
    return requested + " is not a valid tool, try one of [" + names + "].";
}

asio::awaitable<ToolOutput> InvalidTool::_arun(json::value input, std::shared_ptr<AsyncCallbackManagerForToolRun> run_manager,
                                               RunnableConfig config) {
    // Called in place, since building a short text doesn't block and needs no worker thread.
    co_return _run(input, run_manager ? run_manager->get_sync() : nullptr, config);
}

ExceptionTool::ExceptionTool() : BaseTool("_Exception", "Exception tool") {}

// Hands its input back as the output, so a message passed in comes out as the tool's result.
ToolOutput ExceptionTool::_run(const json::value& input, const std::shared_ptr<CallbackManagerForToolRun>&,
                               const RunnableConfig&) {
    return make_tool_output(input);
}

asio::awaitable<ToolOutput> ExceptionTool::_arun(json::value input, std::shared_ptr<AsyncCallbackManagerForToolRun>,
                                                 RunnableConfig) {
    co_return make_tool_output(std::move(input));
}

}  // namespace velk::chat
