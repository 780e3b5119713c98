#!/usr/bin/env bash
# Builds brindle and runs one Python job end to end: a local job server on a free
# loopback port with a random token, a runner registered with it in a throw-away
# home directory, the python_venv handler, and the job's log as the server got it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Only what the program and the job server need: no test toolchain.
bash scripts/install-deps.sh build
build=${BRINDLE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DBRINDLE_BENCH=OFF >/dev/null
cmake --build "$build" -j "${BRINDLE_JOBS:-2}" --target brindle brindle_job_server

# shellcheck source=scripts/lib/one-job.sh
source scripts/lib/one-job.sh
work=$(mktemp -d)
cleanup() {
  end_round_trip
  rm -rf "$work"
}
trap cleanup EXIT

# A small job: a few lines, one of them from an environment variable; no packages.
cat > "$work/job.json" <<'JOB'
{
  "id": "demo-1",
  "dependency": [],
  "env_vars": {"GREETING": "Hello from the job's environment"},
  "script": "import os, platform\nprint('Python', platform.python_version(), 'in a fresh virtual environment')\nfor i in range(1, 4):\n    print('counting', i)\nprint(os.environ['GREETING'])\n"
}
JOB

start_job_server "$build/brindle_job_server" "$work/job.json"

export HOME="$work/home"
mkdir -p "$HOME" "$work/run"
echo "== brindle register / set-jobhandler / set-fetch-frequency"
"$build/brindle" register --server-url "$url" --token "$token"
"$build/brindle" set-jobhandler python_venv
"$build/brindle" set-fetch-frequency 1

echo "== brindle start-runner (until the server has the whole log)"
(cd "$work/run" && exec "$root/$build/brindle" start-runner) >"$work/runner.out" 2>"$work/runner.err" &
runner_pid=$!

status=0
wait_for_job_log || status=$?
show_run "$work/runner.out" "$work/runner.err"
exit "$status"
