// tools/call round trips of our MCP client with our MCP server, one session per
// transport: calls one after another, and sixteen callers sharing one session (the loads
// of bench/mcp_peer_compare.mjs). With MCP_BENCH_SERVER_CPUS and MCP_BENCH_TASKSET set,
// the stdio server runs pinned to those CPUs; with MCP_BENCH_SSE_URL / MCP_BENCH_HTTP_URL
// set, the HTTP loads go to that server (a separate, pinned process) instead of one in
// this process: see compare_mcp.sh.

#include <mcp/client.hpp>
#include <mcp/client_session.hpp>
#include <mcp/server.hpp>

#include <http/server.hpp>

#include <velk/env.hpp>
#include <velk/run_sync.hpp>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace velk::mcp;

void add_echo(FastMCP& server) {
    Tool echo;
    echo.name = "echo";
    echo.description = "Echoes the text it is given.";
    echo.inputSchema = json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})").as_object();
    server.add_tool(echo, TextToolFunction([](const json::object& args) {
        return std::string(args.at("text").as_string());
    }));
}

// The stdio server is the test server program of the build (or $MCP_TEST_SERVER).
std::optional<std::string> stdio_server() {
    if (auto p = velk::getenv("MCP_TEST_SERVER")) return p;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto candidate = exe.parent_path().parent_path() / "tests" / "mcp" / "mcp_test_server";
    if (std::filesystem::exists(candidate)) return candidate.string();
    return std::nullopt;
}

// The stdio server's command line, behind taskset when the benchmark pins it.
StdioServerParameters stdio_params(const std::string& server) {
    auto cpus = velk::getenv("MCP_BENCH_SERVER_CPUS");
    auto taskset = velk::getenv("MCP_BENCH_TASKSET");
    if (cpus && taskset) return StdioServerParameters{*taskset, {"-c", *cpus, server, "stdio"}};
    return StdioServerParameters{server, {"stdio"}};
}

void round_trips(benchmark::State& state, ServerParameters params) {
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto session = co_await open_session(params);
        co_await session->initialize();
        json::object args{{"text", "hello from the benchmark"}};
        for (auto _ : state) {
            json::object a = args;
            auto r = co_await session->call_tool("echo", std::move(a));
            benchmark::DoNotOptimize(r);
        }
        co_await session->close();
    });
    state.SetItemsProcessed(state.iterations());
}

// Sixteen callers on one session, each calling again as soon as its answer is in (the
// load of bench/mcp_peer_compare.mjs); one iteration is one answered call.
void concurrent_round_trips(benchmark::State& state, ServerParameters params) {
    constexpr int callers = 16;
    velk::run_sync([&]() -> asio::awaitable<void> {
        auto session = co_await open_session(params);
        co_await session->initialize();
        auto ex = co_await asio::this_coro::executor;
        struct Shared {
            explicit Shared(const asio::any_io_executor& ex) : wake(ex) {}
            ClientSession* session = nullptr;
            asio::steady_timer wake;  // cancelled on every answer and when a caller ends
            std::uint64_t answered = 0;
            int running = 0;
            bool stop = false;
        } shared(ex);
        shared.session = session.get();
        shared.wake.expires_at(asio::steady_timer::time_point::max());
        auto caller = [](Shared* sh, int i) -> asio::awaitable<void> {
            std::string text = "hello from caller " + std::to_string(i);
            while (!sh->stop) {
                json::object args{{"text", text}};
                auto r = co_await sh->session->call_tool("echo", std::move(args));
                benchmark::DoNotOptimize(r);
                ++sh->answered;
                sh->wake.cancel();
            }
            --sh->running;
            sh->wake.cancel();
        };
        shared.running = callers;
        for (int i = 0; i < callers; ++i) asio::co_spawn(ex, caller(&shared, i), asio::detached);
        std::uint64_t counted = 0;
        for (auto _ : state) {
            while (shared.answered == counted) {
                co_await shared.wake.async_wait(asio::as_tuple(asio::use_awaitable));
                shared.wake.expires_at(asio::steady_timer::time_point::max());
            }
            ++counted;
        }
        shared.stop = true;
        while (shared.running > 0) {
            co_await shared.wake.async_wait(asio::as_tuple(asio::use_awaitable));
            shared.wake.expires_at(asio::steady_timer::time_point::max());
        }
        co_await session->close();
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_McpRoundTrip_stdio(benchmark::State& state) {
    auto server = stdio_server();
    if (!server) {
        state.SkipWithError("mcp_test_server not found; set MCP_TEST_SERVER");
        return;
    }
    round_trips(state, stdio_params(*server));
}

template <bool Sse>
void BM_McpRoundTrip_http(benchmark::State& state) {
    if (auto url = velk::getenv(Sse ? "MCP_BENCH_SSE_URL" : "MCP_BENCH_HTTP_URL")) {
        if (Sse) round_trips(state, SseServerParameters{*url});
        else round_trips(state, StreamableHttpParameters{*url});
        return;
    }
    FastMCP mcp("bench");
    add_echo(mcp);
    velk::http::ServerOptions opts;
    opts.port = 0;
    opts.shutdown_grace = std::chrono::milliseconds(100);
    velk::http::Server http(opts);
    if (Sse) mcp.mount_sse(http);
    else mcp.mount_streamable_http(http);
    http.start();
    if (Sse) round_trips(state, SseServerParameters{http.base_url() + "/sse"});
    else round_trips(state, StreamableHttpParameters{http.base_url() + "/mcp"});
}

void BM_McpRoundTrip_sse(benchmark::State& state) { BM_McpRoundTrip_http<true>(state); }
void BM_McpRoundTrip_streamable_http(benchmark::State& state) { BM_McpRoundTrip_http<false>(state); }

void BM_McpConcurrent_stdio(benchmark::State& state) {
    auto server = stdio_server();
    if (!server) {
        state.SkipWithError("mcp_test_server not found; set MCP_TEST_SERVER");
        return;
    }
    concurrent_round_trips(state, stdio_params(*server));
}

void BM_McpConcurrent_streamable_http(benchmark::State& state) {
    if (auto url = velk::getenv("MCP_BENCH_HTTP_URL")) {
        concurrent_round_trips(state, StreamableHttpParameters{*url});
        return;
    }
    FastMCP mcp("bench");
    add_echo(mcp);
    velk::http::ServerOptions opts;
    opts.port = 0;
    opts.shutdown_grace = std::chrono::milliseconds(100);
    velk::http::Server http(opts);
    mcp.mount_streamable_http(http);
    http.start();
    concurrent_round_trips(state, StreamableHttpParameters{http.base_url() + "/mcp"});
}

}  // namespace

// A warm-up first, then a fixed window: the figures are steady-state rates.
BENCHMARK(BM_McpRoundTrip_stdio)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.5)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_McpRoundTrip_sse)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.5)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_McpRoundTrip_streamable_http)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.5)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_McpConcurrent_stdio)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.5)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_McpConcurrent_streamable_http)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.5)->MinTime(2.0)->UseRealTime();
