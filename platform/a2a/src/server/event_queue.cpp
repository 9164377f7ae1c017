#include "a2a/server/event_queue.hpp"

#include "server/waiters.hpp"

#include <logging/logging.hpp>

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace velk::a2a::server {

namespace {
velk::logging::Logger& logger() {
    static auto& l = velk::logging::get_logger("a2a.server.events.event_queue");
    return l;
}
}  // namespace

namespace {

// Boxes of artifact updates that readers of this thread dropped, for
// `take_spare_artifact_update`.
std::vector<EventBox>& spare_updates() {
    thread_local std::vector<EventBox> spares;
    return spares;
}

// Keeps a dropped event's box, with the storage of its artifact update, unless it holds
// another event, is large, or enough are kept; else frees it. Enough for every update in
// flight when hundreds of streams each have a batch ready: with fewer, most updates were
// new boxes whose ids and names were allocated again (and freed by the reader), and the
// allocator keeps the memory of a burst anyway.
void recycle(EventBox box) {
    constexpr std::size_t kKept = 4096, kLargest = 256, kParts = 4, kMetadata = 4;
    auto* e = box ? std::get_if<TaskArtifactUpdateEvent>(box.get()) : nullptr;
    if (!e) return;
    auto& spares = spare_updates();
    auto& a = e->artifact;
    auto large = [](const std::optional<std::string>& s) { return s && s->capacity() > kLargest; };
    if (spares.size() >= kKept || a.parts.capacity() > kParts || e->task_id.capacity() > kLargest ||
        e->context_id.capacity() > kLargest || a.artifact_id.capacity() > kLargest || large(a.name) ||
        large(a.description))
        return;
    a.parts.clear();
    a.extensions.reset();
    a.metadata.reset();
    // An empty metadata stays: a streamed chunk's is one, made again for every chunk else.
    if (e->metadata && (!e->metadata->empty() || e->metadata->capacity() > kMetadata)) e->metadata.reset();
    spares.push_back(std::move(box));
}

// A spare box holding an artifact update with stale members, or a new one.
EventBox spare_box() {
    auto& spares = spare_updates();
    if (spares.empty()) return std::make_unique<Event>(std::in_place_type<TaskArtifactUpdateEvent>);
    EventBox box = std::move(spares.back());
    spares.pop_back();
    return box;
}

// The event in a box of its own: an artifact update in a spare one, whose storage its
// members trade with the event's as they are moved in.
EventBox box_of(Event&& event) {
    if (auto* update = std::get_if<TaskArtifactUpdateEvent>(&event)) {
        EventBox box = spare_box();
        std::get<TaskArtifactUpdateEvent>(*box) = std::move(*update);
        return box;
    }
    return std::make_unique<Event>(std::move(event));
}

// A copy of the event for another reader, an artifact update written into the storage of
// a spare one.
EventBox copy_of(const Event& event) {
    if (auto* update = std::get_if<TaskArtifactUpdateEvent>(&event)) {
        EventBox box = spare_box();
        std::get<TaskArtifactUpdateEvent>(*box) = *update;
        return box;
    }
    return std::make_unique<Event>(event);
}

}  // namespace

TaskArtifactUpdateEvent& take_spare_artifact_update(EventBox& box) {
    box = spare_box();
    return std::get<TaskArtifactUpdateEvent>(*box);
}

// Held events in blocks of boxes: the first block of a queue holds 4, each next one twice
// as many as the last, up to 64. Growing never moves an event, and a new stream's first
// few events take a small block. A waiting reader's queue holds no block at all.
class EventBuffer {
public:
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    void push_back(EventBox&& e) {
        if (blocks_.empty() || tail_ == blocks_.back()->capacity) {
            blocks_.push_back(spare_ ? std::move(spare_) : new_block());
            tail_ = 0;
        }
        blocks_.back()->items[tail_++] = std::move(e);
        ++size_;
    }

    const Event* front() const noexcept { return size_ ? blocks_.front()->items[head_].get() : nullptr; }

    // The first event's box, taken off the buffer.
    EventBox take_front() {
        auto& first = *blocks_.front();
        EventBox box = std::move(first.items[head_++]);
        if (--size_ == 0) {
            head_ = tail_ = 0;  // the one block left is reused from its start
        } else if (head_ == first.capacity) {
            // Only full-size blocks are kept for reuse.
            if (first.capacity == kBlock) spare_ = std::move(blocks_.front());
            blocks_.erase(blocks_.begin());
            head_ = 0;
        }
        return box;
    }

    // An open stream that waits holds no room for events.
    void release() noexcept {
        if (size_ != 0) return;
        blocks_.clear();
        spare_.reset();
        head_ = tail_ = 0;
    }

private:
    static constexpr std::size_t kFirstBlock = 4;
    static constexpr std::size_t kBlock = 64;
    struct Block {
        explicit Block(std::size_t n) : capacity(n), items(new EventBox[n]) {}
        std::size_t capacity;
        std::unique_ptr<EventBox[]> items;
    };
    std::unique_ptr<Block> new_block() {
        std::size_t n = next_;
        next_ = static_cast<std::uint16_t>(std::min(kBlock, 2 * n));
        return std::make_unique<Block>(n);
    }
    std::vector<std::unique_ptr<Block>> blocks_;
    std::unique_ptr<Block> spare_;
    std::size_t size_ = 0;
    // Positions within a block, which holds at most kBlock: in one word with the next
    // block's size, so that a queue and its tap each fit the allocator's smaller block.
    std::uint16_t head_ = 0;  // next to read in the first block
    std::uint16_t tail_ = 0;  // next free in the last block
    std::uint16_t next_ = kFirstBlock;  // the capacity of the next block made
    static_assert(kBlock <= UINT16_MAX);
};

struct EventQueue::State {
    EventQueueOptions options;
    EventBuffer buffer;
    bool closed = false;
    bool child_closed = false;  // a child closed since the last prune (next to `closed`: one word for both)
    std::vector<std::shared_ptr<State>> children;
    std::weak_ptr<State> parent;
    std::function<bool(Event&)> filter;
    velk::ParkedGroup readers;
    detail::Waiters writers;  // producers waiting for room, on the root queue
    // Producers waiting for room on this queue or an ancestor: only then does a reader's
    // take have anyone to wake (the common take has none, and skips the walk up).
    std::size_t held_back = 0;

    // Drops closed children; each event asks, so it looks only after one closed.
    void prune() {
        if (!child_closed) return;
        child_closed = false;
        std::erase_if(children, [](const std::shared_ptr<State>& c) { return c->closed; });
    }

    bool full() {
        if (options.buffered && buffer.size() >= options.max_queue_size) return true;
        prune();
        for (auto& c : children)
            if (c->full()) return true;
        return false;
    }

    void deliver(EventBox&& box) {
        prune();
        if (options.buffered) {
            for (auto& c : children) c->deliver(copy_of(*box));
            buffer.push_back(std::move(box));
        } else if (!children.empty()) {
            for (std::size_t i = 0; i + 1 < children.size(); ++i) children[i]->deliver(copy_of(*box));
            children.back()->deliver(std::move(box));
        } else {
            recycle(std::move(box));  // no reader: it ends here
        }
        readers.wake_all();
    }

    // A reader took an event: producers waiting on any ancestor may go on.
    void room_made() {
        if (held_back == 0) return;
        writers.notify_all();
        for (auto p = parent.lock(); p; p = p->parent.lock()) p->writers.notify_all();
    }

    void close() noexcept {
        if (closed) return;
        closed = true;
        if (auto p = parent.lock()) p->child_closed = true;
        for (auto& c : children) c->close();
        children.clear();
        readers.wake_all();
        writers.notify_all();
        // A closed tap no longer holds its producer back.
        for (auto p = parent.lock(); p; p = p->parent.lock()) p->writers.notify_all();
    }
};

EventQueue::EventQueue(EventQueueOptions options) : state_(std::make_shared<State>()) {
    if (options.max_queue_size == 0) options.max_queue_size = 1;
    state_->options = options;
}

namespace {

bool put_closed(const EventQueue::State& s) {
    if (!s.closed) return false;
    logger().warning("Queue is closed. Event will not be enqueued.");
    return true;
}

void put(EventQueue::State& s, EventBox&& box) {
    if (s.filter && !s.filter(*box)) {
        recycle(std::move(box));
        return;
    }
    // The filter may have closed the queue (a final event ends a task's stream).
    s.deliver(std::move(box));
}

}  // namespace

namespace {

// Marks a queue and its taps, as they are now, as holding a producer back while it
// waits for room (a tap made later is empty, so not what it waits for).
class HoldBack {
public:
    explicit HoldBack(const std::shared_ptr<EventQueue::State>& s) { mark(s); }
    ~HoldBack() {
        for (auto& m : marked_) --m->held_back;
    }
    HoldBack(const HoldBack&) = delete;
    HoldBack& operator=(const HoldBack&) = delete;

private:
    void mark(const std::shared_ptr<EventQueue::State>& s) {
        ++s->held_back;
        marked_.push_back(s);
        for (auto& c : s->children) mark(c);
    }
    std::vector<std::shared_ptr<EventQueue::State>> marked_;
};

}  // namespace

boost::asio::awaitable<void> EventQueue::enqueue_event(Event event) {
    auto s = state_;
    while (!s->closed && s->full()) {
        HoldBack hold(s);
        co_await s->writers.wait();
    }
    if (!put_closed(*s)) put(*s, box_of(std::move(event)));
}

bool EventQueue::try_enqueue_event(Event& event) {
    auto& s = *state_;
    if (!s.closed && s.full()) return false;
    if (!put_closed(s)) put(s, box_of(std::move(event)));
    return true;
}

bool EventQueue::try_enqueue_event(EventBox& box) {
    auto& s = *state_;
    if (!s.closed && s.full()) return false;
    if (put_closed(s)) {
        recycle(std::move(box));
        return true;
    }
    put(s, std::move(box));
    return true;
}


boost::asio::awaitable<std::optional<Event>> EventQueue::dequeue_event() {
    co_await wait_ready();
    co_return try_dequeue_event();
}

velk::ParkedGroup* EventQueue::wait_group() {
    auto& s = *state_;
    if (!s.buffer.empty() || s.closed) return nullptr;
    s.buffer.release();
    return &s.readers;
}

boost::asio::awaitable<void> EventQueue::wait_ready() {
    auto s = state_;
    // A cancelled wait completes with operation_aborted, which the await throws.
    while (auto* group = wait_group()) {
        velk::ParkedGroup::Waiter waiter(*group);
        co_await waiter.wait(boost::asio::deferred);
    }
}

std::optional<Event> EventQueue::try_dequeue_event() {
    auto& s = state_;
    std::optional<Event> out;
    if (s->buffer.empty()) return out;
    EventBox box = s->buffer.take_front();
    out.emplace(std::move(*box));  // the one move between the queue and its reader
    recycle(std::move(box));
    s->room_made();
    return out;
}

const Event* EventQueue::front() const noexcept { return state_->buffer.front(); }

void EventQueue::pop() {
    recycle(state_->buffer.take_front());
    state_->room_made();
}

EventQueue EventQueue::tap() {
    auto child = std::make_shared<State>();
    child->options = state_->options;
    child->options.buffered = true;
    child->parent = state_;
    if (state_->closed) child->closed = true;
    else state_->children.push_back(child);
    return EventQueue(std::move(child));
}

void EventQueue::close() noexcept { state_->close(); }

bool EventQueue::is_closed() const noexcept { return state_->closed; }

std::size_t EventQueue::size() const noexcept { return state_->buffer.size(); }

void EventQueue::set_filter(std::function<bool(Event&)> filter) { state_->filter = std::move(filter); }

boost::json::value event_to_json(const Event& event) {
    return std::visit([](const auto& e) { return boost::json::value_from(e); }, event);
}

const std::string& event_task_id(const Event& event) {
    static const std::string none;
    struct V {
        const std::string& operator()(const Message& m) const { return m.task_id ? *m.task_id : none; }
        const std::string& operator()(const Task& t) const { return t.id; }
        const std::string& operator()(const TaskStatusUpdateEvent& e) const { return e.task_id; }
        const std::string& operator()(const TaskArtifactUpdateEvent& e) const { return e.task_id; }
    };
    return std::visit(V{}, event);
}

bool is_final_event(const Event& event) noexcept {
    if (std::holds_alternative<Message>(event)) return true;
    if (auto* t = std::get_if<Task>(&event)) return is_terminal(t->status.state);
    if (auto* s = std::get_if<TaskStatusUpdateEvent>(&event)) return s->final || is_terminal(s->status.state);
    return false;
}

}  // namespace velk::a2a::server
