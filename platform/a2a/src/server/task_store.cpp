#include "a2a/server/task_store.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velk::a2a::server {

InMemoryTaskStore::InMemoryTaskStore(InMemoryTaskStoreOptions options) : options_(std::move(options)) {
    if (options_.max_finished_tasks < 1) options_.max_finished_tasks = 1;  // the answer to a send reads it back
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
    if (!entry.finished) return;
    entry.finished = 0;  // its record in the order is skipped from now on
    std::size_t bytes = entry.packed.size();
    std::string().swap(entry.packed);
    std::lock_guard lock(order_lock_);
    --finished_;
    finished_bytes_ -= bytes;
}

void InMemoryTaskStore::place(Entry& entry, const std::string& id, Task task) const {
    if (!is_terminal(task.status.state)) {
        unlist(entry);
        if (entry.live) *entry.live = std::move(task);
        else entry.live = std::make_unique<Task>(std::move(task));
        return;
    }
    // A finished task is read rarely and changed almost never: its JSON text is a few
    // times smaller than the records, and one block instead of one per part.
    std::string packed = pack(task);
    std::size_t before = entry.packed.size();
    entry.live.reset();
    entry.packed = std::move(packed);
    if (entry.finished) {  // changed while finished: it keeps its place
        std::lock_guard lock(order_lock_);
        finished_bytes_ = finished_bytes_ - before + entry.packed.size();
        return;
    }
    auto at = now();
    std::lock_guard lock(order_lock_);
    ++finished_;
    finished_bytes_ += entry.packed.size();
    entry.finished = next_number_++;
    order_.push_back(Finished{at, entry.finished, id});
}

void InMemoryTaskStore::evict() const {
    auto limit = now() - options_.finished_ttl;
    while (true) {
        Finished oldest;
        {
            std::lock_guard lock(order_lock_);
            // Over the byte budget, all but the last finished task may go.
            bool over_bytes = finished_bytes_ > options_.max_finished_bytes && finished_ > 1;
            if (order_.empty() || (finished_ <= static_cast<std::int64_t>(options_.max_finished_tasks) &&
                                   !over_bytes && order_.front().at >= limit))
                return;
            oldest = std::move(order_.front());
            order_.pop_front();
            --finished_;  // counted out now, so that no other thread evicts for it as well
        }
        // The order's lock is let go first: the shards' locks are always taken before it.
        auto& shard = shard_of(oldest.id);
        std::lock_guard lock(shard.lock);
        auto it = shard.tasks.find(oldest.id);
        if (it != shard.tasks.end() && it->second.finished == oldest.number) {
            std::size_t bytes = it->second.packed.size();
            shard.tasks.erase(it);
            std::lock_guard order(order_lock_);
            finished_bytes_ -= bytes;
            continue;
        }
        // The task ran again or was removed, and was counted out then.
        std::lock_guard order(order_lock_);
        ++finished_;
    }
}

void InMemoryTaskStore::save(Task task) {
    bool finished = is_terminal(task.status.state);
    {
        auto& shard = shard_of(task.id);
        std::lock_guard lock(shard.lock);
        auto it = shard.tasks.find(task.id);
        if (it == shard.tasks.end()) it = shard.tasks.try_emplace(task.id).first;
        place(it->second, it->first, std::move(task));
    }
    if (finished) evict();
}

std::optional<Task> InMemoryTaskStore::get(const std::string& task_id) const {
    evict();
    std::string packed;
    {
        auto& shard = shard_of(task_id);
        std::lock_guard lock(shard.lock);
        auto it = shard.tasks.find(task_id);
        if (it == shard.tasks.end()) return std::nullopt;
        if (it->second.live) return *it->second.live;
        packed = it->second.packed;
    }
    return unpack(packed);  // outside the lock: other loops need not wait for the parse
}

bool InMemoryTaskStore::update(const std::string& task_id, const std::function<void(Task&)>& change) {
    bool finished = false;
    {
        auto& shard = shard_of(task_id);
        std::lock_guard lock(shard.lock);
        auto it = shard.tasks.find(task_id);
        if (it == shard.tasks.end()) return false;
        auto& entry = it->second;
        if (entry.live) {
            // The common case, one change of a running task: its shard's lock only.
            change(*entry.live);
            if (!is_terminal(entry.live->status.state)) return true;
            Task done = std::move(*entry.live);
            place(entry, it->first, std::move(done));
            finished = true;
        } else {
            Task task = unpack(entry.packed);
            change(task);
            finished = is_terminal(task.status.state);
            place(entry, it->first, std::move(task));
        }
    }
    if (finished) evict();
    return true;
}

void InMemoryTaskStore::remove(const std::string& task_id) {
    auto& shard = shard_of(task_id);
    std::lock_guard lock(shard.lock);
    auto it = shard.tasks.find(task_id);
    if (it == shard.tasks.end()) return;
    unlist(it->second);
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
    return finished_bytes_;
}

std::size_t InMemoryTaskStore::finished_count() const {
    std::lock_guard lock(order_lock_);
    return finished_ > 0 ? static_cast<std::size_t>(finished_) : 0;
}

}  // namespace velk::a2a::server
