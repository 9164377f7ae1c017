#!/usr/bin/env bash
# What telemetry costs a server: the A2A benchmark's server (scripted agent, <chunks> chunks
# a task) and the ReAct benchmark's server (the ReAct agent served with to_a2a, a tool step
# and a <words>-token answer a task), each run with telemetry off (SENTRY_DSN empty: the
# set-up only warns) and on (every transaction sampled, sent to bench/envelope_sink), under
# the same steady load, in one run.
# Usage: bench/compare_telemetry.sh [build-dir] [repeats=3] [clients=64] [chunks=100] [words=100] [warm-up s=2] [window s=6]
# Servers are pinned to SERVER_CPU (7), the load driver to DRIVER_CPU (6), the envelope
# sink to SINK_CPU (5). Each repeat runs off then on, each on a fresh server; the figure is
# the server's CPU time per finished task over the window (from /proc), and the ratio on /
# off of each repeat. With BASE=<another build dir>, each repeat also runs that build's two
# servers with telemetry off, for what the switched-off checks cost against it (off /
# base). Run it under `flock /tmp/bench.lock`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"; R=${2:-3}; C=${3:-64}; N=${4:-100}; W=${5:-100}; WARM=${6:-2}; WIN=${7:-6}
SERVER_CPU=${SERVER_CPU:-7}; DRIVER_CPU=${DRIVER_CPU:-6}; SINK_CPU=${SINK_CPU:-5}
driver="$build/tests/a2a_server/a2a_load_driver"
a2a="$build/tests/a2a_server/a2a_scripted_server"
react="$build/bench/react_a2a_server"
sink="$build/bench/envelope_sink"
base_a2a=""; base_react=""
if [ -n "${BASE:-}" ]; then
  base_a2a="$(cd "$BASE" && pwd)/tests/a2a_server/a2a_scripted_server"; base_react="$(cd "$BASE" && pwd)/bench/react_a2a_server"
  for b in "$base_a2a" "$base_react"; do [ -x "$b" ] || { echo "no $b in BASE" >&2; exit 1; }; done
fi
for b in "$driver" "$a2a" "$react" "$sink"; do
  [ -x "$b" ] || { echo "no $b: build a2a_load_driver a2a_scripted_server react_a2a_server envelope_sink" >&2; exit 1; }
done
TMP=$(mktemp -d); PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$TMP"; }
trap cleanup EXIT

start() { # <cpu> <cmd...>: a pinned server; sets SPID and SPORT
  local cpu=$1; shift
  local fifo="$TMP/fifo"; mkfifo "$fifo"
  taskset -c "$cpu" "$@" > "$fifo" < /dev/null 2>/dev/null & SPID=$!
  PIDS+=("$SPID"); read -r SPORT < "$fifo"; rm -f "$fifo"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
now() { date +%s.%N; }
sleep_until() { sleep "$(awk -v t="$1" -v n="$(now)" 'BEGIN { d = t - n; if (d < 0) d = 0; printf "%.3f", d }')"; }

start "$SINK_CPU" "$sink"; SINK_PORT=$SPORT
DSN="http://benchkey@127.0.0.1:$SINK_PORT/1"

phase() { # <name> <dsn> <driver chunks> <cmd...>: one JSON line
  local name=$1 dsn=$2 chunks=$3; shift 3
  SENTRY_DSN="$dsn" start "$SERVER_CPU" "$@"
  local from to t0 t1
  from=$(awk -v n="$(now)" -v w="$WARM" 'BEGIN { printf "%.6f", n + w }')
  to=$(awk -v f="$from" -v w="$WIN" 'BEGIN { printf "%.6f", f + w }')
  timeout $(( WARM + WIN + 90 )) taskset -c "$DRIVER_CPU" "$driver" steady "http://127.0.0.1:$SPORT" "$C" "$chunks" \
    "$from" "$to" "$TMP/$name.lat" > "$TMP/$name.out" &
  local dpid=$!
  sleep_until "$from"; t0=$(cpu_ticks "$SPID")
  sleep_until "$to"; t1=$(cpu_ticks "$SPID")
  wait "$dpid" || true
  kill "$SPID" 2>/dev/null || true; wait "$SPID" 2>/dev/null || true
  python3 - "$TMP/$name.out" "$t0" "$t1" "$(getconf CLK_TCK)" "$name" <<'PY'
import json, sys
out, t0, t1, tck, name = sys.argv[1:]
o = json.loads(open(out).read())
cpu = (int(t1) - int(t0)) / int(tck)
print(json.dumps({"name": name, "tasks": o["tasks"], "failures": o["failures"], "server_cpu_s": round(cpu, 3),
                  "cpu_ms_per_task": round(1000 * cpu / o["tasks"], 4) if o["tasks"] else None}))
PY
}

lines=()
for (( r = 1; r <= R; r++ )); do
  [ -n "$base_a2a" ] && lines+=("$(phase "a2a_base_$r" "" "$N" "$base_a2a")")
  lines+=("$(phase "a2a_off_$r" "" "$N" "$a2a")")
  lines+=("$(phase "a2a_on_$r" "$DSN" "$N" "$a2a")")
  [ -n "$base_react" ] && lines+=("$(phase "react_base_$r" "" 1 "$base_react" "$W")")
  lines+=("$(phase "react_off_$r" "" 1 "$react" "$W")")
  lines+=("$(phase "react_on_$r" "$DSN" 1 "$react" "$W")")
done
printf '%s\n' "${lines[@]}"
printf '%s\n' "${lines[@]}" | python3 -c '
import json, statistics, sys
runs = {j["name"]: j for j in (json.loads(l) for l in sys.stdin)}
if any(j["failures"] for j in runs.values()):
    print("FAILED tasks:", {n: j["failures"] for n, j in runs.items() if j["failures"]}); sys.exit(1)
for bench in ("a2a", "react"):
    ratios, base = [], []
    r = 1
    while f"{bench}_off_{r}" in runs:
        off, on = runs[f"{bench}_off_{r}"], runs[f"{bench}_on_{r}"]
        ratios.append(on["cpu_ms_per_task"] / off["cpu_ms_per_task"])
        if f"{bench}_base_{r}" in runs:
            base.append(off["cpu_ms_per_task"] / runs[f"{bench}_base_{r}"]["cpu_ms_per_task"])
        r += 1
    print("%s: server CPU per task, telemetry on / off: %s (median %.3f)" %
          (bench, ", ".join("%.3f" % x for x in ratios), statistics.median(ratios)))
    if base:
        print("%s: server CPU per task, telemetry off / base build: %s (median %.3f)" %
              (bench, ", ".join("%.3f" % x for x in base), statistics.median(base)))
'
