#!/usr/bin/env bash
# Times the real runner end to end on a job whose script prints 1,000,000 short
# lines: from the moment the script starts (it records the time itself) until the
# local job server has received the end-marked entry, against the same script run
# by the same Python with its output piped to cat. Also reports the runner's peak
# memory and checks that the server received every line.
#
#   bash bench/venv_e2e.sh            (BRINDLE_BUILD_DIR=build, ROUNDS=3, LINES=1000000;
#                                      KEEP=1 keeps the work folder with every log)
# PYTHONUNBUFFERED=1 in the environment makes Python write each line on its own,
# which changes both timings a great deal; the report says which way it ran.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${ROUNDS:-3}
lines=${LINES:-1000000}
brindle="$build/brindle"
server="$build/brindle_job_server"
bench_require "$brindle" "$server"


script="import os, sys, time
with open(os.environ['BENCH_START_FILE'], 'w') as f:
    f.write(repr(time.time()))
for i in range($lines):
    print(i)
"
printf '%s' "$script" >"$work/script.py"
python=$(command -v python || command -v python3)

now() { python3 -c 'import time; print(repr(time.time()))'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "python: $python; $lines lines; $rounds rounds; PYTHONUNBUFFERED=${PYTHONUNBUFFERED:-unset}"
: >"$work/base.txt"
for r in $(seq "$rounds"); do
  BENCH_START_FILE="$work/base-start" "$python" "$work/script.py" | cat >/dev/null
  end=$(now)
  python3 -c "print($end - float(open('$work/base-start').read()))" >>"$work/base.txt"
done

: >"$work/runner.txt"
: >"$work/rss.txt"
: >"$work/entries.txt"
for r in $(seq "$rounds"); do
  token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  python3 - "$work" "$r" <<'PY'
import json, sys
work, r = sys.argv[1], sys.argv[2]
job = {"id": "bench-%s" % r, "dependency": [], "env_vars": {"BENCH_START_FILE": work + "/runner-start"},
       "script": open(work + "/script.py").read()}
json.dump(job, open(work + "/job.json", "w"))
PY
  rm -f "$work/done.txt"
  "$server" --port 0 --token "$token" --quiet --exit-when-done 1 --done-file "$work/done.txt" "$work/job.json" \
    >"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do grep -q '^listening on ' "$work/server.log" && break; sleep 0.1; done
  url=$(sed -n 's/^listening on //p' "$work/server.log")

  export HOME="$work/home-$r"
  mkdir -p "$HOME" "$work/run-$r"
  "$brindle" register --server-url "$url" --token "$token" >/dev/null 2>&1
  "$brindle" set-jobhandler python_venv >/dev/null 2>&1
  "$brindle" set-fetch-frequency 1 >/dev/null 2>&1
  (cd "$work/run-$r" && exec /usr/bin/time -v -o "$work/time-$r.txt" "$brindle" start-runner) \
    >"$work/runner-$r.log" 2>&1 &
  time_pid=$!
  pids+=("$time_pid")
  wait "$server_pid" || true
  kill "$(pgrep -P "$time_pid" || true)" 2>/dev/null || true
  wait "$time_pid" 2>/dev/null || true

  read -r _ received count <"$work/done.txt"
  python3 -c "print($received - float(open('$work/runner-start').read()))" >>"$work/runner.txt"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time-$r.txt" >>"$work/rss.txt"
  echo "$count" >>"$work/entries.txt"
done

base=$(median <"$work/base.txt")
runner=$(median <"$work/runner.txt")
rss=$(sort -n "$work/rss.txt" | tail -1)
# The script's lines plus the runner's own entries: project directory, environment,
# variable names, "Executing Script..." and the end-marked completion entry.
expected=$((lines + 5))
echo "piped to cat (s):  $(tr '\n' ' ' <"$work/base.txt")-> median $base"
echo "through runner (s): $(tr '\n' ' ' <"$work/runner.txt")-> median $runner"
python3 -c "print('runner overhead: %+.1f %%' % (($runner / $base - 1) * 100))"
echo "runner peak RSS: $rss KiB"
echo "entries received per run: $(tr '\n' ' ' <"$work/entries.txt")(expected $expected)"
if grep -qv "^$expected\$" "$work/entries.txt"; then
  echo "LINES LOST" >&2
  exit 1
fi
