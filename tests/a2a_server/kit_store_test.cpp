// The bounded in-memory task store: eviction of finished and waiting tasks by count and
// age, running tasks kept, the compact form of a finished task, and tasks/get of an evicted task.

#include "kit_support.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <velk/encoding.hpp>

#include <malloc.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace a2a_test;
using a2a::TaskState;
namespace json = boost::json;

namespace {

a2a::Task task(std::string id, TaskState state, int chunks = 0) {
    a2a::Task t;
    t.id = std::move(id);
    t.context_id = "ctx";
    t.status.state = state;
    t.status.timestamp = "2025-06-01T12:00:00.123456+00:00";
    t.status.message = srv::new_agent_text_message("Task completed successfully.", "ctx", t.id);
    t.history = std::vector<a2a::Message>{user_message("question", t.id, "ctx")};
    if (chunks > 0) {
        a2a::Artifact a;
        a.artifact_id = "streaming-" + t.id;
        a.name = "streaming_response";
        a.description = "Streaming response from the agent.";
        for (int i = 0; i < chunks; ++i) a.parts.emplace_back(a2a::TextPart{"c" + std::to_string(i) + " ", std::nullopt});
        t.artifacts = std::vector<a2a::Artifact>{std::move(a)};
    }
    return t;
}

struct FakeClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> t =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    std::function<std::chrono::steady_clock::time_point()> fn() const {
        auto p = t;
        return [p] { return *p; };
    }
    void advance(std::chrono::seconds s) { *t += s; }
};

}  // namespace

TEST(TaskStore, FinishedTasksAreEvictedOldestFirstBeyondTheCount) {
    srv::InMemoryTaskStoreOptions o;
    o.max_finished_tasks = 3;
    srv::InMemoryTaskStore store(o);
    store.save(task("running", TaskState::working));
    store.save(task("waiting", TaskState::input_required));
    for (int i = 0; i < 5; ++i) store.save(task("done-" + std::to_string(i), TaskState::completed));
    EXPECT_EQ(store.finished_count(), 3u);
    EXPECT_EQ(store.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(store.get("done-" + std::to_string(i)).has_value(), i >= 2);
    }
    // Tasks that are not finished stay, however many finish after them.
    EXPECT_TRUE(store.get("running"));
    EXPECT_TRUE(store.get("waiting"));
    // A task finishes by an update: it joins the order as the newest one.
    EXPECT_TRUE(store.update("running", [](a2a::Task& t) { t.status.state = TaskState::failed; }));
    EXPECT_FALSE(store.get("done-2"));
    auto failed = store.get("running");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status.state, TaskState::failed);
    EXPECT_EQ(store.finished_count(), 3u);
}

TEST(TaskStore, FinishedTasksAreEvictedByAgeButRunningOnesNever) {
    FakeClock clock;
    srv::InMemoryTaskStoreOptions o;
    o.finished_ttl = std::chrono::minutes(10);
    o.clock = clock.fn();
    srv::InMemoryTaskStore store(o);
    store.save(task("old", TaskState::canceled));
    clock.advance(std::chrono::seconds(300));
    store.save(task("newer", TaskState::rejected));
    store.save(task("running", TaskState::working));
    clock.advance(std::chrono::seconds(301));  // "old" is 10 min 1 s old, "newer" 5 min 1 s
    EXPECT_FALSE(store.get("old"));
    EXPECT_TRUE(store.get("newer"));
    clock.advance(std::chrono::hours(5));
    EXPECT_FALSE(store.get("newer"));
    EXPECT_TRUE(store.get("running"));
    EXPECT_EQ(store.size(), 1u);
}

// A task that waits for its client has no run: if the client never answers, it must not
// stay for good. Waiting tasks have their own count and age, apart from finished ones; a
// waiting task that is continued runs again, and one that then finishes is a finished one.
TEST(TaskStore, WaitingTasksAreEvictedByTheirOwnCountAndAge) {
    FakeClock clock;
    srv::InMemoryTaskStoreOptions o;
    o.max_waiting_tasks = 2;
    o.waiting_ttl = std::chrono::hours(2);
    o.max_finished_tasks = 100;
    o.finished_ttl = std::chrono::hours(1);
    o.clock = clock.fn();
    srv::InMemoryTaskStore store(o);
    store.save(task("input-0", TaskState::input_required));
    store.save(task("auth-1", TaskState::auth_required));
    for (int i = 0; i < 5; ++i) store.save(task("done-" + std::to_string(i), TaskState::completed));
    EXPECT_EQ(store.waiting_count(), 2u);
    EXPECT_EQ(store.finished_count(), 5u);
    store.save(task("input-2", TaskState::input_required));  // over the count: the first waiting one goes
    EXPECT_FALSE(store.get("input-0"));
    EXPECT_TRUE(store.get("auth-1"));
    EXPECT_EQ(store.waiting_count(), 2u);
    EXPECT_EQ(store.finished_count(), 5u);

    // Continued: it runs, and no count or age evicts it, until it waits again.
    EXPECT_TRUE(store.update("auth-1", [](a2a::Task& t) { t.status.state = TaskState::working; }));
    EXPECT_EQ(store.waiting_count(), 1u);
    store.save(task("input-3", TaskState::input_required));
    store.save(task("input-4", TaskState::input_required));
    EXPECT_FALSE(store.get("input-2"));
    clock.advance(std::chrono::hours(5));
    EXPECT_FALSE(store.get("input-3"));
    EXPECT_FALSE(store.get("done-0"));  // finished ones went by their own, shorter age
    auto running = store.get("auth-1");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->status.state, TaskState::working);
    EXPECT_EQ(store.waiting_count(), 0u);
    EXPECT_EQ(store.finished_count(), 0u);

    // Waiting, then changed while it waits (a message for it), then finished: it keeps its
    // place while it waits, and joins the finished ones when it ends.
    EXPECT_TRUE(store.update("auth-1", [](a2a::Task& t) { t.status.state = TaskState::input_required; }));
    clock.advance(std::chrono::minutes(90));
    EXPECT_TRUE(store.update("auth-1", [](a2a::Task& t) { t.history->push_back(user_message("more", t.id, "ctx")); }));
    clock.advance(std::chrono::minutes(31));  // two hours and a minute since it began to wait
    EXPECT_FALSE(store.get("auth-1"));
    store.save(task("input-5", TaskState::input_required));
    EXPECT_TRUE(store.update("input-5", [](a2a::Task& t) { t.status.state = TaskState::completed; }));
    EXPECT_EQ(store.waiting_count(), 0u);
    EXPECT_EQ(store.finished_count(), 1u);
    auto done = store.get("input-5");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status.state, TaskState::completed);
    EXPECT_EQ(store.size(), 1u);
}

// Beyond the byte budget the oldest finished tasks go, whatever the count allows; the
// newest finished task stays even when it alone is over the budget. The byte count
// follows every change: a finished task changed, run again, or removed.
TEST(TaskStore, FinishedTasksAreEvictedOldestFirstBeyondTheByteBudget) {
    auto sized = [](std::string id, TaskState state, std::size_t text) {
        auto t = task(std::move(id), state);
        t.metadata = json::object{{"pad", std::string(text, 'x')}};
        return t;
    };
    srv::InMemoryTaskStoreOptions o;
    o.max_finished_bytes = 10'000;
    srv::InMemoryTaskStore store(o);
    for (int i = 0; i < 4; ++i) store.save(sized("small-" + std::to_string(i), TaskState::completed, 2'000));
    EXPECT_EQ(store.finished_count(), 4u);
    std::size_t four = store.finished_bytes();
    EXPECT_GT(four, 8'000u);
    EXPECT_LE(four, 10'000u);
    store.save(sized("large", TaskState::completed, 3'000));  // over: the two oldest go
    EXPECT_FALSE(store.get("small-0"));
    EXPECT_FALSE(store.get("small-1"));
    EXPECT_TRUE(store.get("small-2"));
    EXPECT_LE(store.finished_bytes(), 10'000u);
    store.save(sized("huge", TaskState::failed, 50'000));  // alone over the budget
    EXPECT_EQ(store.finished_count(), 1u);
    ASSERT_TRUE(store.get("huge"));
    EXPECT_GT(store.finished_bytes(), 50'000u);
    // Shrunk while finished, run again, finished again, removed: the count follows.
    EXPECT_TRUE(store.update("huge", [](a2a::Task& t) { (*t.metadata)["pad"] = "x"; }));
    std::size_t one = store.finished_bytes();
    EXPECT_LT(one, 1'000u);
    EXPECT_TRUE(store.update("huge", [](a2a::Task& t) { t.status.state = TaskState::working; }));
    EXPECT_EQ(store.finished_bytes(), 0u);
    store.save(sized("other", TaskState::completed, 100));
    EXPECT_TRUE(store.update("huge", [](a2a::Task& t) { t.status.state = TaskState::completed; }));
    EXPECT_EQ(store.finished_count(), 2u);
    store.remove("huge");
    store.remove("other");
    EXPECT_EQ(store.finished_count(), 0u);
    EXPECT_EQ(store.finished_bytes(), 0u);
}

// A finished task reads back however deep its values nest, also past the depth that a
// request may have (its metadata sits a few levels down in the task).
TEST(TaskStore, FinishedTaskReadsBackHoweverDeepItsValuesNest) {
    for (int depth : {28, 40, 300}) {
        SCOPED_TRACE(depth);
        json::value v = "leaf";
        for (int i = 0; i < depth; ++i) v = json::object{{"k", std::move(v)}};
        srv::InMemoryTaskStore store;
        auto t = task("deep", TaskState::completed);
        t.metadata = v.as_object();
        store.save(t);
        auto back = store.get("deep");
        ASSERT_TRUE(back);
        EXPECT_EQ(json::value(*back->metadata), v);
    }
}

TEST(TaskStore, FinishedTaskReadsBackAsStoredAndCanStillBeChangedOrRemoved) {
    srv::InMemoryTaskStore store;
    auto original = task("t", TaskState::completed, 5);
    original.metadata = json::object{{"n", 1.5}, {"nested", json::object{{"k", json::array{1, "x", nullptr}}}}};
    store.save(original);
    auto back = store.get("t");
    ASSERT_TRUE(back);
    EXPECT_EQ(json::value_from(*back), json::value_from(original));
    // A change keeps its finished form; moving it out of a terminal state makes it live.
    EXPECT_TRUE(store.update("t", [](a2a::Task& t) { (*t.metadata)["seen"] = true; }));
    EXPECT_EQ(store.get("t")->metadata->at("seen"), true);
    EXPECT_EQ(store.finished_count(), 1u);
    EXPECT_TRUE(store.update("t", [](a2a::Task& t) { t.status.state = TaskState::working; }));
    EXPECT_EQ(store.finished_count(), 0u);
    EXPECT_EQ(store.get("t")->status.state, TaskState::working);
    store.save(task("t", TaskState::completed));
    store.remove("t");
    EXPECT_FALSE(store.get("t"));
    EXPECT_EQ(store.finished_count(), 0u);
    EXPECT_FALSE(store.update("t", [](a2a::Task&) { ADD_FAILURE() << "no task to change"; }));
}

TEST(TaskStore, AHintedUpdateFindsItsOwnTaskThroughSettlingRemovalAndANewRun) {
    srv::InMemoryTaskStore store;
    auto add_part = [](std::string text) {
        return [text](a2a::Task& t) {
            if (!t.artifacts) t.artifacts.emplace(1);
            (*t.artifacts)[0].parts.emplace_back(a2a::TextPart{text, std::nullopt});
        };
    };
    auto texts = [&](const std::string& id) {
        std::vector<std::string> out;
        if (auto t = store.get(id); t && t->artifacts)
            for (auto& p : (*t->artifacts)[0].parts) out.push_back(std::get<a2a::TextPart>(p).text);
        return out;
    };
    srv::TaskStore::UpdateHint hint;
    EXPECT_FALSE(store.update_with_hint("t", [](a2a::Task&) { ADD_FAILURE() << "no task yet"; }, hint));
    store.save(task("t", TaskState::working));
    store.save(task("u", TaskState::working));
    EXPECT_TRUE(store.update_with_hint("t", add_part("a"), hint));
    EXPECT_TRUE(store.update_with_hint("t", add_part("b"), hint));
    // The same hint given for another task changes that task, not the hinted one.
    EXPECT_TRUE(store.update_with_hint("u", add_part("x"), hint));
    EXPECT_TRUE(store.update_with_hint("t", add_part("c"), hint));
    EXPECT_EQ(texts("t"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(texts("u"), (std::vector<std::string>{"x"}));
    // Settled by another caller: the hinted update changes the stored form.
    store.update("t", [](a2a::Task& t) { t.status.state = TaskState::completed; });
    EXPECT_TRUE(store.update_with_hint("t", add_part("d"), hint));
    EXPECT_EQ(texts("t"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(store.finished_count(), 1u);
    // Running again, removed, then run anew under its id: each time the task that is
    // stored now is the one changed.
    EXPECT_TRUE(store.update_with_hint("t", [](a2a::Task& t) { t.status.state = TaskState::working; }, hint));
    EXPECT_TRUE(store.update_with_hint("t", add_part("e"), hint));
    store.remove("t");
    EXPECT_FALSE(store.update_with_hint("t", [](a2a::Task&) { ADD_FAILURE() << "removed"; }, hint));
    store.save(task("t", TaskState::working));
    EXPECT_TRUE(store.update_with_hint("t", add_part("new"), hint));
    EXPECT_EQ(texts("t"), (std::vector<std::string>{"new"}));
    store.remove("t");
    store.save(task("t", TaskState::working));
    EXPECT_TRUE(store.update_with_hint("t", add_part("newer"), hint));
    EXPECT_EQ(texts("t"), (std::vector<std::string>{"newer"}));
    // Completed through the hint: settled, evicted by count like any other.
    EXPECT_TRUE(store.update_with_hint("t", [](a2a::Task& t) { t.status.state = TaskState::completed; }, hint));
    EXPECT_EQ(store.finished_count(), 1u);
    EXPECT_EQ(store.get("t")->status.state, TaskState::completed);
}

TEST(TaskStore, CompletedHundredChunkTaskCostsAtMostEightKilobytes) {
    constexpr int kTasks = 2000;
    srv::InMemoryTaskStore store;
    // Warm the allocator so the figure is the store's own growth.
    { auto warm = task("warm", TaskState::completed, 100); store.save(warm); store.remove("warm"); }
    auto before = mallinfo2().uordblks;
    for (int i = 0; i < kTasks; ++i) {
        auto id = velk::uuid4();
        store.save(task(id, TaskState::completed, 100));
    }
    auto after = mallinfo2().uordblks;
    EXPECT_EQ(store.size(), static_cast<std::size_t>(kTasks));
    double per_task = static_cast<double>(after - before) / kTasks;
    EXPECT_LE(per_task, 8192.0) << "bytes per stored task: " << per_task;
    RecordProperty("bytes_per_task", std::to_string(per_task));
}

TEST(TaskStore, GetOfAnEvictedTaskAnswersTaskNotFound) {
    srv::InMemoryTaskStoreOptions o;
    o.max_finished_tasks = 2;
    auto store = std::make_shared<srv::InMemoryTaskStore>(o);
    class Completes : public srv::AgentExecutor {
    public:
        boost::asio::awaitable<void> execute(srv::RequestContext& c, srv::EventQueue& q) override {
            srv::TaskUpdater u(q, c.task_id, c.context_id);
            co_await u.submit();
            co_await u.complete();
        }
        boost::asio::awaitable<void> cancel(srv::RequestContext&, srv::EventQueue&) override { co_return; }
    };
    auto handler = std::make_shared<srv::DefaultRequestHandler>(std::make_shared<Completes>(), store);
    srv::JsonRpcHandler rpc(handler);
    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        std::vector<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            auto params = send_params(user_message("q" + std::to_string(i)));
            auto result = co_await handler->on_message_send(std::move(params));
            ids.push_back(std::get<a2a::Task>(result).id);
        }
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            json::object req{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tasks/get"}, {"params", {{"id", ids[i]}}}};
            auto text = json::serialize(req);
            auto outcome = co_await rpc.handle(std::move(text));
            auto& body = std::get<srv::RpcReply>(outcome).body;
            if (i == 0) EXPECT_EQ(body.at("error").at("code"), -32001);
            else EXPECT_EQ(body.at("result").at("status").at("state"), "completed");
        }
    });
}

// Loops on several threads share one store: each runs its own tasks through many changes
// to the end while the others read. The count bound holds and every finished task that is
// kept reads back whole.
TEST(TaskStore, ThreadsSharingTheStoreKeepItBoundedAndWhole) {
    constexpr int kThreads = 4, kTasksEach = 300, kChanges = 20;
    srv::InMemoryTaskStoreOptions o;
    o.max_finished_tasks = 100;
    srv::InMemoryTaskStore store(o);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTasksEach; ++i) {
                auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
                store.save(task(id, TaskState::working));
                // Half the threads update as a run does, with a hint kept for the task.
                srv::TaskStore::UpdateHint hint;
                auto update = [&](const std::function<void(a2a::Task&)>& change) {
                    if (t % 2) store.update_with_hint(id, change, hint);
                    else store.update(id, change);
                };
                for (int c = 0; c < kChanges; ++c)
                    update([c](a2a::Task& task) {
                        if (!task.artifacts) task.artifacts.emplace(1);
                        (*task.artifacts)[0].parts.emplace_back(a2a::TextPart{"c" + std::to_string(c), std::nullopt});
                    });
                update([](a2a::Task& task) { task.status.state = TaskState::completed; });
                // Someone else's task, finished or evicted: whole or not there at all.
                auto other = "t" + std::to_string((t + 1) % kThreads) + "-" + std::to_string(i);
                if (auto got = store.get(other); got && got->artifacts && (*got->artifacts)[0].parts.size() != kChanges &&
                                                  got->status.state == TaskState::completed)
                    ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(store.finished_count(), 100u);
    EXPECT_EQ(store.size(), 100u);
    int kept = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kTasksEach; ++i) {
            auto got = store.get("t" + std::to_string(t) + "-" + std::to_string(i));
            if (!got) continue;
            ++kept;
            EXPECT_EQ(got->status.state, TaskState::completed);
            ASSERT_TRUE(got->artifacts);
            EXPECT_EQ((*got->artifacts)[0].parts.size(), static_cast<std::size_t>(kChanges));
        }
    EXPECT_EQ(kept, 100);
}
