#include "a2a/server/application.hpp"

#include <logging/logging.hpp>
#include <velk/bulk_lane.hpp>
#include <velk/compact_executor.hpp>
#include <velk/errors.hpp>
#include <velk/spawn.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velk::a2a::server {

namespace json = boost::json;

struct A2AStarletteApplication::State {
    AgentCard card;
    std::shared_ptr<DefaultRequestHandler> handler;
    A2AApplicationOptions options;
    std::shared_ptr<JsonRpcHandler> rpc;

    // With a factory: the JSON-RPC handler of each thread (one loop per thread). The
    // first thread that asks gets `rpc`.
    RequestHandlerFactory factory;
    std::uint64_t id = 0;
    std::mutex loops_lock;
    std::vector<std::pair<std::thread::id, std::shared_ptr<JsonRpcHandler>>> loops;

    JsonRpcHandler::Options rpc_options() const {
        JsonRpcHandler::Options o;
        o.streaming = card.capabilities.streaming.value_or(false);
        return o;
    }

    // The JSON-RPC handler made for this thread, or none (callers hold `loops_lock`).
    std::shared_ptr<JsonRpcHandler> loop_of_this_thread() const {
        auto self = std::this_thread::get_id();
        for (auto& [thread, h] : loops)
            if (thread == self) return h;
        return nullptr;
    }

    // At a server's shutdown, on each of its loops: the runs of this loop's handler are
    // cancelled, so that a run whose client has gone does not hold the loop open.
    void stop_runs_here() {
        if (!factory) {
            // One handler for every loop: stopped once.
            if (!stopped_shared.exchange(true)) handler->stop_runs();
            return;
        }
        std::shared_ptr<JsonRpcHandler> mine;
        {
            std::lock_guard lock(loops_lock);
            mine = loop_of_this_thread();
        }
        if (mine && mine->request_handler()) mine->request_handler()->stop_runs();
    }
    std::atomic<bool> stopped_shared{false};

    JsonRpcHandler& rpc_here() {
        if (!factory) return *rpc;
        // One look-up per thread and application; the handlers live as long as this state.
        thread_local std::uint64_t cached_app = 0;
        thread_local JsonRpcHandler* cached = nullptr;
        if (cached_app == id) return *cached;
        std::shared_ptr<JsonRpcHandler> mine;
        {
            std::lock_guard lock(loops_lock);
            mine = loop_of_this_thread();
            if (!mine) {
                bool first_taken = false;
                for (auto& [thread, handler] : loops) first_taken = first_taken || handler == rpc;
                mine = first_taken ? std::make_shared<JsonRpcHandler>(factory(), rpc_options()) : rpc;
                loops.emplace_back(std::this_thread::get_id(), mine);
            }
        }
        cached_app = id;
        cached = mine.get();
        return *cached;
    }
};

namespace {
std::atomic<std::uint64_t> next_application_id{1};
}  // namespace

namespace {

std::string sse_data(const json::value& response) {
    std::string out = "data: ";
    out += json::serialize(response);  // compact JSON holds no line break
    out += "\n\n";
    return out;
}

}  // namespace

std::string sse_result_prefix(const json::value& id) {
    std::string out = "data: {\"jsonrpc\":\"2.0\",\"id\":";
    out += json::serialize(id);
    out += ",\"result\":";
    return out;
}

namespace {

// Closes a result's JSON-RPC object and its SSE frame.
constexpr std::string_view kSseResultEnd = "}\n\n";

}  // namespace

void append_sse_result(std::string& out, std::string_view prefix, const Event& event) {
    // The text of rpc_result(id, event_to_json(event)), written directly; compact JSON
    // holds no line break.
    out += prefix;
    std::visit([&](const auto& e) { write_json(out, e); }, event);
    out += kSseResultEnd;
}

A2AStarletteApplication::A2AStarletteApplication(AgentCard agent_card,
                                                 std::shared_ptr<DefaultRequestHandler> http_handler,
                                                 A2AApplicationOptions options)
    : state_(std::make_shared<State>()) {
    if (!http_handler) throw velk::ValueError("A2AStarletteApplication needs a request handler");
    state_->card = std::move(agent_card);
    state_->handler = std::move(http_handler);
    state_->options = std::move(options);
    state_->rpc = std::make_shared<JsonRpcHandler>(state_->handler, state_->rpc_options());
}

A2AStarletteApplication::A2AStarletteApplication(AgentCard agent_card, RequestHandlerFactory handler_factory,
                                                 A2AApplicationOptions options)
    : state_(std::make_shared<State>()) {
    if (!handler_factory) throw velk::ValueError("A2AStarletteApplication needs a request handler factory");
    state_->card = std::move(agent_card);
    state_->handler = handler_factory();
    if (!state_->handler) throw velk::ValueError("A2AStarletteApplication needs a request handler");
    state_->options = std::move(options);
    state_->rpc = std::make_shared<JsonRpcHandler>(state_->handler, state_->rpc_options());
    state_->factory = std::move(handler_factory);
    state_->id = next_application_id++;
}

A2AStarletteApplication::RequestHandlerFactory make_request_handler_factory(
    std::function<std::shared_ptr<AgentExecutor>()> make_executor, std::shared_ptr<TaskStore> task_store,
    RequestHandlerOptions options) {
    if (!make_executor) throw velk::ValueError("make_request_handler_factory needs an executor factory");
    if (!task_store) task_store = std::make_shared<InMemoryTaskStore>();
    if (!options.runs) options.runs = std::make_shared<RunRegistry>();
    return [make_executor = std::move(make_executor), task_store, options]() {
        return std::make_shared<DefaultRequestHandler>(make_executor(), task_store, options);
    };
}

namespace {

// A batch holds at most this much text past its start, plus the event that crossed it.
// Every frame repeats the request's id: with a large id, the ready events of one queue
// would otherwise make a batch of hundreds of times the request's size.
constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

// Appends the events that are ready now, up to the batch's size. A plain function, so no
// event is kept in the writer's coroutine frame while it waits (that frame lives as long
// as the stream).
void take_ready(EventStream& events, std::string& chunk, std::size_t start, std::string_view prefix,
                ArtifactUpdateWriter& artifacts) {
    auto write = [&](const Event& e) {
        if (auto* update = std::get_if<TaskArtifactUpdateEvent>(&e)) {
            artifacts.write(chunk, *update);  // framed as below
        } else {
            append_sse_result(chunk, prefix, e);
        }
    };
    std::size_t before = chunk.size();
    if (chunk.size() - start >= kMaxBatchBytes || !events.try_read(write)) return;
    // Room for the rest of what is ready, at the first event's size and a little more: a
    // batch that grows as it fills is copied several times over (an agent's whole answer
    // is often ready at once).
    if (std::size_t rest = events.ready()) {
        std::size_t each = chunk.size() - before;
        std::size_t want = chunk.size() + std::min(rest * (each + each / 8), kMaxBatchBytes);
        if (want > chunk.capacity()) chunk.reserve(want);
    }
    while (chunk.size() - start < kMaxBatchBytes && events.try_read(write)) {
    }
}

}  // namespace

boost::asio::awaitable<void> gather_sse_batch(EventStream& events, std::string_view prefix, std::string& chunk,
                                              bool wait_for_more) {
    std::size_t start = chunk.size();
    // Lives for one batch: an open stream that waits keeps no text of its own.
    ArtifactUpdateWriter artifacts(prefix, kSseResultEnd);
    take_ready(events, chunk, start, prefix, artifacts);
    if (chunk.size() == start || !wait_for_more) co_return;
    // Events that are ready together go out in one write: let the producers that are
    // ready run first and take what they add, until a turn adds nothing.
    // Each turn waits in the loop's bulk lane, behind the running producers' next steps
    // (a producer runs many values in one): a turn sees what they added since the last.
    auto* lane = velk::BulkLane::of(co_await boost::asio::this_coro::executor);
    for (int turns = 0; !events.ended() && turns < 512 && chunk.size() - start < 64 * 1024; ++turns) {
        co_await velk::post_bulk(lane, boost::asio::deferred);
        std::size_t before = chunk.size();
        take_ready(events, chunk, start, prefix, artifacts);
        if (chunk.size() == before) break;
    }
}

namespace {

// The batch buffers of this thread's loop, reused from one write to the next: a batch is
// tens of kilobytes, and allocating and freeing one per write costs more than writing
// its events. A stream holds one only while it gathers and writes, never while it waits.
// Kept for as many streams as gather at once under load: a batch of tens of kilobytes is
// a large allocation, which the allocator does not cache for the thread.
std::vector<std::string>& spare_batches() {
    thread_local std::vector<std::string> spare;
    return spare;
}

std::string take_batch_buffer() {
    auto& spare = spare_batches();
    if (spare.empty()) return {};
    std::string buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

// The least and the most room that a batch after the first is given at its start.
constexpr std::size_t kBatchRoomMin = 16 * 1024, kBatchRoomMax = 72 * 1024;

void give_batch_buffer(std::string buffer) {
    constexpr std::size_t kKept = 256, kLargest = 128 * 1024;
    auto& spare = spare_batches();
    // A first batch's small buffer is let go: taken for a later batch, it would be
    // grown at once, which is the large allocation the spares are kept to spare.
    if (spare.size() >= kKept || buffer.capacity() > kLargest || buffer.capacity() < kBatchRoomMin) return;
    buffer.clear();
    spare.push_back(std::move(buffer));
}

// Kept out of the stream's writer, whose frame lives as long as it writes.
boost::asio::awaitable<void> write_rpc_error(const json::value& id, const JsonRpcError& error,
                                             velk::http::ServerResponse& response) {
    auto op = response.write(sse_data(rpc_error(id, error)));
    co_await std::move(op);
}

boost::asio::awaitable<void> write_rpc_failure(const json::value& id, std::exception_ptr failure,
                                               velk::http::ServerResponse& response) {
    JsonRpcError error;
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& e) {
        error = e.error();
    }
    auto op = write_rpc_error(id, error, response);
    co_await std::move(op);
}

// Runs the call and answers it, unless it opened a stream: then the event stream has
// begun, and `id` and `events` are the stream's. A coroutine of its own, over before
// the stream's first wait, so the outcome and its error stay out of the stream's frame.
boost::asio::awaitable<bool> open_rpc(JsonRpcHandler& rpc, std::string body, velk::http::ServerResponse& response,
                                      json::value& id, EventStream& events) {
    RpcOutcome outcome;
    {
        auto op = rpc.handle(std::move(body));
        outcome = co_await std::move(op);
    }
    if (auto* reply = std::get_if<RpcReply>(&outcome)) {
        response.json(200, reply->body);
        co_return false;
    }
    auto& stream = std::get<RpcStream>(outcome);
    {
        auto start = response.start_stream(200, "text/event-stream", {}, true);  // with the first events
        bool open = co_await std::move(start);
        if (!open) co_return false;  // dropping the stream leaves the task running
    }
    if (stream.error) {
        auto op = write_rpc_error(stream.id, *stream.error, response);
        co_await std::move(op);
        co_return false;
    }
    id = std::move(stream.id);
    events = std::move(stream.events);
    co_return true;
}

}  // namespace

namespace {

velk::logging::Logger& stream_logger() {
    static auto& l = velk::logging::get_logger("a2a.server.apps.stream");
    return l;
}

// Writes a stream's events out of the request's handler: a coroutine while there are
// events to write, a callback on the event stream while it waits. An open stream that
// waits for its task's next event keeps no coroutine, only this object.
class SseStreamWriter : public std::enable_shared_from_this<SseStreamWriter> {
public:
    SseStreamWriter(std::shared_ptr<velk::http::ServerResponse> response, json::value id, EventStream events,
                    boost::asio::any_io_executor ex)
        : response_(std::move(response)), id_(std::move(id)), prefix_(sse_result_prefix(id_)),
          events_(std::move(events)), ex_(std::move(ex)) {}

    void start() {
        // A client that leaves ends the wait for the next event at once: an idle task
        // must not keep the connection and this stream's state until its next event.
        response_->on_closed([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->events_.close();
        });
        write_ready();
    }

private:
    void write_ready() {
        auto self = shared_from_this();
        goes_on_ = false;
        velk::spawn_here(ex_.get(), write(self), [self](std::exception_ptr e) {
            if (e) {
                // The client must not take a stream cut short for a whole one.
                self->response_->abort();
                if (!velk::is_cancellation(e))
                    stream_logger().error("stream failed: " + velk::error_kind(e) + ": " + velk::error_text(e));
            }
            // Over: the connection goes on to its next request right here.
            if (e || !self->goes_on_) velk::http::ServerResponse::release(self->response_);
        });
    }

    void wait(velk::ParkedGroup& group) {
        goes_on_ = true;
        waiter_.emplace(group);
        waiter_->wait(Resume{shared_from_this()});
    }

    // Goes on writing when events are ready, on the stream's loop. Only a pointer to the
    // writer: it fits in the wait's own room, where a handler bound to a copy of the
    // executor takes a block of its own for the time the stream waits.
    struct Resume {
        std::shared_ptr<SseStreamWriter> self;
        using executor_type = boost::asio::any_io_executor;
        executor_type get_executor() const { return self->ex_.get(); }
        void operator()(boost::system::error_code) {
            self->waiter_.reset();
            self->write_ready();
        }
    };

    // Writes batches until none is ready; then waits with `wait`, or ends the stream.
    // Every return ends the stream but the two that say it goes on (`goes_on_`).
    static boost::asio::awaitable<void> write(std::shared_ptr<SseStreamWriter> self) {
        auto& s = *self;
        auto& response = *s.response_;
        while (true) {
            std::exception_ptr failure;
            try {
                if (auto* group = s.events_.wait_group()) {
                    s.wait(*group);
                    co_return;
                }
            } catch (const ServerError&) {
                failure = std::current_exception();
            }
            if (failure) {
                auto op = write_rpc_failure(s.id_, std::move(failure), response);
                co_await std::move(op);
                co_return;
            }
            // Sized once for what the batch is likely to hold: growing it while gathering
            // would copy the events written so far. The first batch is a task's first few
            // events, about a kilobyte, and many streams that open at once hold theirs
            // together: it takes no large buffer.
            bool first = s.first_;
            std::string chunk = first ? std::string() : take_batch_buffer();
            chunk.reserve(first ? 1024
                                   : std::clamp<std::size_t>(s.last_batch_ + s.last_batch_ / 4, kBatchRoomMin, kBatchRoomMax));
            {
                // The first events go out at once (the client learns early that its task
                // runs); later ones are gathered into fewer writes.
                auto op = gather_sse_batch(s.events_, s.prefix_, chunk, !first);
                co_await std::move(op);
            }
            s.first_ = false;
            s.last_batch_ = chunk.size();
            if (chunk.empty()) {
                give_batch_buffer(std::move(chunk));
                if (s.events_.ended()) co_return;
                continue;
            }
            if (s.events_.ended()) {
                auto op = response.end_view(chunk);  // the events and the end of the body in one write
                co_await std::move(op);
                give_batch_buffer(std::move(chunk));
                co_return;
            }
            auto op = response.write_view(chunk);
            bool sent = co_await std::move(op);
            give_batch_buffer(std::move(chunk));
            if (!sent) co_return;  // the client is gone; the task goes on without it
            if (first) {
                // The first write is done at once, mostly: a turn of the loop lets the
                // task's producers add to the next batch before this stream looks for it.
                // This coroutine ends meanwhile: streams that open together do not all
                // keep one for that turn.
                s.goes_on_ = true;
                boost::asio::post(s.ex_.get(), [self] { self->write_ready(); });
                co_return;
            }
        }
    }

    std::shared_ptr<velk::http::ServerResponse> response_;
    json::value id_;
    std::string prefix_;  // the envelope up to the result
    EventStream events_;
    velk::CompactExecutor ex_;
    std::optional<velk::ParkedGroup::Waiter> waiter_;
    bool first_ = true;
    bool goes_on_ = false;  // this coroutine's end is a wait for more, not the stream's end
    std::size_t last_batch_ = 0;  // bytes of the previous batch: the next one is as large
};

}  // namespace

boost::asio::awaitable<void> answer_rpc(JsonRpcHandler& rpc, std::string body, velk::http::ServerResponse& response) {
    json::value id;
    EventStream events;
    {
        auto op = open_rpc(rpc, std::move(body), response, id, events);
        bool open = co_await std::move(op);
        if (!open) co_return;
    }
    // The stream goes on out of this coroutine, and out of the connection's.
    auto writer = std::make_shared<SseStreamWriter>(response.detach(), std::move(id), std::move(events),
                                                    co_await boost::asio::this_coro::executor);
    writer->start();
}

std::vector<A2AStarletteApplication::Route> A2AStarletteApplication::routes() const {
    std::vector<Route> out;
    auto state = state_;
    auto card_handler = [state](velk::http::ServerRequest& req,
                                velk::http::ServerResponse& res) -> boost::asio::awaitable<void> {
        AgentCard card = state->card;
        if (card.url.empty()) {
            // The address this connection reached, never the client's Host header: a
            // forged Host would send every client that reads the card elsewhere.
            bool v6 = req.local_address.find(':') != std::string::npos;
            std::string host = v6 ? "[" + req.local_address + "]" : req.local_address;
            card.url = "http://" + host + ":" + std::to_string(req.local_port) + state->options.rpc_path;
        }
        res.json(200, json::value_from(card));
        co_return;
    };
    for (auto& path : state_->options.card_paths) out.push_back(Route{"GET", path, card_handler});

    // A plain call: the answer runs in one coroutine; a stream goes on without it.
    auto rpc_handler = [state](velk::http::ServerRequest& req,
                               velk::http::ServerResponse& res) -> boost::asio::awaitable<void> {
        auto body = std::move(req.body);
        req.headers = {};  // not read past this point; an open stream need not keep them
        return answer_rpc(state->rpc_here(), std::move(body), res);
    };
    out.push_back(Route{"POST", state_->options.rpc_path, rpc_handler});
    return out;
}

const AgentCard& A2AStarletteApplication::agent_card() const noexcept { return state_->card; }

const std::shared_ptr<DefaultRequestHandler>& A2AStarletteApplication::request_handler() const noexcept {
    return state_->handler;
}

void A2AStarletteApplication::add_routes(velk::http::Server& server) const {
    for (auto& r : routes()) server.route(r.method, r.path, r.handler);
    server.on_loop_shutdown(loop_shutdown_hook());
}

std::function<void()> A2AStarletteApplication::loop_shutdown_hook() const {
    return [state = state_] { state->stop_runs_here(); };
}

std::unique_ptr<velk::http::Server> A2AStarletteApplication::build(velk::http::ServerOptions options) const {
    auto server = std::make_unique<velk::http::Server>(std::move(options));
    add_routes(*server);
    return server;
}

}  // namespace velk::a2a::server
