#!/usr/bin/env bash
# The runner image in a small fleet, as an orchestrator would run it:
#   bash scripts/fleet-test.sh DEB [JOB_SERVER]
# builds the image from the Debian package (packaging/container/build-image.sh),
# starts three runner containers on the host network that register themselves
# with one local job server (JOB_SERVER, default build/brindle_job_server),
# queues twenty jobs at once and checks that each was handed out and ran
# exactly once, with its whole log up to the end-marked entry. Then one more
# job sleeps while its runner gets `docker stop`: the job must finish and its
# log arrive within the runner's shutdown_timeout, and every runner exit 0.
# Needs a docker engine that can run containers (scripts/docker-test-env.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "$1")
server_bin=$(realpath "${2:-$root/build/brindle_job_server}")
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}

count=20          # jobs
shutdown=20       # the runners' SHUTDOWN_TIMEOUT
slow=6            # how long the last job runs on after it has said it started
tag=brindle-fleet-test:$$
runners=(fleet-$$-1 fleet-$$-2 fleet-$$-3)
work=$(mktemp -d)
server_pid=""

say() { echo "fleet: $*"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
secs() { printf '%d.%01d s' $(($1 / 1000)) $((($1 % 1000) / 100)); }
t_run=$(now_ms)

cleanup() {
  local rc=$?
  set +e
  if [ "$rc" != 0 ]; then
    echo "--- job server"
    cat "$work/server.log"
    for r in "${runners[@]}"; do
      echo "--- runner $r (the polls that found no job left out)"
      docker logs "$r" 2>&1 | grep -v 'No Jobs available' | tail -n 40
    done
  fi
  docker rm -f "${runners[@]}" >/dev/null 2>&1
  docker rmi "$tag" >/dev/null 2>&1
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
fail() { echo "fleet: FAILED: $*" >&2; exit 1; }

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s; false once the time is up.
wait_for() {
  local tries=$(($1 * 5))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.2
  done
}
lines_of() {
  if [ -f "$1" ]; then grep -c -- "$2" "$1" || true; else echo 0; fi
}
at_least() { [ "$(lines_of "$1" "$2")" -ge "$3" ]; }

t0=$(now_ms)
bash "$root/packaging/container/build-image.sh" "$deb" "$tag"
t_image=$(($(now_ms) - t0))

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
"$server_bin" --port 0 --token "$token" --done-file "$work/done" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for 10 at_least "$work/server.log" '^listening on ' 1 || fail "the job server did not start"
url=$(sed -n 's/^listening on //p' "$work/server.log")
port=${url##*:}

t0=$(now_ms)
for r in "${runners[@]}"; do
  docker run -d --name "$r" --network host -e FLEET_RUNNER="$r" \
    -e BRINDLE_SERVER_URL="$url" -e BRINDLE_REGISTRATION_TOKEN="$token" \
    -e FETCH_FREQUENCY=1 -e MAX_CONCURRENT_JOBS=1 -e SHUTDOWN_TIMEOUT="$shutdown" \
    "$tag" >/dev/null
done
wait_for 60 at_least "$work/server.log" '^runner registered: ' 3 || fail "the runners did not register"
[ "$(sed -n 's/^runner registered: //p' "$work/server.log" | sort -u | wc -l)" = 3 ] ||
  fail "the runners did not register with three runner IDs"
say "three runners registered"

# Each job says which runner ran it; its last line of its own comes before the
# runner's end-marked entry.
python3 - "$count" >"$work/jobs.json" <<'EOF'
import json, sys
print(json.dumps([{
    "id": f"fleet-{i}", "dependency": [], "env_vars": {"FLEET_JOB": str(i)},
    "script": "import os, time\ntime.sleep(0.5)\n"
              "print('job', os.environ['FLEET_JOB'], 'ran on', os.environ['FLEET_RUNNER'])\n",
} for i in range(1, int(sys.argv[1]) + 1)]))
EOF
"$server_bin" --port "$port" --token "$token" --queue "$work/jobs.json" >/dev/null
wait_for 240 at_least "$work/done" . "$count" || fail "not every job finished within 4 minutes"
t_jobs=$(($(now_ms) - t0))

for i in $(seq 1 "$count"); do
  for line in "^job handed out: fleet-$i\$" "^\[fleet-$i\] job $i ran on fleet-" \
    "^\[fleet-$i\] Script execution completed successfully\$" "^\[fleet-$i\] done\$"; do
    n=$(lines_of "$work/server.log" "$line")
    [ "$n" = 1 ] || fail "job fleet-$i: $n lines match $line, not one"
  done
done
[ "$(awk '{ print $1 }' "$work/done" | sort -u | wc -l)" = "$count" ] ||
  fail "the server saw $(wc -l <"$work/done") finished executions, not $count distinct ones"
shares=$(for r in "${runners[@]}"; do echo -n " $(lines_of "$work/server.log" "ran on $r\$")"; done)
say "$count jobs ran exactly once each, every log complete (jobs per runner:$shares)"

# A busy runner stopped: the job finishes, its log arrives, the runner exits 0.
cat >"$work/slow.json" <<EOF
{"id": "fleet-slow", "dependency": [], "env_vars": {},
 "script": "import os, time\nprint('slow job started on', os.environ['FLEET_RUNNER'], flush=True)\ntime.sleep($slow)\nprint('slow job finished')\n"}
EOF
"$server_bin" --port "$port" --token "$token" --queue "$work/slow.json" >/dev/null
wait_for 60 at_least "$work/server.log" '^\[fleet-slow\] slow job started on ' 1 ||
  fail "the slow job did not start"
busy=$(sed -n 's/^\[fleet-slow\] slow job started on //p' "$work/server.log")
t0=$(now_ms)
docker stop -t $((shutdown + 30)) "$busy" >/dev/null
t_stop=$(($(now_ms) - t0))
[ "$t_stop" -lt $((shutdown * 1000)) ] ||
  fail "docker stop of the busy runner took $(secs "$t_stop"), shutdown_timeout is ${shutdown} s"
[ "$(docker inspect -f '{{.State.ExitCode}}' "$busy")" = 0 ] || fail "the busy runner did not exit 0"
docker logs "$busy" 2>&1 | grep -q 'Runner is stopping executions=1' ||
  fail "the busy runner did not log that it was stopping with one execution"
for line in '^\[fleet-slow\] slow job finished$' '^\[fleet-slow\] done$'; do
  [ "$(lines_of "$work/server.log" "$line")" = 1 ] || fail "the slow job's log lacks $line"
done
! grep -q 'Execution cancelled' "$work/server.log" || fail "a job was cancelled"
say "docker stop of the busy runner: its job finished, log complete, exit 0, in $(secs "$t_stop")"

docker stop -t $((shutdown + 30)) "${runners[@]}" >/dev/null
for r in "${runners[@]}"; do
  [ "$(docker inspect -f '{{.State.ExitCode}}' "$r")" = 0 ] || fail "runner $r did not exit 0"
done
say "image built in $(secs "$t_image"), $count jobs in $(secs "$t_jobs"), busy stop in" \
  "$(secs "$t_stop"); $(secs $(($(now_ms) - t_run))) in all"
