#!/usr/bin/env bash
# tools/call round trips per second: our MCP client with our server against the official
# TypeScript SDK's client with its server, in one run: one caller per transport (stdio,
# HTTP+SSE, streamable HTTP), and sixteen callers sharing one session on stdio and
# streamable HTTP. Each load warms up for half a second, then counts calls in a fixed
# two-second window. Every server is its own process pinned to core 7 (SERVER_CPU), every
# client to core 6 (CLIENT_CPU); run it under `flock /tmp/bench.lock`.
# Prints the rates and the ratios ours / SDK.
# Usage: bench/compare_mcp.sh [build-dir]   (default build: <repo>/build; needs
#        velk_benchmarks and mcp_test_server built there)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
SERVER_CPU=${SERVER_CPU:-7}; CLIENT_CPU=${CLIENT_CPU:-6}
bin="$build/bench/velk_benchmarks"
[ -x "$bin" ] || { echo "no velk_benchmarks in $build: build the velk_benchmarks target first" >&2; exit 1; }
export MCP_TEST_SERVER="${MCP_TEST_SERVER:-$build/tests/mcp/mcp_test_server}"
[ -x "$MCP_TEST_SERVER" ] || { echo "no $MCP_TEST_SERVER: build the mcp_test_server target first" >&2; exit 1; }
export MCP_BENCH_TASKSET="$(command -v taskset)" MCP_BENCH_SERVER_CPUS="$SERVER_CPU"
tmp="$(mktemp -d)"; pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT

# Our HTTP servers: one process per transport, pinned; sets PORT.
start_ours() { # <mode>
  local fifo="$tmp/$1.fifo" line
  mkfifo "$fifo"
  taskset -c "$SERVER_CPU" "$MCP_TEST_SERVER" "$1" >"$fifo" 2>/dev/null </dev/null & pids+=($!)
  read -r line <"$fifo"; rm -f "$fifo"
  PORT="${line#PORT }"
}
start_ours sse; export MCP_BENCH_SSE_URL="http://127.0.0.1:$PORT/sse"
start_ours streamable-http; export MCP_BENCH_HTTP_URL="http://127.0.0.1:$PORT/mcp"

ours="$(taskset -c "$CLIENT_CPU" "$bin" --benchmark_filter='^BM_Mcp(RoundTrip|Concurrent)_' --benchmark_format=json 2>/dev/null)"
theirs="$(cd "$root" && taskset -c "$CLIENT_CPU" node bench/mcp_peer_compare.mjs 2)"
echo "servers on cpu $SERVER_CPU, clients on cpu $CLIENT_CPU; 0.5 s warm-up, 2 s window per load"
OURS="$ours" THEIRS="$theirs" node -e '
const ours = {};
for (const b of JSON.parse(process.env.OURS).benchmarks) {
  if (b.run_type && b.run_type !== "iteration") continue;
  if (b.error_occurred) { console.error(`${b.name}: ${b.error_message}`); continue; }
  let name = b.name.split("/")[0].replace("streamable_http", "streamable-http");
  name = name.replace(/^BM_McpRoundTrip_/, "").replace(/^BM_McpConcurrent_/, "concurrent-");
  ours[name] = b.items_per_second;
}
const theirs = JSON.parse(process.env.THEIRS);
console.log("load                         ours (calls/s)   SDK (calls/s)   ratio");
for (const t of ["stdio", "sse", "streamable-http", "concurrent-stdio", "concurrent-streamable-http"]) {
  const o = ours[t], s = theirs[t];
  if (o === undefined || s === undefined) { console.log(`${t.padEnd(27)}  missing`); continue; }
  console.log(`${t.padEnd(27)}  ${o.toFixed(0).padStart(14)}  ${s.toFixed(0).padStart(14)}   ${(o / s).toFixed(1)}x`);
}'
