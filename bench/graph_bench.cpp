// A two-node graph with trivial nodes run for 100 super-steps: the cost of one step of
// the graph runtime (scheduling, merging through reducers, routing). Reports microseconds
// and heap allocations per super-step; bench/compare_graph.sh runs the same graph on
// LangGraph.js for the ratio.

#include "graph/state_graph.hpp"

#include "velk/run_sync.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

// Counts malloc calls (operator new ends there too) while the measured loop runs. The
// program's other benchmark already replaces operator new, so counting happens one level
// lower, on top of glibc's own allocator.
extern "C" void* __libc_malloc(std::size_t);
namespace {
std::atomic<bool> graph_bench_counting{false};
std::atomic<std::uint64_t> graph_bench_mallocs{0};
}  // namespace
extern "C" void* malloc(std::size_t n) {
    if (graph_bench_counting.load(std::memory_order_relaxed)) graph_bench_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk::graph;

constexpr int kSteps = 100;

std::shared_ptr<CompiledStateGraph> two_node_graph() {
    StateSchema schema;
    schema.field("count", [](Value cur, Value upd) -> Value {
        auto& a = std::get<json::value>(cur);
        std::int64_t x = a.is_int64() ? a.get_int64() : 0;
        return Value{json::value(x + std::get<json::value>(upd).get_int64())};
    });
    StateGraph g(schema);
    Node step = [](const State&, const RunnableConfig&) -> asio::awaitable<NodeResult> {
        co_return NodeResult{State{{"count", json::value(1)}}};
    };
    g.add_node("a", step);
    g.add_node("b", step);
    g.add_edge("a", "b");
    g.add_conditional_edges("b", [](const State& s) {
        return s.json("count")->get_int64() >= kSteps ? std::string(END) : std::string("a");
    });
    g.set_entry_point("a");
    return g.compile();
}

void BM_GraphSuperStep(benchmark::State& state) {
    auto app = two_node_graph();
    RunnableConfig config;
    config.recursion_limit = kSteps + 1;
    asio::io_context io;
    std::uint64_t runs = 0;
    graph_bench_mallocs = 0;
    graph_bench_counting = true;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        State out;
        asio::co_spawn(io, app->ainvoke(State{{"count", json::value(0)}}, config),
                       [&](std::exception_ptr e, State s) {
                           if (e) std::rethrow_exception(e);
                           out = std::move(s);
                       });
        io.run();
        io.restart();
        benchmark::DoNotOptimize(out);
        ++runs;
    }
    const auto t1 = std::chrono::steady_clock::now();
    graph_bench_counting = false;
    state.SetItemsProcessed(static_cast<std::int64_t>(runs) * kSteps);
    state.counters["us_per_step"] =
        std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(runs * kSteps);
    state.counters["allocs_per_step"] =
        static_cast<double>(graph_bench_mallocs.load()) / static_cast<double>(runs * kSteps);
}
BENCHMARK(BM_GraphSuperStep)->Unit(benchmark::kMicrosecond);

}  // namespace
