#!/usr/bin/env bash
# One docker job with a large output through the real runner and the local job
# server: the runner's peak resident memory (VmHWM), the time from the runner's
# start to the end-marked entry at the server, and with STRACE=1 how many
# receive and poll calls the runner made (strace -f -c; it slows the run, so
# time it without). It is a benchmark, not a test.
#
#   source scripts/docker-test-env.sh && bash bench/docker_output.sh
#   SHAPE=lines (default): MIB MiB of numbered lines of LINE bytes, printed one
#     by one (python -u writes each line's text and its line end apart)
#   SHAPE=stderr: the same, every other line on standard error
#   SHAPE=line: one line of MIB MiB, then a line end
#   MIB=10, LINE=100, LIVE=1 sets docker_live_output, STRACE=1, KEEP=1 keeps the
#   work folder; BRINDLE_BUILD_DIR=build, BRINDLE=path/to/brindle to measure
#   another binary, BRINDLE_TEST_IMAGE=brindle-test-python:latest
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
mib=${MIB:-10}
shape=${SHAPE:-lines}
line=${LINE:-100}
image=${BRINDLE_TEST_IMAGE:-brindle-test-python:latest}
brindle=${BRINDLE:-$build/brindle}
server="$build/brindle_job_server"
bench_require "$brindle" "$server"
bench_require_image "$image"
if [ -n "${STRACE:-}" ] && [ "$STRACE" != 0 ]; then
  command -v strace >/dev/null || { echo "STRACE=1 needs strace" >&2; exit 1; }
fi

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$2/status"; }

id=output-$shape
token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
python3 - "$work" "$image" "$mib" "$id" "$shape" "$line" <<'PY'
import json, sys
work, image, mib, exec_id, shape, line = sys.argv[1:7]
mib, line = int(mib), int(line)
if shape == "line":
    script = ("import sys\nchunk = 'x' * (1 << 20)\nfor _ in range(%d):\n"
              "    sys.stdout.write(chunk)\nsys.stdout.write('\\n')\n" % mib)
else:
    count = (mib << 20) // line
    to = "sys.stderr if i % 2 else sys.stdout" if shape == "stderr" else "sys.stdout"
    script = ("import sys\npad = 'x' * %d\nfor i in range(%d):\n"
              "    print('%%09d %%s' %% (i, pad), file=%s)\n" % (line - 11, count, to))
json.dump({"id": exec_id, "image": image, "dependency": [], "env_vars": {}, "script": script},
          open(work + "/job.json", "w"))
PY
"$server" --port 0 --token "$token" --quiet --exit-when-done 1 --done-file "$work/done.txt" \
  "$work/job.json" >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 100); do grep -q '^listening on ' "$work/server.log" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/server.log")

export HOME="$work/home"
mkdir -p "$HOME"
"$brindle" register --server-url "$url" --token "$token" >/dev/null 2>&1
"$brindle" set-jobhandler docker >/dev/null 2>&1
"$brindle" set-fetch-frequency 1 >/dev/null 2>&1
if [ -n "${LIVE:-}" ] && [ "$LIVE" != 0 ]; then export DOCKER_LIVE_OUTPUT=true; fi
start=$(date +%s.%N)
if [ -n "${STRACE:-}" ] && [ "$STRACE" != 0 ]; then
  strace -f -c -o "$work/strace.txt" -e trace=recvfrom,read,poll,ppoll \
    "$brindle" start-runner >"$work/runner.log" 2>&1 &
  tracer_pid=$!
  pids+=("$tracer_pid")
  for _ in $(seq 100); do
    runner_pid=$(pgrep -P "$tracer_pid" -x brindle || true)
    [ -n "$runner_pid" ] && break
    sleep 0.05
  done
else
  "$brindle" start-runner >"$work/runner.log" 2>&1 &
  runner_pid=$!
  pids+=("$runner_pid")
fi

limit=${LIMIT:-900}
for _ in $(seq $((limit * 10))); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
# The runner removes the container and pauses 2 s after the end-marked entry.
sleep 4
hwm=$(kib VmHWM "$runner_pid")
kill "$runner_pid" 2>/dev/null || true
if [ -n "${tracer_pid:-}" ]; then wait "$tracer_pid" 2>/dev/null || true; fi
wait "$runner_pid" 2>/dev/null || true
if [ ! -s "$work/done.txt" ]; then
  echo "the server did not receive the end-marked entry within $limit s; the runner said:" >&2
  grep -v 'No Jobs available' "$work/runner.log" | tail -5 >&2
  exit 1
fi
read -r _ received count <"$work/done.txt"
echo "output: $mib MiB as $shape${LIVE:+ (docker_live_output)}; $count entries"
echo "runner VmHWM: $((hwm / 1024)) MiB"
awk -v a="$received" -v s="$start" 'BEGIN {printf "start to end-marked entry: %.2f s\n", a - s}'
if [ -s "$work/strace.txt" ]; then
  awk '$NF ~ /^(recvfrom|read|poll|ppoll)$/ {printf "%s calls: %s\n", $NF, $4}' "$work/strace.txt"
fi
