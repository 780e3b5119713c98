#!/usr/bin/env bash
# Times a hello job through the real runner with the docker handler against the
# same script run by `docker run --rm`: for the runner, from the start of
# `brindle start-runner` (one job waiting on the local job server) until the
# server has received the end-marked entry; prints the medians and their ratio.
# The runner's time includes its fixed 2-second pause after removing the
# container (the completion entry usually ships on a tick before it ends).
#
#   source scripts/docker-test-env.sh && bash bench/docker_hello.sh
#   (BRINDLE_BUILD_DIR=build, ROUNDS=3, BRINDLE_TEST_IMAGE=brindle-test-python:latest)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${ROUNDS:-3}
image=${BRINDLE_TEST_IMAGE:-brindle-test-python:latest}
brindle="$build/brindle"
server="$build/brindle_job_server"
bench_require "$brindle" "$server"
bench_require_image "$image"


now() { python3 -c 'import time; print(repr(time.time()))'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "image: $image; $rounds rounds"
: >"$work/base.txt"
for r in $(seq "$rounds"); do
  start=$(now)
  docker run --rm "$image" python -c "print('hello')" >/dev/null
  end=$(now)
  python3 -c "print($end - $start)" >>"$work/base.txt"
done

: >"$work/runner.txt"
for r in $(seq "$rounds"); do
  token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  python3 - "$work" "$r" "$image" <<'PY'
import json, sys
work, r, image = sys.argv[1], sys.argv[2], sys.argv[3]
json.dump({"id": "hello-%s" % r, "image": image, "dependency": [], "env_vars": {},
           "script": "print('hello')\n"}, open(work + "/job.json", "w"))
PY
  rm -f "$work/done.txt"
  "$server" --port 0 --token "$token" --quiet --exit-when-done 1 --done-file "$work/done.txt" "$work/job.json" \
    >"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do grep -q '^listening on ' "$work/server.log" && break; sleep 0.1; done
  url=$(sed -n 's/^listening on //p' "$work/server.log")

  export HOME="$work/home-$r"
  mkdir -p "$HOME"
  "$brindle" register --server-url "$url" --token "$token" >/dev/null 2>&1
  "$brindle" set-jobhandler docker >/dev/null 2>&1
  "$brindle" set-fetch-frequency 1 >/dev/null 2>&1
  start=$(now)
  "$brindle" start-runner >"$work/runner-$r.log" 2>&1 &
  runner_pid=$!
  pids+=("$runner_pid")
  wait "$server_pid" || true
  # The completion entry ships before the runner removes the container and
  # pauses 2 s; let it finish that before it is stopped.
  sleep 4
  kill "$runner_pid" 2>/dev/null || true
  wait "$runner_pid" 2>/dev/null || true

  read -r _ received count <"$work/done.txt"
  python3 -c "print($received - $start)" >>"$work/runner.txt"
  [ "$count" = 2 ] || { echo "round $r: expected 2 entries (hello, completion), got $count" >&2; exit 1; }
done

base=$(median <"$work/base.txt")
runner=$(median <"$work/runner.txt")
echo "docker run --rm (s):  $(tr '\n' ' ' <"$work/base.txt")-> median $base"
echo "through runner (s):   $(tr '\n' ' ' <"$work/runner.txt")-> median $runner"
python3 -c "print('ratio runner / docker run: %.2f' % ($runner / $base))"
