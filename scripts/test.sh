#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite as CI does, in
# named stages that each print their duration:
#   deps        Debian packages (scripts/install-deps.sh)
#   docker      a local engine and the test image (scripts/docker-test-env.sh)
#   windows     mingw-w64 build and the Windows tests under wine (scripts/windows-test.sh),
#               in the background from the start; then one job from brindle.exe against
#               the Linux job server (scripts/windows-e2e.sh)
#   plain       g++ build and every test
#   tidy        clang-tidy over src/ and tools/, in the background beside the builds
#   demo        the README's first command, scripts/demo.sh
#   package     the deployment examples checked offline (scripts/check-examples.py); the
#               Debian package (cpack), installed and checked in a fresh Debian 12
#               container (scripts/package-test.sh)
#   fleet       the runner image built from the package, three runner containers against
#               one job server, twenty jobs and a busy docker stop (scripts/fleet-test.sh)
#   asan        one clang build for AddressSanitizer+UndefinedBehaviorSanitizer and
#               libFuzzer; every test
#   fuzz        each fuzz target for BRINDLE_FUZZ_SECONDS (30), two at a time
#   tsan        ThreadSanitizer build; every test (the whole suite: every test that
#               starts a thread, whatever its area)
# Each stage prints its name as "=== [name]" (plain, asan and tsan run as
# NAME-build and NAME-test) and where its log is; a build prints its step count
# at least once a minute. A failing stage is named before the script exits; a
# summary of the stages' durations closes the run, a failed one too.
#   bash scripts/test.sh                every stage
#   bash scripts/test.sh tsan fuzz      only the named stages (deps and docker always run)
# Builds go through ccache, its cache outside the clone (CCACHE_DIR, default
# /var/cache/brindle/ccache), so later runs on the machine are warm. The CI
# builds carry no debug information; their logs go to build/ci-logs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${BRINDLE_JOBS:-2}
logs=$root/build/ci-logs
mkdir -p "$logs"
rm -f "$logs"/*.ms "$logs"/ccache-*.txt

# shellcheck source=scripts/lib/progress.sh
source scripts/lib/progress.sh

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/brindle/ccache}
# Paths inside the clone are hashed relative to it: a clone in another folder hits.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

all_stages=(deps docker windows plain tidy demo package fleet asan fuzz tsan)
if [ $# -gt 0 ]; then
  for s in "$@"; do
    [[ " ${all_stages[*]} " == *" $s "* ]] || { echo "test.sh: unknown stage '$s' (stages: ${all_stages[*]})" >&2; exit 2; }
  done
  selected=" deps docker $* "
else
  selected=" ${all_stages[*]} "
fi
wanted() { [[ "$selected" == *" $1 "* ]]; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
fmt_ms() { printf '%d.%01d s' $(($1 / 1000)) $((($1 % 1000) / 100)); }
run_t0=$(now_ms)
summary=()
current=""
stage_t0=0
declare -A bg_pid=() bg_log=() bg_t0=()

# The stage now running in the foreground; its duration is printed when the next begins.
begin() {
  end_stage
  current=$1
  stage_t0=$(now_ms)
  echo "=== [$current] $2"
}
end_stage() {
  [ -n "$current" ] || return 0
  local ms=$(($(now_ms) - stage_t0))
  summary+=("$(printf '%-12s %s' "$current" "$(fmt_ms "$ms")")")
  echo "=== [$current] done in $(fmt_ms "$ms")"
  current=""
}

# start_bg NAME NICENESS COMMAND...: a stage run beside the others, at a lower
# priority; its output goes to its log, its duration to a file next to it.
start_bg() {
  local name=$1 niceness=$2; shift 2
  bg_log[$name]=$logs/$name.log
  bg_t0[$name]=$(now_ms)
  echo "=== [$name] started in the background (log: ${bg_log[$name]})"
  # Its own process group (monitor mode), so that an early exit can stop all of it.
  set -m
  (
    renice -n "$niceness" -p "$BASHPID" >/dev/null
    t0=$(now_ms)
    "$@"
    echo $(($(now_ms) - t0)) >"$logs/$name.ms"
  ) </dev/null >"${bg_log[$name]}" 2>&1 &
  bg_pid[$name]=$!
  set +m
}
# Waits for a background stage; on failure shows its log and fails as that stage.
finish_bg() {
  local name=$1 rc=0
  [ -n "${bg_pid[$name]:-}" ] || return 0
  end_stage
  echo "=== [$name] waiting for the background stage (log: ${bg_log[$name]})"
  # Once a minute, how far it is: the last build step its log shows.
  local next=$((SECONDS + ${BRINDLE_PROGRESS_SECONDS:-60})) at
  while kill -0 "${bg_pid[$name]}" 2>/dev/null; do
    sleep 1
    [ "$SECONDS" -ge "$next" ] || continue
    at=$(sed -n -E 's/^\[([0-9]+\/[0-9]+)\].*/, step \1/p' "${bg_log[$name]}" | tail -n 1)
    echo "  $name: still running$at"
    next=$((SECONDS + ${BRINDLE_PROGRESS_SECONDS:-60}))
  done
  wait "${bg_pid[$name]}" || rc=$?
  unset "bg_pid[$name]"
  if [ "$rc" != 0 ]; then
    cat "${bg_log[$name]}"
    current=$name
    stage_t0=${bg_t0[$name]}
    return "$rc"
  fi
  tail -n "${2:-3}" "${bg_log[$name]}"
  local ms
  ms=$(cat "$logs/$name.ms")
  summary+=("$(printf '%-12s %s (in the background)' "$name" "$(fmt_ms "$ms")")")
  echo "=== [$name] done in $(fmt_ms "$ms")"
}

# The durations of the stages that ended, and ccache's figures per build.
print_summary() {
  echo "=== stage durations"
  [ ${#summary[@]} -eq 0 ] || printf '  %s\n' "${summary[@]}"
  local f n
  for f in "$logs"/ccache-*.txt; do
    [ -f "$f" ] || continue
    n=${f##*/ccache-}
    printf '  %-12s %s\n' "${n%.txt}" "$(cat "$f")"
  done
  if [ -n "${BRINDLE_DOCKER_SKIP:-}" ]; then
    echo "  (the tests that need a real docker engine were skipped: $BRINDLE_DOCKER_SKIP)"
  fi
}

on_exit() {
  local rc=$?
  set +e
  local name
  # Background stages that are still running are not waited for, except to reap them.
  for name in "${!bg_pid[@]}"; do
    kill -- -"${bg_pid[$name]}" 2>/dev/null
    wait "${bg_pid[$name]}" 2>/dev/null
  done
  if declare -F brindle_docker_env_stop >/dev/null; then brindle_docker_env_stop; fi
  if [ "$rc" != 0 ]; then
    local failed=${current:-?}
    if [ -n "$current" ]; then
      summary+=("$(printf '%-12s %s (failed)' "$current" "$(fmt_ms $(($(now_ms) - stage_t0)))")")
    fi
    for name in "${!bg_pid[@]}"; do summary+=("$(printf '%-12s stopped unfinished' "$name")"); done
    print_summary
    echo "=== FAILED in stage [$failed] (exit status $rc) after $(fmt_ms $(($(now_ms) - run_t0)))"
  fi
  exit "$rc"
}
trap on_exit EXIT

# ccache's hits and misses for one build, from the statistics log it kept.
ccache_line() {
  local log=$1 hits misses
  hits=$(grep -cE '^(direct|preprocessed)_cache_hit$' "$log" 2>/dev/null) || true
  misses=$(grep -cx 'cache_miss' "$log" 2>/dev/null) || true
  echo "ccache: ${hits:-0} hits, ${misses:-0} misses"
}

# configure DIR [cmake args...]: the program optimised, the tests not (half the
# compile time), no debug information.
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DBRINDLE_TEST_CXX_FLAGS=-O0 "$@" \
    >"$logs/configure-$(basename "$dir").log"
}
# build DIR [targets...]: the build's output goes to its log; ninja's step
# count is shown once a minute while it runs.
build() {
  local dir=$1; shift
  local log=$logs/build-$(basename "$dir").log
  rm -f "$dir/ccache-stats.log"
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  echo "building $dir (log: $log)"
  CCACHE_STATSLOG=$root/$dir/ccache-stats.log brindle_progress_run "  $(basename "$dir")" "$log" \
    's/^\[([0-9]+\/[0-9]+)\].*/step \1/p' cmake --build "$dir" -j "$jobs" "${targets[@]}" ||
    { cat "$log"; return 1; }
  ccache_line "$dir/ccache-stats.log" | tee "$logs/ccache-$(basename "$dir").txt"
}
run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
}

asan_build() {
  # The fuzzers' coverage instrumentation costs the tests little, and one build serves both.
  configure build-asan -DCMAKE_CXX_COMPILER=clang++-14 -DBRINDLE_SANITIZE=address \
    -DBRINDLE_FUZZ=ON -DBRINDLE_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG"
  if wanted asan; then
    build build-asan
  else
    # shellcheck disable=SC2046
    build build-asan $(cd fuzz && ls -- *_fuzz.cc | sed 's/\.cc$//')
  fi
}
tsan_build() {
  configure build-tsan -DBRINDLE_SANITIZE=thread -DBRINDLE_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG"
  build build-tsan
}

# Runs in its own process; leaves the target's exit status beside its log.
fuzz_one() {
  local f=$1 name corpus rc=0
  name=$(basename "$f")
  corpus=$root/fuzz/corpus/${name%_fuzz}
  # The corpus it grows is kept for the next run (not named *_fuzz: that is a target).
  mkdir -p "build-asan/fuzz-corpus/$name"
  # shellcheck disable=SC2046
  "$f" -max_total_time="${BRINDLE_FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
    "build-asan/fuzz-corpus/$name" $([ -d "$corpus" ] && echo "$corpus") >"$logs/fuzz-$name.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/fuzz-$name.rc"
}
fuzz_all() {
  local running=() alive p f name failed=""
  for f in build-asan/*_fuzz; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    while [ ${#running[@]} -ge 2 ]; do
      wait -n "${running[@]}" || true
      alive=()
      for p in "${running[@]}"; do kill -0 "$p" 2>/dev/null && alive+=("$p"); done
      running=("${alive[@]}")
    done
    rm -f "$logs/fuzz-$(basename "$f").rc"
    fuzz_one "$f" &
    running+=($!)
  done
  wait "${running[@]}" || true
  for f in build-asan/*_fuzz; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    name=$(basename "$f")
    if [ "$(cat "$logs/fuzz-$name.rc" 2>/dev/null)" = 0 ]; then
      echo "--- $name: $(grep -E '^Done [0-9]+ runs' "$logs/fuzz-$name.log" | tail -n 1)"
    else
      tail -n 60 "$logs/fuzz-$name.log"
      failed+=" $name"
    fi
  done
  [ -z "$failed" ] || { echo "fuzz: failures in$failed"; return 1; }
}

# --- stages. Two cores: the foreground runs the g++ build and then the tests;
# the sanitizer builds, clang-tidy and the Windows check run beside it at a
# lower priority, so that they take the cores the tests leave idle without
# slowing the tests. The Windows check compiles one file at a time, so it goes
# before clang-tidy, which runs two.
begin deps "install missing Debian packages (apt's log: $logs/deps.log)"
BRINDLE_DEPS_LOG=$logs/deps.log bash scripts/install-deps.sh

begin docker "engine and test image for the docker tests"
export BRINDLE_DOCKER_LOG_DIR=$logs
# shellcheck source=scripts/docker-test-env.sh
source scripts/docker-test-env.sh
if [ -n "${BRINDLE_DOCKER_SKIP:-}" ]; then
  echo "The tests that need a real docker engine will be skipped: $BRINDLE_DOCKER_SKIP"
else
  echo "docker engine ready (API $DOCKER_API_VERSION, image $BRINDLE_TEST_IMAGE)"
fi

if wanted windows; then start_bg windows 10 env BRINDLE_WIN_BUILD_TYPE=Release BRINDLE_DEPS_LOG="$logs/deps-windows.log" \
    bash scripts/windows-test.sh; fi

if wanted plain || wanted tidy || wanted demo || wanted package || wanted fleet; then
  begin plain-build "g++ build (build)"
  # CI holds the build to no warnings; a developer's own build only shows them.
  configure build -DBRINDLE_BENCH=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS=-Werror
  # clang-tidy needs only the compile database.
  if wanted tidy; then start_bg tidy 19 python3 scripts/tidy.py build; fi
  if wanted plain || wanted demo || wanted package || wanted fleet; then build build; fi
fi
if wanted asan || wanted fuzz; then
  start_bg asan-build 10 asan_build
elif wanted tsan; then
  start_bg tsan-build 10 tsan_build
fi

if wanted plain; then
  begin plain-test "every test (build)"
  run_ctest build
fi

if wanted demo; then
  begin demo "scripts/demo.sh (the README's first command; log: $logs/demo.log)"
  if ! bash scripts/demo.sh >"$logs/demo.log" 2>&1 || ! grep -q "\[demo-1\] done" "$logs/demo.log"; then
    cat "$logs/demo.log"
    echo "demo: no successful job run in the demo's output"
    false
  fi
  echo "demo: the job ran and its log reached the server"
fi

make_deb() {
  rm -f build/brindle_*.deb
  (cd build && cpack -G DEB >"$logs/cpack.log" 2>&1) || { cat "$logs/cpack.log"; return 1; }
  ls build/brindle_*.deb
}

if wanted package; then
  begin package "examples checked, cpack -G DEB (log: $logs/cpack.log), then the package in a fresh Debian 12 container"
  /usr/bin/python3 scripts/check-examples.py
  make_deb
  if [ -n "${BRINDLE_DOCKER_SKIP:-}" ]; then
    echo "package: not installed into a container: $BRINDLE_DOCKER_SKIP"
  else
    bash scripts/package-test.sh build/brindle_*.deb
  fi
fi

if wanted fleet; then
  begin fleet "the runner image from the package: three runners, twenty jobs, a busy docker stop"
  if [ -n "${BRINDLE_DOCKER_SKIP:-}" ]; then
    echo "fleet: skipped, no engine that runs containers: $BRINDLE_DOCKER_SKIP"
  else
    wanted package || make_deb
    bash scripts/fleet-test.sh build/brindle_*.deb build/brindle_job_server
  fi
fi

if wanted asan || wanted fuzz; then
  finish_bg asan-build 1
  if wanted tsan; then start_bg tsan-build 10 tsan_build; fi
fi
if wanted asan; then
  begin asan-test "every test under ASan+UBSan (build-asan)"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan
fi
if wanted fuzz; then
  begin fuzz "each fuzz target for ${BRINDLE_FUZZ_SECONDS:-30} s, two at a time"
  fuzz_all
fi

if wanted tsan; then
  finish_bg tsan-build 1
  begin tsan-test "every test under TSan (build-tsan)"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_ctest build-tsan
fi

if wanted tidy; then finish_bg tidy 2; fi
if wanted windows; then
  finish_bg windows 1
  begin windows-e2e "a job from brindle.exe under wine against the Linux job server (log: $logs/windows-e2e.log)"
  bash scripts/windows-e2e.sh >"$logs/windows-e2e.log" 2>&1 || { cat "$logs/windows-e2e.log"; false; }
  echo "windows-e2e: the job ran and its log reached the server"
fi
end_stage

print_summary
echo "=== all stages passed in $(fmt_ms $(($(now_ms) - run_t0)))"
