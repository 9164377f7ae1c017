// The A2A application on a server with several event loops: one request handler and
// executor per loop over one shared task store; a cancel, a resubscribe or a second
// message that reaches another loop than the task's own.

#include <a2a/server/server.hpp>
#include <http/client.hpp>
#include <http/server.hpp>
#include <http/sse_parser.hpp>
#include <velk/run_sync.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace a2a = velk::a2a;
namespace srv = velk::a2a::server;
namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// Which thread did what, by task id.
struct Record {
    // Guards both maps, since the executors of different loops write to them at the same time.
    std::mutex lock;
    std::map<std::string, std::thread::id> executed, cancelled;

    // `where` must be one of this record's own two maps, as the lock covers no others. A second
    // note for the same id replaces the first.
    void note(std::map<std::string, std::thread::id>& where, const std::string& id) {
        std::lock_guard l(lock);
        where[id] = std::this_thread::get_id();
    }
    // Returns a copy, so nothing refers into the map after the lock is released.
    std::optional<std::thread::id> get(std::map<std::string, std::thread::id>& where, const std::string& id) {
        std::lock_guard l(lock);
        auto it = where.find(id);
        if (it == where.end()) return std::nullopt;
        return it->second;
    }
};

// "chunks:<n>" reports n artifact pieces and completes; "wait:<ms>" works until the time
// is up or the task is cancelled. One executor per loop: its table of waits is that
// loop's own.
class LoopExecutor : public srv::AgentExecutor {
public:
    explicit LoopExecutor(std::shared_ptr<Record> r) : record_(std::move(r)) {}

    // Reports submitted and working first on both branches, which gives a stream of n chunks n + 3
    // events once completed is added.
    awaitable<void> execute(srv::RequestContext& c, srv::EventQueue& q) override {
        record_->note(record_->executed, c.task_id);
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.submit();
        co_await u.start_work();
        auto input = c.get_user_input();
        if (input.starts_with("chunks:")) {
            // "chunks:" has seven characters, so "chunks:20" yields 20.
            int n = std::stoi(input.substr(7));
            for (int i = 0; i < n; ++i) {
                std::vector<a2a::Part> parts{a2a::TextPart{"c" + std::to_string(i), std::nullopt}};
                // For n = 3 the last two arguments run false/false, true/false, true/true: the
                // first piece opens the artifact, the later ones extend it, and the final one
                // closes it.
                co_await u.add_artifact(parts, "answer", "answer", std::nullopt, i > 0, i + 1 == n);
            }
        } else {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(std::stoi(input.substr(5))));
            // The table holds the address of a timer in this coroutine's frame, so the entry must
            // go before the frame does. It is added before the wait suspends, so a cancel that
            // arrives during the wait finds it.
            waits_[c.task_id] = &t;
            // as_tuple hands back the error code as a value. A cancelled timer would otherwise
            // throw here, and the cleanup below would be skipped.
            co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            waits_.erase(c.task_id);
            // erase returns 1 if cancel marked this task and removes the mark in the same step.
            // Going on to complete would report a second final state.
            if (stopped_.erase(c.task_id)) co_return;  // cancel reported it
        }
        co_await u.complete();
    }

    // Wakes the waiting execute and reports the cancelled state itself. It needs to run on the
    // loop that runs execute, because the timer and both tables are used without a lock.
    awaitable<void> cancel(srv::RequestContext& c, srv::EventQueue& q) override {
        record_->note(record_->cancelled, c.task_id);
        if (auto it = waits_.find(c.task_id); it != waits_.end()) {
            // The mark is set before the timer is cancelled, so execute finds it when it resumes.
            stopped_.insert(c.task_id);
            it->second->cancel();
        }
        srv::TaskUpdater u(q, c.task_id, c.context_id);
        co_await u.cancel(srv::new_agent_text_message("stopped"));
    }

private:
    std::shared_ptr<Record> record_;
    std::map<std::string, boost::asio::steady_timer*> waits_;
    std::set<std::string> stopped_;
};

a2a::AgentCard card() {
    a2a::AgentCard c;
    c.name = "loops";
    c.description = "threads";
    c.version = "1";
    // The protocol ties message/stream and tasks/resubscribe to this capability.
    c.capabilities.streaming = true;
    c.default_input_modes = {"text/plain"};
    c.default_output_modes = {"text/plain"};
    return c;
}

std::string rpc(const std::string& method, json::value params, int id = 1) {
    json::object o{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    return json::serialize(o);
}

// The message id is derived from the text, so messages with equal text share one id. With
// `blocking` false, the answer may come while the task is still running, which the cancel test
// relies on.
json::value send_params(const std::string& text, std::optional<std::string> task_id = std::nullopt,
                        bool blocking = true) {
    json::object m{{"kind", "message"}, {"role", "user"}, {"messageId", "m-" + text},
                   {"parts", json::array{json::object{{"kind", "text"}, {"text", text}}}}};
    if (task_id) m["taskId"] = *task_id;
    json::object p{{"message", m}};
    if (!blocking) p["configuration"] = json::object{{"blocking", false}, {"acceptedOutputModes", json::array{}}};
    return p;
}

// A server with four loops; each POST notes its thread under the task id it names.
struct Fixture {
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::shared_ptr<srv::InMemoryTaskStore> store = std::make_shared<srv::InMemoryTaskStore>();
    std::optional<srv::A2AStarletteApplication> app;
    std::unique_ptr<velk::http::Server> server;
    std::mutex lock;
    // Filled by note() with the thread a request landed on, which may differ from the one running
    // the task.
    std::map<std::string, std::thread::id> resubscribed_on, cancel_requested_on;

    Fixture() {
        // The factory takes its own shared pointer, so the executors it makes keep the record
        // alive independently of the fixture.
        auto r = record;
        // The factory gives each caller a new executor, while the store and the record are the
        // same for all.
        app.emplace(card(), srv::make_request_handler_factory(
                                [r]() { return std::make_shared<LoopExecutor>(r); }, store));
        velk::http::ServerOptions o;
        o.threads = 4;
        server = std::make_unique<velk::http::Server>(o);
        for (auto& route : app->routes()) {
            auto inner = route.handler;
            // Only POST routes carry a JSON-RPC body to take note of; the others are registered
            // unchanged.
            if (route.method != "POST") {
                server->route(route.method, route.path, inner);
                continue;
            }
            server->route(route.method, route.path,
                          [this, inner](velk::http::ServerRequest& req,
                                        velk::http::ServerResponse& res) -> awaitable<void> {
                              // Noted before the inner handler runs, so the thread is the one that
                              // received the request and not one it may be passed on to.
                              note(req.body);
                              co_await inner(req, res);
                          });
        }
        server->start();
    }
    // The handlers capture `this` and write to the maps and their lock, which are declared after
    // `server` and so destroyed before it. Stopping first ends their use while those members still
    // exist.
    ~Fixture() { server->stop(); }

    void note(const std::string& body) {
        boost::system::error_code ec;
        auto v = json::parse(body, ec);
        if (ec) return;
        auto method = v.at("method").as_string();
        auto* params = v.at("params").as_object().if_contains("id");
        // Of the requests sent here, only cancel and resubscribe have an id directly in params.
        // message/send and message/stream keep theirs inside the message and leave at this point.
        if (!params) return;
        std::lock_guard l(lock);
        auto id = std::string(params->as_string());
        if (method == "tasks/resubscribe") resubscribed_on[id] = std::this_thread::get_id();
        if (method == "tasks/cancel") cancel_requested_on[id] = std::this_thread::get_id();
    }

    std::string url() const { return server->base_url() + "/"; }

    awaitable<json::value> call(std::string body) {
        velk::http::Request r;
        r.method = "POST";
        r.url = url();
        r.body = std::move(body);
        r.headers.set("Content-Type", "application/json");
        auto res = co_await velk::http::fetch(std::move(r));
        co_return res.json();
    }

    // The results of one streamed answer, up to its end.
    awaitable<std::vector<json::value>> stream(std::string body,
                                               std::function<awaitable<void>(const json::value&)> on_first = {}) {
        velk::http::Request r;
        r.method = "POST";
        r.url = url();
        r.body = std::move(body);
        r.headers.set("Content-Type", "application/json");
        r.headers.set("Accept", "text/event-stream");
        auto s = co_await velk::http::open_stream(std::move(r));
        velk::http::SseParser parser;
        std::vector<json::value> out;
        // One read may end in the middle of an event; the parser keeps the remainder for the next
        // feed.
        while (auto bytes = co_await s->read_some()) {
            for (auto& e : parser.feed(*bytes)) {
                auto v = json::parse(e.data);
                // An error answer has no "result" and is kept whole, so a failing test can print
                // it.
                out.push_back(v.as_object().contains("result") ? v.at("result") : v);
                // Awaited before any further event is handled, so a cancel sent from here has been
                // answered before the rest of the stream is read.
                if (out.size() == 1 && on_first) co_await on_first(out.front());
            }
        }
        co_return out;
    }
};

// `id` is taken by value because the coroutine outlives the call that creates it; `f` and `state`
// must outlive the coroutine. An error answer makes at("result") throw, which in_parallel reports.
awaitable<void> cancel_task(Fixture& f, std::string id, int n, std::string& state) {
    auto body = rpc("tasks/cancel", json::object{{"id", id}}, n);
    auto answer = co_await f.call(std::move(body));
    state = std::string(answer.at("result").at("status").at("state").as_string());
}

// Runs `n` copies of `body(i)` at once on the calling loop and waits for them all.
void in_parallel(int n, std::function<awaitable<void>(int)> body) {
    velk::run_sync([&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // A plain int is enough, since the completions run on the same loop as the waiting code
        // below.
        int pending = n;
        for (int i = 0; i < n; ++i)
            boost::asio::co_spawn(ex, body(i), [&](std::exception_ptr e) {
                if (!e) {
                    --pending;
                    return;
                }
                // A failed client is reported and still counted as done; without the decrement the
                // wait would never end.
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    ADD_FAILURE() << "a client coroutine failed: " << x.what();
                }
                --pending;
            });
        // Looks again every 5 ms. Staying here also keeps `pending` and `body` alive, which the
        // spawned coroutines and their completion handlers refer to.
        while (pending > 0) {
            boost::asio::steady_timer t(ex, std::chrono::milliseconds(5));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
    });
}

}  // namespace

TEST(A2AServerThreads, StreamsOnFourLoopsCompleteIntoOneStore) {
    Fixture f;
    constexpr int kStreams = 200, kChunks = 20;
    // Sized in advance so that each coroutine writes to its own slot and nothing is reallocated
    // meanwhile.
    std::vector<std::string> ids(kStreams);
    std::vector<std::size_t> counts(kStreams);
    std::vector<std::string> last_state(kStreams);
    in_parallel(kStreams, [&](int i) -> awaitable<void> {
        auto body = rpc("message/stream", send_params("chunks:" + std::to_string(kChunks)), i);
        auto events = co_await f.stream(std::move(body));
        counts[i] = events.size();
        if (events.empty()) co_return;
        // An error answer has no "kind". It is printed here because the next line would only throw
        // for the missing "taskId".
        if (!events.front().as_object().contains("kind")) ADD_FAILURE() << "stream " << i << ": " << events.front();
        ids[i] = std::string(events.front().at("taskId").as_string());
        last_state[i] = std::string(events.back().at("status").at("state").as_string());
    });
    std::set<std::thread::id> loops;
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        // 20 chunks and three status events make 23.
        EXPECT_EQ(counts[i], static_cast<std::size_t>(kChunks + 3));  // submitted, working, chunks, completed
        EXPECT_EQ(last_state[i], "completed");
        auto owner = f.record->get(f.record->executed, ids[i]);
        ASSERT_TRUE(owner);
        loops.insert(*owner);
        auto stored = f.store->get(ids[i]);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status.state, a2a::TaskState::completed);
        // The pieces shared one artifact id, so the store holds them as 20 parts of a single
        // artifact.
        EXPECT_EQ(stored->artifacts->at(0).parts.size(), static_cast<std::size_t>(kChunks));
    }
    EXPECT_GE(loops.size(), 2u);  // the work was spread over the loops
    // Exactly 200 entries also means that no two streams shared a task id.
    EXPECT_EQ(f.store->size(), static_cast<std::size_t>(kStreams));
}

TEST(A2AServerThreads, CancelResubscribeAndSecondMessageReachTheTasksOwnLoop) {
    Fixture f;
    constexpr int kTasks = 8;
    std::vector<std::string> ids(kTasks);
    in_parallel(kTasks, [&](int i) -> awaitable<void> {
        // Twenty seconds is meant to outlast the test's steps, so the tasks are still running when
        // the later requests arrive.
        auto body = rpc("message/send", send_params("wait:20000", std::nullopt, false), i);
        auto answer = co_await f.call(std::move(body));
        ids[i] = std::string(answer.at("result").at("id").as_string());
    });
    // A second message for a running task is refused on whichever loop it lands.
    in_parallel(kTasks * 2, [&](int i) -> awaitable<void> {
        // Sixteen messages over eight tasks: i % 8 sends two to each.
        auto body = rpc("message/send", send_params("again", ids[i % kTasks]), i);
        auto answer = co_await f.call(std::move(body));
        EXPECT_EQ(answer.at("error").at("code"), -32004);
    });
    std::vector<std::vector<json::value>> resubscribed(kTasks);
    std::vector<std::string> cancel_state(kTasks);
    in_parallel(kTasks, [&](int i) -> awaitable<void> {
        // Once the resubscribed stream has the task, cancel it from another connection.
        std::function<awaitable<void>(const json::value&)> cancel = [&f, id = ids[i], state = &cancel_state[i],
                                                                     i](const json::value&) {
            // Passes a copy of the id and a slot in cancel_state, which outlives the stream.
            return cancel_task(f, id, i, *state);
        };
        auto body = rpc("tasks/resubscribe", json::object{{"id", ids[i]}}, i);
        resubscribed[i] = co_await f.stream(std::move(body), std::move(cancel));
    });
    int cross_cancel = 0, cross_resubscribe = 0;
    for (int i = 0; i < kTasks; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cancel_state[i], "canceled");
        auto& events = resubscribed[i];
        // At least the task's snapshot and the final status update.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().at("kind"), "task");
        EXPECT_EQ(events.back().at("kind"), "status-update");
        EXPECT_EQ(events.back().at("status").at("state"), "canceled");
        EXPECT_EQ(events.back().at("final"), true);
        auto owner = f.record->get(f.record->executed, ids[i]);
        auto cancelled_on = f.record->get(f.record->cancelled, ids[i]);
        ASSERT_TRUE(owner && cancelled_on);
        EXPECT_EQ(*cancelled_on, *owner);  // the executor's cancel ran on the task's own loop
        // The server is still up, so its threads could touch these maps while they are read.
        std::lock_guard l(f.lock);
        // Adds 1 when the request landed on another thread than the one that ran the task.
        cross_cancel += f.cancel_requested_on.at(ids[i]) != *owner;
        cross_resubscribe += f.resubscribed_on.at(ids[i]) != *owner;
        EXPECT_EQ(f.store->get(ids[i])->status.state, a2a::TaskState::canceled);
    }
    // With four loops and eight tasks, some requests land elsewhere than their task.
    EXPECT_GE(cross_cancel, 1);
    EXPECT_GE(cross_resubscribe, 1);
}
