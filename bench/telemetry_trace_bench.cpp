// What tracing costs the thread that runs an agent: one streamed ReAct run (the A2A
// stream of the weather agent: model, tool, model, a 100-token answer) with telemetry
// off, and with every operation and chat call traced and every transaction sampled. The
// envelopes go to a loopback receiver on threads of their own; the CPU column is the
// running thread's alone, which is what the spans cost.

#include "envelope_receiver.hpp"
#include "react_bench_support.hpp"

#include <velk_agents/sentry/sentry.hpp>

#include <benchmark/benchmark.h>
#include <qira_core/telemetry/telemetry.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace tm = qira_core::telemetry;

using bench_telemetry::EnvelopeReceiver;

void BM_ReactStreamTraced(benchmark::State& state) {
    const bool traced = state.range(0) != 0;
    EnvelopeReceiver receiver;
    if (traced) {
        tm::SentryConfig sentry;
        sentry.dsn = receiver.dsn();
        sentry.environment = "bench";
        sentry.open_telemetry_config = tm::OpenTelemetryConfig{.use_langchain = true};
        tm::init_telemetry(tm::TelemetryConfig{std::move(sentry)});
        velk_agents::sentry::instrument_qira_functions();
    }
    auto agent = react_bench::weather_agent(100);
    boost::asio::io_context io;
    std::size_t items = 0;
    for (auto _ : state) {
        auto run = [&]() -> boost::asio::awaitable<void> {
            auto stream = agent->arun_a2a_stream("Weather in Oslo?");
            while (auto item = co_await stream.next()) ++items;
        };
        boost::asio::co_spawn(io, run(), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
        io.restart();
    }
    benchmark::DoNotOptimize(items);
    if (traced) tm::shutdown_telemetry();
}
BENCHMARK(BM_ReactStreamTraced)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One child span of a running transaction, with the agent name as its data: what each
// traced operation adds beyond the call it wraps. The transaction goes out every 64 spans.
void BM_ChildSpan(benchmark::State& state) {
    EnvelopeReceiver receiver;
    tm::SentryConfig sentry;
    sentry.dsn = receiver.dsn();
    tm::init_telemetry(tm::TelemetryConfig{std::move(sentry)});
    auto root = tm::Span::start("POST /", "http.server");
    int spans = 0;
    for (auto _ : state) {
        auto span = tm::Span::start("LangGraphReactAgent.agent_node", "function", root.context(), &spans);
        span.set_data("velk.agent.name", std::string_view("weather_agent"));
        span.finish();
        if (++spans % 64 == 0) root = tm::Span::start("POST /", "http.server");
    }
    root.finish();
    tm::shutdown_telemetry();
}
BENCHMARK(BM_ChildSpan)->Unit(benchmark::kNanosecond);

}  // namespace
