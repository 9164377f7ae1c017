// The runtime's per-value costs: a stream's values pushed to a sink in the producer
// (for_each, by yield or by put) and handed over one at a time (next), on one loop.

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

// Runs `read(n)` (a coroutine that reads one stream of n values and gives their sum) once
// per iteration on one loop.
template <class Read>
void run_streams(benchmark::State& state, Read read) {
    int n = static_cast<int>(state.range(0));
    boost::asio::io_context ctx(1);
    long total = 0;
    for (auto _ : state) {
        boost::asio::co_spawn(
            ctx, [&]() -> boost::asio::awaitable<void> { total += co_await read(n); }, boost::asio::detached);
        ctx.run();
        ctx.restart();
    }
    benchmark::DoNotOptimize(total);
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}

void BM_StreamForEach(benchmark::State& state) {
    run_streams(state, [](int n) -> boost::asio::awaitable<long> {
        SumSink sink;
        Stream s = count_to(n);
        co_await s.for_each(sink);
        co_return sink.sum;
    });
}
BENCHMARK(BM_StreamForEach)->Arg(1000);

// The same values put: the sink takes each in place, with no coroutine per value.
void BM_StreamForEachPut(benchmark::State& state) {
    run_streams(state, [](int n) -> boost::asio::awaitable<long> {
        SumSink sink;
        Stream s([n](Stream::Writer out) -> boost::asio::awaitable<void> {
            for (int i = 0; i < n; ++i) {
                int v = i;
                if (auto op = out.put(v)) co_await std::move(*op);
            }
        });
        co_await s.for_each(sink);
        co_return sink.sum;
    });
}
BENCHMARK(BM_StreamForEachPut)->Arg(1000);

void BM_StreamNext(benchmark::State& state) {
    run_streams(state, [](int n) -> boost::asio::awaitable<long> {
        Stream s = count_to(n);
        long sum = 0;
        while (auto v = co_await s.next()) sum += *v;
        co_return sum;
    });
}
BENCHMARK(BM_StreamNext)->Arg(1000);

}  // namespace
