#!/usr/bin/env bash
# Our A2A server against one built with @a2a-js/sdk 0.2.5 under the same load, in one run.
# Usage: bench/compare_a2a_server.sh <build dir> [clients] [chunks] [rounds] [idle streams] [idle hold ms] [drivers]
#
# Load phase: <drivers> driver processes (default nproc-2, at least 2) run in parallel against
# one server, each with its share of the clients; their counts, wall-clock spans and times to
# first event are merged. Each server is one process: ours on its default single event loop,
# the JS one a single node process. Its peak memory (VmHWM) and CPU use over the phase are read
# from /proc. Idle phase, on a fresh server: <idle streams> streams whose agent yields one
# event and then waits <idle hold ms>; resident memory before and with all of them open.
# Everything binds 127.0.0.1 and every phase ends by itself (bounded by timeout).
set -euo pipefail
BUILD=${1:?build dir}; C=${2:-600}; N=${3:-50}; R=${4:-5}; K=${5:-2000}; HOLD=${6:-4000}
P=${7:-$(( $(nproc) - 2 ))}; (( P >= 2 )) || P=2
cd "$(dirname "$0")/.."
DRIVER="$BUILD/tests/a2a_server/a2a_load_driver"
OURS=("$BUILD/tests/a2a_server/a2a_scripted_server")
JS=(node tests/interop/a2a_server_js_peer.mjs)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
TMP=$(mktemp -d); PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$TMP"; }
trap cleanup EXIT

start() { # <cmd...>: starts a server, sets SPID and SPORT
  local fifo="$TMP/fifo"; mkfifo "$fifo"
  "$@" > "$fifo" < /dev/null 2>/dev/null & SPID=$!
  PIDS+=("$SPID"); read -r SPORT < "$fifo"; rm -f "$fifo"
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

load_phase() { # <name> <cmd...>: prints one JSON line with the merged figures
  local name=$1; shift
  start "$@"; trap 'kill "$SPID" 2>/dev/null || true' EXIT  # this runs in a subshell
  local url="http://127.0.0.1:$SPORT" t0 t1 w0 w1 threads hwm rc=0
  threads=$(awk '/^Threads/{print $2}' "/proc/$SPID/status")
  t0=$(cpu_ticks "$SPID"); w0=$(date +%s.%N)
  local dpids=() i share
  for (( i = 0; i < P; i++ )); do
    share=$(( C / P + (i < C % P ? 1 : 0) ))
    timeout 120 "$DRIVER" "$url" "$share" "$N" "$R" "$TMP/$name.lat.$i" > "$TMP/$name.out.$i" & dpids+=($!)
  done
  for p in "${dpids[@]}"; do wait "$p" || rc=1; done
  w1=$(date +%s.%N); t1=$(cpu_ticks "$SPID")
  hwm=$(awk '/VmHWM/{print $2}' "/proc/$SPID/status")
  stop "$SPID"
  python3 - "$TMP" "$name" "$P" "$t0" "$t1" "$w0" "$w1" "$(getconf CLK_TCK)" "$hwm" "$threads" "$rc" <<'PY'
import json, sys, glob
tmp, name, p, t0, t1, w0, w1, tck, hwm, threads, rc = sys.argv[1:]
outs = [json.loads(open(f).read()) for f in sorted(glob.glob(f"{tmp}/{name}.out.*"))]
lat = sorted(float(x) for f in glob.glob(f"{tmp}/{name}.lat.*") for x in open(f).read().split())
span = max(o["end"] for o in outs) - min(o["start"] for o in outs)
pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else 0.0
tasks = sum(o["tasks"] for o in outs)
print(json.dumps({
    "drivers": int(p), "tasks": tasks, "failures": sum(o["failures"] for o in outs) + (len(outs) < int(p)),
    "driver_exit_ok": rc == "0",
    "tasks_per_s": round(tasks / span, 1), "chunk_events_per_s": round(sum(o["chunk_events"] for o in outs) / span, 1),
    "ttfe_p50_ms": round(pct(0.5), 3), "ttfe_p99_ms": round(pct(0.99), 3),
    "server_threads": int(threads), "server_cpu_pct": round(100 * (int(t1) - int(t0)) / int(tck) / (float(w1) - float(w0)), 1),
    "peak_rss_kib": int(hwm)}))
PY
}

idle_phase() { # <cmd...>: prints the idle driver's JSON line
  start "$@"; trap 'kill "$SPID" 2>/dev/null || true' EXIT
  timeout $(( HOLD / 1000 + 60 )) "$DRIVER" idle "http://127.0.0.1:$SPORT" "$K" "$HOLD" "$SPID" || true
  stop "$SPID"
}

ours=$(load_phase ours "${OURS[@]}")
theirs=$(load_phase js "${JS[@]}")
ours_idle=$(idle_phase "${OURS[@]}")
theirs_idle=$(idle_phase "${JS[@]}")

python3 - "$ours" "$theirs" "$ours_idle" "$theirs_idle" "$C" "$N" "$R" <<'PY'
import json, sys
o, t, oi, ti = (json.loads(a) for a in sys.argv[1:5])
c, n, r = sys.argv[5:8]
print(f"load: {c} clients x {r} rounds, {n} chunks per task, {o['drivers']} driver processes")
print("ours:  ", o); print("js sdk:", t)
print(f"ratios (ours / js): tasks/s {o['tasks_per_s']/t['tasks_per_s']:.2f}x, "
      f"chunk events/s {o['chunk_events_per_s']/t['chunk_events_per_s']:.2f}x, "
      f"ttfe p50 {o['ttfe_p50_ms']/t['ttfe_p50_ms']:.3f}, p99 {o['ttfe_p99_ms']/t['ttfe_p99_ms']:.3f}, "
      f"peak memory {o['peak_rss_kib']/t['peak_rss_kib']:.2f} ({o['peak_rss_kib']} KiB vs {t['peak_rss_kib']} KiB)")
print("idle ours:  ", oi); print("idle js sdk:", ti)
if oi["bytes_per_stream"] > 0 and ti["bytes_per_stream"] > 0:
    print(f"idle streams: {oi['bytes_per_stream']:.0f} B vs {ti['bytes_per_stream']:.0f} B per open stream "
          f"(ours / js {oi['bytes_per_stream']/ti['bytes_per_stream']:.2f})")
bad = [k for k, v in (("ours", o), ("js", t)) if v["failures"] or not v["driver_exit_ok"]]
bad += [k for k, v in (("ours idle", oi), ("js idle", ti)) if v["failures"] or v["completed"] != v["streams"]]
if bad: print("FAILED tasks in:", ", ".join(bad)); sys.exit(1)
PY
