#!/usr/bin/env bash
# Our A2A server against one built with @a2a-js/sdk 0.2.5 under the same load, in one run.
# Usage: bench/compare_a2a_server.sh <build dir> [clients] [chunks] [rounds]
set -euo pipefail
BUILD=${1:?build dir}; C=${2:-100}; N=${3:-50}; R=${4:-5}
cd "$(dirname "$0")/.."
start() { # <cmd...>: starts a server, prints "pid port"
  local fifo; fifo=$(mktemp -u); mkfifo "$fifo"
  "$@" > "$fifo" < /dev/null 2>/dev/null & local pid=$!
  local port; read -r port < "$fifo"; rm -f "$fifo"; echo "$pid $port"
}
read -r OPID OPORT < <(start "$BUILD/tests/a2a_server/a2a_scripted_server")
read -r JPID JPORT < <(start node tests/interop/a2a_server_js_peer.mjs)
trap 'kill $OPID $JPID 2>/dev/null || true' EXIT
ours=$("$BUILD/tests/a2a_server/a2a_load_driver" "http://127.0.0.1:$OPORT" "$C" "$N" "$R")
theirs=$("$BUILD/tests/a2a_server/a2a_load_driver" "http://127.0.0.1:$JPORT" "$C" "$N" "$R")
ours_kb=$(awk '/VmHWM/{print $2}' /proc/$OPID/status); theirs_kb=$(awk '/VmHWM/{print $2}' /proc/$JPID/status)
python3 - "$ours" "$theirs" "$ours_kb" "$theirs_kb" <<'PY'
import json, sys
o, t = json.loads(sys.argv[1]), json.loads(sys.argv[2])
ok, tk = int(sys.argv[3]), int(sys.argv[4])
print("ours:", o); print("js sdk:", t)
print(f"ratios (ours / js): tasks/s {o['tasks_per_s']/t['tasks_per_s']:.2f}x, "
      f"chunk events/s {o['chunk_events_per_s']/t['chunk_events_per_s']:.2f}x, "
      f"ttfe p50 {o['ttfe_p50_ms']/t['ttfe_p50_ms']:.3f}, p99 {o['ttfe_p99_ms']/t['ttfe_p99_ms']:.3f}, "
      f"peak memory {ok/tk:.2f} ({ok} KiB vs {tk} KiB)")
PY
