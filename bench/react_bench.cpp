// One ReAct turn (model -> tool -> model -> answer) of LangGraphReactAgent over an
// in-process chat model: the agent's own cost per turn (graph steps, the model node, the
// tool node with its per-tool configuration and output normalisation). Reports
// microseconds per turn; bench/compare_react.sh runs the same turn on LangGraph.js's
// prebuilt ReAct agent for the ratio.

#include "react_bench_support.hpp"

#include <velk_agents/agent/base_langgraph_agent.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace {

using velk_agents::agent::RunKwargs;

void BM_ReactTurn(benchmark::State& state) {
    auto agent = react_bench::weather_agent();
    auto graph = agent->_compiled_graph;
    boost::asio::io_context io;
    std::uint64_t runs = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        velk::graph::State input = agent->_prepare_graph_input(boost::json::value("Weather in Oslo?"), RunKwargs{});
        velk::graph::State out;
        boost::asio::co_spawn(io, graph->ainvoke(std::move(input), velk::graph::RunnableConfig{}),
                              [&](std::exception_ptr e, velk::graph::State s) {
                                  if (e) std::rethrow_exception(e);
                                  out = std::move(s);
                              });
        io.run();
        io.restart();
        if (out.messages("messages")->size() != 4) state.SkipWithError("unexpected turn");
        benchmark::DoNotOptimize(out);
        ++runs;
    }
    const auto t1 = std::chrono::steady_clock::now();
    state.counters["us_per_turn"] = std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(runs);
}
BENCHMARK(BM_ReactTurn)->Unit(benchmark::kMicrosecond);

}  // namespace
