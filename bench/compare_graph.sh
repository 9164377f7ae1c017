#!/usr/bin/env bash
# Times one super-step of a two-node graph in our graph runtime and in LangGraph.js, in one
# run; prints both, the ratio and our allocations per step.
# Usage: bench/compare_graph.sh [build-dir]   (default: <repo>/build)
# LangGraph.js is installed on first use into <build-dir>/langgraphjs from the npm registry.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bench/velk_benchmarks"
[ -x "$bin" ] || { echo "no $bin: build the velk_benchmarks target first" >&2; exit 1; }
source "$root/bench/lib/npm_peer.sh"
lg_modules="$(npm_peer "$(cd "$build" && pwd)/langgraphjs" @langchain/langgraph @langchain/langgraph @langchain/core)"
python="$(command -v python3)"
ours_json="$("$bin" --benchmark_filter='^BM_GraphSuperStep$' --benchmark_format=json \
             --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null)"
read -r ours allocs < <(printf '%s' "$ours_json" | "$python" -c '
import json, sys
runs = json.load(sys.stdin)["benchmarks"]
med = [b for b in runs if b.get("aggregate_name") == "median"] or runs
b = med[0]
print("%.3f %.1f" % (b["us_per_step"], b["allocs_per_step"]))')
theirs="$(node "$root/bench/langgraph_compare.mjs" "$lg_modules")"
version="$("$python" -c "import json,sys; print(json.load(open(sys.argv[1]))['version'])" "$lg_modules/@langchain/langgraph/package.json")"
echo "velk graph: ${ours} us/super-step, ${allocs} allocations/super-step"
echo "LangGraph.js ${version}: ${theirs} us/super-step"
"$python" -c "print(f'ratio (LangGraph.js / ours): {float(\"$theirs\") / float(\"$ours\"):.1f}x')"
