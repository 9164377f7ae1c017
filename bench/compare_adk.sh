#!/usr/bin/env bash
# One agent turn with one function tool (model -> tool -> model -> answer): our ADK runner
# against the JavaScript ADK (@google/adk), both on the same scripted model server (its
# Gemini format; the JavaScript ADK takes only model names that start with "gemini-"), in one run, at steady state: each side turns back to back, warms up for
# 1 s and is measured over a fixed 3 s window. The model server is pinned to core 7
# (SERVER_CPU), each client to core 6 (CLIENT_CPU); run it under `flock /tmp/bench.lock`.
# Prints both times per turn, turns per second and the ratio.
# Usage: bench/compare_adk.sh [build-dir]   (default: <repo>/build)
# The JavaScript ADK is found in $NPM_PEER_MODULES (a node_modules folder that holds it) or
# in <build-dir>/adk_js_peer, and installed there from the npm registry on first use.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
SERVER_CPU=${SERVER_CPU:-7}; CLIENT_CPU=${CLIENT_CPU:-6}
bin="$build/bench/velk_benchmarks"
server_bin="$build/tests/fixtures/scripted_model_server"
for b in "$bin" "$server_bin"; do [ -x "$b" ] || { echo "no $b: build velk_benchmarks and scripted_model_server" >&2; exit 1; }; done
source "$root/bench/lib/npm_peer.sh"
modules="$(npm_peer "$build/adk_js_peer" @google/adk @google/adk)"
tmp="$(mktemp -d)"
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$tmp"' EXIT
cat >"$tmp/script.json" <<'JSON'
{"models": {
  "bench-ours": {"turns": [{"tool_calls": [{"name": "get_weather", "args": {"city": "Paris"}}]}, {"text": "Sunny in Paris."}], "loop": true},
  "gemini-bench-js": {"turns": [{"tool_calls": [{"name": "get_weather", "args": {"city": "Paris"}}]}, {"text": "Sunny in Paris."}], "loop": true}}}
JSON
taskset -c "$SERVER_CPU" "$server_bin" --script "$tmp/script.json" >"$tmp/out" &
server=$!
for _ in $(seq 50); do [ -s "$tmp/out" ] && break; sleep 0.1; done
port="$(head -n1 "$tmp/out")"
url="http://127.0.0.1:$port"
python="$(command -v python3)"
ours_json="$(ADK_BENCH_GEMINI_URL="$url" ADK_BENCH_MODEL=bench-ours taskset -c "$CLIENT_CPU" "$bin" \
             --benchmark_filter='^BM_AdkAgentTurn' --benchmark_format=json 2>/dev/null)"
ours="$(printf '%s' "$ours_json" | "$python" -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
if b.get("error_occurred"): sys.exit("our turn failed: " + b.get("error_message", ""))
print("%.1f" % b["real_time"])')"
theirs="$(GOOGLE_GEMINI_BASE_URL="$url" GOOGLE_API_KEY=bench-key taskset -c "$CLIENT_CPU" node "$root/bench/adk_turn_compare.mjs" \
          "$modules" gemini-bench-js 1 3 | tail -n1)"  # the last line: its own log lines go to stdout too
version="$("$python" -c "import json,sys; print(json.load(open(sys.argv[1]))['version'])" "$modules/@google/adk/package.json")"
echo "model server on cpu $SERVER_CPU, clients on cpu $CLIENT_CPU; 1 s warm-up, 3 s window each"
"$python" - "$ours" "$theirs" "$version" <<'PY'
import sys
ours, theirs, version = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print(f"velk ADK runner:       {ours:9.1f} us/turn  {1e6 / ours:9.0f} turns/s")
print(f"JavaScript ADK {version:7}{theirs:9.1f} us/turn  {1e6 / theirs:9.0f} turns/s")
print(f"ratio (turns/s, ours / JavaScript ADK): {theirs / ours:.1f}x")
PY
