// The event queue, task updater, task manager (with its terminal-state rule) and the
// history helpers, without any I/O.

#include "kit_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

using namespace a2a_test;
using a2a::TaskState;

namespace {

// Builds a status event for context "ctx". With an empty `text` the status message stays unset
// rather than becoming an empty message, so tests that pass no text add nothing to a task's
// history. `final` is only the event's flag: `status("t", TaskState::canceled)` has a terminal
// state with the flag off, a combination several tests below depend on.
srv::Event status(const std::string& task, TaskState state, bool final = false, std::string text = {}) {
    a2a::TaskStatusUpdateEvent e;
    e.task_id = task;
    e.context_id = "ctx";
    e.status.state = state;
    if (!text.empty()) e.status.message = srv::new_agent_text_message(text, "ctx", task);
    e.final = final;
    return e;
}

// Builds an artifact event with exactly one text part. `append` has three meanings to the tests:
// unset, explicitly false and true, so it is passed on as an optional and not flattened to a bool.
srv::Event artifact(const std::string& task, const std::string& id, const std::string& text,
                    std::optional<bool> append = std::nullopt) {
    a2a::TaskArtifactUpdateEvent e;
    e.task_id = task;
    e.context_id = "ctx";
    e.artifact.artifact_id = id;
    e.artifact.parts.emplace_back(a2a::TextPart{text, std::nullopt});
    e.append = append;
    return e;
}

// Works for status events only: `std::get` throws `std::bad_variant_access` on a message, task or
// artifact event.
TaskState state_of(const srv::Event& e) { return std::get<a2a::TaskStatusUpdateEvent>(e).status.state; }

}  // namespace

TEST(EventQueue, KeepsOrderAndTapsSeeOnlyLaterEvents) {
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        srv::EventQueue q;
        // This event goes in before the tap exists, so it counts for the queue's own reader alone:
        // three events there, two in the tap.
        co_await q.enqueue_event(status("t", TaskState::submitted));
        auto tap = q.tap();
        co_await q.enqueue_event(status("t", TaskState::working));
        co_await q.enqueue_event(status("t", TaskState::completed, true));

        auto own = drain(q);
        EXPECT_EQ(own.size(), 3u);
        auto tapped = drain(tap);
        // The gtest `ASSERT_*` macros leave with a plain `return`, which a coroutine may not
        // contain, so coroutine bodies use the `CO_ASSERT_*` forms. The size must hold before the
        // two elements are indexed.
        CO_ASSERT_EQ(tapped.size(), 2u);
        EXPECT_EQ(state_of(tapped[0]), TaskState::working);
        EXPECT_EQ(state_of(tapped[1]), TaskState::completed);
    });
}

// Events keep their order through the queue's small first blocks, its full-size blocks,
// and a queue emptied and filled again.
TEST(EventQueue, KeepsOrderAcrossBlocksAndRefills) {
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        srv::EventQueue q;
        // The two counters double as payload: each event's text is its push number, so comparing
        // it with `popped` shows a lost, repeated or reordered event at the exact place where it
        // happens.
        int pushed = 0, popped = 0;
        // Runs of pushes, then pops: within the first block, across it, across several
        // blocks with reads between, down to empty and up again.
        const std::vector<std::pair<int, int>> runs{{1, 1}, {3, 2}, {2, 0}, {40, 20}, {0, 23}, {17, 17}, {33, 10}, {0, 23}};
        // The sizes after each run are 0, 1, 3, 23, 0, 0, 23 and 0. Pushes and pops both add up to
        // 96, and no run pops more than is held; keep both true when changing the table, or the
        // checks in and after the loop fail.
        for (auto [push, pop] : runs) {
            for (int i = 0; i < push; ++i) co_await q.enqueue_event(artifact("t", "a", std::to_string(pushed++)));
            for (int i = 0; i < pop; ++i) {
                // Taken out, or read in place and dropped, in turns.
                std::optional<srv::Event> taken;
                // Points into the queue's own storage, so it is good only until that event is
                // removed.
                const srv::Event* e = q.front();
                if (i % 2 == 0) {
                    taken = q.try_dequeue_event();
                    CO_ASSERT_TRUE(taken.has_value());
                    // `taken` now owns the event and the pointer from `front()` is stale, so `e`
                    // is moved over to the owned copy. `taken` is declared outside this block so
                    // that it outlives the checks below.
                    e = &*taken;
                }
                CO_ASSERT_TRUE(e != nullptr);
                auto& update = std::get<a2a::TaskArtifactUpdateEvent>(*e);
                EXPECT_EQ(std::get<a2a::TextPart>(update.artifact.parts.at(0)).text, std::to_string(popped++));
                // The in-place turn removes its event only here, after the text has been compared,
                // because `update` still refers to the queue's storage until then.
                if (i % 2 == 1) q.pop();
            }
            EXPECT_EQ(q.size(), static_cast<std::size_t>(pushed - popped));
        }
        EXPECT_EQ(popped, pushed);
        // An empty open queue answers the non-waiting reads at once, with an empty optional here
        // and a null pointer from `front()`.
        EXPECT_FALSE(q.try_dequeue_event().has_value());
        EXPECT_EQ(q.front(), nullptr);
    });
}

TEST(EventQueue, CloseLetsReadersDrainThenEndsAndDropsLaterEvents) {
    LogCapture logs("a2a.server.events.event_queue");
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        srv::EventQueue q;
        // Made before the close on purpose: the close has to reach a tap that already exists and
        // already holds an event.
        auto tap = q.tap();
        co_await q.enqueue_event(status("t", TaskState::working));
        q.close();
        EXPECT_TRUE(tap.is_closed());
        // Enqueueing on a closed queue neither throws nor waits. The event is dropped, and the
        // warning checked at the end of the test is the only trace of it.
        co_await q.enqueue_event(status("t", TaskState::completed));
        auto first = co_await tap.dequeue_event();
        CO_ASSERT_TRUE(first);
        EXPECT_EQ(state_of(*first), TaskState::working);
        // Closed and drained, the tap returns an empty optional straight away. On an open queue
        // the same call would wait for an event, and this coroutine has no other one to supply it.
        EXPECT_FALSE(co_await tap.dequeue_event());
        EXPECT_EQ(q.size(), 1u);  // the event before close stays readable
        // A tap taken from a queue that is already closed starts out closed, so its reader ends
        // instead of waiting for events that can't come.
        EXPECT_TRUE(q.tap().is_closed());
    });
    EXPECT_TRUE(logs.contains(velk::logging::WARNING, "Queue is closed. Event will not be enqueued."));
}

TEST(EventQueue, ReaderWaitsForTheNextEvent) {
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        srv::EventQueue q;
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<TaskState> seen;
        bool reader_done = false;
        // The reader refers to `q`, `seen` and `reader_done` in this frame, so it has to finish
        // before the frame ends. The close and the last `yield_loop()` see to that: an empty
        // optional ends its loop.
        boost::asio::co_spawn(ex, [&]() -> boost::asio::awaitable<void> {
            while (auto e = co_await q.dequeue_event()) seen.push_back(state_of(*e));
            reader_done = true;
        }, boost::asio::detached);
        // Gives the spawned reader a turn, so that it is already waiting on the empty queue when
        // the event arrives. Without this the test could pass with the reader simply finding an
        // event ready.
        co_await yield_loop();
        EXPECT_TRUE(seen.empty());
        co_await q.enqueue_event(status("t", TaskState::working));
        co_await yield_loop();
        EXPECT_EQ(seen, std::vector<TaskState>{TaskState::working});
        // Nothing is queued at this point, so the close itself has to wake the waiting reader.
        q.close();
        co_await yield_loop();
        EXPECT_TRUE(reader_done);
    });
}

namespace {

// An unbuffered queue whose taps hold two events each.
srv::EventQueue small_unbuffered_queue() {
    srv::EventQueueOptions o;
    o.max_queue_size = 2;
    // With buffering off the queue keeps no events for itself, so the limit of two is felt through
    // its taps. A buffered queue that nobody reads would fill up and hold the producer back too.
    o.buffered = false;
    return srv::EventQueue(o);
}

// Starts a producer that puts `n` status events on `q`, counting each in `sent`.
void produce(boost::asio::any_io_executor ex, srv::EventQueue& q, int n, int& sent) {
    // The coroutine is detached and keeps references to `q` and `sent`, so the caller must let it
    // send all `n` events before either goes out of scope. `n` is captured by value.
    boost::asio::co_spawn(ex, [&q, n, &sent]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
            co_await q.enqueue_event(status("t", TaskState::working));
            // Reached only once the enqueue has completed, so an event still held back is not
            // counted.
            ++sent;
        }
    }, boost::asio::detached);
}

}  // namespace

TEST(EventQueue, FullTapHoldsTheProducerBackUntilItsReaderTakesOne) {
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        auto q = small_unbuffered_queue();
        auto tap = q.tap();
        auto ex = co_await boost::asio::this_coro::executor;
        int sent = 0;
        produce(ex, q, 4, sent);
        co_await yield_loop();
        // Four were asked for and the tap holds two, so the third enqueue is waiting. Each removal
        // below lets exactly one more through: the count goes to 3, then to 4.
        EXPECT_EQ(sent, 2);
        EXPECT_EQ(q.size(), 0u);  // unbuffered: only the tap holds events
        (void)tap.try_dequeue_event();
        co_await yield_loop();
        EXPECT_EQ(sent, 3);
        tap.pop();  // an event read in place and dropped makes room too
        co_await yield_loop();
        EXPECT_EQ(sent, 4);
        EXPECT_EQ(tap.size(), 2u);
        // A tap whose reader is gone no longer holds the producer.
        produce(ex, q, 1, sent);
        co_await yield_loop();
        // The tap is full again with the third and fourth events, so the fifth waits until the tap
        // is closed.
        EXPECT_EQ(sent, 4);
        tap.close();
        co_await yield_loop();
        EXPECT_EQ(sent, 5);
    });
}

// A producer held back by a tap's tap goes on when that reader takes an event, and only
// once no queue below it is full.
TEST(EventQueue, AProducerHeldBackByATapOfATapGoesOnWhenItsReaderTakesOne) {
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        auto q = small_unbuffered_queue();
        auto tap = q.tap();
        // The events pass down a chain, from `q` to `tap` to `inner`, and both taps hold two. `q`
        // itself holds none, so the producer's progress depends on the fuller of the two.
        auto inner = tap.tap();
        auto ex = co_await boost::asio::this_coro::executor;
        int sent = 0;
        produce(ex, q, 4, sent);
        co_await yield_loop();
        EXPECT_EQ(sent, 2);
        (void)inner.try_dequeue_event();  // the middle tap is still full
        co_await yield_loop();
        // `inner` now holds one but `tap` still holds two, so room at the bottom of the chain
        // alone is not enough.
        EXPECT_EQ(sent, 2);
        tap.pop();
        co_await yield_loop();
        // Both taps had one event, so the third goes through and fills both to two again.
        EXPECT_EQ(sent, 3);
        (void)tap.try_dequeue_event();
        co_await yield_loop();
        EXPECT_EQ(sent, 3);  // now the inner tap is full again
        (void)inner.try_dequeue_event();
        co_await yield_loop();
        // After the two reads both taps have room for one, and the fourth and last event goes in.
        // The producer is then done, so its references to `q` and `sent` are no longer in use when
        // the frame ends.
        EXPECT_EQ(sent, 4);
    });
}

// An update that a reader dropped lends its storage to the next one made on the thread;
// what a filler need not set (parts, metadata, extensions) comes empty, and an update
// read out by value lends nothing.
TEST(EventQueue, ADroppedArtifactUpdateLendsItsStorageToTheNextOne) {
    // What earlier tests on this thread left is taken first (a thread keeps at most 64).
    for (int i = 0; i < 64; ++i) {
        srv::EventBox left;
        srv::take_spare_artifact_update(left);
    }
    srv::EventQueue q;
    // The task id has 30 characters, too many for the usual in-object storage of short strings, so
    // its text lies in a heap block. That makes the address from `data()` a usable mark for
    // telling whether the storage was reused.
    auto e = std::get<a2a::TaskArtifactUpdateEvent>(artifact("task-with-a-long-id-0000000001", "artifact-0001", "text"));
    e.artifact.name = "a name longer than fifteen";
    e.artifact.metadata = boost::json::object{{"k", 1}};
    e.artifact.extensions = std::vector<std::string>{"ext"};
    e.metadata = boost::json::object{{"m", 2}};
    srv::Event event(std::move(e));
    ASSERT_TRUE(q.try_enqueue_event(event));
    ASSERT_NE(q.front(), nullptr);
    // Kept only to compare addresses. After the `pop()` the event is no longer the queue's, so
    // this pointer must not be read through.
    const char* kept = std::get<a2a::TaskArtifactUpdateEvent>(*q.front()).task_id.data();
    q.pop();  // dropped by its reader

    srv::EventBox slot;
    auto& spare = srv::take_spare_artifact_update(slot);
    EXPECT_EQ(spare.task_id.data(), kept);  // the same storage, not a new block
    EXPECT_TRUE(spare.artifact.parts.empty());
    EXPECT_FALSE(spare.artifact.metadata);
    EXPECT_FALSE(spare.artifact.extensions);
    EXPECT_FALSE(spare.metadata);
    ASSERT_TRUE(slot && std::holds_alternative<a2a::TaskArtifactUpdateEvent>(*slot));

    // None is left: the next one is a new, empty update.
    srv::EventBox other;
    // `slot` still holds the one spare that the drop produced, so this call has nothing to reuse.
    auto& fresh = srv::take_spare_artifact_update(other);
    EXPECT_TRUE(fresh.task_id.empty());
    EXPECT_FALSE(fresh.artifact.name);

    // Taken by value, an update is its reader's: its box comes back without its storage.
    srv::Event taken = artifact("t", "a", "x");
    ASSERT_TRUE(q.try_enqueue_event(taken));
    // The returned event is a temporary that dies at the end of this statement. Unlike the `pop()`
    // above, this leaves nothing to reuse, so the next update has an empty task id rather than
    // "t".
    ASSERT_TRUE(q.try_dequeue_event());
    srv::EventBox third;
    EXPECT_TRUE(srv::take_spare_artifact_update(third).task_id.empty());
}

// A boxed update reaches every tap (the other taps get copies of their own), a filter
// may drop it, and a full queue leaves the box with its caller.
TEST(EventQueue, BoxedUpdatesReachEveryTapInOrder) {
    srv::EventQueue q(srv::EventQueueOptions{.max_queue_size = 3, .buffered = false});
    // The filter reads the event as an artifact update with `std::get`, so only artifact updates
    // may be put on this queue.
    q.set_filter([](srv::Event& e) {
        return std::get<a2a::TaskArtifactUpdateEvent>(e).artifact.artifact_id != "dropped";
    });
    auto first = q.tap(), second = q.tap();
    // Fills a recycled update and offers it to the queue. The result says whether the queue took
    // the box, not whether a reader will see the event: a filtered event and one sent after the
    // close both return true.
    auto send = [&](const std::string& id, const std::string& text) {
        srv::EventBox box;
        auto& e = srv::take_spare_artifact_update(box);
        e.task_id = "task-with-a-long-id-0000000001";
        e.context_id = "ctx";
        e.artifact.artifact_id = id;
        // A reused update comes with parts, metadata and extensions emptied, but its other fields
        // are for the filler to set. Hence the explicit resets here and below, even for fields
        // this event doesn't use.
        e.artifact.name = std::nullopt;
        e.artifact.description = std::nullopt;
        e.artifact.parts.emplace_back(a2a::TextPart{text, std::nullopt});
        e.append = true;
        e.last_chunk = std::nullopt;
        bool taken = q.try_enqueue_event(box);
        EXPECT_EQ(taken, !box);  // taken with its box, or left whole with its caller
        return taken;
    };
    EXPECT_TRUE(send("a", "one"));
    // The filter rejects this one, yet the box is taken. It uses no room in the taps, so two more
    // still fit after it before the limit of three is reached.
    EXPECT_TRUE(send("dropped", "not seen"));
    EXPECT_TRUE(send("a", "two"));
    EXPECT_TRUE(send("a", "three"));
    EXPECT_FALSE(send("a", "four"));  // each tap holds three
    // The same loop for both taps: emptying the first must leave the second with its full three
    // events, which shows that they don't share one buffer.
    for (auto* tap : {&first, &second}) {
        std::vector<std::string> texts;
        while (auto* e = tap->front()) {
            auto& u = std::get<a2a::TaskArtifactUpdateEvent>(*e);
            EXPECT_EQ(u.task_id, "task-with-a-long-id-0000000001");
            texts.push_back(std::get<a2a::TextPart>(u.artifact.parts.at(0)).text);
            // `u` refers to the event inside the tap, so the text is copied out before this
            // removes it. The loop ends when `front()` returns null on the empty tap.
            tap->pop();
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
    }
    q.close();
    EXPECT_TRUE(send("a", "after close"));  // dropped, as an event is on a closed queue
    EXPECT_EQ(first.front(), nullptr);
}

TEST(EventQueue, FilterMayDropEvents) {
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        srv::EventQueue q;
        // Returning false drops the event. The filter is set on `q` alone, yet both `q` and its
        // tap end up with one event, so it acts before the event is handed out to either.
        q.set_filter([](srv::Event& e) { return state_of(e) != TaskState::failed; });
        auto tap = q.tap();
        co_await q.enqueue_event(status("t", TaskState::working));
        co_await q.enqueue_event(status("t", TaskState::failed));
        EXPECT_EQ(drain(q).size(), 1u);
        EXPECT_EQ(drain(tap).size(), 1u);
    });
}

TEST(EventQueue, CancelledReaderGetsOperationAbortedAndQueueStaysUsable) {
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        srv::EventQueue q;
        auto ex = co_await boost::asio::this_coro::executor;
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        std::exception_ptr error;
        bool finished = false;
        // The read waits on an empty queue and is meant to end by cancellation. Its exception is
        // not caught here but goes to the completion handler, which keeps it for the checks below.
        boost::asio::co_spawn(ex, [&]() -> boost::asio::awaitable<void> { (void)co_await q.dequeue_event(); },
                              boost::asio::bind_cancellation_slot(signal->slot(), [&](std::exception_ptr e) {
                                  error = e;
                                  finished = true;
                              }));
        co_await yield_loop();
        // Terminal is the cancellation type that a coroutine started by `co_spawn` reacts to by
        // default; the weaker types would be filtered out and the read would go on waiting.
        signal->emit(boost::asio::cancellation_type::terminal);
        co_await yield_loop();
        EXPECT_TRUE(finished);
        EXPECT_TRUE(velk::is_cancellation(error));
        co_await q.enqueue_event(status("t", TaskState::working));
        // The cancelled read must leave no waiter behind that swallows the next event: this one
        // stays in the queue.
        EXPECT_EQ(q.size(), 1u);
    });
}

TEST(EventQueue, FinalEventRule) {
    a2a::Task done;
    done.status.state = TaskState::completed;
    a2a::Task running;
    running.status.state = TaskState::working;
    // The table covers the rule by kind of event. A message is final; a status is final by its
    // flag or by a terminal state, either being enough; a task is final by its state; an artifact
    // is not final.
    struct Case {
        const char* name;
        srv::Event event;
        bool final;
    } cases[] = {
        {"message", srv::new_agent_text_message("hi"), true},
        {"final working", status("t", TaskState::working, true), true},
        {"working", status("t", TaskState::working), false},
        {"canceled without flag", status("t", TaskState::canceled), true},
        {"auth-required final", status("t", TaskState::auth_required, true), true},
        {"terminal task", done, true},
        {"running task", running, false},
        {"artifact", artifact("t", "a", "x"), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(srv::is_final_event(c.event), c.final);
    }
}

TEST(TaskUpdater, ReportsEachStateWithItsFinalFlagAndATimestamp) {
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        srv::EventQueue q;
        srv::TaskUpdater u(q, "task-1", "ctx-1");
        co_await u.submit();
        co_await u.start_work();
        co_await u.update_status(TaskState::auth_required, srv::new_agent_text_message("x"), true);
        co_await u.complete(srv::new_agent_text_message("done"));
        co_await u.failed();
        co_await u.cancel();
        co_await u.reject();
        co_await u.requires_input();
        auto events = status_events(drain(q));
        // The rows stand in the order of the calls above and are matched by index, so a call added
        // or moved needs the same change here. `requires_input()` is the one late state reported
        // as not final.
        struct Want {
            TaskState state;
            bool final;
        } want[] = {{TaskState::submitted, false}, {TaskState::working, false},
                    {TaskState::auth_required, true}, {TaskState::completed, true},
                    {TaskState::failed, true},     {TaskState::canceled, true},
                    {TaskState::rejected, true},   {TaskState::input_required, false}};
        EXPECT_EQ(events.size(), std::size(want));
        // Bounded by both sizes, because the size check above doesn't stop the test and a missing
        // event must not lead to a read past the end.
        for (std::size_t i = 0; i < events.size() && i < std::size(want); ++i) {
            SCOPED_TRACE(std::string(a2a::to_string(want[i].state)));
            EXPECT_EQ(events[i].task_id, "task-1");
            EXPECT_EQ(events[i].context_id, "ctx-1");
            EXPECT_EQ(events[i].status.state, want[i].state);
            EXPECT_EQ(events[i].final, want[i].final);
            CO_ASSERT_TRUE(events[i].status.timestamp);
            // 2025-06-01T12:00:00.123456+00:00
            EXPECT_EQ(events[i].status.timestamp->size(), 32u);
            // Date, time and six fraction digits take 26 characters (10 + 1 + 8 + 1 + 6), so the
            // UTC offset starts at index 26 and its six characters bring the length to 32.
            EXPECT_EQ(events[i].status.timestamp->substr(26), "+00:00");
        }
        if (events.size() > 3) {
            EXPECT_EQ(first_text(events[3].status.message), "done");
        }
    });
}

TEST(TaskUpdater, AddArtifactCarriesFlagsAndMakesAnIdWhenNoneGiven) {
    velk::run_sync([]() -> boost::asio::awaitable<void> {
        srv::EventQueue q;
        srv::TaskUpdater u(q, "task-1", "ctx-1");
        std::vector<a2a::Part> parts{a2a::TextPart{"x", std::nullopt}};
        co_await u.add_artifact(parts, "art-1", "name", std::nullopt, true, false);
        co_await u.add_artifact(parts);
        auto events = artifact_events(drain(q));
        EXPECT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].artifact.artifact_id, "art-1");
        EXPECT_EQ(events[0].artifact.name, "name");
        EXPECT_EQ(events[0].append, true);
        // Compares an optional with false, and an empty optional is not equal to false. This shows
        // that an explicit false is carried through rather than lost.
        EXPECT_EQ(events[0].last_chunk, false);
        EXPECT_EQ(events[1].artifact.artifact_id.size(), 36u);
        // On an optional this checks that no value is set, not that the value is false: flags that
        // weren't given stay unset.
        EXPECT_FALSE(events[1].append);
        EXPECT_FALSE(events[1].last_chunk);
        auto m = u.new_agent_message(parts);
        EXPECT_EQ(m.role, a2a::Role::agent);
        EXPECT_EQ(m.task_id, "task-1");
        EXPECT_EQ(m.context_id, "ctx-1");
        EXPECT_EQ(m.message_id.size(), 36u);
    });
}

class TaskManagerTest : public ::testing::Test {
protected:
    // Declared before `manager`, since members are initialised in order and the manager is built
    // from this pointer. Each test gets a new fixture, so no task carries over from one to the
    // next.
    std::shared_ptr<srv::InMemoryTaskStore> store = std::make_shared<srv::InMemoryTaskStore>();
    srv::TaskManager manager{"t", "ctx", store, user_message("hello")};
};

TEST_F(TaskManagerTest, FirstEventCreatesTheTaskWithTheRequestAsHistory) {
    // The store is empty at this point, so the manager has to make the task itself, taking its ids
    // from the event and its first history entry from the request message given to the
    // constructor.
    EXPECT_TRUE(manager.process(status("t", TaskState::submitted)));
    auto task = manager.get_task();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->id, "t");
    EXPECT_EQ(task->context_id, "ctx");
    EXPECT_EQ(task->status.state, TaskState::submitted);
    ASSERT_TRUE(task->history);
    ASSERT_EQ(task->history->size(), 1u);
    EXPECT_EQ(first_text((*task->history)[0]), "hello");
}

TEST_F(TaskManagerTest, StatusMessagesMoveToHistoryAsTheStatusChanges) {
    manager.process(status("t", TaskState::working, false, "step 1"));
    // A status message enters the history only when the next status replaces it. After this call
    // "step 1" is in the history and "step 2" in the status; after the next, the history is
    // "hello", "step 1", "step 2", while "done" stays in the status.
    manager.process(status("t", TaskState::working, false, "step 2"));
    manager.process(status("t", TaskState::completed, true, "done"));
    auto task = manager.get_task();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status.state, TaskState::completed);
    EXPECT_EQ(first_text(task->status.message), "done");
    ASSERT_EQ(task->history->size(), 3u);
    EXPECT_EQ(first_text((*task->history)[1]), "step 1");
    EXPECT_EQ(first_text((*task->history)[2]), "step 2");
}

TEST_F(TaskManagerTest, TerminalStateStaysAndLaterStatusUpdatesAreDroppedWithAWarning) {
    LogCapture logs("a2a.server.tasks.task_manager");
    manager.process(status("t", TaskState::working));
    // The final flag is off here, so it is the state alone that locks the task.
    EXPECT_TRUE(manager.process(status("t", TaskState::canceled, false, "Task was cancelled by client.")));
    // The doubled reports of a cancelled run, and a failure after it.
    EXPECT_FALSE(manager.process(status("t", TaskState::canceled, false, "Task cancelled successfully by client request.")));
    // Nothing gets past a terminal state: not the same state again, not another terminal one, not
    // a return to working. Each refusal returns false and logs one warning.
    EXPECT_FALSE(manager.process(status("t", TaskState::failed, true, "late failure")));
    EXPECT_FALSE(manager.process(status("t", TaskState::working)));
    a2a::Task moved;
    moved.id = "t";
    moved.context_id = "ctx";
    moved.status.state = TaskState::working;
    // A whole task sent as an event is held to the same rule as a status update, which makes this
    // the fourth warning.
    EXPECT_FALSE(manager.process(moved));

    auto task = manager.get_task();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status.state, TaskState::canceled);
    // The first cancel's text survives, so a dropped update leaves the stored message alone as
    // well as the state.
    EXPECT_EQ(first_text(task->status.message), "Task was cancelled by client.");
    auto warnings = logs.messages(velk::logging::WARNING);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0], "Task t is already in terminal state canceled; status update to canceled dropped.");
    EXPECT_EQ(warnings[1], "Task t is already in terminal state canceled; status update to failed dropped.");
}

TEST_F(TaskManagerTest, ArtifactsAppendReplaceAndUnknownAppendIsDropped) {
    LogCapture logs("a2a.server.tasks.task_manager");
    manager.process(artifact("t", "a1", "one"));
    // Append adds a new part to the stored artifact and doesn't join the texts: "a1" ends with the
    // two parts "one" and "two".
    manager.process(artifact("t", "a1", "two", true));
    manager.process(artifact("t", "a2", "other"));
    // Append needs an artifact with that id to add to. There is none, so the event is dropped with
    // the single warning counted below, and no artifact "missing" is made.
    manager.process(artifact("t", "missing", "lost", true));
    manager.process(artifact("t", "a2", "replaced", false));
    auto task = manager.get_task();
    ASSERT_TRUE(task && task->artifacts);
    ASSERT_EQ(task->artifacts->size(), 2u);
    auto& a1 = (*task->artifacts)[0];
    ASSERT_EQ(a1.parts.size(), 2u);
    EXPECT_EQ(std::get<a2a::TextPart>(a1.parts[1]).text, "two");
    // The replacement takes the old one's place, so "a2" is still second, and its part "other" is
    // gone.
    auto& a2 = (*task->artifacts)[1];
    ASSERT_EQ(a2.parts.size(), 1u);
    EXPECT_EQ(std::get<a2a::TextPart>(a2.parts[0]).text, "replaced");
    EXPECT_EQ(task->status.state, TaskState::submitted);  // an artifact first makes a submitted task
    EXPECT_EQ(logs.messages(velk::logging::WARNING).size(), 1u);
}

TEST_F(TaskManagerTest, EventsOfAnotherTaskAreDropped) {
    EXPECT_FALSE(manager.process(status("other", TaskState::working)));
    // The manager is for task "t", so an event for "other" makes no task under either id and
    // nothing is written to the store.
    EXPECT_FALSE(manager.get_task());
    EXPECT_FALSE(store->get("other"));
}

TEST(TaskHistory, HistoryLengthKeepsTheLastMessages) {
    a2a::Task t;
    t.history = std::vector<a2a::Message>{user_message("a"), user_message("b"), user_message("c")};
    // No length and a negative length both keep everything, 0 keeps nothing, and a length beyond
    // the three messages is no error. For 2 the oldest message goes, leaving "b" and "c".
    struct Case {
        std::optional<std::int64_t> length;
        std::vector<std::string> texts;
    } cases[] = {{std::nullopt, {"a", "b", "c"}}, {-1, {"a", "b", "c"}}, {0, {}},
                 {2, {"b", "c"}},                 {3, {"a", "b", "c"}},  {10, {"a", "b", "c"}}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.length ? std::to_string(*c.length) : "none");
        // Every case starts from the same `t`, so the call has to leave its input whole: the case
        // after length 0 still expects "b" and "c".
        auto out = srv::apply_history_length(t, c.length);
        std::vector<std::string> texts;
        for (auto& m : *out.history) texts.push_back(first_text(m));
        EXPECT_EQ(texts, c.texts);
    }
}

TEST(KitUtils, BuildersMakeFreshIdsAndTheExpectedShapes) {
    auto m1 = srv::new_agent_text_message("hi", "c", "t");
    auto m2 = srv::new_agent_text_message("hi");
    EXPECT_NE(m1.message_id, m2.message_id);
    EXPECT_EQ(m1.role, a2a::Role::agent);
    EXPECT_EQ(m1.context_id, "c");
    EXPECT_EQ(m1.task_id, "t");
    // An id that wasn't passed stays unset instead of becoming an empty string.
    EXPECT_FALSE(m2.task_id);
    auto a = srv::new_text_artifact("n", "text", "d");
    EXPECT_EQ(a.name, "n");
    EXPECT_EQ(a.description, "d");
    ASSERT_EQ(a.parts.size(), 1u);
    EXPECT_EQ(std::get<a2a::TextPart>(a.parts[0]).text, "text");
    // The name and text are the same in both, so only a newly made id can tell the two artifacts
    // apart.
    EXPECT_NE(a.artifact_id, srv::new_text_artifact("n", "text").artifact_id);
    auto task = srv::new_task(user_message("q", std::nullopt, "ctx-9"));
    // The context comes from the message, whereas the task id is made anew; since it differs from
    // run to run, only its length is checked.
    EXPECT_EQ(task.context_id, "ctx-9");
    EXPECT_EQ(task.id.size(), 36u);
    EXPECT_EQ(task.status.state, TaskState::submitted);
}
