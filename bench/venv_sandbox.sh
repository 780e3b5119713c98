#!/usr/bin/env bash
# Times how long a python_venv job takes to start, from the moment the job server
# hands it out until the job's script runs (the script records the time itself),
# with venv_template on, without and with the sandbox (venv_sandbox), side by
# side: two long-running runners, each with a local job server of its own, given
# one job at a time in alternating order. The target: the sandbox adds at most
# 50 ms to a job's start. Each runner's first job, which builds its template, is
# left out. The runners' folders are under /var/tmp and the interpreter is
# Debian's /usr/bin/python3: the sandbox hides the runner's home and /tmp.
#
#   bash bench/venv_sandbox.sh        (BRINDLE_BUILD_DIR=build, ROUNDS=9; KEEP=1 keeps the work folder)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${ROUNDS:-9}
brindle="$build/brindle"
server="$build/brindle_job_server"
bench_require "$brindle" "$server"
command -v bwrap >/dev/null || { echo "bwrap missing: bash scripts/install-deps.sh" >&2; exit 1; }
rm -rf "$work"
work=$(mktemp -d /var/tmp/brindle-bench-XXXXXX)
mkdir -p "$work/bin"
ln -s /usr/bin/python3 "$work/bin/python"


# Stamps each line of the server's output with the time it was read.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }

declare -A url token
for mode in plain sandbox; do
  dir="$work/$mode"
  mkdir -p "$dir/home" "$dir/run"
  token[$mode]=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  mkfifo "$dir/out"
  stamp <"$dir/out" >"$dir/server.log" &
  pids+=($!)
  "$server" --port 0 --token "${token[$mode]}" >"$dir/out" 2>"$dir/server.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q ' listening on ' "$dir/server.log" && break; sleep 0.1; done
  url[$mode]=$(sed -n 's/^[0-9.]* listening on //p' "$dir/server.log")
  export HOME="$dir/home"
  grep -q ' listening on ' "$dir/server.log" || { cat "$dir/server.err"; exit 1; }
  "$brindle" register --server-url "${url[$mode]}" --token "${token[$mode]}" >/dev/null 2>&1
  "$brindle" set-jobhandler python_venv >/dev/null 2>&1
  "$brindle" set-fetch-frequency 1 >/dev/null 2>&1
  if [ "$mode" = sandbox ]; then sandbox=true; else sandbox=false; fi
  (cd "$dir/run" && exec env PATH="$work/bin:/usr/bin:/bin" VENV_TEMPLATE=true VENV_SANDBOX=$sandbox \
    "$brindle" start-runner) >"$dir/runner.log" 2>&1 &
  pids+=($!)
done

# Runs job ID on MODE's runner and prints seconds from hand-out to script start.
job() {
  local mode=$1 id=$2 dir="$work/$1"
  python3 - "$dir" "$id" >"$dir/job.json" <<'PY'
import json, sys
d, i = sys.argv[1], sys.argv[2]
print(json.dumps({"id": i, "dependency": [], "env_vars": {},
                  "script": "import time\nprint('start', repr(time.time()))\n"}))
PY
  curl -fsS -H "Authorization: Bearer ${token[$mode]}" --data-binary @"$dir/job.json" \
    "${url[$mode]}/jobs" >/dev/null
  for _ in $(seq 1200); do grep -q " \[$id\] done" "$dir/server.log" && break; sleep 0.1; done
  local out start
  out=$(sed -n "s/^\([0-9.]*\) job handed out: $id\$/\1/p" "$dir/server.log")
  # The sandbox sees the host read-only: the script prints its start time.
  start=$(sed -n "s/^[0-9.]* \[$id\] start //p" "$dir/server.log")
  awk -v a="$out" -v b="$start" 'BEGIN { printf "%.3f\n", b - a }'
}

summary() { sort -g | awk '{a[NR]=$1} END {printf "%s / %s / %s", a[1], a[int((NR+1)/2)], a[NR]}'; }

echo "python: $(grep -o 'PythonExecutable=[^ ]*' "$work/plain/runner.log" | head -1 || true); rounds: $rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in plain sandbox; do job "$mode" "$mode-0" >/dev/null; done  # builds the templates
: >"$work/plain.txt"
: >"$work/sandbox.txt"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then order="plain sandbox"; else order="sandbox plain"; fi
  for mode in $order; do job "$mode" "$mode-$r" >>"$work/$mode.txt"; done
done
echo "job start, template, no sandbox (min / median / max s): $(summary <"$work/plain.txt")"
echo "job start, template, venv_sandbox (min / median / max s): $(summary <"$work/sandbox.txt")"
echo "added by the sandbox per round (min / median / max s): $(paste "$work/sandbox.txt" "$work/plain.txt" | awk '{printf "%.3f\n", $1 - $2}' | summary)"
for mode in plain sandbox; do
  if grep -q 'ERROR\|WARN' "$work/$mode/runner.log"; then
    echo "the $mode runner reported:" >&2
    grep 'ERROR\|WARN' "$work/$mode/runner.log" >&2
    exit 1
  fi
done
