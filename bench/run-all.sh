#!/usr/bin/env bash
# Every figure of the log path and of job start, measured side by side in one run
# and printed as one table (min / median / max over the rounds):
#
#   - venv job start with venv_template on (job handed out -> the script runs),
#     and its ratio to a plain `python -m venv` timed in the same round;
#   - a job printing LINES short lines, buffered and unbuffered: the script's own
#     run time under the runner and under `| cat`, end to end (script start ->
#     end-marked entry at the server) against `python script | cat`, the runner's
#     CPU time per delivered line and its peak resident memory;
#   - the end-marked entry's latency: the script's last moment -> the server has it;
#   - the same job with MASKED (20) env_vars masked: the runner's CPU per line;
#   - MANY (50) jobs at once, BURST_LINES (200000) buffered lines each, against
#     as many `python script | cat` pipelines, and the runner's peak memory;
#   - log_pipeline_bench (1 and 50 executions) and clean_logs_bench;
#   - the job start with venv_sandbox on too (bench/venv_sandbox.sh, Debian's
#     interpreter: the sandbox hides the version manager's under the home);
#   - a docker hello job (handed out -> end-marked entry) against `docker run --rm`,
#     and a docker job printing DOCKER_MIB (50) MiB of 100-byte lines with
#     docker_live_output against `docker run --rm ... python -u` of the script.
#
# Rounds alternate the order of each pair (runner first, then baseline, and the
# other way round in the next round) so that a change of load hits both alike.
# Baselines run the real interpreter behind the version manager's shim, and the
# runners find that interpreter first on PATH too; end times are stamped by the
# shell ($EPOCHREALTIME) or by the script itself, never by starting an interpreter.
#
#   bash bench/run-all.sh     (BRINDLE_BUILD_DIR=build, ROUNDS=3, LINES=1000000,
#                              DOCKER=auto|0, BRINDLE_TEST_IMAGE=brindle-test-python:latest,
#                              JOB_SERVER=path to another brindle_job_server, KEEP=1,
#                              ROWS="start lines masked many sandbox docker benches",
#                              a subset of those groups)
# For the docker rows: source scripts/docker-test-env.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${ROUNDS:-3}
lines=${LINES:-1000000}
many=${MANY:-50}
burst_lines=${BURST_LINES:-200000}
masked=${MASKED:-20}
docker_mib=${DOCKER_MIB:-50}
rows=" ${ROWS:-start lines masked many sandbox docker benches} "
want() { [[ "$rows" == *" $1 "* ]]; }
image=${BRINDLE_TEST_IMAGE:-brindle-test-python:latest}
brindle="$build/brindle"
server=${JOB_SERVER:-$build/brindle_job_server}
bench_require "$brindle" "$server" log_pipeline_bench clean_logs_bench
# The scripts decide for themselves whether their output is buffered.
unset PYTHONUNBUFFERED


# The shim costs an interpreter start of its own: resolve it once, then put the
# real interpreter first on PATH for the baselines and the runners alike.
real=$(python3 -c 'import sys; print(sys.executable)')
mkdir -p "$work/bin" "$work/run"
ln -s "$real" "$work/bin/python"
ln -s "$real" "$work/bin/python3"
export PATH="$work/bin:$PATH"

docker_rows=${DOCKER:-auto}
if [ "$docker_rows" = auto ]; then
  if [ -n "${BRINDLE_DOCKER_SKIP:-}" ]; then
    docker_rows="0 ($BRINDLE_DOCKER_SKIP)"
  elif ! docker image inspect "$image" >/dev/null 2>&1; then
    docker_rows="0 (no image $image: source scripts/docker-test-env.sh)"
  else
    docker_rows=1
    bench_pin_api_version
  fi
fi

now() { echo "$EPOCHREALTIME"; }
wait_for() {  # wait_for SECONDS COMMAND...: polls every 50 ms
  local limit=$1
  shift
  for _ in $(seq $((limit * 20))); do "$@" && return 0; sleep 0.05; done
  return 1
}

# A local job server for NAME, its output stamped line by line as it is read.
start_server() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir"
  token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  echo "$token" >"$dir/token"
  mkfifo "$dir/out"
  (while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done <"$dir/out" >"$dir/server.log") &
  pids+=($!)
  "$server" --port 0 --token "$token" --quiet --done-file "$dir/done" >"$dir/out" 2>"$dir/server.err" &
  pids+=($!)
  wait_for 10 grep -qs ' listening on ' "$dir/server.log"
  sed -n 's/^[0-9.]* listening on //p' "$dir/server.log" >"$dir/url"
}

# Starts a runner for NAME's server (handler, extra environment...); its pid in
# $runner_pid. It stops as the shipped service does, and tidies up first: its
# jobs' directories go on being removed after their end.
start_runner() {
  local name=$1 handler=$2 dir="$work/$1"
  shift 2
  export HOME="$dir/home"
  mkdir -p "$HOME"
  "$brindle" register --server-url "$(cat "$dir/url")" --token "$(cat "$dir/token")" >/dev/null 2>&1
  "$brindle" set-jobhandler "$handler" >/dev/null 2>&1
  "$brindle" set-fetch-frequency 1 >/dev/null 2>&1
  (cd "$work/run" && exec env SHUTDOWN_TIMEOUT=30 "$@" "$brindle" start-runner) >>"$dir/runner.log" 2>&1 &
  runner_pid=$!
  pids+=("$runner_pid")
}

# Stops the runner $runner_pid and waits for it: what it leaves to do must not
# weigh on the next figure.
stop_runner() {
  kill "$runner_pid" 2>/dev/null || true
  wait "$runner_pid" 2>/dev/null || true
}

# Queues a job (a JSON object) on NAME's server and waits until its end-marked
# entry has arrived.
run_job() {
  local name=$1 id=$2 json=$3 dir="$work/$1"
  curl -fsS -H "Authorization: Bearer $(cat "$dir/token")" --data-binary "$json" "$(cat "$dir/url")/jobs" >/dev/null
  wait_for 900 grep -qs "^$id " "$dir/done" || { echo "job $id did not finish; see $dir" >&2; KEEP=1; exit 1; }
}
handed_out() { sed -n "s/^\([0-9.]*\) job handed out: $2\$/\1/p" "$work/$1/server.log"; }
received() { awk -v id="$2" '$1 == id {print $2}' "$work/$1/done"; }
entries() { awk -v id="$2" '$1 == id {print $3}' "$work/$1/done"; }
job_json() {  # job_json ID SCRIPT_FILE [NAME=VALUE...]: env_vars from the rest
  "$real" - "$@" <<'PY'
import json, sys
env = dict(a.split("=", 1) for a in sys.argv[3:])
print(json.dumps({"id": sys.argv[1], "dependency": [], "env_vars": env,
                  "script": open(sys.argv[2]).read()}))
PY
}
sub() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f\n", a - b}'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f\n", a / b}'; }
summary() { sort -g | awk '{a[NR]=$1} END {if (NR) printf "%s / %s / %s", a[1], a[int((NR+1)/2)], a[NR]; else printf "-"}'; }
scaled() { awk -v f="$1" '{printf "%.3f\n", $1 * f}'; }

# The scripts. BENCH_TIMES receives "start end" as the script itself saw them;
# the end is taken after its output is flushed.
cat >"$work/lines.py" <<PY
import os, sys, time
t0 = time.time()
for i in range($lines):
    print(i)
sys.stdout.flush()
open(os.environ['BENCH_TIMES'], 'w').write('%r %r' % (t0, time.time()))
PY
cat >"$work/hello.py" <<'PY'
import os, sys, time
t0 = time.time()
print('hello')
sys.stdout.flush()
open(os.environ['BENCH_TIMES'], 'w').write('%r %r' % (t0, time.time()))
PY
# One of many jobs at once: says it is ready, waits for the go, then prints.
# DOCKER_MIB MiB of numbered 100-byte lines.
cat >"$work/docker_output.py" <<PY
pad = 'x' * 89
for i in range($(((docker_mib << 20) / 100))):
    print('%09d %s' % (i, pad))
PY
cat >"$work/burst.py" <<PY
import os, time
open(os.environ['BENCH_READY'], 'w').close()
while not os.path.exists(os.environ['BENCH_GO']):
    time.sleep(0.005)
for i in range($burst_lines):
    print(i)
PY

echo "brindle: $brindle; python: $real; rounds: $rounds; lines: $lines; docker rows: $docker_rows"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# Long-running runners for the start and docker figures.
start_server venv
start_runner venv python_venv VENV_TEMPLATE=true
run_job venv warm "$(job_json warm "$work/hello.py" BENCH_TIMES="$work/warm.times")"  # builds the template
if [ "$docker_rows" = 1 ] && want docker; then
  start_server docker
  # As the shipped service runs it.
  start_runner docker docker DOCKER_LIVE_OUTPUT=true
fi

tck=$(getconf CLK_TCK)
cpu_seconds() { awk -v t="$tck" '{printf "%.3f\n", ($14 + $15) / t}' "/proc/$1/stat"; }
hwm_mib() { awk '$1 == "VmHWM:" {printf "%.1f\n", $2 / 1024}' "/proc/$1/status"; }

# The venv figures for one round: job start against `python -m venv`, and the
# end-marked entry's latency.
venv_round() {
  local r=$1 order=$2 id="start-$r" t0 t1
  for what in $order; do
    if [ "$what" = runner ]; then
      run_job venv "$id" "$(job_json "$id" "$work/hello.py" BENCH_TIMES="$work/$id.times")"
      read -r s e <"$work/$id.times" || true
      sub "$s" "$(handed_out venv "$id")" >>"$work/venv_start.txt"
      sub "$(received venv "$id")" "$e" | scaled 1000 >>"$work/end_latency.txt"
    else
      t0=$(now)
      "$real" -m venv "$work/plain-venv-$r"
      t1=$(now)
      sub "$t1" "$t0" >>"$work/plain_venv.txt"
      rm -rf "$work/plain-venv-$r"
    fi
  done
  div "$(tail -1 "$work/venv_start.txt")" "$(tail -1 "$work/plain_venv.txt")" >>"$work/venv_ratio.txt"
}

# The many-lines job for one round in MODE (buffered, unbuffered): a runner of
# its own, so that its memory peak and CPU time are this job's.
lines_round() {
  local r=$1 mode=$2 order=$3 name="lines-$2-$1" extra=() t0
  [ "$mode" = unbuffered ] && extra=(PYTHONUNBUFFERED=1)
  for what in $order; do
    if [ "$what" = runner ]; then
      start_server "$name"
      start_runner "$name" python_venv VENV_TEMPLATE=true
      run_job "$name" "$name" "$(job_json "$name" "$work/lines.py" BENCH_TIMES="$work/$name.times" "${extra[@]}")"
      local cpu hwm
      cpu=$(cpu_seconds "$runner_pid")
      hwm=$(hwm_mib "$runner_pid")
      stop_runner
      read -r s e <"$work/$name.times" || true
      sub "$e" "$s" >"$work/$name.run"
      sub "$(received "$name" "$name")" "$s" >"$work/$name.e2e"
      awk -v c="$cpu" -v n="$lines" 'BEGIN {printf "%.3f\n", c / n * 1e6}' >>"$work/cpu_$mode.txt"
      echo "$hwm" >>"$work/rss_$mode.txt"
      local want=$((lines + 5)) got
      got=$(entries "$name" "$name")
      [ "$got" = "$want" ] || { echo "round $r $mode: $got entries arrived, not $want" >&2; KEEP=1; exit 1; }
    else
      env "${extra[@]}" BENCH_TIMES="$work/$name.base-times" "$real" "$work/lines.py" | cat >/dev/null
      t0=$(now)
      read -r s e <"$work/$name.base-times" || true
      sub "$e" "$s" >"$work/$name.base-run"
      sub "$t0" "$s" >"$work/$name.base-e2e"
    fi
  done
  div "$(cat "$work/$name.run")" "$(cat "$work/$name.base-run")" >>"$work/run_ratio_$mode.txt"
  div "$(cat "$work/$name.e2e")" "$(cat "$work/$name.base-e2e")" >>"$work/e2e_ratio_$mode.txt"
}

# The many-lines job with MASKED variables whose values are masked: the runner's
# CPU per line against the same job without masking (lines_round's buffered one).
masked_round() {
  local r=$1 name="masked-$1" env=() i
  for i in $(seq "$masked"); do env+=("BENCH_SECRET_$i=value-of-secret-number-$i-$RANDOM"); done
  start_server "$name"
  start_runner "$name" python_venv VENV_TEMPLATE=true MASK_ENV_VARS='BENCH_SECRET_*'
  run_job "$name" "$name" "$(job_json "$name" "$work/lines.py" BENCH_TIMES="$work/$name.times" "${env[@]}")"
  awk -v c="$(cpu_seconds "$runner_pid")" -v n="$lines" 'BEGIN {printf "%.3f\n", c / n * 1e6}' \
    >>"$work/cpu_masked.txt"
  stop_runner
  div "$(tail -1 "$work/cpu_masked.txt")" "$(tail -1 "$work/cpu_buffered.txt")" >>"$work/masked_ratio.txt"
}

count_at_least() { test "$(ls "$1" | wc -l)" -ge "$2"; }
lines_at_least() { test -f "$1" && test "$(wc -l <"$1")" -ge "$2"; }

# MANY jobs at once, BURST_LINES buffered lines each: from the go (every job's
# script is running and waiting for it) to the last end-marked entry at the
# server, against MANY `python script | cat` pipelines from their go to their
# end; and the runner's peak RSS.
many_round() {
  local r=$1 order=$2 name="many-$1" i t0 t1 dir
  for what in $order; do
    if [ "$what" = runner ]; then
      dir="$work/$name"
      start_server "$name"
      start_runner "$name" python_venv VENV_TEMPLATE=true
      mkdir -p "$dir/ready"
      for i in $(seq "$many"); do
        curl -fsS -H "Authorization: Bearer $(cat "$dir/token")" --data-binary \
          "$(job_json "$name-$i" "$work/burst.py" BENCH_READY="$dir/ready/$i" BENCH_GO="$dir/go")" \
          "$(cat "$dir/url")/jobs" >/dev/null
      done
      wait_for 900 count_at_least "$dir/ready" "$many" ||
        { echo "many: not every job got ready; see $dir" >&2; KEEP=1; exit 1; }
      t0=$(now)
      touch "$dir/go"
      wait_for 900 lines_at_least "$dir/done" "$many" ||
        { echo "many: not every job ended; see $dir" >&2; KEEP=1; exit 1; }
      t1=$(sort -k2 -g "$dir/done" | tail -1 | cut -d' ' -f2)
      sub "$t1" "$t0" >"$work/$name.runner"
      hwm_mib "$runner_pid" >>"$work/rss_many.txt"
      stop_runner
    else
      local started=() base="$work/$name-base"
      mkdir -p "$base/ready"
      for i in $(seq "$many"); do
        (BENCH_READY="$base/ready/$i" BENCH_GO="$base/go" "$real" "$work/burst.py" | cat >/dev/null) &
        started+=($!)
      done
      wait_for 900 count_at_least "$base/ready" "$many"
      t0=$(now)
      touch "$base/go"
      wait "${started[@]}"
      t1=$(now)
      sub "$t1" "$t0" >"$work/$name.base"
    fi
  done
  div "$(cat "$work/$name.runner")" "$(cat "$work/$name.base")" >>"$work/many_ratio.txt"
}

docker_round() {
  local r=$1 order=$2 id="hello-$r" t0 t1
  for what in $order; do
    if [ "$what" = runner ]; then
      run_job docker "$id" "$("$real" -c 'import json, sys; print(json.dumps({"id": sys.argv[1], "image": sys.argv[2], "dependency": [], "env_vars": {}, "script": "print(\"hello\")\n"}))' "$id" "$image")"
      sub "$(received docker "$id")" "$(handed_out docker "$id")" >"$work/$id.runner"
    else
      t0=$(now)
      docker run --rm "$image" python -c "print('hello')" >/dev/null
      t1=$(now)
      sub "$t1" "$t0" >"$work/$id.base"
    fi
  done
  cat "$work/$id.runner" >>"$work/docker_runner.txt"
  div "$(cat "$work/$id.runner")" "$(cat "$work/$id.base")" >>"$work/docker_ratio.txt"
}

# The docker job printing DOCKER_MIB MiB, live: handed out -> end-marked entry,
# against `docker run --rm` of the same script, unbuffered as the runner runs it.
docker_output_round() {
  local r=$1 order=$2 id="output-$r" t0 t1
  for what in $order; do
    if [ "$what" = runner ]; then
      run_job docker "$id" "$("$real" -c 'import json, sys; print(json.dumps({"id": sys.argv[1], "image": sys.argv[2], "dependency": [], "env_vars": {}, "script": open(sys.argv[3]).read()}))' "$id" "$image" "$work/docker_output.py")"
      sub "$(received docker "$id")" "$(handed_out docker "$id")" >"$work/$id.runner"
      local want=$((((docker_mib << 20) / 100) + 1)) got
      got=$(entries docker "$id")
      [ "$got" -ge "$want" ] || { echo "round $r docker output: $got entries arrived" >&2; KEEP=1; exit 1; }
    else
      t0=$(now)
      docker run --rm -v "$work/docker_output.py:/script.py:ro" "$image" python -u /script.py >/dev/null
      t1=$(now)
      sub "$t1" "$t0" >"$work/$id.base"
    fi
  done
  cat "$work/$id.runner" >>"$work/docker_output_runner.txt"
  div "$(cat "$work/$id.runner")" "$(cat "$work/$id.base")" >>"$work/docker_output_ratio.txt"
}

for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then order="runner base"; else order="base runner"; fi
  if want start; then venv_round "$r" "$order"; fi
  if want lines || want masked; then lines_round "$r" buffered "$order"; fi
  if want lines; then lines_round "$r" unbuffered "$order"; fi
  if want masked; then masked_round "$r"; fi
  if want many; then many_round "$r" "$order"; fi
  if [ "$docker_rows" = 1 ] && want docker; then
    docker_round "$r" "$order"
    docker_output_round "$r" "$order"
  fi
  echo "round $r done (load $(cut -d' ' -f1 /proc/loadavg))" >&2
done

# The sandbox's start, on runners of its own.
if want sandbox; then
  ROUNDS=$rounds bash bench/venv_sandbox.sh >"$work/sandbox.out" 2>&1 ||
    { cat "$work/sandbox.out" >&2; KEEP=1; exit 1; }
fi
sandbox_row() {  # sandbox_row LABEL PATTERN TARGET: a line of bench/venv_sandbox.sh
  printf '| %s | %s | %s |\n' "$1" "$(sed -n "s/^$2 (min \/ median \/ max s): //p" "$work/sandbox.out" 2>/dev/null)" "$3"
}

# The Google Benchmark programs, the same number of repetitions.
if want benches; then
"$build/log_pipeline_bench" --benchmark_filter=BM_LogPipeline --benchmark_repetitions="$rounds" \
  --benchmark_format=json >"$work/pipeline.json" 2>/dev/null
"$build/clean_logs_bench" --benchmark_filter=BM_CleanDockerLogs100MB --benchmark_repetitions="$rounds" \
  --benchmark_format=json >"$work/clean.json" 2>/dev/null
bench_values() {  # bench_values FILE NAME-PREFIX FIELD SCALE
  "$real" - "$@" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
for b in doc["benchmarks"]:
    if b.get("run_type") == "iteration" and b["name"].startswith(sys.argv[2] + "/"):
        print("%.3f" % (b[sys.argv[3]] * float(sys.argv[4])))
PY
}
bench_values "$work/pipeline.json" "BM_LogPipeline/executions:1/lines:200000/batch:1" lines_per_s 1e-6 >"$work/pipe1.txt"
bench_values "$work/pipeline.json" "BM_LogPipeline/executions:50/lines:4000/batch:1" lines_per_s 1e-6 >"$work/pipe50.txt"
bench_values "$work/pipeline.json" "BM_LogPipeline/executions:1/lines:200000/batch:900" lines_per_s 1e-6 >"$work/pipe1_read.txt"
bench_values "$work/pipeline.json" "BM_LogPipeline/executions:50/lines:4000/batch:900" lines_per_s 1e-6 >"$work/pipe50_read.txt"
bench_values "$work/clean.json" "BM_CleanDockerLogs100MB" bytes_per_second 1e-6 >"$work/clean.txt"
fi

row() {  # row LABEL FILE TARGET: FILE's figures, or "-" for a group not run
  local figures=-
  [ -s "$work/$2" ] && figures=$(summary <"$work/$2")
  printf '| %s | %s | %s |\n' "$1" "$figures" "$3"
}
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| Figure | min / median / max | Target |"
echo "|---|---|---|"
row "Venv job start, venv_template on: handed out -> script runs (s)" venv_start.txt "<= 0.1"
row "  the same / plain \`python -m venv\` in the same round" venv_ratio.txt "-"
row "  plain \`python -m venv\` (s)" plain_venv.txt "(baseline)"
sandbox_row "  the same, Debian's python, without the sandbox (s)" "job start, template, no sandbox" "-"
sandbox_row "  the same with venv_sandbox (s)" "job start, template, venv_sandbox" "<= 0.1"
sandbox_row "  added by the sandbox per round (s)" "added by the sandbox per round" "<= 0.05"
row "$lines lines, buffered: script run time, runner / \`| cat\`" run_ratio_buffered.txt "<= 1.05"
row "$lines lines, buffered: end to end, runner / \`python script | cat\`" e2e_ratio_buffered.txt "<= 1.2"
row "$lines lines, unbuffered: script run time, runner / \`| cat\`" run_ratio_unbuffered.txt "<= 0.9"
row "$lines lines, unbuffered: end to end, runner / \`python script | cat\`" e2e_ratio_unbuffered.txt "-"
row "Runner CPU per delivered line, buffered (us)" cpu_buffered.txt "<= 0.3"
row "Runner CPU per delivered line, unbuffered (us)" cpu_unbuffered.txt "<= 1.0"
row "Runner peak RSS, buffered job (MiB)" rss_buffered.txt "<= 64"
row "Runner peak RSS, unbuffered job (MiB)" rss_unbuffered.txt "<= 64"
row "Runner CPU per line, buffered, $masked masked values (us)" cpu_masked.txt "-"
row "  the same / without masking in the same round" masked_ratio.txt "<= 1.2"
row "$many jobs at once x $burst_lines buffered lines: runner / $many \`| cat\` pipelines" many_ratio.txt "<= 1.5"
row "  runner peak RSS (MiB)" rss_many.txt "<= 128"
row "log_pipeline_bench, 1 execution, line by line (M lines/s)" pipe1.txt ">= 2"
row "log_pipeline_bench, 50 executions, line by line (M lines/s)" pipe50.txt ">= 6"
row "log_pipeline_bench, 1 execution, a read's lines at once (M lines/s)" pipe1_read.txt "-"
row "log_pipeline_bench, 50 executions, a read's lines at once (M lines/s)" pipe50_read.txt ">= 6"
row "End-marked entry: script's end -> received by the server (ms)" end_latency.txt "<= 50"
row "cleanDockerLogs, 100 MB of pip-like output (MB/s)" clean.txt ">= 200"
if [ "$docker_rows" = 1 ]; then
  row "Docker hello job, handed out -> end-marked entry (s)" docker_runner.txt "-"
  row "  the same / \`docker run --rm\` in the same round" docker_ratio.txt "<= 1.0"
  row "Docker job, $docker_mib MiB live: handed out -> end-marked entry (s)" docker_output_runner.txt "-"
  row "  the same / \`docker run --rm ... python -u\` in the same round" docker_output_ratio.txt "<= 1.05"
else
  echo "| Docker hello job / \`docker run --rm\` | skipped: ${docker_rows#0 } | <= 1.0 |"
  echo "| Docker job, $docker_mib MiB live / \`docker run --rm\` | skipped: ${docker_rows#0 } | <= 1.05 |"
fi
