// One tools/call through LangchainMCPClient's chat tool, one MCP session per call
// (connect, initialize, call, close), against our MCP server: the load that
// bench/mcp_tools_peer_compare.mjs puts on the TypeScript SDK. bench/compare_mcp_tools.sh
// runs both side by side.
//   stdio: the server is $MCP_TEST_SERVER (or the build's tests/mcp/mcp_test_server),
//          started for every call.
//   streamable HTTP: the server runs at $MCP_TOOLS_BENCH_URL (started by the script).

#include <velk_agents/mcp/client.hpp>

#include <velk/env.hpp>
#include <velk/run_sync.hpp>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <filesystem>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using velk_agents::mcp::client::LangchainMCPClient;

std::optional<std::string> stdio_server() {
    if (auto p = velk::getenv("MCP_TEST_SERVER")) return p;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto candidate = exe.parent_path().parent_path() / "tests" / "mcp" / "mcp_test_server";
    if (std::filesystem::exists(candidate)) return candidate.string();
    return std::nullopt;
}

void calls(benchmark::State& state, json::object server) {
    json::object config{{"bench", std::move(server)}};
    velk::run_sync([&]() -> asio::awaitable<void> {
        LangchainMCPClient client(config);
        auto tools = co_await client.get_tools();
        velk::chat::ToolPtr echo;
        for (auto& t : tools)
            if (t->name == "echo") echo = t;
        if (!echo) {
            state.SkipWithError("the server lists no echo tool");
            co_return;
        }
        const json::value args = json::object{{"text", "hello from the benchmark"}};
        for (auto _ : state) {
            velk::chat::ToolOutput out = co_await echo->arun(args);
            if (std::get<std::string>(out) != "hello from the benchmark") state.SkipWithError("wrong answer");
            benchmark::DoNotOptimize(out);
        }
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_LangchainMcpCall_stdio(benchmark::State& state) {
    auto server = stdio_server();
    if (!server) {
        state.SkipWithError("mcp_test_server not found; set MCP_TEST_SERVER");
        return;
    }
    calls(state, json::object{{"command", *server}, {"args", json::array{"stdio"}}, {"transport", "stdio"}});
}

void BM_LangchainMcpCall_streamable_http(benchmark::State& state) {
    auto url = velk::getenv("MCP_TOOLS_BENCH_URL");
    if (!url) {
        state.SkipWithError("set MCP_TOOLS_BENCH_URL to a running server's /mcp endpoint");
        return;
    }
    calls(state, json::object{{"url", *url}, {"transport", "streamable-http"}});
}

}  // namespace

BENCHMARK(BM_LangchainMcpCall_stdio)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(1.0)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_LangchainMcpCall_streamable_http)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(1.0)->MinTime(3.0)->UseRealTime();
