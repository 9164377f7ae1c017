#!/usr/bin/env bash
# tools/call round trips per second: our MCP client with our server against the official
# TypeScript SDK's client with its server, per transport, in one run; prints the ratios.
# Usage: bench/compare_mcp.sh [build-dir]   (default: <repo>/build; needs velk_benchmarks
#        and mcp_test_server built there)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bench/velk_benchmarks"
[ -x "$bin" ] || bin="$build/velk_benchmarks"
[ -x "$bin" ] || { echo "no velk_benchmarks in $build: build the velk_benchmarks target first" >&2; exit 1; }
export MCP_TEST_SERVER="${MCP_TEST_SERVER:-$build/tests/mcp/mcp_test_server}"
[ -x "$MCP_TEST_SERVER" ] || { echo "no $MCP_TEST_SERVER: build the mcp_test_server target first" >&2; exit 1; }

ours="$("$bin" --benchmark_filter='^BM_McpRoundTrip_' --benchmark_format=json 2>/dev/null)"
theirs="$(cd "$root" && node bench/mcp_peer_compare.mjs 2)"
OURS="$ours" THEIRS="$theirs" node -e '
const ours = {};
for (const b of JSON.parse(process.env.OURS).benchmarks) {
  const name = b.name.replace(/^BM_McpRoundTrip_/, "").split("/")[0].replace("streamable_http", "streamable-http");
  ours[name] = b.items_per_second;
}
const theirs = JSON.parse(process.env.THEIRS);
console.log("transport         ours (calls/s)   SDK (calls/s)   ratio");
for (const t of ["stdio", "sse", "streamable-http"]) {
  const o = ours[t], s = theirs[t];
  console.log(`${t.padEnd(16)}  ${o.toFixed(0).padStart(14)}  ${s.toFixed(0).padStart(14)}   ${(o / s).toFixed(1)}x`);
}'
