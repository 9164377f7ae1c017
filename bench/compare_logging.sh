#!/usr/bin/env bash
# Times one JSON log line in our logger manager and in Python's logging; prints both and the ratio.
# Usage: bench/compare_logging.sh [build-dir]   (default: <repo>/build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bench/velk_benchmarks"
[ -x "$bin" ] || { echo "no $bin: build the velk_benchmarks target first" >&2; exit 1; }
python="$(command -v python3.11 || command -v python3)"

ours_json="$("$bin" --benchmark_filter='^BM_LoggerManagerJsonLine$' --benchmark_format=json \
             --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null)"
ours="$(printf '%s' "$ours_json" | "$python" -c '
import json, sys
runs = json.load(sys.stdin)["benchmarks"]
med = [b for b in runs if b.get("aggregate_name") == "median"] or runs
b = med[0]
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
print("%.1f" % (b["real_time"] * scale))')"
theirs="$("$python" "$root/bench/python_logging_compare.py")"
echo "velk LoggerManager JSON line: ${ours} ns/line"
echo "Python $("$python" -c 'import sys; print(sys.version.split()[0])') logging JSON line: ${theirs} ns/line"
"$python" -c "print(f'ratio (Python / ours): {float(\"$theirs\") / float(\"$ours\"):.1f}x')"
