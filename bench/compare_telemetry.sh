#!/usr/bin/env bash
# What telemetry costs a server: the A2A benchmark's server (scripted agent, <chunks> chunks
# a task) and the ReAct benchmark's server (the ReAct agent served with to_a2a, a tool step
# and a <words>-token answer a task), each run with telemetry off (SENTRY_DSN empty: the
# set-up only warns) and on (every transaction sampled, sent to bench/envelope_sink), under
# the same steady load, in one run.
# Usage: bench/compare_telemetry.sh [build-dir] [repeats=3] [clients=64] [chunks=100] [words=100] [warm-up s=2] [window s=6]
# Each repeat runs the server with telemetry off and the same server with it on at the same
# time, both on one core (SERVER_CPU and SERVER2_CPU, 7: two cores of a virtual machine can
# differ by half, one core runs both at one speed), each under its own driver with the same
# load (on DRIVER_CPU 6 and DRIVER2_CPU 4, swapped on every other repeat; the envelope
# sink on SINK_CPU 5): noise of the machine then falls on both. The figure is the server's CPU time per finished task over the
# window (from /proc), and the ratio on / off of each repeat. With BASE=<another build
# dir>, each repeat also runs that build's two servers with telemetry off beside this
# build's, for what the switched-off checks cost against it (off / base); with BASE_TRACED=1
# as well, it also runs both builds' servers with telemetry on side by side, for what a
# change of the tracing saves (on / base on). It also splits the CPU time between the serving
# thread and the others (with telemetry on: the worker that sends the envelopes). With
# RATE=<tasks/s>, each driver starts tasks at that rate at most (open loop) instead of back
# to back: the two servers then do the same work a second, where back to back the slower
# one also does its own work less efficiently (fewer answers share a wake-up). Run it under
# `flock /tmp/bench.lock`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"; R=${2:-3}; C=${3:-64}; N=${4:-100}; W=${5:-100}; WARM=${6:-2}; WIN=${7:-6}
SERVER_CPU=${SERVER_CPU:-7}; DRIVER_CPU=${DRIVER_CPU:-6}; SINK_CPU=${SINK_CPU:-5}
SERVER2_CPU=${SERVER2_CPU:-7}; DRIVER2_CPU=${DRIVER2_CPU:-4}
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
# Each thread's CPU ticks, "tid ticks" a line: the serving thread is the one that did most.
thread_ticks() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(awk '{print $14 + $15}' "$t/stat")"; done; }
now() { date +%s.%N; }
sleep_until() { sleep "$(awk -v t="$1" -v n="$(now)" 'BEGIN { d = t - n; if (d < 0) d = 0; printf "%.3f", d }')"; }

start "$SINK_CPU" "$sink"; SINK_PORT=$SPORT
DSN="http://benchkey@127.0.0.1:$SINK_PORT/1"

# MODEL=1: instead of CPU time, what tracing costs in callgrind's model of the processor,
# which does not move with the machine's load. Each server runs once with telemetry off
# and once on, under callgrind with its cache and branch simulation, driven by 8 clients
# for MODEL_SECONDS (30) after 8 s of start-up. Per task, for the thread that serves and
# for the others (the sender): instructions, first-level instruction and data misses,
# mispredicted branches, and a cost of instructions + 10 x first-level misses + 100 x
# last-level misses + 15 x mispredicted branches. Telemetry code runs cold between the
# server's own, so its misses and mispredictions cost about as much again as its
# instructions.
if [ "${MODEL:-0}" = 1 ]; then
  command -v valgrind > /dev/null || { echo "MODEL=1 needs valgrind" >&2; exit 1; }
  MSECS=${MODEL_SECONDS:-30}
  cg=(valgrind --tool=callgrind --cache-sim=yes --branch-sim=yes --separate-threads=yes)
  for kind in a2a react; do
    if [ "$kind" = a2a ]; then cmd=("$a2a"); chunks=$N; else cmd=("$react" "$W"); chunks=1; fi
    SENTRY_DSN="" start "$SERVER_CPU" "${cg[@]}" --callgrind-out-file="$TMP/${kind}_off.cg" "${cmd[@]}"
    p_off=$SPID; port_off=$SPORT
    SENTRY_DSN="$DSN" start "$SERVER2_CPU" "${cg[@]}" --callgrind-out-file="$TMP/${kind}_on.cg" "${cmd[@]}"
    p_on=$SPID; port_on=$SPORT
    from=$(awk -v n="$(now)" 'BEGIN { printf "%.6f", n + 8 }')
    to=$(awk -v f="$from" -v w="$MSECS" 'BEGIN { printf "%.6f", f + w }')
    taskset -c "$DRIVER_CPU" "$driver" steady "http://127.0.0.1:$port_off" 8 "$chunks" "$from" "$to" \
      "$TMP/${kind}_off.lat" > "$TMP/${kind}_off.out" & q_off=$!
    taskset -c "$DRIVER2_CPU" "$driver" steady "http://127.0.0.1:$port_on" 8 "$chunks" "$from" "$to" \
      "$TMP/${kind}_on.lat" > "$TMP/${kind}_on.out" & q_on=$!
    wait "$q_off" || true; wait "$q_on" || true
    kill -INT "$p_off" "$p_on" 2>/dev/null || true; wait "$p_off" 2>/dev/null || true; wait "$p_on" 2>/dev/null || true
  done
  python3 - "$TMP" <<'PY'
import glob, json, sys
tmp = sys.argv[1]
def per_thread(name):  # the totals of each thread's file: {event: count}
    out = []
    for f in sorted(glob.glob(f"{tmp}/{name}.cg-*")):
        lines = open(f).read().splitlines()
        events = next(l for l in lines if l.startswith("events:")).split()[1:]
        totals = next(l for l in lines if l.startswith("totals:")).split()[1:]
        out.append(dict(zip(events, map(int, totals))))
    return out
def cost(t):
    return (t["Ir"] + 10 * (t["I1mr"] + t["D1mr"] + t["D1mw"]) + 100 * (t["ILmr"] + t["DLmr"] + t["DLmw"]) +
            15 * (t["Bcm"] + t["Bim"]))
for kind in ("a2a", "react"):
    figures = {}
    for mode in ("off", "on"):
        tasks = json.load(open(f"{tmp}/{kind}_{mode}.out"))["all_tasks"]
        threads = per_thread(f"{kind}_{mode}")
        main = max(threads, key=lambda t: t["Ir"])
        rest = sum(cost(t) for t in threads if t is not main)
        figures[mode] = (main, rest, tasks)
        print("%s %-3s: %d tasks; serving thread per task: %.0f instructions, %.0f I1 misses, %.0f D1 misses, "
              "%.0f mispredicted branches, cost %.0f; other threads, cost %.0f" %
              (kind, mode, tasks, main["Ir"] / tasks, main["I1mr"] / tasks, (main["D1mr"] + main["D1mw"]) / tasks,
               (main["Bcm"] + main["Bim"]) / tasks, cost(main) / tasks, rest / tasks))
    (m0, r0, n0), (m1, r1, n1) = figures["off"], figures["on"]
    print("%s: on / off, serving thread: instructions %.3f, cost %.3f; all threads, cost %.3f" %
          (kind, (m1["Ir"] / n1) / (m0["Ir"] / n0), (cost(m1) / n1) / (cost(m0) / n0),
           ((cost(m1) + r1) / n1) / ((cost(m0) + r0) / n0)))
PY
  exit 0
fi

# The figure of one server over the window: one JSON line.
report() { # <name> <driver out> <t0> <t1> <threads at t0> <threads at t1>
  python3 - "$2" "$3" "$4" "$(getconf CLK_TCK)" "$1" "$5" "$6" <<'PY'
import json, sys
out, t0, t1, tck, name, th0, th1 = sys.argv[1:]
o = json.loads(open(out).read())
cpu = (int(t1) - int(t0)) / int(tck)
ticks = lambda f: dict(l.split() for l in open(f) if l.strip())
a, b = ticks(th0), ticks(th1)
serving = max(int(v) - int(a.get(k, 0)) for k, v in b.items()) / int(tck)
per = lambda x: round(1000 * x / o["tasks"], 4) if o["tasks"] else None
print(json.dumps({"name": name, "tasks": o["tasks"], "failures": o["failures"], "server_cpu_s": round(cpu, 3),
                  "cpu_ms_per_task": per(cpu), "serving_ms_per_task": per(serving)}))
PY
}

# Two servers under the same load at the same time: what the machine does meanwhile
# (other loads, the hypervisor) falls on both, so their ratio holds far steadier than that
# of two runs one after the other. The cores swap on every other repeat.
pair() { # <repeat> <driver chunks> <name A> <dsn A> <name B> <dsn B> <cmd A> <cmd B> [args...]: two JSON lines
  local r=$1 chunks=$2 na=$3 da=$4 nb=$5 db=$6 ca=$7 cb=$8; shift 8
  local sa=$SERVER_CPU xa=$DRIVER_CPU sb=$SERVER2_CPU xb=$DRIVER2_CPU
  if (( r % 2 == 0 )); then sa=$SERVER2_CPU xa=$DRIVER2_CPU sb=$SERVER_CPU xb=$DRIVER_CPU; fi
  SENTRY_DSN="$da" start "$sa" "$ca" "$@"; local pa=$SPID porta=$SPORT
  SENTRY_DSN="$db" start "$sb" "$cb" "$@"; local pb=$SPID portb=$SPORT
  local from to a0 a1 b0 b1
  from=$(awk -v n="$(now)" -v w="$WARM" 'BEGIN { printf "%.6f", n + w }')
  to=$(awk -v f="$from" -v w="$WIN" 'BEGIN { printf "%.6f", f + w }')
  RATE="${RATE:-}" timeout $(( WARM + WIN + 90 )) taskset -c "$xa" "$driver" steady "http://127.0.0.1:$porta" "$C" "$chunks" \
    "$from" "$to" "$TMP/$na.lat" > "$TMP/$na.out" &
  local qa=$!
  RATE="${RATE:-}" timeout $(( WARM + WIN + 90 )) taskset -c "$xb" "$driver" steady "http://127.0.0.1:$portb" "$C" "$chunks" \
    "$from" "$to" "$TMP/$nb.lat" > "$TMP/$nb.out" &
  local qb=$!
  sleep_until "$from"; a0=$(cpu_ticks "$pa"); b0=$(cpu_ticks "$pb")
  thread_ticks "$pa" > "$TMP/$na.t0"; thread_ticks "$pb" > "$TMP/$nb.t0"
  sleep_until "$to"; a1=$(cpu_ticks "$pa"); b1=$(cpu_ticks "$pb")
  thread_ticks "$pa" > "$TMP/$na.t1"; thread_ticks "$pb" > "$TMP/$nb.t1"
  wait "$qa" || true; wait "$qb" || true
  kill "$pa" "$pb" 2>/dev/null || true; wait "$pa" 2>/dev/null || true; wait "$pb" 2>/dev/null || true
  report "$na" "$TMP/$na.out" "$a0" "$a1" "$TMP/$na.t0" "$TMP/$na.t1"
  report "$nb" "$TMP/$nb.out" "$b0" "$b1" "$TMP/$nb.t0" "$TMP/$nb.t1"
}

lines=()
for (( r = 1; r <= R; r++ )); do
  while IFS= read -r l; do lines+=("$l"); done < <(pair "$r" "$N" "a2a_off_$r" "" "a2a_on_$r" "$DSN" "$a2a" "$a2a")
  [ -n "$base_a2a" ] && while IFS= read -r l; do lines+=("$l"); done < <(pair "$r" "$N" "a2a_base_$r" "" "a2a_offb_$r" "" "$base_a2a" "$a2a")
  while IFS= read -r l; do lines+=("$l"); done < <(pair "$r" 1 "react_off_$r" "" "react_on_$r" "$DSN" "$react" "$react" "$W")
  [ -n "$base_react" ] && while IFS= read -r l; do lines+=("$l"); done < <(pair "$r" 1 "react_base_$r" "" "react_offb_$r" "" "$base_react" "$react" "$W")
  if [ -n "$base_a2a" ] && [ "${BASE_TRACED:-0}" = 1 ]; then
    while IFS= read -r l; do lines+=("$l"); done < <(pair "$r" "$N" "a2a_baseon_$r" "$DSN" "a2a_onb_$r" "$DSN" "$base_a2a" "$a2a")
    while IFS= read -r l; do lines+=("$l"); done < <(pair "$r" 1 "react_baseon_$r" "$DSN" "react_onb_$r" "$DSN" "$base_react" "$react" "$W")
  fi
done
printf '%s\n' "${lines[@]}"
printf '%s\n' "${lines[@]}" | python3 -c '
import json, statistics, sys
runs = {j["name"]: j for j in (json.loads(l) for l in sys.stdin)}
if any(j["failures"] for j in runs.values()):
    print("FAILED tasks:", {n: j["failures"] for n, j in runs.items() if j["failures"]}); sys.exit(1)
for bench in ("a2a", "react"):
    ratios, serving, sender, base, base_on = [], [], [], [], []
    r = 1
    while f"{bench}_off_{r}" in runs:
        off, on = runs[f"{bench}_off_{r}"], runs[f"{bench}_on_{r}"]
        ratios.append(on["cpu_ms_per_task"] / off["cpu_ms_per_task"])
        serving.append(on["serving_ms_per_task"] / off["serving_ms_per_task"])
        sender.append((on["cpu_ms_per_task"] - on["serving_ms_per_task"]) / off["serving_ms_per_task"])
        if f"{bench}_base_{r}" in runs:
            base.append(runs[f"{bench}_offb_{r}"]["cpu_ms_per_task"] / runs[f"{bench}_base_{r}"]["cpu_ms_per_task"])
        if f"{bench}_baseon_{r}" in runs:
            base_on.append(runs[f"{bench}_onb_{r}"]["cpu_ms_per_task"] / runs[f"{bench}_baseon_{r}"]["cpu_ms_per_task"])
        r += 1
    print("%s: server CPU per task, telemetry on / off: %s (median %.3f)" %
          (bench, ", ".join("%.3f" % x for x in ratios), statistics.median(ratios)))
    # Two repeats in a row swap the cores: their geometric mean cancels what one core is
    # faster than the other.
    balanced = [(ratios[i] * ratios[i + 1]) ** 0.5 for i in range(0, len(ratios) - 1, 2)]
    if balanced:
        print("%s: the same, each two repeats with swapped cores together: %s (median %.3f)" %
              (bench, ", ".join("%.3f" % x for x in balanced), statistics.median(balanced)))
    # Where it goes: the thread that serves, and the others (the telemetry worker that
    # sends the envelopes), as a share of the serving thread with telemetry off.
    print("%s: the serving thread alone, on / off: %s (median %.3f); the other threads with it on: %s "
          "(median %.3f)" % (bench, ", ".join("%.3f" % x for x in serving), statistics.median(serving),
                             ", ".join("%.3f" % x for x in sender), statistics.median(sender)))
    if base:
        print("%s: server CPU per task, telemetry off / base build: %s (median %.3f)" %
              (bench, ", ".join("%.3f" % x for x in base), statistics.median(base)))
    if base_on:
        print("%s: server CPU per task, telemetry on / base build with it on: %s (median %.3f)" %
              (bench, ", ".join("%.3f" % x for x in base_on), statistics.median(base_on)))
'
