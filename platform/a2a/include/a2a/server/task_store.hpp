#pragma once
/// @file
/// @brief `TaskStore` and `InMemoryTaskStore`: where the request handler keeps tasks.

#include <a2a/types.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <cstddef>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace velk::a2a::server {

/// @brief Storage of tasks by id.
///
/// @par Thread safety
/// Implementations must allow calls from several threads, so that event loops of one
/// process can share a store.
class TaskStore {
public:
    virtual ~TaskStore() = default;
    /// Inserts or replaces the task under its id.
    virtual void save(Task task) = 0;
    /// A copy of the stored task, or none.
    virtual std::optional<Task> get(const std::string& task_id) const = 0;
    /// Runs `change` on the stored task in place; false (and no call) when there is none.
    virtual bool update(const std::string& task_id, const std::function<void(Task&)>& change) = 0;
    /// Removes the task; nothing happens for an unknown id.
    virtual void remove(const std::string& task_id) = 0;

    /// What a store may keep for a caller between its updates of one task, to find the
    /// task faster the next time. Empty at first; only the store reads it.
    struct UpdateHint {
        std::shared_ptr<void> place;
    };
    /// `update`, for a caller that updates one task many times (a run, once per event) and
    /// keeps `hint` for it. A store that keeps nothing in it updates as `update` does.
    virtual bool update_with_hint(const std::string& task_id, const std::function<void(Task&)>& change,
                                  UpdateHint& hint) {
        (void)hint;
        return update(task_id, change);
    }
};

/// @brief Settings of an `InMemoryTaskStore`.
struct InMemoryTaskStoreOptions {
    /// Finished tasks (in a terminal state: completed, canceled, failed, rejected) kept at
    /// most; beyond it the one that finished first is evicted. At least one is kept.
    std::size_t max_finished_tasks = 10000;
    /// A finished task is evicted this long after it finished.
    std::chrono::steady_clock::duration finished_ttl = std::chrono::hours(1);
    /// Bytes of finished tasks (their JSON text) kept at most: beyond it the ones that
    /// finished first are evicted, so that a few large tasks cannot hold the memory that
    /// the count allows. The last finished task is kept whatever its size.
    std::size_t max_finished_bytes = 256u * 1024u * 1024u;
    /// Tasks waiting for their client (input-required, auth-required) kept at most; beyond
    /// it the one that began to wait first is evicted. Such a task has no run: a client
    /// that never answers would otherwise hold it for good.
    std::size_t max_waiting_tasks = 10000;
    /// A waiting task is evicted this long after it began to wait.
    std::chrono::steady_clock::duration waiting_ttl = std::chrono::hours(24);
    /// Bytes of waiting tasks (their JSON text) kept at most, as `max_finished_bytes`.
    std::size_t max_waiting_bytes = 256u * 1024u * 1024u;
    /// The clock of the ages (tests set a fake one); none means `steady_clock::now`.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

/// @brief Tasks in memory, bounded.
///
/// A task that runs (submitted, working) is never evicted. A finished task, and one that
/// waits for its client (input-required, auth-required), is kept in a compact form (its
/// JSON text), which `get` reads back; each kind is evicted by count, by age and by bytes
/// as `InMemoryTaskStoreOptions` says, after which `get` answers none. A waiting task that
/// its client continues runs again, and leaves the order of waiting tasks.
///
/// @par Thread safety
/// Tasks are spread over shards by id, each with its own lock, so that event loops that
/// update their own tasks do not wait for each other; the orders of finished and waiting
/// tasks have a lock of their own. The `update` callback runs under its shard's lock and
/// must not call the store.
class InMemoryTaskStore : public TaskStore {
public:
    explicit InMemoryTaskStore(InMemoryTaskStoreOptions options = {});

    void save(Task task) override;
    std::optional<Task> get(const std::string& task_id) const override;
    bool update(const std::string& task_id, const std::function<void(Task&)>& change) override;
    /// Keeps the running task's place in `hint`: the next update of the task takes its
    /// shard's lock and no lookup.
    bool update_with_hint(const std::string& task_id, const std::function<void(Task&)>& change,
                          UpdateHint& hint) override;
    void remove(const std::string& task_id) override;
    /// Tasks held, finished or not.
    std::size_t size() const;
    /// Finished tasks held.
    std::size_t finished_count() const;
    /// Bytes of the finished tasks held (their JSON text).
    std::size_t finished_bytes() const;
    /// Tasks held that wait for their client.
    std::size_t waiting_count() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry;
    struct Shard;
    // A running task, with where it is listed. Shared with the hints of its updaters, who
    // find it through it while it is listed (`entry` is set, under the shard's lock).
    struct Live {
        Task task;
        Entry* entry = nullptr;
        Shard* shard = nullptr;
    };
    struct Entry {
        // A running task. Boxed: most entries hold a settled task, and an empty task in
        // place would cost them its whole size.
        std::shared_ptr<Live> live;
        std::string packed;        // the JSON text of a settled task
        std::uint64_t number = 0;  // its place in its order; 0: running
        std::uint8_t order = 0;    // which order: kFinished or kWaiting
    };
    // A task's id hashed a word at a time: each update of a running task looks it up.
    // Not noexcept, so that the map keeps each entry's hash: a lookup then compares
    // hashes, not the ids of the other entries in its bucket, and finds where a bucket
    // ends without hashing the next entry's id (each a read of memory far apart).
    struct IdHash {
        std::size_t operator()(const std::string& id) const;
    };
    using Map = std::unordered_map<std::string, Entry, IdHash>;
    struct Shard {
        mutable std::mutex lock;
        Map tasks;
    };
    // One settled task in the order of settling. A task that runs again leaves its record
    // behind; eviction skips records whose task no longer carries their number.
    struct Record {
        Clock::time_point at;
        std::uint64_t number;
        std::string id;
    };
    // The settled tasks of one kind, oldest first, with their limits.
    struct Order {
        std::size_t max_tasks;
        Clock::duration ttl;
        std::size_t max_bytes;
        std::deque<Record> records;
        // Entries that carry a number of this order. Signed: eviction counts a record out
        // before it knows whether its task is still here, and counts it back in if not.
        std::int64_t count = 0;
        std::size_t bytes = 0;  // packed text of those entries
    };
    static constexpr std::size_t kShards = 16;
    static constexpr std::uint8_t kFinished = 0, kWaiting = 1;

    // The order a task in this state waits in, or none while it runs.
    static std::optional<std::uint8_t> order_of(TaskState state);
    // True when the order is over a limit at `at` (under the order's lock).
    static bool due(const Order& order, Clock::time_point at);
    Clock::time_point now() const;
    Shard& shard_of(const std::string& id) const;
    // Puts the task into `entry` in the form its state asks for (under its shard's lock),
    // moving it into or out of an order. True when it settled (so eviction may be due).
    bool place(Entry& entry, const std::string& id, Task task) const;
    // Changes a listed running task (under its shard's lock); true when it settled.
    bool change_live(Entry& entry, const std::string& id, const std::function<void(Task&)>& change) const;
    // `update` by the task's id; keeps the task's place in `hint`, if given, while it runs.
    bool change_looked_up(const std::string& task_id, const std::function<void(Task&)>& change, UpdateHint* hint);
    void unlist(Entry& entry) const;
    // Evicts what is over an order's limits; takes no lock but the orders' and, one at a
    // time, the shards' (callers hold none).
    void evict() const;
    void evict(Order& order, Clock::time_point now) const;
    static std::string pack(const Task& task);
    static Task unpack(const std::string& packed);

    InMemoryTaskStoreOptions options_;
    mutable std::array<Shard, kShards> shards_;
    mutable std::mutex order_lock_;  // of both orders
    mutable std::array<Order, 2> orders_;
    mutable std::uint64_t next_number_ = 1;
};

}  // namespace velk::a2a::server
