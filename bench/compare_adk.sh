#!/usr/bin/env bash
# One agent turn with one function tool (model -> tool -> model -> answer): our ADK runner
# against the JavaScript ADK (@google/adk), both on the same scripted model server (its
# Gemini format, pinned to core 0), each client pinned to core 1, in one run. Prints both
# times per turn and the ratio.
# Usage: bench/compare_adk.sh [build-dir]   (default: <repo>/build)
# The JavaScript ADK is installed on first use into <build-dir>/adk_js_peer from the npm registry.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bin="$build/bench/velk_benchmarks"
server_bin="$build/tests/fixtures/scripted_model_server"
for b in "$bin" "$server_bin"; do [ -x "$b" ] || { echo "no $b: build velk_benchmarks and scripted_model_server" >&2; exit 1; }; done
peer="$build/adk_js_peer"
if [ ! -d "$peer/node_modules/@google/adk" ]; then
  mkdir -p "$peer"
  (cd "$peer" && echo '{"name":"adk-js-peer","private":true,"type":"module"}' >package.json &&
   npm install --no-audit --no-fund @google/adk >/dev/null)
fi
script="$(mktemp)"
out="$(mktemp)"
cat >"$script" <<'JSON'
{"models": {
  "bench-ours": {"turns": [{"tool_calls": [{"name": "get_weather", "args": {"city": "Paris"}}]}, {"text": "Sunny in Paris."}], "loop": true},
  "bench-js": {"turns": [{"tool_calls": [{"name": "get_weather", "args": {"city": "Paris"}}]}, {"text": "Sunny in Paris."}], "loop": true}}}
JSON
taskset -c 0 "$server_bin" --script "$script" >"$out" &
server=$!
trap 'kill "$server" 2>/dev/null; rm -f "$script" "$out"' EXIT
for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
port="$(head -n1 "$out")"
url="http://127.0.0.1:$port"
python="$(command -v python3)"
ours_json="$(ADK_BENCH_GEMINI_URL="$url" ADK_BENCH_MODEL=bench-ours taskset -c 1 "$bin" \
             --benchmark_filter='^BM_AdkAgentTurn' --benchmark_format=json 2>/dev/null)"
ours="$(printf '%s' "$ours_json" | "$python" -c 'import json,sys; print("%.1f" % json.load(sys.stdin)["benchmarks"][0]["real_time"])')"
theirs="$(GOOGLE_GEMINI_BASE_URL="$url" GOOGLE_API_KEY=bench-key taskset -c 1 node "$root/bench/adk_turn_compare.mjs" \
          "$peer/node_modules" bench-js 200 2000)"
version="$("$python" -c "import json,sys; print(json.load(open(sys.argv[1]))['version'])" "$peer/node_modules/@google/adk/package.json")"
echo "velk ADK runner: ${ours} us/turn"
echo "JavaScript ADK ${version}: ${theirs} us/turn"
"$python" -c "print(f'ratio (JavaScript ADK / ours): {float(\"$theirs\") / float(\"$ours\"):.1f}x')"
