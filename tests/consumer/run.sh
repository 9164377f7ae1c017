#!/usr/bin/env bash
# Uses velk_agents from a project of its own, as a user would, and checks the README's code.
#
#   run.sh readme           SOURCE
#   run.sh find_package     SOURCE BUILD WORK JOBS [cmake configure arguments...]
#   run.sh add_subdirectory SOURCE BUILD WORK JOBS [cmake configure arguments...]
#
# readme: the README's program is tests/consumer/find_package/my_agent.cpp, and its CMake
#   lines are the first lines of that project's CMakeLists.txt.
# find_package: installs the build tree BUILD into WORK/prefix (emptied first, so that
#   nothing from an earlier install hides a missing file) and builds
#   tests/consumer/find_package against it, with one translation unit of every public header.
# add_subdirectory: builds tests/consumer/add_subdirectory, which adds the tree SOURCE, in
#   the build folder WORK. WORK is a sibling of BUILD: the compiler cache keys on paths
#   relative to the build folder, so the library's files compiled there hit the cache
#   entries of BUILD instead of being compiled again.
# Both then start the scripted model server, run the program (its arun and arun_stream
# answers, then its A2A server), ask it one question over A2A, and stop both with SIGTERM.
set -euo pipefail

mode=$1
source=$2

fail() {
  echo "consumer ($mode): $*" >&2
  exit 1
}

# The fenced block after the line "<!-- NAME -->" of the README.
readme_block() {
  awk -v marker="<!-- $1 -->" '
    $0 == marker { state = 1; next }
    state == 1 && /^```/ { state = 2; next }
    state == 2 && /^```$/ { exit }
    state == 2 { print }' "$source/README.md"
}

if [ "$mode" = readme ]; then
  program=tests/consumer/find_package/my_agent.cpp
  lists=tests/consumer/find_package/CMakeLists.txt
  block=$(readme_block "$program")
  [ -n "$block" ] || fail "README.md has no code block after <!-- $program -->"
  diff -u "$source/$program" <(printf '%s\n' "$block") || fail "README.md's program differs from $program"
  block=$(readme_block "$lists")
  [ -n "$block" ] || fail "README.md has no code block after <!-- $lists -->"
  lines=$(printf '%s\n' "$block" | wc -l)
  diff -u <(head -n "$lines" "$source/$lists") <(printf '%s\n' "$block") ||
    fail "README.md's CMake lines are not the first lines of $lists"
  echo "consumer (readme): the README's program and CMake lines are the consumption test's"
  exit 0
fi

build=$3
work=$4
jobs=$5
shift 5
mkdir -p "$work"
log="$work/$mode.log"
: >"$log"

# Each step's output goes to the log, shown when the step fails.
step() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 80 "$log" >&2
    fail "failed: $*"
  fi
}

# The same compiler cache settings as the Makefile's, also when ctest runs on its own.
export CCACHE_BASEDIR="$source" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

started=$(date +%s)
case "$mode" in
  find_package)
    prefix="$work/prefix"
    rm -rf "$prefix"
    step cmake --install "$build" --prefix "$prefix"
    # Every public header by the name a user includes it with.
    headers="$work/public_headers.txt"
    {
      (cd "$source/include" && find . -name '*.hpp' | sed 's|^\./||')
      for dir in "$source"/platform/*/include; do
        (cd "$dir" && find . -name '*.hpp' | sed 's|^\./||')
      done
    } | LC_ALL=C sort >"$headers"
    project="$work/find_package"
    step cmake -S "$source/tests/consumer/find_package" -B "$project" "$@" \
      -DCMAKE_PREFIX_PATH="$prefix" -DVELK_PUBLIC_HEADERS="$headers"
    models_server="$prefix/bin/scripted_model_server"
    script="$prefix/share/velk_agents/scripts/calculator.json"
    ;;
  add_subdirectory)
    project="$work"
    step cmake -S "$source/tests/consumer/add_subdirectory" -B "$project" "$@" \
      -DVELK_AGENTS_SOURCE_DIR="$source"
    # A subproject builds the library and nothing else of the tree.
    targets=$(cmake --build "$project" --target help)
    grep -q '^velk_agents:' <<<"$targets" || fail "no velk_agents target"
    for t in test_runtime velk_test_pch velk_examples velk_demo velk_benchmarks scripted_model_server; do
      ! grep -q "^$t:" <<<"$targets" || fail "the subproject builds $t"
    done
    models_server="$build/tests/fixtures/scripted_model_server"
    script="$source/tests/fixtures/scripts/calculator.json"
    ;;
  *) fail "unknown mode" ;;
esac
step cmake --build "$project" -j "$jobs" --target my_agent ask_agent
[ "$mode" != find_package ] || step cmake --build "$project" -j "$jobs" --target public_headers
built=$(date +%s)
echo "consumer ($mode): configured and built in $((built - started)) s"

[ -x "$models_server" ] || fail "no scripted model server at $models_server"
[ -f "$script" ] || fail "no script at $script"

models_pid=
agent_pid=
cleanup() {
  for pid in $agent_pid $models_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

cd "$work"
"$models_server" --script "$script" >"$mode.models.out" 2>"$mode.models.err" &
models_pid=$!
models_port=
for _ in $(seq 200); do
  models_port=$(head -n 1 "$mode.models.out")
  [ -z "$models_port" ] || break
  kill -0 "$models_pid" 2>/dev/null || fail "the scripted model server ended: $(cat "$mode.models.err")"
  sleep 0.05
done
[ -n "$models_port" ] || fail "the scripted model server printed no port"

agent_port=$("$project/ask_agent" --free-port)
# Only the scripted model server answers: no real provider is reached whatever is set.
env -u OPENAI_ORG_ID OPENAI_BASE_URL="http://127.0.0.1:$models_port/v1" OPENAI_API_KEY=sk-consumer-test \
  "$project/my_agent" "$agent_port" >"$mode.agent.out" 2>"$mode.agent.err" &
agent_pid=$!
serving="Serving http://127.0.0.1:$agent_port"
for _ in $(seq 600); do
  ! grep -qx "$serving" "$mode.agent.out" || break
  kill -0 "$agent_pid" 2>/dev/null || fail "my_agent ended: $(cat "$mode.agent.out" "$mode.agent.err")"
  sleep 0.05
done
grep -qx "$serving" "$mode.agent.out" || fail "my_agent is not serving: $(cat "$mode.agent.out" "$mode.agent.err")"
grep -qx "arun: The sum is 5." "$mode.agent.out" || fail "arun answered: $(cat "$mode.agent.out")"
grep -qx "arun_stream: The sum is 9." "$mode.agent.out" || fail "arun_stream answered: $(cat "$mode.agent.out")"

answer=$("$project/ask_agent" "http://127.0.0.1:$agent_port" "What is 6 + 7?" 2>"$mode.ask.err") ||
  fail "ask_agent failed: $answer $(cat "$mode.ask.err")"
[ "$answer" = "completed: The sum is 13." ] || fail "the A2A answer was: $answer"

kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=
[ "$status" -eq 0 ] || fail "my_agent exited $status after SIGTERM: $(cat "$mode.agent.err")"
kill -TERM "$models_pid"
wait "$models_pid" || true
models_pid=
echo "consumer ($mode): arun, arun_stream and the A2A answer are right; $(($(date +%s) - started)) s in all"
