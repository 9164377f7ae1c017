// The request handler and the JSON-RPC envelope with a test-only executor that reports
// exactly what each test scripts.

#include "kit_support.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

using namespace a2a_test;
using a2a::TaskState;
namespace json = boost::json;

namespace {

using Script = std::function<boost::asio::awaitable<void>(srv::RequestContext&, srv::EventQueue&)>;

// Each call is recorded before its script runs, so the context is kept even when the script
// throws. With no script set, the call returns without reporting anything.
class ScriptedKitExecutor : public srv::AgentExecutor {
public:
    Script on_execute;
    Script on_cancel;
    std::vector<srv::RequestContext> executed;
    std::vector<srv::RequestContext> cancelled;

    boost::asio::awaitable<void> execute(srv::RequestContext& context, srv::EventQueue& queue) override {
        // Stores a copy, which lets a test inspect the context after the run that owned it has
        // ended.
        executed.push_back(context);
        if (on_execute) co_await on_execute(context, queue);
    }
    boost::asio::awaitable<void> cancel(srv::RequestContext& context, srv::EventQueue& queue) override {
        cancelled.push_back(context);
        if (on_cancel) co_await on_cancel(context, queue);
    }
};

// submitted, working, one artifact, completed
Script complete_script(std::string answer = "answer") {
    // The answer is captured by copy, because the script runs long after the function that made it
    // has returned.
    return [answer](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        // A continued task already has a history of states, so just a new one is reported as
        // submitted.
        if (!c.current_task) co_await u.submit();
        co_await u.start_work();
        std::vector<a2a::Part> parts{a2a::TextPart{answer, std::nullopt}};
        co_await u.add_artifact(parts, "art", "result");
        // Completing comes last: a terminal status ends the run for its readers, and an artifact
        // sent after it would be dropped.
        co_await u.complete(srv::new_agent_text_message("done", c.context_id, c.task_id));
    };
}

// The members are built in the order they are declared, and each needs the one before it: the
// handler takes the executor and the JSON-RPC layer takes the handler. The executor stays
// reachable so that a test can set its scripts after construction.
struct Fixture {
    std::shared_ptr<ScriptedKitExecutor> executor = std::make_shared<ScriptedKitExecutor>();
    std::shared_ptr<srv::DefaultRequestHandler> handler = std::make_shared<srv::DefaultRequestHandler>(executor);
    srv::JsonRpcHandler rpc{handler};

    // Runs one JSON-RPC body and gives the whole answer, or the streamed responses.
    boost::asio::awaitable<std::vector<json::value>> call(std::string body) {
        // The outcome is either one complete reply or a stream. Both are flattened into a vector,
        // so a test can treat them alike: a plain method gives exactly one entry.
        auto outcome = co_await rpc.handle(std::move(body));
        std::vector<json::value> out;
        if (auto* reply = std::get_if<srv::RpcReply>(&outcome)) {
            out.push_back(reply->body);
            co_return out;
        }
        auto& stream = std::get<srv::RpcStream>(outcome);
        // A stream refused before it starts carries an error in place of events. It becomes a
        // single error response under the request's id.
        if (stream.error) {
            out.push_back(srv::rpc_error(stream.id, *stream.error));
            co_return out;
        }
        while (true) {
            // Both values start empty in each round. An event means go on, a failure means the
            // stream broke, and neither means it ended normally.
            std::optional<srv::Event> e;
            std::optional<a2a::JsonRpcError> failure;
            try {
                e = co_await stream.events.next();
            } catch (const srv::ServerError& err) {
                failure = err.error();
            }
            // An error in mid-stream is added after the events already received, and nothing is
            // read after it.
            if (failure) {
                out.push_back(srv::rpc_error(stream.id, *failure));
                break;
            }
            if (!e) break;
            out.push_back(srv::rpc_result(stream.id, srv::event_to_json(*e)));
        }
        co_return out;
    }
};

// Builds a well-formed envelope, so that a test case has just its method or params wrong. The id
// defaults to 1, which is the id many rows of the error table expect back.
std::string request(std::string method, json::value params, json::value id = 1) {
    json::object o;
    o["jsonrpc"] = "2.0";
    o["id"] = std::move(id);
    o["method"] = std::move(method);
    o["params"] = std::move(params);
    return json::serialize(o);
}

// Goes through the typed params and their JSON conversion instead of hand-written text, so
// requests follow the library's own wire form.
json::value message_params(std::string text, std::optional<std::string> task_id = std::nullopt) {
    return json::value_from(send_params(user_message(std::move(text), std::move(task_id))));
}

// Throws when the response has no error object, so a request that unexpectedly succeeded fails the
// test here.
std::int64_t error_code(const json::value& response) { return response.at("error").at("code").to_number<std::int64_t>(); }

}  // namespace

// The blocking form of sending: the answer is the task after the whole run, including the closing
// message, the artifact and the user's message in the history.
TEST(RequestHandler, MessageSendAnswersWithTheTaskAsItStandsWhenTheRunEnds) {
    Fixture f;
    f.executor->on_execute = complete_script("forty-two");
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto result = co_await f.handler->on_message_send(send_params(user_message("question")));
        auto& task = std::get<a2a::Task>(result);
        EXPECT_EQ(task.status.state, TaskState::completed);
        EXPECT_EQ(first_text(task.status.message), "done");
        // The CO_ variants are needed because a fatal gtest assertion leaves with a plain return,
        // which a coroutine may not contain.
        CO_ASSERT_TRUE(task.artifacts);
        CO_ASSERT_EQ(task.artifacts->size(), 1u);
        EXPECT_EQ(std::get<a2a::TextPart>((*task.artifacts)[0].parts[0]).text, "forty-two");
        // The request named no task, so the server had to make the id; the test fixes its length
        // and not its value.
        EXPECT_EQ(task.id.size(), 36u);
        EXPECT_EQ(task.context_id.size(), 36u);
        CO_ASSERT_TRUE(task.history);
        EXPECT_EQ(first_text(task.history->front()), "question");
        // The executor saw the settled ids on the message too.
        CO_ASSERT_EQ(f.executor->executed.size(), 1u);
        auto& ctx = f.executor->executed[0];
        EXPECT_EQ(ctx.task_id, task.id);
        EXPECT_EQ(ctx.message()->task_id, task.id);
        EXPECT_EQ(ctx.message()->context_id, task.context_id);
        // A first message has no stored task behind it, and scripts use this to tell a new task
        // from a continued one.
        EXPECT_FALSE(ctx.current_task);
        // The answer can arrive before the handler has removed the run from its books, so the loop
        // gets a turn before the count is read.
        co_await yield_loop();
        EXPECT_EQ(f.handler->running_count(), 0u);
    });
}

// One task goes through two runs, and is then refused a third message because it has completed. A
// message with an unknown task id is refused too, instead of starting a new task under that id.
TEST(RequestHandler, MessageForAnExistingTaskContinuesItAndForATerminalOneIsRefused) {
    Fixture f;
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        // The first run stops to ask for input and the second, which finds the stored task in its
        // context, completes it.
        if (!c.current_task) {
            co_await u.submit();
            co_await u.requires_input(srv::new_agent_text_message("more?"), true);
        } else {
            co_await u.complete();
        }
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto first = std::get<a2a::Task>(co_await f.handler->on_message_send(send_params(user_message("one"))));
        EXPECT_EQ(first.status.state, TaskState::input_required);
        auto second = std::get<a2a::Task>(co_await f.handler->on_message_send(send_params(user_message("two", first.id))));
        EXPECT_EQ(second.id, first.id);
        EXPECT_EQ(second.context_id, first.context_id);
        EXPECT_EQ(second.status.state, TaskState::completed);
        CO_ASSERT_EQ(f.executor->executed.size(), 2u);
        CO_ASSERT_TRUE(f.executor->executed[1].current_task);
        // The second run is handed the task as the first one left it, before anything of its own
        // is applied.
        EXPECT_EQ(f.executor->executed[1].current_task->status.state, TaskState::input_required);
        std::vector<std::string> texts;
        for (auto& m : *second.history) texts.push_back(first_text(m));
        // The agent's question was the status message of the first run. It appears in the history
        // between the two user messages, so the conversation reads in the order it took place.
        EXPECT_EQ(texts, (std::vector<std::string>{"one", "more?", "two"}));

        try {
            (void)co_await f.handler->on_message_send(send_params(user_message("three", first.id)));
            ADD_FAILURE() << "a message for a completed task was accepted";
        } catch (const srv::ServerError& e) {
            EXPECT_EQ(e.code(), a2a::ErrorCode::invalid_params);
            EXPECT_EQ(e.error().message, "Task " + first.id + " is in terminal state: completed");
        }
        try {
            (void)co_await f.handler->on_message_send(send_params(user_message("x", "no-such-task")));
            ADD_FAILURE() << "an unknown task id was accepted";
        } catch (const srv::ServerError& e) {
            EXPECT_EQ(e.code(), a2a::ErrorCode::task_not_found);
        }
        // Still two runs: both refusals came before the executor was called.
        EXPECT_EQ(f.executor->executed.size(), 2u);
    });
}

// A small message can name a large task again and again. Reading it once per mention would copy 64
// KB for each of 5001 mentions, more than 300 MB, so repeated ids must cost one read.
TEST(RequestHandler, EachReferencedTaskIsReadOnceHoweverOftenTheMessageNamesIt) {
    Fixture f;
    f.executor->on_execute = complete_script(std::string(64 * 1024, 'a'));
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto big = std::get<a2a::Task>(co_await f.handler->on_message_send(send_params(user_message("big"))));
        auto other = std::get<a2a::Task>(co_await f.handler->on_message_send(send_params(user_message("other"))));
        // A few kilobytes of ids that name one 64 KB task thousands of times.
        auto m = user_message("refer");
        // The list of references is optional and starts out unset, so it has to be created before
        // ids can be added.
        m.reference_task_ids.emplace();
        for (int i = 0; i < 5000; ++i) m.reference_task_ids->push_back(big.id);
        // An unknown id must not fail the request; it is simply absent from the related tasks.
        m.reference_task_ids->push_back("no-such-task");
        m.reference_task_ids->push_back(other.id);
        m.reference_task_ids->push_back(big.id);
        auto done = std::get<a2a::Task>(co_await f.handler->on_message_send(send_params(std::move(m))));
        EXPECT_EQ(done.status.state, TaskState::completed);
        // Two runs made the referenced tasks, so the run with the references is the third, at
        // index 2.
        CO_ASSERT_EQ(f.executor->executed.size(), 3u);
        std::vector<std::string> related;
        for (auto& t : f.executor->executed[2].related_tasks) related.push_back(t.id);
        // The related tasks come in the order of first mention: big, then other. The repeated and
        // the unknown ids add nothing.
        EXPECT_EQ(related, (std::vector<std::string>{big.id, other.id}));
        // The message itself keeps the ids as the client sent them.
        CO_ASSERT_TRUE(f.executor->executed[2].message()->reference_task_ids);
        // 5000 mentions from the loop and three added after it, unknown and repeated ones
        // included.
        EXPECT_EQ(f.executor->executed[2].message()->reference_task_ids->size(), 5003u);
    });
}

// Gathers many ready events into batches and checks two things at once: no batch grows far beyond
// its limit, and no event is lost or moved where one batch ends and the next begins.
TEST(RequestHandler, ABatchOfFramesWithALargeIdStaysBoundedAndLosesNoEvent) {
    Fixture f;
    constexpr int kUpdates = 400;
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.submit();
        // The numbered texts let the end of the test check both completeness and order. The
        // constant needs no capture because it is constexpr and just its value is read.
        for (int i = 0; i < kUpdates; ++i) co_await u.start_work(srv::new_agent_text_message("step " + std::to_string(i)));
        co_await u.complete();
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto events = co_await f.handler->on_message_send_stream(send_params(user_message("go")));
        co_await yield_loop();  // the whole run is ready in the stream's queue
        // Every frame repeats the request's id; here it is 64 KB, as a client may send.
        const std::string prefix = srv::sse_result_prefix(json::value(std::string(64 * 1024, 'i')));
        std::vector<std::string> steps;
        std::size_t largest = 0;
        int batches = 0;
        // The cap of 800 batches, twice the number of updates, ends the loop if gathering stops
        // making progress, so the test fails instead of hanging.
        while (!events.ended() && batches < 2 * kUpdates) {
            // Waits for the stream to have something to offer, so that gathering does not spin on
            // an empty queue.
            co_await events.wait();
            std::string chunk;
            co_await srv::gather_sse_batch(events, prefix, chunk);
            ++batches;
            largest = std::max(largest, chunk.size());
            // A new parser for each batch demands that a batch hold whole frames. A frame split
            // over two batches would be lost here and the count of steps would come out short.
            velk::http::SseParser parser;
            for (auto& e : parser.feed(chunk)) {
                auto v = json::parse(e.data);
                auto& result = v.at("result").as_object();
                // Picks out the numbered updates. The submitted and completed events also pass
                // through the batches but carry no step text.
                if (result.at("kind") == "status-update" && result.at("status").at("state") == "working")
                    steps.push_back(std::string(result.at("status").at("message").at("parts").at(0).at("text").as_string()));
            }
        }
        EXPECT_TRUE(events.ended());
        // 400 frames of 64 KB were ready at once: one batch of them all would be 26 MB.
        EXPECT_LE(largest, 1024u * 1024u + prefix.size() + 1024u);
        // Must be fatal, as the loop after it indexes every step.
        CO_ASSERT_EQ(steps.size(), static_cast<std::size_t>(kUpdates));
        for (int i = 0; i < kUpdates; ++i) EXPECT_EQ(steps[static_cast<std::size_t>(i)], "step " + std::to_string(i));
    });
}

// The first final event closes the stream, and the stored task keeps that state even when the
// executor goes on to report something else.
TEST(RequestHandler, StreamEndsAfterTheFirstFinalEventAndKeepsOrder) {
    Fixture f;
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        // The temporary script lives until the end of this full expression, so its captured answer
        // is still there while the coroutine is being awaited.
        co_await complete_script()(c, q);
        // A late report after the final one reaches neither the stream nor the store.
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.failed(srv::new_agent_text_message("late"));
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await f.handler->on_message_send_stream(send_params(user_message("q")));
        std::vector<std::string> kinds;
        std::string task_id;
        // An empty result marks the end of the stream. Had the late failure got through, it would
        // show up as a fifth entry in the list.
        while (auto e = co_await stream.next()) {
            auto v = srv::event_to_json(*e);
            std::string kind(v.at("kind").as_string());
            // Status updates get their state appended, so that submitted, working and completed
            // can be told apart in the list.
            if (kind == "status-update") kind += ":" + std::string(v.at("status").at("state").as_string());
            kinds.push_back(kind);
            task_id = srv::event_task_id(*e);
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"status-update:submitted", "status-update:working",
                                                   "artifact-update", "status-update:completed"}));
        // Gives the executor's late report a turn to be handled before the store is read; without
        // it the check could pass too early.
        co_await yield_loop();
        auto stored = f.handler->task_store()->get(task_id);
        CO_ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status.state, TaskState::completed);
    });
}

// The run belongs to the handler and not to the stream that watches it, so a client that
// disconnects loses its view but not its task.
TEST(RequestHandler, DroppedStreamDoesNotStopTheTask) {
    Fixture f;
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.submit();
        // Holds the run back until the client has dropped the stream, so the chunks and the
        // completion are produced with nobody listening.
        co_await sleep_for(std::chrono::milliseconds(30));
        for (int i = 0; i < 50; ++i) {
            std::vector<a2a::Part> parts{a2a::TextPart{"chunk", std::nullopt}};
            // The last argument is false for the first chunk and true for the 49 that follow, so
            // they extend one artifact instead of replacing it.
            co_await u.add_artifact(parts, "art", "streaming_response", std::nullopt, i > 0);
        }
        co_await u.complete();
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        std::string task_id;
        {
            auto stream = co_await f.handler->on_message_send_stream(send_params(user_message("q")));
            auto first = co_await stream.next();
            CO_ASSERT_TRUE(first);
            task_id = srv::event_task_id(*first);
        }  // the client goes away here
        // Longer than the executor's 30 ms pause, to leave time for the rest of the run.
        co_await sleep_for(std::chrono::milliseconds(100));
        auto stored = f.handler->task_store()->get(task_id);
        CO_ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status.state, TaskState::completed);
        CO_ASSERT_TRUE(stored->artifacts);
        // All 50 chunks are in the store, so events were still applied after the stream had gone.
        EXPECT_EQ((*stored->artifacts)[0].parts.size(), 50u);
        EXPECT_EQ(f.handler->running_count(), 0u);
    });
}

// With blocking switched off, the caller gets the task as it stood after the first event, while
// the run goes on in the background and keeps updating the store.
TEST(RequestHandler, NonBlockingSendAnswersAfterTheFirstEvent) {
    Fixture f;
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.submit();
        // The gap keeps the two states apart: the answer must come while the task is still
        // submitted.
        co_await sleep_for(std::chrono::milliseconds(50));
        co_await u.complete();
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto params = send_params(user_message("q"));
        params.configuration.emplace();
        // The configuration is optional, so it is created on the line above before the flag can be
        // cleared.
        params.configuration->blocking = false;
        auto task = std::get<a2a::Task>(co_await f.handler->on_message_send(params));
        EXPECT_EQ(task.status.state, TaskState::submitted);
        // Waits past the executor's 50 ms pause, so the stored state can be compared with the
        // earlier answer.
        co_await sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(f.handler->task_store()->get(task.id)->status.state, TaskState::completed);
    });
}

// An executor may answer with a bare message instead of reporting on a task. The result then holds
// that message itself and not a task wrapped around it.
TEST(RequestHandler, AMessageFromTheExecutorIsTheAnswer) {
    Fixture f;
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        co_await q.enqueue_event(srv::new_agent_text_message("direct", c.context_id, c.task_id));
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto result = co_await f.handler->on_message_send(send_params(user_message("q")));
        CO_ASSERT_TRUE(std::holds_alternative<a2a::Message>(result));
        EXPECT_EQ(first_text(std::get<a2a::Message>(result)), "direct");
    });
}

// An exception from the executor ends in three places: the client gets a general internal error,
// the store gets a failed task with a neutral text, and the log gets the exception.
TEST(RequestHandler, ExecutorThatRaisesFailsTheTaskWithoutItsText) {
    Fixture f;
    LogCapture logs("a2a.server.request_handlers.default_request_handler");
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.submit();
        // Thrown after submit, so there is already a first event to read and a stored task that
        // has to be moved to failed.
        throw std::runtime_error("secret detail");
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await f.handler->on_message_send_stream(send_params(user_message("q")));
        auto first = co_await stream.next();
        CO_ASSERT_TRUE(first);
        try {
            // Reads on until the error arrives, without fixing how many events may come before it.
            while (co_await stream.next()) {
            }
            ADD_FAILURE() << "the stream of a crashed run ended without an error";
        } catch (const srv::ServerError& e) {
            EXPECT_EQ(e.code(), a2a::ErrorCode::internal_error);
            // The text of an exception may hold internal details, so it must not reach the client.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
        }
        auto stored = f.handler->task_store()->get(srv::event_task_id(*first));
        CO_ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status.state, TaskState::failed);
        EXPECT_EQ(first_text(stored->status.message), "Internal error");
    });
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    // The log line carries the exception, which leaves the operator the detail that the client is
    // denied.
    EXPECT_TRUE(lines.back().has_exception);
}

// The cancel call gets a queue whose events reach the stream that is already watching the run, so
// the streaming client learns of a cancellation requested elsewhere.
TEST(RequestHandler, CancelRunsTheExecutorsCancelOnTheRunningTasksQueue) {
    Fixture f;
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.submit();
        co_await u.start_work();
        // Keeps the run alive while the cancel arrives. The script reports no end of its own, so
        // the terminal state can come just from the cancel script.
        co_await sleep_for(std::chrono::milliseconds(60));
    };
    f.executor->on_cancel = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.update_status(TaskState::canceled, srv::new_agent_text_message("stopped"));
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto stream = co_await f.handler->on_message_send_stream(send_params(user_message("q")));
        auto first = co_await stream.next();
        CO_ASSERT_TRUE(first);
        std::string id = srv::event_task_id(*first);
        (void)co_await stream.next();  // working
        a2a::TaskIdParams p;
        p.id = id;
        auto task = co_await f.handler->on_cancel_task(p);
        EXPECT_EQ(task.status.state, TaskState::canceled);
        CO_ASSERT_EQ(f.executor->cancelled.size(), 1u);
        EXPECT_EQ(f.executor->cancelled[0].task_id, id);
        CO_ASSERT_TRUE(f.executor->cancelled[0].current_task);
        // The cancel script is given the task as it was before the cancellation, still working,
        // because its own report has not been applied yet.
        EXPECT_EQ(f.executor->cancelled[0].current_task->status.state, TaskState::working);
        // The streaming client sees the cancellation and its stream ends.
        auto e = co_await stream.next();
        CO_ASSERT_TRUE(e);
        EXPECT_EQ(std::get<a2a::TaskStatusUpdateEvent>(*e).status.state, TaskState::canceled);
        // A canceled status is terminal, so it closes the stream like a completed one would.
        EXPECT_FALSE(co_await stream.next());
        // A finished task cannot be cancelled.
        try {
            (void)co_await f.handler->on_cancel_task(p);
            ADD_FAILURE() << "a canceled task was cancelled again";
        } catch (const srv::ServerError& err) {
            EXPECT_EQ(err.code(), a2a::ErrorCode::task_not_cancelable);
        }
        // The second request was refused from the stored state, so the executor's cancel ran just
        // once.
        EXPECT_EQ(f.executor->cancelled.size(), 1u);
    });
}

// A client that lost its stream can attach again: it first gets the task as it stands and then the
// events that follow, with the earlier ones not repeated.
TEST(RequestHandler, ResubscribeGivesTheTaskThenItsLaterEvents) {
    Fixture f;
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.submit();
        // Leaves time to attach again while the task is still submitted.
        co_await sleep_for(std::chrono::milliseconds(40));
        co_await u.start_work();
        co_await u.complete();
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto params = send_params(user_message("q"));
        params.configuration.emplace();
        // A blocking send would return after the run had ended, with nothing left to subscribe to.
        params.configuration->blocking = false;
        auto task = std::get<a2a::Task>(co_await f.handler->on_message_send(params));
        a2a::TaskIdParams p;
        p.id = task.id;
        auto stream = co_await f.handler->on_resubscribe_to_task(p);
        std::vector<std::string> kinds;
        while (auto e = co_await stream.next()) {
            auto v = srv::event_to_json(*e);
            // A task and a status update both have a status, so both get their state appended;
            // other kinds of event keep their bare name.
            kinds.push_back(std::string(v.at("kind").as_string()) +
                            (v.as_object().contains("status") ? ":" + std::string(v.at("status").at("state").as_string()) : ""));
        }
        // The submitted state appears within the task snapshot and not as a separate update.
        EXPECT_EQ(kinds, (std::vector<std::string>{"task:submitted", "status-update:working", "status-update:completed"}));
        // Resubscribing to a finished task gives the task alone.
        auto again = co_await f.handler->on_resubscribe_to_task(p);
        auto only = co_await again.next();
        CO_ASSERT_TRUE(only);
        EXPECT_EQ(std::get<a2a::Task>(*only).status.state, TaskState::completed);
        EXPECT_FALSE(co_await again.next());
    });
}

// Sends broken or unanswerable requests through the whole JSON-RPC layer and compares code and id.
// A streaming method that is refused at its start answers like a plain one, with a single error
// response.
TEST(JsonRpc, EnvelopeAndMethodErrorsCarryTheProtocolCodes) {
    Fixture f;
    f.executor->on_execute = complete_script();
    struct Case {
        const char* name;
        std::string body;
        std::int64_t code;
        // The id to expect back: the request's own when it could be read and has an accepted type,
        // otherwise null. Version "1.0" with id 7 still returns 7, while the fractional id 1.5
        // returns null.
        json::value id;
    } cases[] = {
        {"malformed JSON", "{\"jsonrpc\": \"2.0\", \"id\": 1,", -32700, nullptr},
        {"not an object", "[1, 2]", -32600, nullptr},
        {"wrong version", R"({"jsonrpc":"1.0","id":7,"method":"tasks/get","params":{"id":"x"}})", -32600, 7},
        {"no version", R"({"id":"a","method":"tasks/get","params":{"id":"x"}})", -32600, "a"},
        {"method not text", R"({"jsonrpc":"2.0","id":1,"method":5})", -32600, 1},
        {"id of a bad type", R"({"jsonrpc":"2.0","id":{"x":1},"method":"tasks/get"})", -32600, nullptr},
        {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"tasks/get","params":{"id":"x"}})", -32600, nullptr},
        {"id beyond a double", R"({"jsonrpc":"2.0","id":1e400,"method":"tasks/get","params":{"id":"x"}})", -32700,
         nullptr},
        {"metadata beyond a double",
         R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"role":"user","messageId":"m",)"
         R"("parts":[{"kind":"text","text":"x"}]},"metadata":{"n":[-1e400]}}})",
         -32700, nullptr},
        {"unknown method", request("tasks/frobnicate", json::object{}), -32601, 1},
        {"params missing", R"({"jsonrpc":"2.0","id":1,"method":"message/send"})", -32602, 1},
        {"params not an object", request("message/send", json::array{1}), -32602, 1},
        {"message missing", request("message/send", json::object{}), -32602, 1},
        {"parts ill-typed", request("message/send", json::parse(R"({"message":{"role":"user","messageId":"m","parts":"x"}})")), -32602, 1},
        {"role unknown", request("message/send", json::parse(R"({"message":{"role":"robot","messageId":"m","parts":[]}})")), -32602, 1},
        {"get without id", request("tasks/get", json::object{}), -32602, 1},
        {"get unknown task", request("tasks/get", json::parse(R"({"id":"nope"})")), -32001, 1},
        {"cancel unknown task", request("tasks/cancel", json::parse(R"({"id":"nope"})")), -32001, 1},
        {"send for unknown task", request("message/send", message_params("x", "nope")), -32001, 1},
        {"push config set", request("tasks/pushNotificationConfig/set", json::object{}), -32003, 1},
        {"push config get", request("tasks/pushNotificationConfig/get", json::parse(R"({"id":"x"})")), -32003, 1},
        {"extended card", request("agent/getAuthenticatedExtendedCard", json::object{}), -32004, 1},
        {"stream unknown task", request("message/stream", message_params("x", "nope"), "s1"), -32001, "s1"},
        {"stream bad params", request("message/stream", json::object{}, "s2"), -32602, "s2"},
        {"resubscribe unknown", request("tasks/resubscribe", json::parse(R"({"id":"nope"})")), -32001, 1},
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        // One fixture serves all the cases, which works because none of them gets as far as
        // starting a run.
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto out = co_await f.call(c.body);
            EXPECT_EQ(out.size(), 1u);
            // Skips a case without an answer instead of aborting, so the remaining rows are still
            // checked.
            if (out.empty()) continue;
            EXPECT_EQ(out[0].at("jsonrpc"), "2.0");
            EXPECT_EQ(out[0].at("id"), c.id);
            EXPECT_EQ(error_code(out[0]), c.code);
            EXPECT_TRUE(out[0].at("error").at("message").is_string());
        }
    });
    // No case, not even one with a valid envelope, may reach the executor.
    EXPECT_TRUE(f.executor->executed.empty());
}

// Takes one task through send, get and cancel as JSON, using the id from the first answer for the
// other two calls.
TEST(JsonRpc, SendGetAndCancelRoundTrip) {
    Fixture f;
    f.executor->on_execute = complete_script("hi");
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto sent = co_await f.call(request("message/send", message_params("q"), "req-1"));
        CO_ASSERT_EQ(sent.size(), 1u);
        // A text id must come back as text; the helper's default is a number.
        EXPECT_EQ(sent[0].at("id"), "req-1");
        auto& task = sent[0].at("result");
        EXPECT_EQ(task.at("kind"), "task");
        EXPECT_EQ(task.at("status").at("state"), "completed");
        std::string id(task.at("id").as_string());

        json::object q;
        q["id"] = id;
        q["historyLength"] = 1;
        auto got = co_await f.call(request("tasks/get", q, 2));
        EXPECT_EQ(got[0].at("result").at("id"), json::value(id));
        EXPECT_EQ(got[0].at("result").at("history").as_array().size(), 1u);

        json::object c;
        c["id"] = id;
        auto cancelled = co_await f.call(request("tasks/cancel", c, 3));
        // The run had already completed when the send was answered, so there is nothing left to
        // cancel and the request is refused.
        EXPECT_EQ(error_code(cancelled[0]), -32002);
    });
}

// The streaming option is enforced before any work is done: the method is refused and no run
// starts.
TEST(JsonRpc, StreamingMethodsAreRefusedWhenTheCardHasNoStreaming) {
    Fixture f;
    srv::JsonRpcHandler::Options o;
    o.streaming = false;
    // A second JSON-RPC layer over the same handler; the one in the fixture keeps its default
    // options.
    srv::JsonRpcHandler rpc(f.handler, o);
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto outcome = co_await rpc.handle(request("message/stream", message_params("q")));
        // The refusal still comes as a stream outcome with its error set, so std::get throws here
        // if it is returned as a plain reply.
        auto& s = std::get<srv::RpcStream>(outcome);
        CO_ASSERT_TRUE(s.error);
        EXPECT_EQ(s.error->code, -32004);
    });
    EXPECT_TRUE(f.executor->executed.empty());
}

// While a run is active its task takes no further message. The refusal must leave everything about
// the first run in place: its record, its stream and its link to cancel.
TEST(RequestHandler, MessageForARunningTaskIsRefusedAndTheRunStaysCancellable) {
    Fixture f;
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.submit();
        co_await u.start_work();
        std::vector<a2a::Part> parts{a2a::TextPart{"first run", std::nullopt}};
        co_await u.add_artifact(parts, "answer", "answer");
        co_await sleep_for(std::chrono::milliseconds(10000));  // until cancelled
    };
    f.executor->on_cancel = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.cancel(srv::new_agent_text_message("stopped"));
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto params = send_params(user_message("one"));
        auto stream = co_await f.handler->on_message_send_stream(std::move(params));
        auto first = co_await stream.next();
        CO_ASSERT_TRUE(first);
        std::string id = srv::event_task_id(*first);
        // Reads these two events away, so that the next one read from this stream has to be the
        // cancellation.
        for (int i = 0; i < 2; ++i) (void)co_await stream.next();  // working, the artifact
        // A second message while the run goes on: refused, for both send methods.
        for (bool streaming : {false, true}) {
            SCOPED_TRACE(streaming ? "message/stream" : "message/send");
            auto body = request(streaming ? "message/stream" : "message/send", message_params("two", id));
            auto out = co_await f.call(body);
            CO_ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(error_code(out[0]), -32004);
        }
        // One execution and one active run: the refused messages neither started a second run nor
        // displaced the first.
        EXPECT_EQ(f.executor->executed.size(), 1u);
        EXPECT_EQ(f.handler->running_count(), 1u);
        auto stored = f.handler->task_store()->get(id);
        CO_ASSERT_TRUE(stored);
        CO_ASSERT_TRUE(stored->history);
        EXPECT_EQ(stored->history->size(), 1u);  // the refused message is not recorded
        CO_ASSERT_TRUE(stored->artifacts);
        EXPECT_EQ(stored->artifacts->size(), 1u);
        // The first run is still the one a cancel reaches.
        a2a::TaskIdParams p;
        p.id = id;
        auto task = co_await f.handler->on_cancel_task(p);
        EXPECT_EQ(task.status.state, TaskState::canceled);
        // The original stream survived the two refusals and still receives how its task ended.
        auto e = co_await stream.next();
        CO_ASSERT_TRUE(e);
        EXPECT_EQ(std::get<a2a::TaskStatusUpdateEvent>(*e).status.state, TaskState::canceled);
    });
}

// The rule is kept by the server and not left to executors: a terminal status goes out flagged
// final whatever the executor set, and what follows it is neither sent nor stored.
TEST(RequestHandler, TerminalStatusAlwaysGoesOutFinalAndLaterArtifactsAreDropped) {
    Fixture f;
    LogCapture logs("a2a.server.tasks.task_manager");
    f.executor->on_execute = [](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        // Events built by hand, as an executor of another author might: a terminal
        // status flagged not final, then an artifact after the end.
        a2a::TaskStatusUpdateEvent s;
        s.task_id = c.task_id;
        s.context_id = c.context_id;
        s.status.state = TaskState::canceled;
        s.final = false;
        srv::Event status(s);
        co_await q.enqueue_event(std::move(status));
        a2a::TaskArtifactUpdateEvent a;
        a.task_id = c.task_id;
        a.context_id = c.context_id;
        a.artifact.artifact_id = "late";
        a.artifact.parts.emplace_back(a2a::TextPart{"too late", std::nullopt});
        srv::Event late(a);
        co_await q.enqueue_event(std::move(late));
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto body = request("message/stream", message_params("q"));
        auto out = co_await f.call(std::move(body));
        // One response in all: the status went out and the late artifact did not.
        CO_ASSERT_EQ(out.size(), 1u);
        auto& result = out[0].at("result");
        EXPECT_EQ(result.at("kind"), "status-update");
        EXPECT_EQ(result.at("status").at("state"), "canceled");
        // The executor had set false, so the flag was corrected on the way. Clients rely on it to
        // know when to stop reading.
        EXPECT_EQ(result.at("final"), true);
        // The client's stream closes at the status, possibly before the late artifact has been
        // handled, so the loop gets a turn before the store and the log are checked.
        co_await yield_loop();
        auto id = std::string(result.at("taskId").as_string());
        auto stored = f.handler->task_store()->get(id);
        CO_ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status.state, TaskState::canceled);
        // Accepts both a missing list and an empty one, since either means that nothing was
        // stored.
        EXPECT_FALSE(stored->artifacts && !stored->artifacts->empty());
        EXPECT_TRUE(logs.contains(velk::logging::WARNING, "Task " + id +
                                                              " is already in terminal state canceled; artifact "
                                                              "update late dropped."));
    });
}

// An executor may keep its queue after the run has ended and the handler has let the run
// go: what it enqueues then is dropped, and the stored task stays as the run left it.
TEST(RequestHandler, EventsThroughAQueueKeptPastItsRunAreDropped) {
    Fixture f;
    LogCapture logs("a2a.server.tasks.task_manager");
    // Optional, so that it starts out empty and the test can tell whether the executor ran and
    // filled it.
    std::optional<srv::EventQueue> kept;
    auto complete = complete_script();
    f.executor->on_execute = [&](srv::RequestContext& c, srv::EventQueue& q) -> boost::asio::awaitable<void> {
        // The copy outlives the run and still leads to the run's queue, which is the situation
        // under test.
        kept = q;
        co_await complete(c, q);
    };
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto out = co_await f.call(request("message/send", message_params("q")));
        CO_ASSERT_EQ(out.size(), 1u);
        auto id = std::string(out[0].at("result").at("id").as_string());
        // One turn of the loop may not be enough for the run to finish and be released, so several
        // are given.
        for (int i = 0; i < 5; ++i) co_await yield_loop();  // the run is over and let go
        CO_ASSERT_TRUE(kept.has_value());
        // Tries both a state that would reopen the task and another terminal one that would
        // overwrite the result.
        for (auto state : {TaskState::working, TaskState::failed}) {
            a2a::TaskStatusUpdateEvent s;
            s.task_id = id;
            s.context_id = "ctx";
            s.status.state = state;
            srv::Event e(s);
            EXPECT_TRUE(kept->try_enqueue_event(e));  // handled: dropped
        }
        auto stored = f.handler->task_store()->get(id);
        CO_ASSERT_TRUE(stored);
        // The task was completed by its run, and neither working nor failed has replaced that.
        EXPECT_EQ(stored->status.state, TaskState::completed);
        // Dropped before the task's manager, which is gone with its run (it would have
        // warned of a change to a finished task).
        EXPECT_TRUE(logs.lines().empty());
    });
}
