#!/usr/bin/env bash
# Our A2A server against one built with @a2a-js/sdk 0.2.5 and against a bare Beast writer,
# under the same load, at steady state, in one run.
# Usage: bench/compare_a2a_server.sh <build dir> [clients=256] [chunks=100] [warm-up s=2] [window s=8]
#                                    [threads=4] [store marks="20000 100000"] [idle streams=2000] [idle hold ms=4000]
# Cores (environment): A2A_BENCH_SERVER_CPUS (default 7) and A2A_BENCH_DRIVER_CPUS (default 6)
# for every run but the one with T loops, which uses A2A_BENCH_THREADS_SERVER_CPUS (default
# 4-7, T cores) and A2A_BENCH_THREADS_DRIVER_CPUS (default 2,3: one driver process could
# not keep T loops busy). One driver process per driver core, each pinned to its core.
#
# Steady phase, one fresh server per run: the server is pinned to its cores and the driver
# processes to theirs. The clients stream "chunks:<N>" tasks back to back; after the
# warm-up, a fixed window is measured: chunk events of the tasks that end in it, times to
# first event of the tasks that start in it, and the server's CPU time over exactly that
# window (from /proc). Runs: ours on one loop, the JS server (one node process), the bare
# writer (a Beast server that sends our exact bytes in our two writes per task: the
# physical limit), ours on T loops.
# Store phase, fresh servers: resident memory once 20,000 and 100,000 tasks have finished.
# Idle phase, fresh servers: resident memory per open stream whose agent waits.
# Everything binds 127.0.0.1 and every phase ends by itself (bounded by timeout).
set -euo pipefail
BUILD=${1:?build dir}; C=${2:-256}; N=${3:-100}; WARM=${4:-2}; WIN=${5:-8}; T=${6:-4}
MARKS=${7:-"20000 100000"}; K=${8:-2000}; HOLD=${9:-4000}
BUILD=$(cd "$BUILD" && pwd)
cd "$(dirname "$0")/.."
SCPUS=${A2A_BENCH_SERVER_CPUS:-7}; DCPUS=${A2A_BENCH_DRIVER_CPUS:-6}
TSCPUS=${A2A_BENCH_THREADS_SERVER_CPUS:-4-7}; TDCPUS=${A2A_BENCH_THREADS_DRIVER_CPUS:-2,3}
cpu_list() { # "4-7,9" -> "4 5 6 7 9"
  local out=() part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
DRIVER="$BUILD/tests/a2a_server/a2a_load_driver"
OURS=("$BUILD/tests/a2a_server/a2a_scripted_server")
BARE=("$BUILD/tests/a2a_server/a2a_bare_writer" "$N")
JS=(node tests/interop/a2a_server_js_peer.mjs)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
TMP=$(mktemp -d); PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$TMP"; }
trap cleanup EXIT

start() { # <cpu list> <cmd...>: starts a pinned server, sets SPID and SPORT
  local cpus=$1; shift
  local fifo="$TMP/fifo"; mkfifo "$fifo"
  taskset -c "$cpus" "$@" > "$fifo" < /dev/null 2>/dev/null & SPID=$!
  PIDS+=("$SPID"); read -r SPORT < "$fifo"; rm -f "$fifo"
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
now() { date +%s.%N; }
sleep_until() { sleep "$(awk -v t="$1" -v n="$(now)" 'BEGIN { d = t - n; if (d < 0) d = 0; printf "%.3f", d }')"; }

steady_phase() { # <name> <server cpus> <driver cpus> <cmd...>: one JSON line with the window's figures
  local name=$1 scpus=$2 dcpus=$3; shift 3
  start "$scpus" "$@"; trap 'kill "$SPID" 2>/dev/null || true' EXIT  # a subshell
  local url="http://127.0.0.1:$SPORT" from to t0 t1 rc=0 dpids=() i share
  local dlist=($(cpu_list "$dcpus")) scores
  scores=$(cpu_list "$scpus" | wc -w)
  local drivers=${#dlist[@]}
  from=$(awk -v n="$(now)" -v w="$WARM" 'BEGIN { printf "%.6f", n + w }')
  to=$(awk -v f="$from" -v w="$WIN" 'BEGIN { printf "%.6f", f + w }')
  for (( i = 0; i < drivers; i++ )); do
    share=$(( C / drivers + (i < C % drivers ? 1 : 0) ))
    timeout $(( WARM + WIN + 90 )) taskset -c "${dlist[$i]}" "$DRIVER" steady "$url" "$share" "$N" "$from" "$to" \
      "$TMP/$name.lat.$i" > "$TMP/$name.out.$i" & dpids+=($!)
  done
  sleep_until "$from"; t0=$(cpu_ticks "$SPID")
  sleep_until "$to"; t1=$(cpu_ticks "$SPID")
  for p in "${dpids[@]}"; do wait "$p" || rc=1; done
  stop "$SPID"
  python3 - "$TMP" "$name" "$drivers" "$t0" "$t1" "$WIN" "$(getconf CLK_TCK)" "$rc" "$scores" <<'PY'
import json, sys, glob
tmp, name, p, t0, t1, win, tck, rc, cores = sys.argv[1:]
outs = [json.loads(open(f).read()) for f in sorted(glob.glob(f"{tmp}/{name}.out.*"))]
lat = sorted(float(x) for f in glob.glob(f"{tmp}/{name}.lat.*") for x in open(f).read().split())
pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else 0.0
events = sum(o["chunk_events"] for o in outs)
cpu_s = (int(t1) - int(t0)) / int(tck)
print(json.dumps({
    "server_cores": int(cores), "drivers": int(p), "tasks": sum(o["tasks"] for o in outs), "chunk_events": events,
    "failures": sum(o["failures"] for o in outs) + (len(outs) < int(p)), "driver_exit_ok": rc == "0",
    "events_per_s": round(events / float(win), 1), "server_cpu_s": round(cpu_s, 3),
    "events_per_cpu_s": round(events / cpu_s, 1) if cpu_s > 0 else 0.0,
    "ttfe_p50_ms": round(pct(0.5), 3), "ttfe_p99_ms": round(pct(0.99), 3)}))
PY
}

store_phase() { # <cmd...>: resident memory at each mark of finished tasks
  start "$SCPUS" "$@"; trap 'kill "$SPID" 2>/dev/null || true' EXIT
  timeout 900 taskset -c "$DCPUS" "$DRIVER" store "http://127.0.0.1:$SPORT" 64 "$N" "$SPID" $MARKS || true
  stop "$SPID"
}

idle_phase() { # <cmd...>: prints the idle driver's JSON line
  start "$SCPUS" "$@"; trap 'kill "$SPID" 2>/dev/null || true' EXIT
  timeout $(( HOLD / 1000 + 60 )) taskset -c "$DCPUS" "$DRIVER" idle "http://127.0.0.1:$SPORT" "$K" "$HOLD" "$SPID" || true
  stop "$SPID"
}

ours=$(steady_phase ours "$SCPUS" "$DCPUS" "${OURS[@]}")
theirs=$(steady_phase js "$SCPUS" "$DCPUS" "${JS[@]}")
bare=$(steady_phase bare "$SCPUS" "$DCPUS" "${BARE[@]}")
ours_t=$(steady_phase ours_t "$TSCPUS" "$TDCPUS" "${OURS[@]}" "$T")
ours_store=$(store_phase "${OURS[@]}")
theirs_store=$(store_phase "${JS[@]}")
ours_idle=$(idle_phase "${OURS[@]}")
theirs_idle=$(idle_phase "${JS[@]}")

python3 - "$ours" "$theirs" "$bare" "$ours_t" "$ours_store" "$theirs_store" "$ours_idle" "$theirs_idle" \
  "$C" "$N" "$WARM" "$WIN" "$T" "$SCPUS" "$DCPUS" "$TSCPUS" "$TDCPUS" <<'PY'
import json, sys
o, j, b, ot, os_, js_, oi, ji = (json.loads(a) for a in sys.argv[1:9])
c, n, warm, win, t, sc, dc, tsc, tdc = sys.argv[9:18]
r = lambda a, b: a / b if b else float("nan")
print(f"steady state: {c} clients, {n} chunks per task, {warm} s warm-up, {win} s measured; "
      f"server on cpu {sc}, driver on cpu {dc}; {t}-loop run: server on cpus {tsc}, driver on cpus {tdc}")
for label, v in (("ours (1 loop)", o), ("js sdk", j), ("bare writer", b), (f"ours ({t} loops)", ot)):
    print(f"  {label:15} {v}")
print(f"events/s:            ours/js {r(o['events_per_s'], j['events_per_s']):.2f}x, "
      f"ours/bare {r(o['events_per_s'], b['events_per_s']):.3f}, js/bare {r(j['events_per_s'], b['events_per_s']):.3f}")
print(f"events per CPU-s:    ours/js {r(o['events_per_cpu_s'], j['events_per_cpu_s']):.2f}x, "
      f"ours/bare {r(o['events_per_cpu_s'], b['events_per_cpu_s']):.3f}, js/bare {r(j['events_per_cpu_s'], b['events_per_cpu_s']):.3f}")
print(f"CPU per event (µs):  ours {r(1e6, o['events_per_cpu_s']):.2f}, js {r(1e6, j['events_per_cpu_s']):.2f}, "
      f"bare {r(1e6, b['events_per_cpu_s']):.2f}")
print(f"ttfe p99:            ours/js {r(o['ttfe_p99_ms'], j['ttfe_p99_ms']):.3f}, p50 ours/js {r(o['ttfe_p50_ms'], j['ttfe_p50_ms']):.3f}")
print(f"{t} loops / 1 loop:    events/s {r(ot['events_per_s'], o['events_per_s']):.2f}x")
print("store ours:  ", os_); print("store js sdk:", js_)
for mo, mj in zip(os_.get("marks", []), js_.get("marks", [])):
    print(f"store after {mo['tasks']} tasks: ours {mo['rss_kib']} KiB, js {mj['rss_kib']} KiB (ours/js {r(mo['rss_kib'], mj['rss_kib']):.3f})")
print("idle ours:  ", oi); print("idle js sdk:", ji)
if oi["bytes_per_stream"] > 0 and ji["bytes_per_stream"] > 0:
    print(f"idle streams: {oi['bytes_per_stream']:.0f} B vs {ji['bytes_per_stream']:.0f} B per open stream "
          f"(ours / js {oi['bytes_per_stream']/ji['bytes_per_stream']:.2f})")
bad = [k for k, v in (("ours", o), ("js", j), ("bare", b), ("ours threads", ot)) if v["failures"] or not v["driver_exit_ok"]]
bad += [k for k, v in (("ours store", os_), ("js store", js_)) if v.get("failures", 1)]
bad += [k for k, v in (("ours idle", oi), ("js idle", ji)) if v["failures"] or v["completed"] != v["streams"]]
if bad: print("FAILED tasks in:", ", ".join(bad)); sys.exit(1)
PY
