#!/usr/bin/env bash
# Times one ReAct turn (model -> tool -> model -> answer over an in-process fake chat model)
# in our LangGraphReactAgent and in LangGraph.js's prebuilt ReAct agent, in one run; prints
# both and the ratio.
# Usage: bench/compare_react.sh [build-dir]   (default: <repo>/build)
# Both sides run on core 7 (BENCH_CPU), one after the other; run it under `flock /tmp/bench.lock`.
# LangGraph.js is installed on first use into <build-dir>/langgraphjs from the npm registry.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
CPU=${BENCH_CPU:-7}
bin="$build/bench/velk_benchmarks"
[ -x "$bin" ] || { echo "no $bin: build the velk_benchmarks target first" >&2; exit 1; }
source "$root/bench/lib/npm_peer.sh"
lg_modules="$(npm_peer "$(cd "$build" && pwd)/langgraphjs" @langchain/langgraph @langchain/langgraph @langchain/core zod)"
python="$(command -v python3)"
ours="$(taskset -c "$CPU" "$bin" --benchmark_filter='^BM_ReactTurn$' --benchmark_format=json --benchmark_min_time=2 \
         --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null | "$python" -c '
import json, sys
runs = json.load(sys.stdin)["benchmarks"]
med = [b for b in runs if b.get("aggregate_name") == "median"] or runs
print("%.2f" % med[0]["us_per_turn"])')"
theirs="$(taskset -c "$CPU" node "$root/bench/react_compare.mjs" "$lg_modules")"
version="$("$python" -c "import json,sys; print(json.load(open(sys.argv[1]))['version'])" "$lg_modules/@langchain/langgraph/package.json")"
echo "velk LangGraphReactAgent: ${ours} us/turn"
echo "LangGraph.js ${version} createReactAgent: ${theirs} us/turn"
"$python" -c "print(f'ratio (LangGraph.js / ours): {float(\"$theirs\") / float(\"$ours\"):.1f}x')"
