#!/usr/bin/env bash
# Streamed answer tokens per second, end to end, with 64 concurrent tasks: an A2A client
# load (a2a_load_driver) against the ReAct weather agent served with to_a2a
# (react_a2a_server) and against the same chain on LangGraph.js's prebuilt ReAct agent behind
# an @a2a-js/sdk server (react_a2a_js_server.mjs), in one run, at steady state.
# Usage: bench/compare_react_a2a.sh [build-dir] [clients=64] [words=100] [warm-up s=2] [window s=8]
# Each server is a fresh process pinned to core 7, the driver to core 6. Each task is one
# ReAct turn (model, tool, model) whose answer has <words> tokens; tokens/s = tasks that end
# in the window x words / window. LangGraph.js is installed on first use into
# <build-dir>/langgraphjs. Run it under `flock /tmp/bench.lock`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"; C=${2:-64}; W=${3:-100}; WARM=${4:-2}; WIN=${5:-8}
SERVER_CPU=${SERVER_CPU:-7}; DRIVER_CPU=${DRIVER_CPU:-6}
driver="$build/tests/a2a_server/a2a_load_driver"
ours="$build/bench/react_a2a_server"
for b in "$driver" "$ours"; do [ -x "$b" ] || { echo "no $b: build a2a_load_driver and react_a2a_server" >&2; exit 1; }; done
source "$root/bench/lib/npm_peer.sh"
lg_modules="$(npm_peer "$(cd "$build" && pwd)/langgraphjs" @langchain/langgraph @langchain/langgraph @langchain/core zod)"
TMP=$(mktemp -d); SPID=
cleanup() { [ -n "$SPID" ] && kill "$SPID" 2>/dev/null || true; rm -rf "$TMP"; }
trap cleanup EXIT

# <name> <cmd...>: one JSON line with the window's figures.
phase() {
  local name=$1; shift
  local fifo="$TMP/fifo"; mkfifo "$fifo"
  taskset -c "$SERVER_CPU" "$@" > "$fifo" < /dev/null 2>/dev/null & SPID=$!
  local port; read -r port < "$fifo"; rm -f "$fifo"
  local from to
  from=$(python3 -c "import time; print('%.6f' % (time.time() + $WARM))")
  to=$(python3 -c "print('%.6f' % ($from + $WIN))")
  timeout $(( WARM + WIN + 90 )) taskset -c "$DRIVER_CPU" "$driver" steady "http://127.0.0.1:$port" "$C" 1 "$from" "$to" \
    "$TMP/$name.lat" > "$TMP/$name.out"
  kill "$SPID" 2>/dev/null || true; wait "$SPID" 2>/dev/null || true; SPID=
  python3 - "$TMP/$name.out" "$TMP/$name.lat" "$W" "$WIN" "$name" <<'PY'
import json, sys
out, lat, words, win, name = sys.argv[1:]
o = json.loads(open(out).read())
l = sorted(float(x) for x in open(lat).read().split())
pct = lambda q: l[min(len(l) - 1, int(q * len(l)))] if l else 0.0
print(json.dumps({"name": name, "tasks": o["tasks"], "failures": o["failures"],
                  "tokens_per_s": round(o["tasks"] * int(words) / float(win), 1),
                  "tasks_per_s": round(o["tasks"] / float(win), 1),
                  "ttfe_p50_ms": round(pct(0.5), 3), "ttfe_p99_ms": round(pct(0.99), 3)}))
PY
}

a=$(phase ours "$ours" "$W")
b=$(phase langgraphjs node "$root/bench/react_a2a_js_server.mjs" "$lg_modules" "$W")
echo "$a"; echo "$b"
python3 - "$a" "$b" "$C" "$W" <<'PY'
import json, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
if a["failures"] or b["failures"]:
    print("FAILED tasks: ours %d, LangGraph.js %d" % (a["failures"], b["failures"])); sys.exit(1)
print("%s clients, %s-token answers: ours %.0f tokens/s, LangGraph.js + @a2a-js/sdk %.0f tokens/s, ratio (ours / theirs) %.1fx"
      % (sys.argv[3], sys.argv[4], a["tokens_per_s"], b["tokens_per_s"], a["tokens_per_s"] / b["tokens_per_s"]))
PY
