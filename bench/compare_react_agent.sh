#!/usr/bin/env bash
# The agent end to end, at steady state, in one run: the ReAct weather server of the examples
# (hello_world_a2a_langgraph_server) with its model on the scripted model server over HTTP
# (OpenAI chat completions), under C concurrent A2A streaming clients, against the floor: a
# bare program of ours that makes the same wire exchanges (the incoming request, the two model
# calls, the six SSE events) with no agent work (react_wire_floor).
# Usage: bench/compare_react_agent.sh [build-dir] [clients="16 64"] [warm-up s=2] [window s=8]
# The server under test is pinned to core 7 (SERVER_CPU), the model server to core 5
# (MODEL_CPU), the load driver to core 6 (DRIVER_CPU). Each phase starts fresh processes,
# warms up, then measures a fixed window: tasks that end in it, the server's CPU time over
# exactly that window (CPU per task), and time to first event. Run it under
# `flock /tmp/bench.lock` so that two benchmarks do not share cores.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"; CLIENTS=${2:-"16 64"}; WARM=${3:-2}; WIN=${4:-8}
SERVER_CPU=${SERVER_CPU:-7}; DRIVER_CPU=${DRIVER_CPU:-6}; MODEL_CPU=${MODEL_CPU:-5}
driver="$build/tests/a2a_server/a2a_load_driver"
agent="${AGENT:-$build/examples/hello_world_a2a_langgraph_server}"  # AGENT: another build of the server
floor="$build/bench/react_wire_floor"
model="$build/tests/fixtures/scripted_model_server"
script="$root/tests/fixtures/scripts/example_servers.json"
for b in "$driver" "$agent" "$floor" "$model"; do
  [ -x "$b" ] || { echo "no $b: build a2a_load_driver hello_world_a2a_langgraph_server react_wire_floor scripted_model_server" >&2; exit 1; }
done
TMP=$(mktemp -d); PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$TMP"; }
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
free_port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"; }
sleep_until() { python3 -c "import time,sys; t=float(sys.argv[1]) - time.time(); time.sleep(t if t > 0 else 0)" "$1"; }
wait_card() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/.well-known/agent.json" >/dev/null && return 0; sleep 0.1; done; return 1; }

# <name> <clients>: one JSON line with the window's figures. The server is the agent or the floor.
phase() {
  local name=$1 clients=$2
  local mfifo="$TMP/model.fifo"; mkfifo "$mfifo"
  taskset -c "$MODEL_CPU" "$model" --script "$script" > "$mfifo" 2>/dev/null < /dev/null & local mpid=$!; PIDS+=("$mpid")
  local mport; read -r mport < "$mfifo"; rm -f "$mfifo"
  local spid port
  if [ "$name" = agent ]; then
    port=$(free_port)
    OPENAI_BASE_URL="http://127.0.0.1:$mport/v1" OPENAI_API_KEY=bench-key \
      taskset -c "$SERVER_CPU" "$agent" --port "$port" > /dev/null 2>&1 < /dev/null & spid=$!
    PIDS+=("$spid")
    wait_card "$port" || { echo "the agent server did not start" >&2; exit 1; }
  else
    local sfifo="$TMP/server.fifo"; mkfifo "$sfifo"
    taskset -c "$SERVER_CPU" "$floor" "http://127.0.0.1:$mport/v1" > "$sfifo" 2>/dev/null < /dev/null & spid=$!
    PIDS+=("$spid")
    read -r port < "$sfifo"; rm -f "$sfifo"
  fi
  local from to t0 t1 m0 m1
  from=$(python3 -c "import time; print('%.6f' % (time.time() + $WARM))")
  to=$(python3 -c "print('%.6f' % ($from + $WIN))")
  timeout $(( WARM + WIN + 90 )) taskset -c "$DRIVER_CPU" "$driver" steady "http://127.0.0.1:$port" "$clients" 1 \
    "$from" "$to" "$TMP/$name.lat" > "$TMP/$name.out" &
  local dpid=$!
  sleep_until "$from"; t0=$(cpu_ticks "$spid"); m0=$(cpu_ticks "$mpid")
  sleep_until "$to"; t1=$(cpu_ticks "$spid"); m1=$(cpu_ticks "$mpid")
  wait "$dpid" || true
  kill "$spid" "$mpid" 2>/dev/null || true; wait "$spid" "$mpid" 2>/dev/null || true
  python3 - "$TMP/$name.out" "$TMP/$name.lat" "$name" "$clients" "$WIN" "$t0" "$t1" "$m0" "$m1" "$(getconf CLK_TCK)" <<'PY'
import json, sys
out, lat, name, clients, win, t0, t1, m0, m1, tck = sys.argv[1:]
o = json.loads(open(out).read())
l = sorted(float(x) for x in open(lat).read().split())
pct = lambda q: round(l[min(len(l) - 1, int(q * len(l)))], 3) if l else 0.0
cpu = (int(t1) - int(t0)) / int(tck)
mcpu = (int(m1) - int(m0)) / int(tck)
tasks = o["tasks"]
print(json.dumps({"name": name, "clients": int(clients), "tasks": tasks, "failures": o["failures"],
                  "tasks_per_s": round(tasks / float(win), 1), "server_cpu_s": round(cpu, 3),
                  "server_cpu_us_per_task": round(cpu / tasks * 1e6, 1) if tasks else 0.0,
                  "model_cpu_us_per_task": round(mcpu / tasks * 1e6, 1) if tasks else 0.0,
                  "ttfe_p50_ms": pct(0.5), "ttfe_p99_ms": pct(0.99)}))
PY
}

lines=()
for c in $CLIENTS; do
  lines+=("$(phase agent "$c")")
  lines+=("$(phase floor "$c")")
done
printf '%s\n' "${lines[@]}"
python3 - "$WARM" "$WIN" "$SERVER_CPU" "${lines[@]}" <<'PY'
import json, sys
warm, win, cpu = sys.argv[1:4]
rows = [json.loads(l) for l in sys.argv[4:]]
print(f"steady state: {warm} s warm-up, {win} s measured, server on cpu {cpu}")
failed = False
for a, f in zip(rows[0::2], rows[1::2]):
    failed |= bool(a["failures"] or f["failures"])
    ratio = a["server_cpu_us_per_task"] / f["server_cpu_us_per_task"] if f["server_cpu_us_per_task"] else 0
    print(f"{a['clients']:>3} clients: agent {a['server_cpu_us_per_task']:.0f} us CPU/task, {a['tasks_per_s']:.0f} tasks/s; "
          f"floor {f['server_cpu_us_per_task']:.0f} us CPU/task, {f['tasks_per_s']:.0f} tasks/s; "
          f"agent/floor CPU per task {ratio:.2f}x, tasks/s {a['tasks_per_s'] / f['tasks_per_s']:.2f}")
if failed:
    print("FAILED tasks in a phase"); sys.exit(1)
PY
