// The runtime's per-value costs: a stream's values pushed to a sink in the producer
// (for_each) and handed over one at a time (next), on one loop.

#include <velk/async_stream.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using Stream = velk::AsyncStream<int>;

Stream count_to(int n) {
    return Stream([n](Stream::Writer out) -> boost::asio::awaitable<void> {
        for (int i = 0; i < n; ++i) co_await out.yield(i);
    });
}

struct SumSink : Stream::Sink {
    long sum = 0;
    std::optional<boost::asio::awaitable<bool>> take(int& v) override {
        sum += v;
        return std::nullopt;
    }
};

void BM_StreamForEach(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    boost::asio::io_context ctx(1);
    long total = 0;
    for (auto _ : state) {
        boost::asio::co_spawn(
            ctx,
            [&]() -> boost::asio::awaitable<void> {
                SumSink sink;
                Stream s = count_to(n);
                co_await s.for_each(sink);
                total += sink.sum;
            },
            boost::asio::detached);
        ctx.run();
        ctx.restart();
    }
    benchmark::DoNotOptimize(total);
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamForEach)->Arg(1000);

void BM_StreamNext(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    boost::asio::io_context ctx(1);
    long total = 0;
    for (auto _ : state) {
        boost::asio::co_spawn(
            ctx,
            [&]() -> boost::asio::awaitable<void> {
                Stream s = count_to(n);
                while (auto v = co_await s.next()) total += *v;
            },
            boost::asio::detached);
        ctx.run();
        ctx.restart();
    }
    benchmark::DoNotOptimize(total);
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamNext)->Arg(1000);

}  // namespace
