// Decoding a recorded A2A event stream, raw SSE bytes to client chunks: the client's hot
// path between two socket reads. Reports events per second and heap allocations per event.

#include "velk_agents/utils/a2a_connector.hpp"
#include "velk_agents/utils/metadata_helper.hpp"

#include <a2a/stream_decoder.hpp>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// g++ 12 pairs the replaced operator new with std::free through inlining and warns
// wrongly: both halves below use malloc/free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts allocations of the whole program, but only while `a2a_bench_counting` is set,
// which the benchmark does around its measured loop alone.
namespace {
std::atomic<bool> a2a_bench_counting{false};
// Set back to zero at the start of each iteration, so a benchmark has to add it to its own total
// before the next one begins.
std::atomic<std::uint64_t> a2a_bench_allocations{0};
}  // namespace

// Replaces the global allocator for the program. Relaxed ordering is enough because the counter
// only has to be atomic; no other data is published through it.
void* operator new(std::size_t n) {
    if (a2a_bench_counting.load(std::memory_order_relaxed)) a2a_bench_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhaustion here, so a zero-byte request
    // asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once, there.
void* operator new[](std::size_t n) { return operator new(n); }
// Memory from the operators above comes from malloc, so every delete form must end in free. Frees
// are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace json = boost::json;
using velk_agents::utils::A2AConnector;

// A multiple of 100, so the last event, 9999, also closes its artifact id (9999 % 100 == 99).
constexpr int kEvents = 10000;

// Called for i % 10 from 0 to 5: 4 gives a running tool call, 5 its finished result, the rest a
// plain text step.
json::value status_event(int i) {
    json::object meta;
    std::string text = "Step " + std::to_string(i) + ": looking at the next source";
    if (i % 10 == 4) {
        meta["tool_info"] = json::object{{"tool_calls", json::array{json::object{{"name", "search"}, {"args", json::object{{"q", "x"}}}}}},
                                         {"status", "running"}};
        // Tool events keep their text part but leave it empty; what they carry is in the metadata.
        text.clear();
    } else if (i % 10 == 5) {
        meta["tool_info"] = json::object{{"name", "search"}, {"output", "result text"}, {"status", "finished"}};
        meta["kind"] = "agent_step";
        meta["status"] = "finished";
        meta["time"] = 0.125;
        text.clear();
    }
    json::object message{{"kind", "message"}, {"role", "agent"}, {"messageId", "6f1f8e7e-2b44-4a58-9c2c-0d5c1b1f3a11"},
                         {"parts", json::array{json::object{{"kind", "text"}, {"text", text}}}},
                         {"taskId", "0900b588-6927-43a5-ae12-333ab591d330"}, {"contextId", "83efb06d-cf82-481b-b876-6e87c2b2d881"}};
    // Plain steps get no "metadata" key at all, so the decoder meets messages both with and
    // without it.
    if (!meta.empty()) message["metadata"] = std::move(meta);
    return json::object{{"kind", "status-update"}, {"taskId", "0900b588-6927-43a5-ae12-333ab591d330"},
                        {"contextId", "83efb06d-cf82-481b-b876-6e87c2b2d881"},
                        {"status", json::object{{"state", "working"}, {"timestamp", "2026-12-15T03:46:25.457Z"}, {"message", std::move(message)}}},
                        {"final", false}};
}

// The id changes every 100 events: event 1237 is "token 1237 " on "stream-12". Only event 9999 is
// named "final_response".
json::value artifact_event(int i, bool last) {
    std::string name = i == kEvents - 1 ? "final_response" : "streaming_response";
    return json::object{{"kind", "artifact-update"}, {"taskId", "0900b588-6927-43a5-ae12-333ab591d330"},
                        {"contextId", "83efb06d-cf82-481b-b876-6e87c2b2d881"},
                        {"artifact", json::object{{"artifactId", "stream-" + std::to_string(i / 100)}, {"name", name},
                                                  {"parts", json::array{json::object{{"kind", "text"}, {"text", "token " + std::to_string(i) + " "}}}}}},
                        {"append", true}, {"lastChunk", last}};
}

/// 10,000 events: six status updates (one tool call, one tool result) and four artifact
/// chunks in every ten; each artifact id streams 100 events and ends with a last chunk.
const std::string& recorded_stream() {
    // Built on the first call and then shared by both benchmarks, which fetch it before their
    // loops, so building it is neither timed nor counted.
    static const std::string body = [] {
        std::string out;
        for (int i = 0; i < kEvents; ++i) {
            // An index ending in 99 has i % 10 == 9, so the closing event always takes the
            // artifact branch.
            json::value result = (i % 10 < 6) ? status_event(i) : artifact_event(i, i % 100 == 99);
            json::object rpc{{"jsonrpc", "2.0"}, {"id", "4f7c2a1e-8a3b-4c55-9d0e-3e2f1a6b7c8d"}, {"result", std::move(result)}};
            // Serialized JSON holds no raw line breaks, so one data line carries the whole event
            // and the blank line ends the frame.
            out += "id: " + std::to_string(1797306385457 + i) + "\ndata: " + json::serialize(rpc) + "\n\n";
        }
        return out;
    }();
    return body;
}

void BM_A2ADecodeStreamToChunks(benchmark::State& state) {
    const std::string& body = recorded_stream();
    constexpr std::size_t kRead = 4096;  // bytes per socket read
    std::uint64_t chunks_out = 0;
    std::uint64_t allocations = 0;
    std::vector<velk::a2a::SendStreamingMessageResponse> items;
    // Reserved before counting starts. Each event is well over 100 bytes, so a 4096-byte read
    // completes far fewer than 64 and the vector need not grow.
    items.reserve(64);
    for (auto _ : state) {
        a2a_bench_allocations = 0;
        // Switched on before the decoder and trackers are built, so their setup counts towards the
        // figure too.
        a2a_bench_counting = true;
        velk::a2a::StreamDecoder decoder;
        auto tracker = A2AConnector::_create_artifact_tracker();
        velk_agents::utils::MetadataTimeTracker time_tracker;
        // Reads are cut at fixed offsets, not at frame ends, so the one decoder must live across
        // the whole pass to join split events. substr shortens the last read.
        for (std::size_t off = 0; off < body.size(); off += kRead) {
            // Drops the previous read's responses but keeps the capacity.
            items.clear();
            decoder.feed(std::string_view(body).substr(off, kRead), items);
            for (auto& item : items) {
                auto* ok = std::get_if<velk::a2a::SendStreamingMessageSuccessResponse>(&item);
                // Responses of another kind, such as errors, are skipped.
                if (!ok) continue;
                auto chunk = A2AConnector::_process_stream_chunk(ok->result, tracker);
                // An event may yield no chunk, which is why chunks are counted apart from events.
                if (!chunk) continue;
                json::object view;
                view["final"] = chunk->final.value_or(false);
                view["metadata"] = std::move(*chunk->metadata);
                time_tracker.update_response_metadata(view);
                // Keeps the compiler from dropping the work that built the otherwise unused view.
                benchmark::DoNotOptimize(view);
                ++chunks_out;
            }
        }
        decoder.finish();
        // Off before the bookkeeping below, so only decoding is measured.
        a2a_bench_counting = false;
        allocations += a2a_bench_allocations.load();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                                                        benchmark::Counter::kIsRate);
    // An average over all iterations: 1,500,000 allocations in 50 iterations of 10,000 events
    // would give 3.
    state.counters["allocs_per_event"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kEvents);
    // The stream is the same in each iteration, so a changed value means the decoding yields a
    // different number of chunks.
    state.counters["chunks_per_run"] = static_cast<double>(chunks_out) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_A2ADecodeStreamToChunks)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The kit's half alone: raw bytes to typed responses, without the connector's decoding.
void BM_A2ADecodeStreamToResponses(benchmark::State& state) {
    // Same stream and read size as the benchmark above, so the difference between the two is the
    // cost of the connector and metadata steps.
    const std::string& body = recorded_stream();
    constexpr std::size_t kRead = 4096;
    std::uint64_t allocations = 0;
    std::vector<velk::a2a::SendStreamingMessageResponse> items;
    items.reserve(64);
    for (auto _ : state) {
        a2a_bench_allocations = 0;
        a2a_bench_counting = true;
        velk::a2a::StreamDecoder decoder;
        for (std::size_t off = 0; off < body.size(); off += kRead) {
            items.clear();
            decoder.feed(std::string_view(body).substr(off, kRead), items);
            // The responses are never read here, so their storage is marked as used to keep the
            // decoding from being optimized away.
            benchmark::DoNotOptimize(items.data());
        }
        decoder.finish();
        a2a_bench_counting = false;
        allocations += a2a_bench_allocations.load();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
    state.counters["allocs_per_event"] =
        static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kEvents);
}
BENCHMARK(BM_A2ADecodeStreamToResponses)->Unit(benchmark::kMillisecond);

}  // namespace
