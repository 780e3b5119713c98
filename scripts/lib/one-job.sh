# The round trip the demos share: a local job server with one job file, and the
# wait until it has that job's whole log. Sourced; the caller sets $work, starts
# the runner as $runner_pid and calls end_round_trip in its own cleanup.

server_pid=""
runner_pid=""

# end_round_trip: stops the runner and the server if they still run (their
# statuses are not the caller's).
end_round_trip() {
  if [ -n "$runner_pid" ]; then kill "$runner_pid" 2>/dev/null; wait "$runner_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; fi
}

# start_job_server SERVER_BINARY JOB_FILE: a free loopback port and a random
# token; sets server_pid, url and token.
start_job_server() {
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  "$1" --port 0 --token "$token" --exit-when-done 1 "$2" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^listening on ' "$work/server.log" && break
    sleep 0.1
  done
  url=$(sed -n 's/^listening on //p' "$work/server.log")
  if [ -z "$url" ]; then
    echo "$(basename "$0"): the job server did not start" >&2
    cat "$work/server.log" >&2
    return 1
  fi
  echo "== job server at $url"
}

# wait_for_job_log: the server exits once the execution's end-marked entry has
# arrived; waits two minutes at most and returns the server's status.
wait_for_job_log() {
  local status=0
  for _ in $(seq 1200); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    echo "$(basename "$0"): the job did not finish within two minutes" >&2
    return 1
  fi
  wait "$server_pid" || status=$?
  server_pid=""
  return "$status"
}

# show_run RUNNER_OUT RUNNER_ERR: the runner's console, the polls that found no
# job counted rather than shown, then the log as the server got it.
show_run() {
  echo "== runner console (the polls that found no job counted, not shown)"
  grep -v 'Fetching job failed error="No Jobs available."' "$2" || true
  echo "($(grep -c 'Fetching job failed' "$2" || true) polls found no job)"
  cat "$1"
  echo "== log received by the job server"
  cat "$work/server.log"
}
