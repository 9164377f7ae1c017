// What tracing costs the thread that runs an agent: one streamed ReAct run (the A2A
// stream of the weather agent: model, tool, model, a 100-token answer) with telemetry
// off, and with every operation and chat call traced and every transaction sampled. The
// envelopes go to a loopback receiver on threads of their own; the CPU column is the
// running thread's alone, which is what the spans cost.

#include "react_bench_support.hpp"

#include <velk_agents/sentry/sentry.hpp>

#include <benchmark/benchmark.h>
#include <http/server.hpp>
#include <qira_core/telemetry/telemetry.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace tm = qira_core::telemetry;

// The error service: every envelope answered 200, on a thread of its own.
class Receiver {
public:
    Receiver() {
        server_.route_prefix("POST", "/", [](velk::http::ServerRequest&, velk::http::ServerResponse& res)
                                              -> boost::asio::awaitable<void> {
            res.text(200, "{}", "application/json");
            co_return;
        });
        server_.start();  // serves on threads of its own
    }
    ~Receiver() { server_.stop(); }
    int port() { return server_.port(); }

private:
    velk::http::Server server_;
};

void BM_ReactStreamTraced(benchmark::State& state) {
    const bool traced = state.range(0) != 0;
    Receiver receiver;
    if (traced) {
        tm::SentryConfig sentry;
        sentry.dsn = "http://benchkey@127.0.0.1:" + std::to_string(receiver.port()) + "/1";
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
    Receiver receiver;
    tm::SentryConfig sentry;
    sentry.dsn = "http://benchkey@127.0.0.1:" + std::to_string(receiver.port()) + "/1";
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
