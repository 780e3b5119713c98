#!/usr/bin/env bash
# Times how long a python_venv job takes to start, from the moment the job server
# hands it out until the job's script runs (the script records the time itself),
# with the environment made the plain way (`python -m venv`) and cloned from a
# template (venv_template on), side by side: two long-running runners, each with
# a local job server of its own, given one job at a time in alternating order.
# The template's first job, which builds the template, is reported on its own.
#
#   bash bench/venv_template.sh       (BRINDLE_BUILD_DIR=build, ROUNDS=5; KEEP=1 keeps the work folder)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${ROUNDS:-5}
brindle="$build/brindle"
server="$build/brindle_job_server"
bench_require "$brindle" "$server"


# Stamps each line of the server's output with the time it was read.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }

declare -A url token
for mode in plain template; do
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
  "$brindle" register --server-url "${url[$mode]}" --token "${token[$mode]}" >/dev/null 2>&1
  "$brindle" set-jobhandler python_venv >/dev/null 2>&1
  "$brindle" set-fetch-frequency 1 >/dev/null 2>&1
  if [ "$mode" = template ]; then setting=(env VENV_TEMPLATE=true); else setting=(env -u VENV_TEMPLATE); fi
  (cd "$dir/run" && exec "${setting[@]}" "$brindle" start-runner) >"$dir/runner.log" 2>&1 &
  pids+=($!)
done

# Runs job ID on MODE's runner and prints seconds from hand-out to script start.
job() {
  local mode=$1 id=$2 dir="$work/$1"
  python3 - "$dir" "$id" >"$dir/job.json" <<'PY'
import json, sys
d, i = sys.argv[1], sys.argv[2]
print(json.dumps({"id": i, "dependency": [], "env_vars": {"BENCH_START_FILE": d + "/" + i + ".start"},
                  "script": "import os, time\nopen(os.environ['BENCH_START_FILE'], 'w').write(repr(time.time()))\n"}))
PY
  curl -fsS -H "Authorization: Bearer ${token[$mode]}" --data-binary @"$dir/job.json" \
    "${url[$mode]}/jobs" >/dev/null
  for _ in $(seq 1200); do grep -q " \[$id\] done" "$dir/server.log" && break; sleep 0.1; done
  local out start
  out=$(sed -n "s/^\([0-9.]*\) job handed out: $id\$/\1/p" "$dir/server.log")
  start=$(cat "$dir/$id.start")
  awk -v a="$out" -v b="$start" 'BEGIN { printf "%.3f\n", b - a }'
}

summary() { sort -g | awk '{a[NR]=$1} END {printf "%s / %s / %s", a[1], a[int((NR+1)/2)], a[NR]}'; }

echo "python: $(grep -o 'PythonExecutable=[^ ]*' "$work/plain/runner.log" | head -1 || true); rounds: $rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
first=$(job template template-0)
: >"$work/plain.txt"
: >"$work/template.txt"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then order="plain template"; else order="template plain"; fi
  for mode in $order; do job "$mode" "$mode-$r" >>"$work/$mode.txt"; done
done
echo "first template job (builds the template): $first s"
echo "job start, plain python -m venv (min / median / max s): $(summary <"$work/plain.txt")"
echo "job start, cloned from the template (min / median / max s): $(summary <"$work/template.txt")"
echo "ratio template / plain per round (min / median / max): $(paste "$work/template.txt" "$work/plain.txt" | awk '{printf "%.4f\n", $1 / $2}' | summary)"
if grep -q 'Venv template unavailable' "$work/template/runner.log"; then
  echo "the template runner fell back to the plain way:" >&2
  grep 'Venv template unavailable' "$work/template/runner.log" >&2
  exit 1
fi
