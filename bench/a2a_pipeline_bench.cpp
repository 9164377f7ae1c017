// The A2A server's hot path without sockets: a JSON-RPC message/stream request through
// the handler, the LangGraph executor and an agent that yields N content chunks and its
// answer at once, down to the SSE text that would be written. One task per iteration;
// the counters give events per second.

#include "velk_agents/a2a/server.hpp"
#include "velk_agents/agent/interface.hpp"

#include <a2a/server/application.hpp>
#include <a2a/server/jsonrpc_handler.hpp>

#include <velk/encoding.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace {

namespace json = boost::json;
namespace srv = velk::a2a::server;
namespace agent = velk_agents::agent;
using velk_agents::types::A2AEvent;
using velk_agents::types::A2AStreamEventType;

// Measures how fast a streaming request becomes SSE text, with a scripted agent standing in for a
// model. The first two benchmarks serialize one JSON-RPC body, hand it to a handler built over
// that agent, and drain the resulting event stream in batches on a single-threaded loop. The first
// runs one task per iteration and the second a whole group of overlapping ones. The last benchmark
// leaves out handler and agent and times only the text building, over prebuilt updates. Throughput
// in the first two comes from counting newlines in the finished text.
class ChunkAgent : public agent::AgentInterface {
public:
    explicit ChunkAgent(int chunks) : AgentInterface("bench", "Answer."), chunks_(chunks) {}
    std::string class_name() const override { return "LangGraphReactAgent"; }
    bool is_instance_of(std::string_view n) const override {
        return n == "LangGraphReactAgent" || n == "BaseLangGraphAgent" || AgentInterface::is_instance_of(n);
    }
    json::object run(std::string q, json::object) override { return {{"output", q}}; }
    boost::asio::awaitable<json::object> arun(std::string q, json::object) override { co_return json::object{{"output", q}}; }
    velk::AsyncStream<json::value> arun_stream(std::string q, json::object) override {
        return velk::AsyncStream<json::value>::from_values({json::value(q)});
    }
    void add_mcp_server(json::object) override {}
    void register_a2a_agents(std::vector<velk::a2a::AgentCard>) override {}
    bool offers_a2a_stream() const noexcept override { return true; }
    std::optional<std::string> thread_id_key() const override { return "thread_id"; }
    velk::AsyncStream<agent::A2AStreamItem> arun_a2a_stream(std::string, agent::A2AStreamOptions) override {
        // The count is copied into a local so the producer captures a plain int and not this,
        // which leaves it independent of the agent object once the stream exists.
        int n = chunks_;
        return velk::AsyncStream<agent::A2AStreamItem>(
            [n](velk::AsyncStream<agent::A2AStreamItem>::Writer out) -> boost::asio::awaitable<void> {
                // The bound is inclusive because the answer takes the last slot. With n = 50, i
                // from 0 to 49 yields "c0 " to "c49 " and i = 50 yields "done"; with n = 0 only
                // the answer is sent.
                for (int i = 0; i <= n; ++i) {
                    A2AEvent e;
                    e.event_type = i < n ? A2AStreamEventType::CONTENT_CHUNK : A2AStreamEventType::FINAL_RESPONSE;
                    e.content = i < n ? "c" + std::to_string(i) + " " : std::string("done");
                    co_await out.yield(agent::A2AStreamItem(std::move(e)));
                }
            });
    }

private:
    int chunks_;
};

// The "chunks:N" text does not steer ChunkAgent, which ignores its query and uses the count from
// its constructor; make_rpc must therefore be given the same number. The message id is drawn once
// per call, so a benchmark that builds the body before its loop sends the same id in every
// iteration.
std::string stream_request(int chunks) {
    json::object msg{{"kind", "message"}, {"role", "user"}, {"messageId", velk::uuid4()},
                     {"parts", json::array{json::object{{"kind", "text"}, {"text", "chunks:" + std::to_string(chunks)}}}}};
    json::object params;
    params["message"] = std::move(msg);
    json::object req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "message/stream"}};
    req["params"] = std::move(params);
    return json::serialize(req);
}

// The JSON-RPC handler over the LangGraph executor and an agent of `chunks` chunks.
srv::JsonRpcHandler make_rpc(int chunks) {
    auto executor = std::make_shared<velk_agents::a2a::server::LangGraphA2AExecutor>(std::make_shared<ChunkAgent>(chunks));
    srv::JsonRpcHandler::Options o;
    o.streaming = true;
    return srv::JsonRpcHandler(std::make_shared<srv::DefaultRequestHandler>(executor), o);
}

void BM_A2AStreamPipeline(benchmark::State& state) {
    int chunks = static_cast<int>(state.range(0));
    srv::JsonRpcHandler rpc = make_rpc(chunks);
    std::string body = stream_request(chunks);
    // The concurrency hint of 1 matches the use below, where only the benchmark's own thread runs
    // this loop.
    boost::asio::io_context ctx(1);
    std::size_t events = 0, bytes = 0;
    for (auto _ : state) {
        boost::asio::co_spawn(
            ctx,
            [&]() -> boost::asio::awaitable<void> {
                auto outcome = co_await rpc.handle(body);
                auto& stream = std::get<srv::RpcStream>(outcome);
                // The request id is fixed for the whole stream, so the text in front of each
                // result is built once and reused for each batch.
                std::string out, prefix = srv::sse_result_prefix(stream.id);
                out.reserve(16 * 1024);
                // As the server's stream writer does: wait, then gather a batch.
                while (!stream.events.ended()) {
                    co_await stream.events.wait();
                    co_await srv::gather_sse_batch(stream.events, prefix, out);
                }
                // Each event ends in a blank line, that is two newlines, and JSON escapes newlines
                // inside strings, so half the newline count is the number of events: 6 newlines
                // mean 3 events. It is taken once after the loop, over the text of all batches.
                events += static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) / 2;
                bytes += out.size();
                benchmark::DoNotOptimize(out.data());
            },
            boost::asio::detached);
        // Runs until the task has finished, which the coroutine's by-reference captures rely on.
        // Running out of work leaves the context stopped, and without the restart the next
        // iteration's run() would return at once.
        ctx.run();
        ctx.restart();
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["bytes/task"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_A2AStreamPipeline)->Arg(1)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

// As above with many streams at once on one loop, as a loaded server runs them: each
// stream waits for its events and gathers them in batches, its agent's chunks interleave
// with the other streams' work. Arguments: streams, chunks per task.
void BM_A2AStreamPipelineConcurrent(benchmark::State& state) {
    int streams = static_cast<int>(state.range(0)), chunks = static_cast<int>(state.range(1));
    srv::JsonRpcHandler rpc = make_rpc(chunks);
    std::string body = stream_request(chunks);
    boost::asio::io_context ctx(1);
    std::size_t events = 0;
    for (auto _ : state) {
        // All streams are spawned before the loop runs, so they are open together and take turns
        // on one thread.
        for (int i = 0; i < streams; ++i)
            boost::asio::co_spawn(
                ctx,
                [&]() -> boost::asio::awaitable<void> {
                    auto outcome = co_await rpc.handle(body);
                    auto& stream = std::get<srv::RpcStream>(outcome);
                    std::string prefix = srv::sse_result_prefix(stream.id);
                    while (!stream.events.ended()) {
                        co_await stream.events.wait();
                        // A new buffer for each batch, unlike the single-stream benchmark, so the
                        // newline count below covers this batch alone and nothing is counted
                        // twice.
                        std::string out;
                        out.reserve(64 * 1024);
                        co_await srv::gather_sse_batch(stream.events, prefix, out);
                        // The streams share this plain counter without a lock, because one thread
                        // runs all their coroutines.
                        events += static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) / 2;
                        benchmark::DoNotOptimize(out.data());
                    }
                },
                boost::asio::detached);
        ctx.run();
        ctx.restart();
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
// One iteration is 256 tasks of 100 chunks, or 25,600 content chunks, so the reported time is for
// the whole group and not for one stream.
BENCHMARK(BM_A2AStreamPipelineConcurrent)->Args({256, 100})->Unit(benchmark::kMillisecond);

// One streamed chunk's SSE text, as the stream writer makes it: each update written whole,
// or by one writer per batch that copies the members repeated from the last update.
velk::a2a::TaskArtifactUpdateEvent typical_chunk(int i) {
    velk::a2a::TaskArtifactUpdateEvent e;
    // The ids, name and description are the same for each i, which gives the caching writer its
    // repeated members; only the text and the append flag depend on i.
    e.task_id = "48935cfb-fdab-4854-960c-c81a89aef5a6";
    e.context_id = "a290a06f-c438-477c-833c-15645a19225f";
    e.artifact.artifact_id = "49d3fbbe-7c6a-425c-b7a5-4e5473c55109";
    e.artifact.name = "streaming_response";
    e.artifact.description = "Streaming response from the agent.";
    e.artifact.parts.emplace_back(velk::a2a::TextPart{"c" + std::to_string(i) + " ", std::nullopt});
    // False only for i = 0, the update that starts the artifact; later ones add to it.
    e.append = i > 0;
    e.last_chunk = false;
    e.metadata = json::object{};
    return e;
}

void BM_A2AChunkText(benchmark::State& state) {
    bool cached = state.range(0) != 0;
    std::vector<srv::Event> events;
    // The updates are built ahead of the timed loop, so only their serialization is measured.
    for (int i = 0; i < 64; ++i) events.emplace_back(typical_chunk(i));
    std::string prefix = srv::sse_result_prefix(json::value(1)), out;
    out.reserve(64 * 1024);
    for (auto _ : state) {
        out.clear();
        // Made anew in each pass, so no pass starts with members remembered from the one before.
        // It is built in the uncached run too, which keeps its setup cost in both figures. The
        // suffix closes the object opened by the prefix and ends the SSE event.
        velk::a2a::ArtifactUpdateWriter writer(prefix, "}\n\n");
        for (auto& e : events) {
            if (cached) {
                writer.write(out, std::get<velk::a2a::TaskArtifactUpdateEvent>(e));
            } else {
                srv::append_sse_result(out, prefix, e);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Each iteration writes all 64 updates, so 1,000 iterations count as 64,000 events.
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * events.size()),
                                                    benchmark::Counter::kIsRate);
}
// 0 writes each update whole, 1 goes through the caching writer.
BENCHMARK(BM_A2AChunkText)->Arg(0)->Arg(1);

}  // namespace
