#!/usr/bin/env bash
# One Python job end to end from the Windows program under wine: the Linux job
# server on a loopback port, build-win/brindle.exe registered with it, the
# python_venv handler with the stand-in python.exe on PATH, and the job's log as
# the server got it. Run after scripts/windows-test.sh (which builds build-win);
# the host's job server is taken from $BRINDLE_BUILD_DIR (default build), and
# built there when missing.
#   bash scripts/windows-e2e.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BRINDLE_BUILD_DIR:-build}
win=$root/build-win
export WINEPREFIX=$win/wine WINEDEBUG=-all

[ -x "$win/brindle.exe" ] && [ -f "$WINEPREFIX/system.reg" ] ||
  { echo "windows-e2e: no build-win/brindle.exe or wine prefix: run scripts/windows-test.sh first" >&2; exit 1; }
if [ ! -x "$build/brindle_job_server" ]; then
  cmake -S . -B "$build" -G Ninja -DBRINDLE_BENCH=OFF >/dev/null
  cmake --build "$build" -j "${BRINDLE_JOBS:-2}" --target brindle_job_server
fi

# shellcheck source=scripts/lib/one-job.sh
source scripts/lib/one-job.sh
work=$(mktemp -d)
cleanup() {
  end_round_trip
  # The runner's children (the venv's python.exe) end with the prefix's server.
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# What the stand-in interpreter runs: lines, a loop, an environment lookup, stderr.
cat >"$work/job.json" <<'JOB'
{
  "id": "win-1",
  "dependency": [],
  "env_vars": {"GREETING": "Hello from the job's environment"},
  "script": "import os, sys\nprint('running on the Windows build')\nfor i in range(3): print('counting', i)\nprint(os.environ['GREETING'])\nprint('to stderr', file=sys.stderr)\n"
}
JOB
start_job_server "$build/brindle_job_server" "$work/job.json"

# The settings file is named on the command line (wine gives programs a home of
# its own); registration saves into a named file only when it exists.
: >"$work/config.yaml"
config=$(winepath -w "$work/config.yaml")
brindle() { wine "$win/brindle.exe" --config "$config" "$@"; }
echo "== brindle.exe register / set-jobhandler / set-fetch-frequency"
brindle register --server-url "$url" --token "$token"
brindle set-jobhandler python_venv
brindle set-fetch-frequency 1

echo "== brindle.exe start-runner (until the server has the whole log)"
mkdir -p "$work/run"
python_dir=$(winepath -w "$win/stand-ins/python")
(cd "$work/run" && WINEPATH=$python_dir exec wine "$win/brindle.exe" --config "$config" start-runner) \
  >"$work/runner.out" 2>"$work/runner.err" </dev/null &
runner_pid=$!

status=0
wait_for_job_log || status=$?
show_run "$work/runner.out" "$work/runner.err"
for line in "running on the Windows build" "counting 2" "Hello from the job's environment" \
  "to stderr" "[win-1] done"; do
  grep -qF -- "$line" "$work/server.log" || { echo "windows-e2e: no \"$line\" in the server's log" >&2; status=1; }
done
exit "$status"
