// One JSON log line through the logger manager, written to a stream that discards it.
#include "velk_agents/utils/logger_manager.hpp"

#include <benchmark/benchmark.h>

#include <ostream>

namespace {

namespace lg = velk::logging;
namespace u = velk_agents::utils;

// An ostream without a buffer: every write is dropped (it only sets badbit).
std::ostream& null_stream() {
    static auto* s = new std::ostream(nullptr);
    return *s;
}

lg::Logger& bench_logger() {
    static lg::Logger& l = [] () -> lg::Logger& {
        u::LoggerManager manager;
        // The default stderr handler now writes to nowhere; it is the only handler.
        for (const auto& h : manager.handlers())
            if (auto* s = dynamic_cast<lg::StreamHandler*>(h.get())) s->set_stream(null_stream());
        return manager.get_logger("velk_agents.bench.logging");
    }();
    return l;
}

void BM_LoggerManagerJsonLine(benchmark::State& state) {
    lg::Logger& l = bench_logger();
    u::LoggerManager().set_output_format("standardized");
    for (auto _ : state) {
        l.info("Processing request for agent weather_agent",
               {{"agent_name", "weather_agent"}, {"task_id", "8f14e45f-ceea-467f-a0e6-4d3b1a2c9e10"}, {"step", 3}});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerManagerJsonLine);

void BM_LoggerManagerTraditionalLine(benchmark::State& state) {
    lg::Logger& l = bench_logger();
    u::LoggerManager().set_output_format("traditional");
    for (auto _ : state) {
        l.info("Processing request for agent weather_agent",
               {{"agent_name", "weather_agent"}, {"task_id", "8f14e45f-ceea-467f-a0e6-4d3b1a2c9e10"}, {"step", 3}});
    }
    u::LoggerManager().set_output_format("standardized");
}
BENCHMARK(BM_LoggerManagerTraditionalLine);

void BM_LoggerDisabledDebug(benchmark::State& state) {
    lg::Logger& l = bench_logger();
    for (auto _ : state) l.debug("not written");
}
BENCHMARK(BM_LoggerDisabledDebug);

}  // namespace
