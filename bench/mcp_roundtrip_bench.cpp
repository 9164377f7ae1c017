// tools/call round trips of our MCP client with our MCP server, one session per
// transport, calls one after another (the load of bench/mcp_peer_compare.mjs).

#include <mcp/client.hpp>
#include <mcp/client_session.hpp>
#include <mcp/server.hpp>

#include <http/server.hpp>

#include <velk/env.hpp>
#include <velk/run_sync.hpp>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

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

void BM_McpRoundTrip_stdio(benchmark::State& state) {
    auto server = stdio_server();
    if (!server) {
        state.SkipWithError("mcp_test_server not found; set MCP_TEST_SERVER");
        return;
    }
    round_trips(state, StdioServerParameters{*server, {"stdio"}});
}

template <bool Sse>
void BM_McpRoundTrip_http(benchmark::State& state) {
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

}  // namespace

BENCHMARK(BM_McpRoundTrip_stdio)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_McpRoundTrip_sse)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_McpRoundTrip_streamable_http)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
