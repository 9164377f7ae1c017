// Request intake, the processing wrapper and cancellation of the executor base.

#include "executor_support.hpp"

#include <gtest/gtest.h>

using namespace a2a_test;
using a2a::TaskState;
using velk::logging::DEBUG;
using velk::logging::ERROR;
using velk::logging::INFO;
using velk::logging::WARNING;

namespace {

// The executor base logs under this name. Each LogCapture in these tests is opened on it, so the
// expected records below are those sent to this logger.
const char* kLogger = "velk_agents.a2a.server.base_executor";

// A processing that waits until cancelled (or `limit` passes).
ProbeExecutor::Processing waits(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The limit lives in the lambda object, not in the coroutine frame, so the lambda must outlive
    // the coroutine. It does, because the tests store it in the executor's `processing` member.
    // Cancelling the sleep surfaces as a boost::system::system_error at the co_await.
    return [limit](srv::TaskUpdater, std::string) -> boost::asio::awaitable<void> { co_await sleep_for(limit); };
}

// Only the id and the parts are set, so an empty list gives a message that exists but has no
// parts, which differs from having no message at all.
a2a::Message message_with(std::vector<a2a::Part> parts) {
    a2a::Message m;
    m.message_id = "m";
    m.parts = std::move(parts);
    return m;
}

}  // namespace

// Each input must stop at the intake: one final failed event, with no submitted or working before
// it, no call of the processing and nothing left registered.
TEST(ExecutorIntake, RejectsRequestsWithoutMessageContentOrText) {
    a2a::FilePart file;
    file.file->bytes = "aGk=";
    a2a::DataPart data;
    data.data["k"] = 1;
    // A case without a message leaves `params` unset altogether. `text` is the failure text
    // expected after the "failed:" prefix that status_trail adds.
    struct Case {
        const char* name;
        std::optional<a2a::Message> message;
        std::string text;
    } cases[] = {
        {"no message", std::nullopt, "No message content provided."},
        {"no parts", message_with({}), "No message content provided."},
        {"file and data parts only", message_with({file, data}), "Extracted query is empty."},
        {"empty text part", message_with({a2a::TextPart{"", std::nullopt}}), "Extracted query is empty."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeExecutor executor;
        bool ran = false;
        // Reference captures are enough here, since run_sync returns only after execute has ended
        // and `ran` outlives it.
        executor.processing = [&](srv::TaskUpdater, std::string) -> boost::asio::awaitable<void> {
            ran = true;
            co_return;
        };
        srv::RequestContext ctx;
        ctx.task_id = "task-1";
        ctx.context_id = "ctx-1";
        // Without a message `params` is never created, so the first case covers a request without
        // parameters, while the second has a message with an empty part list.
        if (c.message) {
            ctx.params.emplace();
            ctx.params->message = *c.message;
        }
        auto events = velk::run_sync([&] { return run_execute(executor, ctx); });
        // Comparing the whole trail also proves that nothing came before the failure. For the
        // second case it is exactly "failed:No message content provided.".
        EXPECT_EQ(status_trail(events), std::vector<std::string>{"failed:" + c.text});
        auto s = status_events(events);
        // A hard assertion, because the checks below index the first element and would read past
        // the end of an empty vector.
        ASSERT_EQ(s.size(), 1u);
        EXPECT_TRUE(s[0].final);
        EXPECT_EQ(s[0].task_id, "task-1");
        // The message is built from its text alone.
        EXPECT_FALSE(s[0].status.message->task_id);
        EXPECT_FALSE(s[0].status.message->context_id);
        EXPECT_FALSE(ran);
        EXPECT_TRUE(maps_empty(executor));
    }
}

// The same executor runs twice, first for a request without a stored task and then for one that
// carries a task, so the only difference in the reports is the submitted event.
TEST(ExecutorIntake, JoinsTextPartsAndReportsSubmittedOnlyForNewTasks) {
    ProbeExecutor executor;
    std::vector<std::string> queries;
    executor.processing = [&](srv::TaskUpdater, std::string q) -> boost::asio::awaitable<void> {
        queries.push_back(q);
        co_return;
    };
    auto ctx = request("a");
    // The data part sits between two text parts on purpose. It must be skipped without leaving an
    // empty line, so "a", data, "b" becomes "a\nb" and not "a\n\nb".
    ctx.params->message.parts.emplace_back(a2a::DataPart{json::object{{"x", 1}}, std::nullopt});
    ctx.params->message.parts.emplace_back(a2a::TextPart{"b", std::nullopt});
    auto fresh = velk::run_sync([&] { return run_execute(executor, ctx); });
    EXPECT_EQ(status_trail(fresh), (std::vector<std::string>{"submitted", "working"}));

    a2a::Task existing;
    existing.id = "task-1";
    existing.status.state = TaskState::input_required;
    // A single space counts as text: the intake rejects only an empty query and hands the space on
    // untrimmed. The stored task in state input_required suppresses "submitted", and "working" is
    // still sent.
    auto again = velk::run_sync([&] { return run_execute(executor, request(" ", std::nullopt, existing)); });
    EXPECT_EQ(status_trail(again), std::vector<std::string>{"working"});
    EXPECT_EQ(queries, (std::vector<std::string>{"a\nb", " "}));
}

TEST(ExecutorIntake, MetadataIsAnIndependentCopyOfTheParametersMetadata) {
    LogCapture logs(kLogger);
    ProbeExecutor executor;
    json::object request_md{{"a", 1}, {"nested", json::object{{"k", "v"}}}};
    auto ctx = request("q", request_md);
    // Metadata on the message itself must not leak into the result; only the metadata of the
    // parameters counts. The equality check below fails if the two are merged.
    ctx.params->message.metadata = json::object{{"ignored", true}};
    auto md = executor._extract_metadata(ctx);
    EXPECT_EQ(md, request_md);
    // Changing the returned object must leave the request as it was, so the stored value of "a" is
    // still 1 after the copy is set to 2.
    md["a"] = 2;
    EXPECT_EQ(ctx.params->metadata->at("a"), 1);

    // Absent metadata and an empty object both give an empty object, so callers need not tell the
    // two apart.
    auto none = executor._extract_metadata(request("q"));
    EXPECT_TRUE(none.empty());
    auto empty = executor._extract_metadata(request("q", json::object{}));
    EXPECT_TRUE(empty.empty());
    auto debug = logs.messages(DEBUG);
    // One debug record per extraction, three in all, including the two that found nothing. The
    // hard assertion also guards the indexing below.
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0], "Final extracted metadata: {'a': 1, 'nested': {'k': 'v'}}");
    EXPECT_EQ(debug[1], "Final extracted metadata: {}");
}

// Masking applies to the logged line only. The returned metadata must keep the real values.
TEST(ExecutorIntake, MetadataLineMasksSecretsButTheMetadataKeepsThem) {
    LogCapture logs(kLogger);
    ProbeExecutor executor;
    json::object request_md{
        {"tool_configs", json::object{{"currency_tool", json::object{{"tenant_id", "t1"}, {"auth_key", "k-123"}}},
                                      {"search", json::object{{"api_keys", json::array{"a", "b"}}, {"client_secret", "s"}}}}},
        {"password", "hunter2"}};
    auto md = executor._extract_metadata(request("q", request_md));
    EXPECT_EQ(md, request_md) << "the metadata itself is not masked";
    auto debug = logs.messages(DEBUG);
    ASSERT_EQ(debug.size(), 1u);
    // Masking reaches nested objects and replaces the whole value, so the array under "api_keys"
    // becomes one '***' and its length does not show. "tenant_id" stays readable, and the key
    // order is that of the request.
    EXPECT_EQ(debug[0],
              "Final extracted metadata: {'tool_configs': {'currency_tool': {'tenant_id': 't1', 'auth_key': '***'}, "
              "'search': {'api_keys': '***', 'client_secret': '***'}}, 'password': '***'}");
    // Looks for the raw values anywhere in the line, independent of the exact layout compared
    // above.
    for (auto secret : {"k-123", "hunter2"}) EXPECT_EQ(debug[0].find(secret), std::string::npos);
}

TEST(ExecutorLifecycle, ErrorOfTheProcessingFailsTheTaskAndClearsTheMaps) {
    LogCapture logs(kLogger);
    ProbeExecutor executor;
    executor.processing = [](srv::TaskUpdater, std::string) -> boost::asio::awaitable<void> {
        // Suspends once before throwing, so the error arrives from a resumed coroutine and not
        // from its first step.
        co_await sleep_for(std::chrono::milliseconds(1));
        throw velk::ValueError("boom");
    };
    auto events = velk::run_sync([&] { return run_execute(executor, request("q")); });
    // The client sees a fixed prefix plus the exception's what(), here "boom". The error does not
    // leave execute, or run_sync would rethrow it before this line.
    EXPECT_EQ(status_trail(events),
              (std::vector<std::string>{"submitted", "working", "failed:Error during execution: boom"}));
    EXPECT_TRUE(maps_empty(executor));
    bool logged = false;
    // Level, text and attached exception must match on one and the same record, so the scan tests
    // all three together.
    for (auto& l : logs.lines())
        if (l.level == ERROR && l.message == "Error during agent execution for task task-1: boom" && l.has_exception)
            logged = true;
    EXPECT_TRUE(logged);
}

// The wrapper does not look at what the processing has already reported. An exception adds a
// second failed event after the processing's own.
TEST(ExecutorLifecycle, ProcessingThatReportsFailureAndRaisesIsReportedTwice) {
    ProbeExecutor executor;
    executor.processing = [](srv::TaskUpdater u, std::string) -> boost::asio::awaitable<void> {
        co_await u.failed(srv::new_agent_text_message("own failure"));
        throw velk::RuntimeError("again");
    };
    auto events = velk::run_sync([&] { return run_execute(executor, request("q")); });
    EXPECT_EQ(status_trail(events), (std::vector<std::string>{"submitted", "working", "failed:own failure",
                                                              "failed:Error during execution: again"}));
}

TEST(ExecutorLifecycle, RegistersWhileRunningAndSecondRegistrationReplacesTheFirst) {
    ProbeExecutor executor;
    executor.processing = waits(std::chrono::milliseconds(30));
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Both runs are detached and hold references to these queues and contexts, so the locals
        // must live until both have ended. The sleep further down provides for that.
        srv::EventQueue q1, q2;
        auto c1 = request("one");
        auto c2 = request("two");
        boost::asio::co_spawn(ex, executor.execute(c1, q1), boost::asio::detached);
        // Gives the spawned run a turn to pass the intake and register. Without it the map could
        // still be empty at the next check.
        co_await yield_loop();
        // The plain ASSERT macros leave with `return`, which a coroutine does not allow, hence the
        // coroutine variant. It guards the at() call below, which would throw on an empty map.
        CO_ASSERT_EQ(executor.active_tasks().size(), 1u);
        auto first = executor.active_tasks().at("task-1");
        // Same task id as the first run, so the new entry takes the place of the old one and the
        // size stays 1.
        boost::asio::co_spawn(ex, executor.execute(c2, q2), boost::asio::detached);
        co_await yield_loop();
        EXPECT_EQ(executor.active_tasks().size(), 1u);
        EXPECT_NE(executor.active_tasks().at("task-1"), first);
        // 80 ms outlasts both 30 ms processings, the second of which starts slightly later.
        // Afterwards the map must be empty although two runs shared one key.
        co_await sleep_for(std::chrono::milliseconds(80));
        EXPECT_TRUE(maps_empty(executor));
    });
}

TEST(ExecutorLifecycle, RemovingAnUnknownTaskDoesNothingAndBaseExecuteIsAbstract) {
    ProbeExecutor executor;
    // Removal is allowed for an id that was never registered; it neither throws nor creates an
    // entry.
    executor._remove_active_task("nothing");
    EXPECT_TRUE(maps_empty(executor));
    try {
        velk::run_sync([&]() -> boost::asio::awaitable<void> {
            srv::RequestContext c;
            srv::EventQueue q;
            // The exception travels out of the awaited coroutine and through run_sync to the catch
            // below. FAIL is reached only if nothing was thrown.
            co_await executor.base_execute(c, q);
        });
        FAIL() << "the base's execute ran";
    } catch (const velk::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Concrete A2A executors must implement the 'execute' method.");
    }
}

// ---------------------------------------------------------------------------------------
// cancel

// Each case runs twice: with the processing as a coroutine of its own, and awaited in the
// run itself, which a signal of the run's cancels (as the request handler runs it).
class ExecutorCancel : public ::testing::TestWithParam<bool> {
protected:
    LogCapture logs{kLogger, INFO};
    ProbeExecutor executor;
    // Held by the fixture so that it outlives the run whose cancellation slot is connected to it.
    boost::asio::cancellation_signal run_signal;

    // Starts `execute` as the request handler's run would; sets `finished` at its end.
    void start_run(const boost::asio::any_io_executor& ex, srv::RequestContext& ctx, srv::EventQueue& q, bool& finished) {
        // The function, not its coroutine: co_spawn keeps the captures alive.
        auto run = [this, &ctx, &q, &finished]() -> boost::asio::awaitable<void> {
            // `finished` is set only when execute returns normally. An exception escaping execute
            // would leave it false, and the loops that wait for it would not end.
            co_await executor.execute(ctx, q);
            finished = true;
        };
        // The signal is wired on both sides: the context tells the executor which signal belongs
        // to the run, and the slot makes that signal reach the spawned coroutine. With only the
        // first, emitting it would have no effect.
        if (GetParam()) {
            ctx.run_cancellation = &run_signal;
            boost::asio::co_spawn(ex, run, boost::asio::bind_cancellation_slot(run_signal.slot(), boost::asio::detached));
        } else {
            boost::asio::co_spawn(ex, run, boost::asio::detached);
        }
    }

    // Starts execute for task-1, lets it register, runs cancel, waits for both to end;
    // returns the events of the execute queue and of the cancel queue.
    std::pair<std::vector<srv::Event>, std::vector<srv::Event>> cancel_running(
        std::optional<a2a::Task> current = std::nullopt, std::chrono::milliseconds settle = std::chrono::milliseconds(50)) {
        // Declared outside the coroutine, as the queues live inside it and are gone once run_sync
        // returns.
        std::vector<srv::Event> run_events, cancel_events;
        velk::run_sync([&]() -> boost::asio::awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            // Separate queues let a test tell what the run reported from what cancel reported,
            // whatever order the two wrote in.
            srv::EventQueue run_q, cancel_q;
            auto run_ctx = request("q");
            bool finished = false;
            start_run(ex, run_ctx, run_q, finished);
            // The run must be registered before cancel is called, or cancel would give its "not
            // actively running" report instead.
            co_await yield_loop();
            auto cancel_ctx = request("q", std::nullopt, current);
            // Cancel has to work without message parameters; the task id and the optional stored
            // task are all it gets here.
            cancel_ctx.params.reset();
            co_await executor.cancel(cancel_ctx, cancel_q);
            while (!finished) co_await sleep_for(std::chrono::milliseconds(5));
            // Leaves time for events that arrive after execute has returned, so an unexpected late
            // report would still be drained and fail the comparison.
            co_await sleep_for(settle);
            run_events = drain(run_q);
            cancel_events = drain(cancel_q);
        });
        return {run_events, cancel_events};
    }
};

TEST_P(ExecutorCancel, NothingRunningGivesOneReportAndNoLogRecord) {
    std::vector<srv::Event> events;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        srv::EventQueue q;
        auto ctx = request("q");
        co_await executor.cancel(ctx, q);
        co_await executor.cancel(ctx, q);  // a second cancel finds nothing either
        events = drain(q);
    });
    // Both calls give the same text, so cancelling an unknown task leaves no state behind that
    // would change the answer of the next call.
    auto text = "canceled:Task cancellation processed; task was not actively running or already handled.";
    EXPECT_EQ(status_trail(events), (std::vector<std::string>{text, text}));
    auto s = status_events(events);
    EXPECT_TRUE(s[0].final);  // a canceled state always ends the exchange
    EXPECT_TRUE(logs.lines().empty());
}

TEST_P(ExecutorCancel, RunningTaskIsCancelledAndBothReportsAreSent) {
    // The default limit of 30 s is far longer than the test should take, so a prompt end can only
    // come from the cancellation.
    executor.processing = waits();
    auto [run, cancel] = cancel_running();
    // The run reports the cancellation on its own queue and cancel reports it on the other, so two
    // canceled events with different texts are expected.
    EXPECT_EQ(status_trail(run), (std::vector<std::string>{"submitted", "working", "canceled:Task was cancelled by client."}));
    EXPECT_EQ(status_trail(cancel), std::vector<std::string>{"canceled:Task cancelled successfully by client request."});
    EXPECT_TRUE(logs.contains(INFO, "Attempting to cancel task task-1 due to client request."));
    EXPECT_TRUE(logs.contains(INFO, "Task task-1 was externally cancelled and finished its cancellation logic or timed out."));
    EXPECT_TRUE(logs.contains(INFO, "Agent processing task task-1 was cancelled by client request."));
    EXPECT_TRUE(maps_empty(executor));
}

TEST_P(ExecutorCancel, ProcessingThatCatchesTheCancellationAndReturnsGivesOneReport) {
    executor.processing = [](srv::TaskUpdater, std::string) -> boost::asio::awaitable<void> {
        // Swallowing the sleep's error makes the processing end normally. The wrapper then sees no
        // cancellation and sends nothing, which leaves cancel's report as the only one.
        try {
            co_await sleep_for(std::chrono::seconds(30));
        } catch (const boost::system::system_error&) {
        }
    };
    auto [run, cancel] = cancel_running();
    EXPECT_EQ(status_trail(run), (std::vector<std::string>{"submitted", "working"}));
    EXPECT_EQ(status_trail(cancel), std::vector<std::string>{"canceled:Task cancelled successfully by client request."});
    EXPECT_TRUE(logs.contains(INFO, "Task task-1 completed its execution or cleanup after cancellation request."));
}

TEST_P(ExecutorCancel, ProcessingThatFailsAfterCancellationIsReportedAsACleanupError) {
    executor.processing = [](srv::TaskUpdater, std::string) -> boost::asio::awaitable<void> {
        bool cancelled = false;
        try {
            co_await sleep_for(std::chrono::seconds(30));
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
        // The cancellation error is replaced by an unrelated one, so the run ends as failed and
        // not as canceled, and the text "cleanup broke" must show up on both queues.
        if (cancelled) throw velk::RuntimeError("cleanup broke");
    };
    auto [run, cancel] = cancel_running();
    EXPECT_EQ(status_trail(cancel),
              std::vector<std::string>{"canceled:Task cancelled, but an error occurred during its cleanup: cleanup broke"});
    EXPECT_EQ(status_trail(run),
              (std::vector<std::string>{"submitted", "working", "failed:Error during execution: cleanup broke"}));
    bool logged = false;
    // Takes the result from `has_exception`, so a record with the right text but no exception
    // attached still fails the test.
    for (auto& l : logs.lines())
        if (l.level == ERROR && l.message == "Error encountered while waiting for cancelled task task-1 to finish: cleanup broke")
            logged = l.has_exception;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(maps_empty(executor));
}

TEST_P(ExecutorCancel, ProcessingThatIgnoresCancellationTimesOutAndIsCancelledOnlyOnce) {
    int interruptions = 0;
    executor.processing = [&](srv::TaskUpdater u, std::string) -> boost::asio::awaitable<void> {
        // Swallows every cancellation and keeps working for 6 s in total.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(6000);
        // 6 s is chosen to outlast the time cancel waits, which the bounds below put at about 5 s,
        // so cancel gives up while the processing is still busy.
        while (std::chrono::steady_clock::now() < end) {
            try {
                co_await sleep_for(std::chrono::milliseconds(20));
            } catch (const boost::system::system_error&) {
                ++interruptions;
            }
            // After a cancellation Asio would make the next co_await throw at once. Resetting the
            // state lets the loop sleep again and also lets a second cancellation be counted. It
            // stands after the handler because co_await is not permitted inside a catch block.
            co_await boost::asio::this_coro::reset_cancellation_state();
        }
        co_await u.start_work(srv::new_agent_text_message("still here"));
    };
    auto started = std::chrono::steady_clock::now();
    std::vector<srv::Event> cancel_events, run_events;
    bool registered_after_cancel = false;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        srv::EventQueue run_q, cancel_q;
        auto ctx = request("q");
        bool finished = false;
        start_run(ex, ctx, run_q, finished);
        co_await yield_loop();
        co_await executor.cancel(ctx, cancel_q);
        // Measured from before the start of the run. The upper bound stays below the 6 s of work,
        // so it also shows that cancel did not wait for the processing to end.
        auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::milliseconds(4900));
        EXPECT_LT(waited, std::chrono::milliseconds(5900));
        EXPECT_FALSE(finished);  // still running in the background
        // Read right after cancel returns and before the run ends, as cancel itself must drop the
        // registration even when the wait timed out.
        registered_after_cancel = !executor.active_tasks().empty();
        cancel_events = drain(cancel_q);
        while (!finished) co_await sleep_for(std::chrono::milliseconds(20));
        run_events = drain(run_q);
    });
    EXPECT_EQ(status_trail(cancel_events),
              std::vector<std::string>{"canceled:Task cancelled successfully by client request."});
    EXPECT_TRUE(logs.contains(WARNING, "Timeout waiting for task task-1 to complete after cancellation request. It might "
                                       "still be running cleanup in the background or may not have handled cancellation "
                                       "properly."));
    // One interruption means the timeout does not send a second cancellation to a processing that
    // ignored the first.
    EXPECT_EQ(interruptions, 1);
    EXPECT_FALSE(registered_after_cancel);
    // The updater still works after the task was deregistered, and the wrapper adds no closing
    // report once the processing returns normally.
    EXPECT_EQ(status_trail(run_events).back(), "working:still here");
    EXPECT_TRUE(maps_empty(executor));
}

// A finished task that is still registered is judged by the stored task in the cancel request:
// completed gives no report, working gives one canceled report, and no stored task gives none.
TEST_P(ExecutorCancel, FinishedButRegisteredTaskReportsByTheStoredState) {
    struct Case {
        const char* name;
        std::optional<TaskState> stored;
        std::vector<std::string> reports;
    } cases[] = {
        {"completed", TaskState::completed, {}},
        {"working", TaskState::working, {"canceled:Task was already done but marked as cancelled per request."}},
        {"no current task", std::nullopt, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's log capture is shared by the cases, so it is emptied to keep a record of
        // an earlier case from satisfying a later one.
        logs.clear();
        std::vector<srv::Event> events;
        velk::run_sync([&]() -> boost::asio::awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto noop = []() -> boost::asio::awaitable<void> { co_return; };
            // Builds a task that is already done without going through execute, which would have
            // removed its registration at the end.
            auto task = exec::ProcessingTask::start(ex, noop());
            while (!task->done()) co_await yield_loop(1);
            executor.plant("task-1", task);
            std::optional<a2a::Task> current;
            if (c.stored) {
                current.emplace();
                current->id = "task-1";
                current->status.state = *c.stored;
            }
            auto ctx = request("q", std::nullopt, current);
            srv::EventQueue q;
            co_await executor.cancel(ctx, q);
            events = drain(q);
        });
        EXPECT_EQ(status_trail(events), c.reports);
        EXPECT_TRUE(logs.contains(INFO, "Task task-1 was already done (completed/failed) when cancel was processed."));
        // Cancel removes the finished entry in every case, including those where it sends no
        // report.
        EXPECT_TRUE(maps_empty(executor));
    }
}

TEST_P(ExecutorCancel, AlreadyCancelledTaskIsReportedAsSuch) {
    std::vector<srv::Event> events;
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = exec::ProcessingTask::start(ex, sleep_for(std::chrono::seconds(30)));
        // Lets the task reach its sleep first, so the cancellation interrupts running work.
        co_await yield_loop();
        // Cancelling is only a request. The loop below waits until the task has really ended,
        // since cancel is to meet a task that is both done and cancelled.
        task->cancel();
        while (!task->done()) co_await yield_loop(1);
        EXPECT_TRUE(task->cancelled());
        executor.plant("task-1", task);
        auto ctx = request("q");
        srv::EventQueue q;
        co_await executor.cancel(ctx, q);
        events = drain(q);
    });
    // This report is sent although the request carries no stored task, unlike a task that finished
    // normally, where the same request gives no report.
    EXPECT_EQ(status_trail(events), std::vector<std::string>{"canceled:Task was found to be already cancelled."});
}

// Runs every TEST_P above with both values. The name generator makes the mode readable, so a
// failure shows as InRun for true or OwnCoroutine for false.
INSTANTIATE_TEST_SUITE_P(Processing, ExecutorCancel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "InRun" : "OwnCoroutine"; });
