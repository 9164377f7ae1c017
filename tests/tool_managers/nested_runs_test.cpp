// Remote-agent and sub-agent tools under concurrency and cancellation: many calls at once
// all finish, silent remote agents hold no thread that a synchronous tool needs, and a
// cancelled call frees its loop.

#include "../fixtures/a2a_e2e/a2a_e2e.hpp"
#include "../support/silent_peer.hpp"
#include "../support/timing.hpp"

#include "velk_agents/agent/interface.hpp"
#include "velk_agents/utils/langgraph/tool_managers.hpp"

#include <a2a/server/task_updater.hpp>
#include <a2a/server/utils.hpp>
#include <chat/tools.hpp>
#include <graph/state_graph.hpp>
#include <velk/run_sync.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace kit = velk::a2a::server;
namespace tm = velk_agents::utils::langgraph::tool_managers;
using namespace std::chrono_literals;
using velk::chat::ToolOutput;
using velk::chat::ToolPtr;

/// A synchronous tool body, as users write them: it runs on the tools' worker threads.
ToolPtr sync_tool(std::string name, std::atomic<int>* runs = nullptr) {
    velk::chat::StructuredTool::Options o;
    o.name = std::move(name);
    o.description = "A blocking tool.";
    o.args_schema = velk::chat::Schema("In", "", {velk::chat::FieldSpec{.name = "text"}});
    // The counter is held as a plain pointer, so it must outlive the calls that use it. Null means
    // the runs are not counted.
    o.func = [runs](const json::object& args, const velk::chat::RunnableConfig&) -> ToolOutput {
        // Blocks the thread it runs on, so calls made at the same time overlap and compete for
        // worker threads.
        std::this_thread::sleep_for(20ms);
        if (runs) ++*runs;
        return "tool saw " + std::string(args.at("text").as_string());
    };
    return velk::chat::StructuredTool::from_function(std::move(o));
}

/// Serves each message by running a synchronous tool, then completes with its output.
class SyncToolExecutor : public kit::AgentExecutor {
public:
    // The task is submitted, marked as working and then completed, in that order. The inner tool
    // runs between the last two steps, so the remote caller waits for a worker thread in this
    // process.
    asio::awaitable<void> execute(kit::RequestContext& context, kit::EventQueue& queue) override {
        kit::TaskUpdater updater(queue, context.task_id, context.context_id);
        co_await updater.submit();
        co_await updater.start_work();
        auto tool = sync_tool("inner");
        json::value input = json::object{{"text", context.get_user_input()}};
        auto call = tool->arun(std::move(input));
        // Suspends the coroutine, so the thread serving this request is free while the tool body
        // sleeps.
        ToolOutput out = co_await std::move(call);
        auto message = kit::new_agent_text_message(std::get<std::string>(out), context.context_id, context.task_id);
        co_await updater.complete(std::move(message));
    }
    asio::awaitable<void> cancel(kit::RequestContext& context, kit::EventQueue& queue) override {
        kit::TaskUpdater updater(queue, context.task_id, context.context_id);
        co_await updater.cancel();
    }
};

/// A sub-agent without an A2A stream whose run calls a synchronous tool.
class SyncToolAgent : public velk_agents::agent::AgentInterface {
public:
    // The name matters to the delegation test, which expects it as the "[worker] " prefix of the
    // answers. The one inner tool is shared by the concurrent runs.
    SyncToolAgent() : AgentInterface("worker", "work", {}), tool_(sync_tool("inner")) {}
    json::object run(std::string query, json::object kwargs) override {
        // Blocks the calling thread until arun has ended, so capturing the parameters by reference
        // is sound.
        return velk::run_sync([&] { return arun(query, kwargs); });
    }
    asio::awaitable<json::object> arun(std::string query, json::object) override {
        json::value input = json::object{{"text", query}};
        auto call = tool_->arun(std::move(input));
        ToolOutput out = co_await std::move(call);
        co_return json::object{{"output", std::get<std::string>(out)}};
    }
    // No stream is offered, so a delegation has to get its answer through run or arun.
    velk::AsyncStream<json::value> arun_stream(std::string, json::object) override { not_implemented("arun_stream"); }
    void add_mcp_server(json::object) override {}
    void register_a2a_agents(std::vector<velk::a2a::AgentCard>) override {}
    std::optional<std::string> thread_id_key() const override { return "thread_id"; }

private:
    ToolPtr tool_;
};

/// Runs `work` on a thread of its own; true when it ended within `limit`. A run that did
/// not end is left behind (the test has failed; its process ends at the test time-out).
bool ends_within(std::chrono::milliseconds limit, std::function<void()> work) {
    // Owned jointly by this function and the thread, so a run that ends after the time limit still
    // has a promise to set.
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    // The work must not throw: an exception that leaves a thread's function ends the process
    // through std::terminate.
    std::thread t([done, work = std::move(work)] {
        work();
        done->set_value();
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        // A std::thread that is still joinable when destroyed also ends the process, so it is
        // detached on this path and joined on the other.
        t.detach();
        return false;
    }
    t.join();
    return true;
}

/// Awaits every call at once; the outputs of those that ended (in order of ending).
asio::awaitable<std::vector<ToolOutput>> gather(std::vector<std::function<asio::awaitable<ToolOutput>()>> calls) {
    auto ex = co_await asio::this_coro::executor;
    struct Shared {
        // The timer is used as a wake-up signal. It is set to the latest possible time, so the
        // waiting loop below is woken by cancel and not by expiry.
        explicit Shared(asio::any_io_executor e) : all_done(e, asio::steady_timer::time_point::max()) {}
        std::vector<ToolOutput> outputs;
        std::size_t ended = 0;
        asio::steady_timer all_done;
    };
    // Shared with the completion handlers and used without a lock, so the executor has to run them
    // one at a time.
    auto sh = std::make_shared<Shared>(ex);
    const std::size_t n = calls.size();
    // The list is a by-value parameter, so the closures stay alive in this coroutine's frame until
    // the last call has ended.
    for (auto& call : calls)
        asio::co_spawn(ex, call(), [sh, n](std::exception_ptr e, ToolOutput out) {
            // A failed call adds no output but is still counted as ended. Callers therefore learn
            // of failures from the number of outputs: 8 calls with one failure give 7.
            if (!e) sh->outputs.push_back(std::move(out));
            // Only the last call wakes the waiter. A cancel with no wait pending has no effect, so
            // the loop below checks the count before it waits; an empty list returns at once.
            // as_tuple hands over the aborted wait as a value instead of throwing.
            if (++sh->ended == n) sh->all_done.cancel();
        });
    while (sh->ended < n) co_await sh->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return sh->outputs;
}

/// Runs `body` as the one node of a graph, so that tools find a stream writer.
template <class Body>
void in_graph(Body body) {
    velk::graph::StateSchema schema;
    schema.field("x");
    velk::graph::StateGraph g(schema);
    // A lambda coroutine reads its captures through the closure object, so the body is copied into
    // the node, which lives as long as the graph run.
    g.add_node("call", [body](const velk::graph::State&, const velk::graph::RunnableConfig& cfg)
                           -> asio::awaitable<velk::graph::NodeResult> {
        co_await body(cfg);
        co_return velk::graph::NodeResult{velk::graph::State{}};
    });
    // Entry and finish are the same node, so one invocation runs the body once.
    g.set_entry_point("call");
    g.set_finish_point("call");
    auto app = g.compile();
    // Returns only when the graph has ended, so bodies may refer to the caller's locals.
    velk::run_sync([&] { return app->ainvoke(velk::graph::State{{"x", json::value(1)}}); });
}

TEST(NestedRuns, EightConcurrentA2AToolCallsToAnAgentServedHereAllFinish) {
    // Client and agent share this process. If a waiting call held a worker thread, eight of them
    // could leave none for the inner tools they wait for; the time limit turns such a standstill
    // into a failure.
    a2a_e2e::Served served("busy", [] { return std::make_shared<SyncToolExecutor>(); });
    tm::A2AToolManager manager;
    auto tool = manager.register_resources({served.card()}).front();
    std::vector<ToolOutput> outputs;
    bool ended = ends_within(velk_test::scaled(20000ms), [&] {
        // Written on the helper thread. The test reads it only after the run has ended and been
        // joined, so the assertion on ended must come first.
        outputs = velk::run_sync([&] {
            std::vector<std::function<asio::awaitable<ToolOutput>()>> calls;
            for (int i = 0; i < 8; ++i)
                calls.push_back([tool, i] { return tool->arun(json::object{{"query", "q" + std::to_string(i)}}); });
            return gather(std::move(calls));
        });
    });
    ASSERT_TRUE(ended) << "the calls did not all finish";
    ASSERT_EQ(outputs.size(), 8u);
    // Outputs arrive in order of ending, so q3 may come before q0 and only the common prefix is
    // checked.
    for (const auto& o : outputs) EXPECT_TRUE(std::get<std::string>(o).starts_with("tool saw q"));
}

TEST(NestedRuns, EightConcurrentDelegationsToASubAgentWithASyncToolAllFinish) {
    auto agent = std::make_shared<SyncToolAgent>();
    auto manager = std::make_shared<tm::DelegationToolManager>();
    struct Case {
        const char* label;
        ToolPtr tool;
    };
    // Both tools delegate to the same agent, so the two rounds differ only in how the manager
    // calls it.
    std::vector<Case> cases{{"streaming manager's tool, run road", manager->register_resources({agent}).front()},
                            {"older delegation tool", manager->_create_delegation_tool(agent)}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ToolOutput> outputs;
        auto tool = c.tool;
        bool ended = ends_within(velk_test::scaled(20000ms), [&] {
            // The node's configuration is passed on to each call, which ties the delegations to
            // this graph run.
            in_graph([tool, &outputs](velk::graph::RunnableConfig cfg) -> asio::awaitable<void> {
                std::vector<std::function<asio::awaitable<ToolOutput>()>> calls;
                for (int i = 0; i < 8; ++i)
                    calls.push_back([tool, cfg, i] { return tool->ainvoke(json::object{{"query", "d" + std::to_string(i)}}, cfg); });
                outputs = co_await gather(std::move(calls));
            });
        });
        ASSERT_TRUE(ended) << "the delegations did not all finish";
        ASSERT_EQ(outputs.size(), 8u);
        // The agent's name is put in front of its answer, so query "d0" comes back as "[worker]
        // tool saw d0".
        for (const auto& o : outputs) EXPECT_TRUE(std::get<std::string>(o).starts_with("[worker] tool saw d"));
    }
}

TEST(NestedRuns, SilentRemoteAgentsDoNotStarveASynchronousTool) {
    velk_test::SilentPeer peer;
    auto card = a2a_e2e::card_named("silent", peer.base_url() + "/");
    tm::A2AToolManager manager;
    auto remote = manager.register_resources({card}).front();
    std::atomic<int> runs{0};
    auto local = sync_tool("local", &runs);

    asio::io_context loop;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    std::atomic<int> remote_ended{0};
    for (int i = 0; i < 4; ++i) {
        // The slot refers to its signal, so the signal has to stay alive and in place while the
        // call runs. The list holds it for emitting and the completion handler holds it until the
        // call ends.
        auto sig = std::make_shared<asio::cancellation_signal>();
        signals.push_back(sig);
        asio::co_spawn(loop, remote->arun(json::object{{"query", "hello"}}),
                       asio::bind_cancellation_slot(sig->slot(), [sig, &remote_ended](std::exception_ptr, ToolOutput) {
                           ++remote_ended;
                       }));
    }
    // Keeps run from returning while the loop has nothing to do; it is released after the
    // cancellation below.
    auto guard = asio::make_work_guard(loop);
    std::thread runner([&] {
        velk::LoopScope scope;
        loop.run();
    });
    // The local tool is started only after the four requests have arrived, so the remote calls
    // really are waiting by then.
    EXPECT_TRUE(peer.wait_for_requests(4, velk_test::scaled(10000ms)));
    // An unrelated synchronous tool, called while the four wait on the silent agent.
    std::promise<std::string> local_out;
    auto local_done = local_out.get_future();
    // The result crosses from the loop's thread to the test's through the promise. A failure is
    // passed on as text, which keeps the handler from throwing out of the loop.
    asio::co_spawn(loop, local->arun(json::object{{"text", "ping"}}), [&](std::exception_ptr e, ToolOutput out) {
        local_out.set_value(e ? std::string("failed") : std::get<std::string>(out));
    });
    // The tool itself needs about 20 ms, so a miss of this limit means it was held up, not that it
    // is slow.
    bool prompt = local_done.wait_for(velk_test::scaled(3000ms)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the synchronous tool did not run while the remote calls waited";

    // Cancelling the waiting calls ends them, and the loop with them.
    asio::post(loop, [&] {
        // Emitted from a handler on the loop, because a cancellation signal must not be used at
        // the same time as the operations attached to it.
        for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
    });
    // From here the loop ends by itself once its remaining handlers have run.
    guard.reset();
    // Polls with a limit instead of joining at once, so calls that ignore the cancellation show up
    // as a failed count and not as a hang.
    auto until = std::chrono::steady_clock::now() + velk_test::scaled(5000ms);
    while (remote_ended < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(remote_ended.load(), 4);
    peer.close_all();  // whatever is still blocked on the peer ends now
    runner.join();
    // get would block if no value had been set, so it is called only when the wait above saw one.
    if (prompt) {
        EXPECT_EQ(local_done.get(), "tool saw ping");
    }
    EXPECT_EQ(runs.load(), 1);
}

TEST(NestedRuns, CancellingARemoteCallFreesItsLoop) {
    velk_test::SilentPeer peer;
    auto card = a2a_e2e::card_named("silent", peer.base_url() + "/");
    tm::A2AToolManager manager;
    auto remote = manager.register_resources({card}).front();
    bool cancelled = false;
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    bool ended = ends_within(velk_test::scaled(6000ms), [&] {
        // The body returns straight after the signal without awaiting the spawned call. The flag
        // is still expected to be set afterwards, so run_sync has to let the cancelled call finish
        // before it returns.
        velk::run_sync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto sig = std::make_shared<asio::cancellation_signal>();
            asio::co_spawn(ex, remote->arun(json::object{{"query", "hello"}}),
                           asio::bind_cancellation_slot(sig->slot(), [sig, &cancelled](std::exception_ptr e, ToolOutput) {
                               cancelled = velk::is_cancellation(e);
                           }));
            asio::steady_timer pause(ex);
            // Waits at most 500 times 10 ms, about 5 s, which stays below the 6 s limit around the
            // whole run. Pausing on a timer instead of sleeping lets the loop drive the remote
            // call meanwhile.
            for (int i = 0; i < 500 && peer.requests() < 1; ++i) {
                pause.expires_after(10ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            // Restarted just before the signal, so the time spent connecting is not counted.
            started = std::chrono::steady_clock::now();
            sig->emit(asio::cancellation_type::terminal);
        });
        // Taken after run_sync has returned, so it covers the cancellation and the winding down of
        // the loop.
        took = std::chrono::steady_clock::now() - started;
    });
    EXPECT_TRUE(ended) << "run_sync around the cancelled call did not return";
    peer.close_all();
    // A run that has not ended may still be writing the flag and the duration, so neither is read
    // in that case.
    if (!ended) return;
    EXPECT_EQ(peer.requests(), 1);
    EXPECT_TRUE(cancelled);
    EXPECT_LT(took, velk_test::scaled(std::chrono::steady_clock::duration(2000ms)));
}

}  // namespace
