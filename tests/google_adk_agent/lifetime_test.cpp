// The ADK agent under the conditions of a busy server: an owner that drops the agent while
// its run is pending, a consumer of the A2A stream that is cancelled, and the agent served
// on several event loops at once.
#include "agent_support.hpp"
#include "support.hpp"

#include <http/client.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace {

using namespace adk_agent_test;
namespace asio = boost::asio;
namespace va = velk_agents::agent;

// An ADK agent that reports one event, then works until it is cancelled; `released` is set
// when its run has unwound.
class WorkingAdkAgent : public adk::BaseAgent {
public:
    // The constructor is private, which std::make_shared could not reach, hence the plain new
    // inside the class.
    static std::shared_ptr<WorkingAdkAgent> create() { return std::shared_ptr<WorkingAdkAgent>(new WorkingAdkAgent()); }
    velk::AsyncStream<adk::Event> run_async(std::shared_ptr<adk::InvocationContext>) override {
        // The lambda copies the shared_ptr to the flag and does not capture the agent, so setting
        // the flag stays valid even if the agent is gone by then.
        return velk::AsyncStream<adk::Event>(
            [released = released](velk::AsyncStream<adk::Event>::Writer out) -> asio::awaitable<void> {
                // A destructor sets the flag, so it is set however the coroutine ends: by return,
                // by exception or by destruction of its frame.
                struct Unwound {
                    std::shared_ptr<bool> flag;
                    ~Unwound() { *flag = true; }
                } unwound{released};
                // The call part named "slow" is what the stream turns into the "Processing with
                // tools: slow" item, so the consumer has one item before the wait begins.
                adk::Event first = event_of({call_part("slow")});
                co_await out.yield(std::move(first));
                // The hour is far beyond the test's length, so in practice only cancellation ends
                // this wait. With use_awaitable the aborted wait throws, and that exception
                // unwinds the coroutine.
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await forever.async_wait(asio::use_awaitable);
            });
    }
    std::shared_ptr<bool> released = std::make_shared<bool>(false);

private:
    WorkingAdkAgent() : BaseAgent("working", "", {}) {}
};

// Rethrowing is the way to look inside an exception_ptr. Only a Boost system_error with the code
// operation_aborted counts; another code or another exception type gives false.
bool is_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        return x.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

TEST(GoogleADKAgentLifetime, ARunWhoseOwnerDroppedTheAgentStillCompletes) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<json::object>(GoogleADKAgent&)> start;
    };
    // Both entry points are started through a plain reference, so the case itself adds no owner.
    const Case cases[] = {
        {"arun", [](GoogleADKAgent& a) { return a.arun("hi"); }},
        {"_arun", [](GoogleADKAgent& a) { return a._arun("hi"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = plain_agent();
        agent->adk_native_agent = ScriptedAdkAgent::create({ev(event_of({text_part("Hello there.")}))});
        // A weak_ptr lets the test see when the agent is destroyed without keeping it alive.
        std::weak_ptr<GoogleADKAgent> watch = agent;
        asio::io_context io;
        // The operation is created while the agent is still owned, but nothing drives it until
        // co_spawn and io.run. The reset on the next line drops the test's only owner, so the
        // pending operation must hold the agent itself or the run would use a destroyed object.
        auto op = c.start(*agent);
        agent.reset();
        std::optional<json::object> result;
        std::exception_ptr error;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, json::object r) {
            error = e;
            result = std::move(r);
        });
        // run returns once the coroutine has finished and its handler has filled error and result,
        // which are captured by reference.
        io.run();
        ASSERT_FALSE(error);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->at("output"), "Hello there.");
        EXPECT_TRUE(watch.expired());  // held for the run only
    }
}

// A consumer cancelled while it waits for the next item: it gets the "canceled" item, the
// run has stopped by then, and its next read raises the cancellation.
TEST(GoogleADKAgentLifetime, ACancelledConsumerGetsTheCanceledItem) {
    // Both ways of reading a stream, the pulling next and the pushing for_each, must give the same
    // items and the same final error.
    for (bool use_for_each : {false, true}) {
        SCOPED_TRACE(use_for_each ? "for_each" : "next");
        auto agent = plain_agent();
        auto working = WorkingAdkAgent::create();
        agent->adk_native_agent = working;
        // The stream is held outside the consumer, so the end of the consumer does not destroy it.
        // The run therefore has to stop because of the cancellation and not because its stream
        // went away.
        auto stream = std::make_shared<velk::AsyncStream<va::A2AStreamItem>>(agent->arun_a2a_stream("q"));
        std::vector<json::object> items;
        std::exception_ptr ended;
        bool next_raised = false;

        struct Sink : velk::AsyncStream<va::A2AStreamItem>::Sink {
            std::vector<json::object>* items;
            std::optional<asio::awaitable<bool>> take(va::A2AStreamItem& item) override {
                items->push_back(std::get<json::object>(item));
                // The item is stored at once, so there is nothing for for_each to await.
                return std::nullopt;
            }
        } sink;
        sink.items = &items;

        asio::io_context io;
        asio::cancellation_signal cancel;
        // The coroutine uses its captures through this closure object, so the closure needs a name
        // and must live until the loop has stopped; a temporary would be gone after the first
        // suspension.
        auto consume = [&]() -> asio::awaitable<void> {
            if (use_for_each) {
                co_await stream->for_each(sink);
                co_return;
            }
            while (true) {
                auto next = stream->next();
                auto got = co_await std::move(next);
                if (!got) co_return;
                items.push_back(std::get<json::object>(*got));
                if (items.back().at("status") == "canceled") {
                    // One more read after the canceled item must throw. The error is noted and
                    // thrown again, so that consume ends with the same exception as in the
                    // for_each case.
                    try {
                        auto again = stream->next();
                        co_await std::move(again);
                    } catch (const boost::system::system_error& e) {
                        next_raised = e.code() == asio::error::operation_aborted;
                        throw;
                    }
                }
            }
        };
        // The slot is bound to the completion handler, and co_spawn passes its signals on to
        // whatever the coroutine is waiting for.
        asio::co_spawn(io, consume(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
        // The delay leaves time for the "working" item to arrive, so the cancellation meets a
        // consumer waiting for the next one.
        asio::steady_timer later(io, std::chrono::milliseconds(100));
        // Terminal is the type that a coroutine started by co_spawn reacts to by default.
        later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
        const auto start = std::chrono::steady_clock::now();
        // A run left behind would keep its hour-long timer pending, so run_for would use its full
        // 10 seconds and the 5 second check would fail.
        io.run_for(std::chrono::seconds(10));
        // The loop ran out of work: the run stopped while the stream still exists.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(*working->released);

        const std::vector<json::object> want{item("working", "Processing with tools: slow"),
                                             item("canceled", "The operation was canceled.")};
        EXPECT_EQ(items, want);
        EXPECT_TRUE(is_aborted(ended));
        if (!use_for_each) { EXPECT_TRUE(next_raised); }
    }
}

using GoogleADKAgentLoops = GeminiServerTest;

// One blocking message/send with the text "question <i>"; the JSON-RPC answer.
asio::awaitable<json::value> send_question(std::string url, int i) {
    // The number goes into the message id, the request id and the text, so the answer can be
    // matched to its question.
    json::object message{{"kind", "message"}, {"role", "user"}, {"messageId", "m" + std::to_string(i)},
                         {"parts", json::array{json::object{{"kind", "text"}, {"text", "question " + std::to_string(i)}}}}};
    json::object body{{"jsonrpc", "2.0"}, {"id", i}, {"method", "message/send"}, {"params", json::object{{"message", message}}}};
    velk::http::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = json::serialize(body);
    r.headers.set("Content-Type", "application/json");
    auto res = co_await velk::http::fetch(std::move(r));
    co_return res.json();
}

// One agent served on four loops: concurrent tasks each open their session and reach the
// model through the agent's shared model client.
TEST_F(GoogleADKAgentLoops, ServedOnSeveralLoopsRunsConcurrentTasks) {
    // The requests of concurrent tasks arrive in no fixed order, so the turn is chosen by a rule
    // on the user's text and not from a list. The text is put into the answer: "question 7" gives
    // "Answer to question 7."
    script(R"({"models": {"fast-loops": {"rules": [{"when": {"user": "question"}, "turn": {"text": "Answer to {user}."}}]}}})");
    auto agent = GoogleADKAgent::create("loop_agent", "Answer.", "fast-loops");
    velk::a2a::AgentCard card;
    card.name = "Loop Agent";
    card.description = "Answers";
    card.version = "1.0.0";
    card.capabilities.streaming = true;
    card.default_input_modes = {"text/plain"};
    card.default_output_modes = {"text/plain"};
    auto app = agent->to_a2a(card);
    velk::http::ServerOptions options;
    options.threads = 4;
    auto server = app.build(options);
    server->start();

    constexpr int kTasks = 24;
    // Sized beforehand, so each completion handler writes to its own element and the vector does
    // not grow meanwhile.
    std::vector<json::value> answers(kTasks);
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        int left = kTasks;
        // The timer is a signal, not a clock: its expiry is the latest possible time, and the last
        // handler cancels it when left reaches 0.
        asio::steady_timer all_done(ex, std::chrono::steady_clock::time_point::max());
        for (int i = 0; i < kTasks; ++i) {
            // i is copied because the loop changes it, while the rest is captured by reference.
            // That holds because this coroutine stays suspended below until the handlers have run.
            asio::co_spawn(ex, send_question(server->base_url() + "/", i), [&, i](std::exception_ptr e, json::value v) {
                // A failed request is kept as its error text. That is not an object, so the check
                // below finds no result and prints the text.
                answers[i] = e ? json::value(json::string(velk::error_text(e))) : std::move(v);
                if (--left == 0) all_done.cancel();
            });
        }
        // Cancelling is the normal end of this wait; as_tuple delivers the aborted code as a value
        // where use_awaitable alone would throw.
        auto [ec] = co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    });
    // The server is stopped ahead of the checks, since a failing ASSERT leaves the test at once.
    server->stop();

    for (int i = 0; i < kTasks; ++i) {
        SCOPED_TRACE(i);
        // A JSON-RPC error answer has no "result" member, so it gives a null pointer here, as does
        // an answer that is not an object.
        const auto* result = answers[i].is_object() ? answers[i].as_object().if_contains("result") : nullptr;
        ASSERT_TRUE(result) << answers[i];
        EXPECT_EQ(result->at("status").at("state"), "completed") << *result;
        // The closing full stop matters: without it, "question 1" would also match an answer to
        // "question 12".
        EXPECT_NE(json::serialize(*result).find("Answer to question " + std::to_string(i) + "."), std::string::npos)
            << *result;
    }
    // One model request and one session for each task: none was repeated, and no two tasks shared
    // a session, as the messages name no context to continue.
    EXPECT_EQ(requests().size(), static_cast<std::size_t>(kTasks));
    EXPECT_EQ(agent->session_service->size(), static_cast<std::size_t>(kTasks));
}

}  // namespace
