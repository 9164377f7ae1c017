#!/usr/bin/env bash
# tools/call round trips per second: our MCP client with our server against the official
# TypeScript SDK's client with its server, in one run: one caller per transport, and
# sixteen callers sharing one session on stdio and streamable HTTP. Both sides warm up,
# then count calls in a fixed window; both run pinned to the same CPUs (taskset), client
# and server alike. Prints the rates and the ratios ours / SDK.
# Usage: bench/compare_mcp.sh [build-dir] [cpus, default 0-1]   (default build: <repo>/build;
#        needs velk_benchmarks and mcp_test_server built there)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cpus="${2:-0-1}"
bin="$build/bench/velk_benchmarks"
[ -x "$bin" ] || bin="$build/velk_benchmarks"
[ -x "$bin" ] || { echo "no velk_benchmarks in $build: build the velk_benchmarks target first" >&2; exit 1; }
export MCP_TEST_SERVER="${MCP_TEST_SERVER:-$build/tests/mcp/mcp_test_server}"
[ -x "$MCP_TEST_SERVER" ] || { echo "no $MCP_TEST_SERVER: build the mcp_test_server target first" >&2; exit 1; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpus")

ours="$("${pin[@]}" "$bin" --benchmark_filter='^BM_Mcp(RoundTrip|Concurrent)_' --benchmark_format=json 2>/dev/null)"
theirs="$(cd "$root" && "${pin[@]}" node bench/mcp_peer_compare.mjs 2)"
OURS="$ours" THEIRS="$theirs" node -e '
const ours = {};
for (const b of JSON.parse(process.env.OURS).benchmarks) {
  if (b.run_type && b.run_type !== "iteration") continue;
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
