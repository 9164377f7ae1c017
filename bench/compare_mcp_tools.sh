#!/usr/bin/env bash
# A tools/call through LangchainMCPClient, one MCP session per call, with our server,
# against the official TypeScript SDK's client with its own server doing the same, on
# stdio and streamable HTTP, in one run; prints calls per second and the ratios.
# Each side warms up for 1 s, then counts for a fixed window; HTTP servers are pinned to
# CPU 1 and the clients (with their stdio children) to CPU 2-3.
# Usage: bench/compare_mcp_tools.sh [build-dir]   (needs velk_benchmarks and mcp_test_server)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bench/velk_benchmarks"
[ -x "$bin" ] || { echo "no $bin: build the velk_benchmarks target first" >&2; exit 1; }
export MCP_TEST_SERVER="${MCP_TEST_SERVER:-$build/tests/mcp/mcp_test_server}"
[ -x "$MCP_TEST_SERVER" ] || { echo "no $MCP_TEST_SERVER: build the mcp_test_server target first" >&2; exit 1; }
window="${WINDOW_SECONDS:-3}"
server_cpu="${SERVER_CPU:-1}"
client_cpus="${CLIENT_CPUS:-2,3}"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Starts a server pinned to the server CPU; sets $port.
start_server() {
  local fifo; fifo="$(mktemp -u)"; mkfifo "$fifo"
  taskset -c "$server_cpu" "$@" >"$fifo" &
  pids+=("$!")
  read -r line <"$fifo"; rm -f "$fifo"
  port="${line#PORT }"
}

start_server "$MCP_TEST_SERVER" streamable-http
ours_url="http://127.0.0.1:$port/mcp"
start_server node "$root/tests/interop/mcp_sdk_server.mjs" streamable-http
sdk_url="http://127.0.0.1:$port/mcp"

ours="$(MCP_TOOLS_BENCH_URL="$ours_url" taskset -c "$client_cpus" "$bin" --benchmark_filter='^BM_LangchainMcpCall_' \
        --benchmark_min_time="$window" --benchmark_format=json 2>/dev/null)"
sdk_stdio="$(cd "$root" && taskset -c "$client_cpus" node bench/mcp_tools_peer_compare.mjs stdio "$window" 1)"
sdk_http="$(cd "$root" && taskset -c "$client_cpus" node bench/mcp_tools_peer_compare.mjs streamable-http "$window" 1 "$sdk_url")"

OURS="$ours" SDK_STDIO="$sdk_stdio" SDK_HTTP="$sdk_http" node -e '
const ours = {};
for (const b of JSON.parse(process.env.OURS).benchmarks)
  ours[b.name.replace(/^BM_LangchainMcpCall_/, "").split("/")[0].replace("streamable_http", "streamable-http")] = b.items_per_second;
const sdk = {};
for (const v of [process.env.SDK_STDIO, process.env.SDK_HTTP]) { const r = JSON.parse(v); sdk[r.transport] = r.calls_per_second; }
console.log("transport         ours (calls/s)   SDK (calls/s)   ratio");
for (const t of ["stdio", "streamable-http"]) {
  const o = ours[t], s = sdk[t];
  console.log(`${t.padEnd(16)}  ${o.toFixed(0).padStart(14)}  ${s.toFixed(1).padStart(14)}   ${(o / s).toFixed(1)}x`);
}'
