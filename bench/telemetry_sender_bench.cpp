// What the telemetry sender thread costs an envelope: a client posts transactions of a
// served task's size to an in-process receiver on loopback that answers 200 (its own
// thread). The figure is the sender thread's CPU time (user and kernel, from its thread
// clock) per envelope, over every iteration; the receiver's own CPU is left out.
#include "envelope_receiver.hpp"
#include "qira_core/telemetry/client.hpp"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace {

namespace tm = qira_core::telemetry;

std::set<pid_t> threads_now() {
    std::set<pid_t> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoll(e->d_name)));
        ::closedir(d);
    }
    return out;
}

// The CPU clock of thread `tid` of this process (the kernel's encoding of a per-thread
// scheduler clock, as pthread_getcpuclockid builds it).
clockid_t thread_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<clockid_t>(tid) << 3) | 6); }

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One receiver for every run, never torn down.
bench_telemetry::EnvelopeReceiver& sink() {
    static auto* s = new bench_telemetry::EnvelopeReceiver();
    return *s;
}

// A transaction's members as a traced task writes them, about 2 KB.
std::string transaction_fields() {
    std::string spans;
    for (int i = 0; i < 8; ++i) {
        if (i) spans += ',';
        spans += R"({"span_id":"a1b2c3d4e5f6a7b)" + std::to_string(i) +
                 R"(","parent_span_id":"0123456789abcdef","trace_id":"0123456789abcdef0123456789abcdef",)"
                 R"("op":"gen_ai.chat","description":"chat step","origin":"auto.velk",)"
                 R"("start_timestamp":1700000000.123456,"timestamp":1700000000.234567,"status":"ok"})";
    }
    return R"("transaction":"POST /","start_timestamp":1700000000.1,"timestamp":1700000000.3,)"
           R"("contexts":{"trace":{"trace_id":"0123456789abcdef0123456789abcdef","span_id":"0123456789abcdef",)"
           R"("op":"http.server","status":"ok"}},"spans":[)" +
           spans + R"(],"tags":{"agent":"weather_agent"})";
}

// Captures `range(0)` envelopes and flushes them, each iteration: 32 and more make full
// batches, fewer go as partial ones (a flush sends at once).
void BM_TelemetrySenderCpuPerEnvelope(benchmark::State& state) {
    const int per_flush = static_cast<int>(state.range(0));
    auto& s = sink();
    tm::ClientOptions options;
    options.queue_capacity = 4096;
    auto before = threads_now();
    auto client = std::make_unique<tm::TelemetryClient>(
        tm::Dsn::parse(s.dsn()), options);
    pid_t worker = 0;
    for (pid_t t : threads_now())
        if (!before.count(t)) worker = t;
    if (worker == 0) {
        state.SkipWithError("cannot find the sender thread");
        return;
    }
    const clockid_t clock = thread_clock(worker);
    const std::string fields = transaction_fields();
    // A first batch opens the connection, outside the measure.
    client->capture_transaction_text("0123456789abcdef0123456789abcdef", "POST /", fields);
    client->flush(std::chrono::seconds(5));
    const std::size_t sent_before = client->sent();
    const double cpu0 = cpu_seconds(clock);
    for (auto _ : state) {
        for (int i = 0; i < per_flush; ++i)
            client->capture_transaction_text("0123456789abcdef0123456789abcdef", "POST /", fields);
        client->flush(std::chrono::seconds(5));
    }
    const double cpu = cpu_seconds(clock) - cpu0;
    const double sent = static_cast<double>(client->sent() - sent_before);
    client.reset();
    if (sent < static_cast<double>(state.iterations()) * per_flush) state.SkipWithError("envelopes were dropped");
    state.counters["sender_cpu_us_per_envelope"] = sent > 0 ? 1e6 * cpu / sent : 0;
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_TelemetrySenderCpuPerEnvelope)->Arg(1)->Arg(8)->Arg(32)->Arg(256)->UseRealTime();

}  // namespace
