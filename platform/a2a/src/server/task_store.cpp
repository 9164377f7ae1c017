#include "a2a/server/task_store.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velk::a2a::server {

std::optional<std::uint8_t> InMemoryTaskStore::order_of(TaskState state) {
    if (is_terminal(state)) return kFinished;
    if (state == TaskState::input_required || state == TaskState::auth_required) return kWaiting;
    return std::nullopt;
}

bool InMemoryTaskStore::due(const Order& order, Clock::time_point at) {
    // Over the byte budget, all but the last task of the order may go.
    bool over_bytes = order.bytes > order.max_bytes && order.count > 1;
    return !order.records.empty() && (order.count > static_cast<std::int64_t>(order.max_tasks) || over_bytes ||
                                      order.records.front().at < at - order.ttl);
}

InMemoryTaskStore::InMemoryTaskStore(InMemoryTaskStoreOptions options) : options_(std::move(options)) {
    if (options_.max_finished_tasks < 1) options_.max_finished_tasks = 1;  // the answer to a send reads it back
    if (options_.max_waiting_tasks < 1) options_.max_waiting_tasks = 1;    // as it does for a waiting task
    orders_[kFinished].max_tasks = options_.max_finished_tasks;
    orders_[kFinished].ttl = options_.finished_ttl;
    orders_[kFinished].max_bytes = options_.max_finished_bytes;
    orders_[kWaiting].max_tasks = options_.max_waiting_tasks;
    orders_[kWaiting].ttl = options_.waiting_ttl;
    orders_[kWaiting].max_bytes = options_.max_waiting_bytes;
}

InMemoryTaskStore::Clock::time_point InMemoryTaskStore::now() const {
    return options_.clock ? options_.clock() : Clock::now();
}

InMemoryTaskStore::Shard& InMemoryTaskStore::shard_of(const std::string& id) const {
    // From the id's last eight bytes, not a hash of all of it: each update looks its task
    // up, and the shard's map hashes the whole id again. Ids are UUIDs, whose last bytes
    // are spread evenly; ids that do not spread only make one shard's lock busier.
    static_assert(kShards == 16, "the shard is the product's top four bits");
    std::uint64_t w = id.size();
    std::size_t k = std::min<std::size_t>(id.size(), 8);
    std::uint64_t tail = 0;
    std::memcpy(&tail, id.data() + id.size() - k, k);
    w ^= tail;
    return shards_[(w * 0x9E3779B97F4A7C15ull) >> 60];
}

std::size_t InMemoryTaskStore::IdHash::operator()(const std::string& id) const {
    // Every byte counts: eight at a time, each word folded in by a multiply and a shift.
    // About a fifth of the work of the standard hash on a UUID's 36 bytes.
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    const char* p = id.data();
    std::size_t n = id.size();
    std::uint64_t h = n * k;
    auto mix = [&](std::uint64_t w) {
        h = (h ^ w) * k;
        h ^= h >> 29;
    };
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
    }
    if (n) {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
        mix(w);
    }
    return h ^ (h >> 32);
}

// The text is written into a buffer that each thread keeps, and copied out at its size:
// one allocation of the packed size, instead of one per doubling and a last one to shrink.
std::string InMemoryTaskStore::pack(const Task& task) {
    static constexpr std::size_t kKeep = 256 * 1024;  // a larger buffer is let go after use
    thread_local std::string scratch;
    scratch.clear();
    write_json(scratch, task);
    std::string packed(scratch);
    if (scratch.capacity() > kKeep) std::string().swap(scratch);
    return packed;
}

Task InMemoryTaskStore::unpack(const std::string& packed) {
    // The text is this store's own, and may nest deeper than any request did (a request's
    // metadata sits a few levels down in the task): the parser's usual limit of 32 would
    // leave such a task unreadable for good.
    boost::json::parse_options options;
    options.max_depth = 4096;
    return boost::json::value_to<Task>(boost::json::parse(packed, {}, options));
}

void InMemoryTaskStore::unlist(Entry& entry) const {
    if (!entry.number) return;
    entry.number = 0;  // its record in the order is skipped from now on
    std::size_t bytes = entry.packed.size();
    std::string().swap(entry.packed);
    std::lock_guard lock(order_lock_);
    auto& order = orders_[entry.order];
    --order.count;
    order.bytes -= bytes;
}

bool InMemoryTaskStore::place(Entry& entry, const std::string& id, Task task) const {
    auto kind = order_of(task.status.state);
    if (!kind) {
        unlist(entry);
        if (entry.live) {
            entry.live->task = std::move(task);
        } else {
            entry.live = std::make_shared<Live>(Live{std::move(task), &entry, &shard_of(id)});
        }
        return false;
    }
    // A settled task is read rarely and changed almost never: its JSON text is a few
    // times smaller than the records, and one block instead of one per part.
    std::string packed = pack(task);
    if (entry.live) {
        entry.live->entry = nullptr;  // hints that find it now look the task up
        entry.live.reset();
    }
    if (entry.number && entry.order == *kind) {  // changed while settled: it keeps its place
        std::size_t before = entry.packed.size();
        entry.packed = std::move(packed);
        std::lock_guard lock(order_lock_);
        orders_[*kind].bytes = orders_[*kind].bytes - before + entry.packed.size();
        return true;
    }
    unlist(entry);  // from the other order, if it waited and then finished
    entry.packed = std::move(packed);
    auto at = now();
    std::lock_guard lock(order_lock_);
    auto& order = orders_[*kind];
    ++order.count;
    order.bytes += entry.packed.size();
    entry.number = next_number_++;
    entry.order = *kind;
    order.records.push_back(Record{at, entry.number, id});
    return true;
}

void InMemoryTaskStore::evict() const {
    auto at = now();
    {
        std::lock_guard lock(order_lock_);  // once for both, in the common case of nothing to do
        if (!due(orders_[kFinished], at) && !due(orders_[kWaiting], at)) return;
    }
    for (auto& order : orders_) evict(order, at);
}

void InMemoryTaskStore::evict(Order& order, Clock::time_point at) const {
    while (true) {
        Record oldest;
        {
            std::lock_guard lock(order_lock_);
            if (!due(order, at)) return;
            oldest = std::move(order.records.front());
            order.records.pop_front();
            --order.count;  // counted out now, so that no other thread evicts for it as well
        }
        // The order's lock is let go first: the shards' locks are always taken before it.
        auto& shard = shard_of(oldest.id);
        std::lock_guard lock(shard.lock);
        auto it = shard.tasks.find(oldest.id);
        if (it != shard.tasks.end() && it->second.number == oldest.number) {
            std::size_t bytes = it->second.packed.size();
            if (it->second.live) it->second.live->entry = nullptr;
            shard.tasks.erase(it);
            std::lock_guard order_lock(order_lock_);
            order.bytes -= bytes;
            continue;
        }
        // The task ran again, moved to the other order or was removed, and was counted
        // out then.
        std::lock_guard order_lock(order_lock_);
        ++order.count;
    }
}

void InMemoryTaskStore::save(Task task) {
    bool settled;
    {
        auto& shard = shard_of(task.id);
        std::lock_guard lock(shard.lock);
        auto it = shard.tasks.find(task.id);
        if (it == shard.tasks.end()) it = shard.tasks.try_emplace(task.id).first;
        settled = place(it->second, it->first, std::move(task));
    }
    if (settled) evict();
}

std::optional<Task> InMemoryTaskStore::get(const std::string& task_id) const {
    evict();
    std::string packed;
    {
        auto& shard = shard_of(task_id);
        std::lock_guard lock(shard.lock);
        auto it = shard.tasks.find(task_id);
        if (it == shard.tasks.end()) return std::nullopt;
        if (it->second.live) return it->second.live->task;
        packed = it->second.packed;
    }
    return unpack(packed);  // outside the lock: other loops need not wait for the parse
}

bool InMemoryTaskStore::update(const std::string& task_id, const std::function<void(Task&)>& change) {
    return change_looked_up(task_id, change, nullptr);
}

bool InMemoryTaskStore::change_live(Entry& entry, const std::string& id,
                                    const std::function<void(Task&)>& change) const {
    change(entry.live->task);
    if (!order_of(entry.live->task.status.state)) return false;
    Task done = std::move(entry.live->task);
    return place(entry, id, std::move(done));
}

bool InMemoryTaskStore::update_with_hint(const std::string& task_id, const std::function<void(Task&)>& change,
                                         UpdateHint& hint) {
    if (auto* live = static_cast<Live*>(hint.place.get())) {
        std::unique_lock lock(live->shard->lock);
        // Still listed, and this task's: else it settled or went, and is looked up.
        if (live->entry && live->task.id == task_id) {
            bool settled = change_live(*live->entry, task_id, change);
            lock.unlock();
            if (settled) evict();
            return true;
        }
    }
    hint.place.reset();
    return change_looked_up(task_id, change, &hint);
}

bool InMemoryTaskStore::change_looked_up(const std::string& task_id, const std::function<void(Task&)>& change,
                                         UpdateHint* hint) {
    bool settled;
    {
        auto& shard = shard_of(task_id);
        std::lock_guard lock(shard.lock);
        auto it = shard.tasks.find(task_id);
        if (it == shard.tasks.end()) return false;
        auto& entry = it->second;
        if (entry.live) {
            // The common case, one change of a running task: its shard's lock only.
            settled = change_live(entry, it->first, change);
        } else {
            Task task = unpack(entry.packed);
            change(task);
            settled = place(entry, it->first, std::move(task));
        }
        if (hint && entry.live) hint->place = entry.live;  // running: found at once next time
    }
    if (settled) evict();
    return true;
}

void InMemoryTaskStore::remove(const std::string& task_id) {
    auto& shard = shard_of(task_id);
    std::lock_guard lock(shard.lock);
    auto it = shard.tasks.find(task_id);
    if (it == shard.tasks.end()) return;
    unlist(it->second);
    if (it->second.live) it->second.live->entry = nullptr;
    shard.tasks.erase(it);
}

std::size_t InMemoryTaskStore::size() const {
    std::size_t n = 0;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.lock);
        n += shard.tasks.size();
    }
    return n;
}

std::size_t InMemoryTaskStore::finished_bytes() const {
    std::lock_guard lock(order_lock_);
    return orders_[kFinished].bytes;
}

std::size_t InMemoryTaskStore::finished_count() const {
    std::lock_guard lock(order_lock_);
    return orders_[kFinished].count > 0 ? static_cast<std::size_t>(orders_[kFinished].count) : 0;
}

std::size_t InMemoryTaskStore::waiting_count() const {
    std::lock_guard lock(order_lock_);
    return orders_[kWaiting].count > 0 ? static_cast<std::size_t>(orders_[kWaiting].count) : 0;
}

}  // namespace velk::a2a::server
