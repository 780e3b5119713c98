#!/usr/bin/env bash
# Peak resident memory of the runner for a docker job whose script writes one
# long line (300 MiB by default): the real binary against the local job server,
# VmHWM of `brindle start-runner` read from /proc once the server holds the
# end-marked entry and the runner has left the execution, printed as a multiple
# of the output's size. VmRSS is sampled every 0.1 s as well, so the timeline
# (kept with KEEP=1) shows at which step the peak is reached. Takes a minute or
# two; it is a benchmark, not a test.
#
#   source scripts/docker-test-env.sh && bash bench/docker_big_output.sh
#   (BRINDLE_BUILD_DIR=build, MIB=300, BRINDLE_TEST_IMAGE=brindle-test-python:latest,
#    BRINDLE=path/to/brindle to measure another binary)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
mib=${MIB:-300}
image=${BRINDLE_TEST_IMAGE:-brindle-test-python:latest}
brindle=${BRINDLE:-$build/brindle}
server="$build/brindle_job_server"
bench_require "$brindle" "$server"
bench_require_image "$image"


kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$2/status"; }

id=big-output
token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
python3 - "$work" "$image" "$mib" "$id" <<'PY'
import json, sys
work, image, mib, exec_id = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
script = ("import sys\nchunk = 'x' * (1 << 20)\nfor _ in range(%d):\n"
          "    sys.stdout.write(chunk)\nsys.stdout.write('\\n')\n" % mib)
json.dump({"id": exec_id, "image": image, "dependency": [], "env_vars": {}, "script": script},
          open(work + "/job.json", "w"))
PY
"$server" --port 0 --token "$token" --exit-when-done 1 --done-file "$work/done.txt" "$work/job.json" \
  >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 100); do grep -q '^listening on ' "$work/server.log" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/server.log")

export HOME="$work/home"
mkdir -p "$HOME"
"$brindle" register --server-url "$url" --token "$token" >/dev/null 2>&1
"$brindle" set-jobhandler docker >/dev/null 2>&1
"$brindle" set-fetch-frequency 1 >/dev/null 2>&1
start=$(date +%s.%N)
"$brindle" start-runner >"$work/runner.log" 2>&1 &
runner_pid=$!
pids+=("$runner_pid")
(
  while kill -0 "$runner_pid" 2>/dev/null; do
    echo "$(date +%s.%N) $(kib VmRSS "$runner_pid")"
    sleep 0.1
  done
) >"$work/rss.txt" 2>/dev/null &
pids+=("$!")

# A post the server does not answer in time loses the entry, and the server
# then waits for ever: give up after `limit` seconds.
limit=${LIMIT:-900}
for _ in $(seq $((limit * 2))); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.5; done
# The runner removes the container and pauses 2 s after the completion entry
# has shipped; the peak counts only once it has left the execution.
sleep 4
hwm=$(kib VmHWM "$runner_pid")
kill "$runner_pid" 2>/dev/null || true
wait "$runner_pid" 2>/dev/null || true
echo "runner VmHWM: $((hwm / 1024)) MiB = $(awk -v h="$hwm" -v m="$mib" 'BEGIN {printf "%.2f", h / 1024 / m}') x the output"
if [ ! -s "$work/done.txt" ]; then
  echo "the server did not receive the end-marked entry within $limit s; the runner said:" >&2
  grep -v 'No Jobs available' "$work/runner.log" | tail -5 >&2
  exit 1
fi

read -r _ received count <"$work/done.txt"
[ "$count" = 2 ] || { echo "expected 2 entries (the line, completion), got $count" >&2; exit 1; }
longest=$(grep -v '^listening on ' "$work/server.log" | wc -L)
want=$((mib * 1048576 + ${#id} + 3))
[ "$longest" = "$want" ] || { echo "the long line arrived as $longest bytes, not $want" >&2; exit 1; }

peak_at=$(sort -k2 -n "$work/rss.txt" | tail -1 | awk -v s="$start" '{printf "%.1f", $1 - s}')
echo "output: $mib MiB in one line, delivered whole $(awk -v a="$received" -v s="$start" 'BEGIN {printf "%.1f", a - s}') s after start; sampled VmRSS peaked ${peak_at} s after start"
