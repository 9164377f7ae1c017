#!/usr/bin/env bash
# tools/call round trips per second: our MCP client with our server against the official
# TypeScript SDK's client with its server, in one run: one caller per transport (stdio,
# HTTP+SSE, streamable HTTP), and sixteen callers sharing one session on stdio and
# streamable HTTP. Each load warms up for half a second, then counts calls in a fixed
# two-second window. Every server is its own process pinned to core 7 (SERVER_CPU), every
# client to core 6 (CLIENT_CPU); run it under `flock /tmp/bench.lock`.
# Both sides are measured ROUNDS times (default 3), taking turns: ours, the SDK's, ours,
# ... so that a slow moment of the machine falls on both alike. Each load's figure is the
# median of its rounds, for ours and the SDK's the same way; the spread (lowest-highest)
# is printed beside it.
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

ROUNDS=${ROUNDS:-3}
for ((r = 1; r <= ROUNDS; r++)); do
  taskset -c "$CLIENT_CPU" "$bin" --benchmark_filter='^BM_Mcp(RoundTrip|Concurrent)_' --benchmark_format=json \
    >"$tmp/ours.$r.json" 2>/dev/null
  # The SDK warns on stderr about its abort listeners under sixteen callers; our side's
  # stderr is dropped too.
  (cd "$root" && taskset -c "$CLIENT_CPU" node bench/mcp_peer_compare.mjs 2) >"$tmp/theirs.$r.json" 2>/dev/null
done
echo "servers on cpu $SERVER_CPU, clients on cpu $CLIENT_CPU; 0.5 s warm-up, 2 s window per load;" \
  "median of $ROUNDS rounds each, taking turns"
DIR="$tmp" ROUNDS="$ROUNDS" node -e '
const fs = require("fs");
const loads = ["stdio", "sse", "streamable-http", "concurrent-stdio", "concurrent-streamable-http"];
const ours = {}, theirs = {};
for (const t of loads) { ours[t] = []; theirs[t] = []; }
for (let r = 1; r <= Number(process.env.ROUNDS); r++) {
  for (const b of JSON.parse(fs.readFileSync(`${process.env.DIR}/ours.${r}.json`, "utf8")).benchmarks) {
    if (b.run_type && b.run_type !== "iteration") continue;
    if (b.error_occurred) { console.error(`${b.name}: ${b.error_message}`); continue; }
    let name = b.name.split("/")[0].replace("streamable_http", "streamable-http");
    name = name.replace(/^BM_McpRoundTrip_/, "").replace(/^BM_McpConcurrent_/, "concurrent-");
    if (ours[name]) ours[name].push(b.items_per_second);
  }
  const text = fs.readFileSync(`${process.env.DIR}/theirs.${r}.json`, "utf8").trim();
  if (!text) { console.error(`SDK round ${r}: no result`); continue; }
  const peer = JSON.parse(text);
  for (const t of loads) if (peer[t] !== undefined) theirs[t].push(peer[t]);
}
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b), m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const spread = (xs) => `${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)}`;
console.log("load                         ours (calls/s)   SDK (calls/s)   ratio   ours spread      SDK spread");
for (const t of loads) {
  if (!ours[t].length || !theirs[t].length) { console.log(`${t.padEnd(27)}  missing`); continue; }
  const o = median(ours[t]), s = median(theirs[t]);
  console.log(`${t.padEnd(27)}  ${o.toFixed(0).padStart(14)}  ${s.toFixed(0).padStart(14)}   ${(o / s).toFixed(1).padStart(5)}x` +
              `  ${spread(ours[t]).padStart(15)}  ${spread(theirs[t]).padStart(14)}`);
}'
