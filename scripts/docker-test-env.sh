# Prepares a local Docker engine and the test image for the docker tests.
# Meant to be sourced (scripts/test.sh runs under `set -euo pipefail`), so every
# command is guarded and nothing here may end the caller. On success it exports
# DOCKER_API_VERSION and BRINDLE_TEST_IMAGE; on any failure it exports
# BRINDLE_DOCKER_SKIP with the reason, and the docker tests skip with it.
#
# An engine started here is the caller's to stop: its pid is exported as
# BRINDLE_DOCKERD_PID and `brindle_docker_env_stop` stops it (scripts/test.sh
# calls it from its exit trap). Logs go to BRINDLE_DOCKER_LOG_DIR, by default
# the build folder of this clone.

# Stops the engine this script started, if any; waits up to 20 s for it to exit.
brindle_docker_env_stop() {
  local pid=${BRINDLE_DOCKERD_PID:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  local i
  for i in $(seq 1 40); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$pid" 2>/dev/null || true
  unset BRINDLE_DOCKERD_PID || true
  return 0
}

_brindle_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" 2>/dev/null && pwd) || _brindle_lib=scripts/lib
# shellcheck source=scripts/lib/apt-mirror.sh
source "$_brindle_lib/apt-mirror.sh"
# shellcheck source=scripts/lib/progress.sh
source "$_brindle_lib/progress.sh"

# The engine's own words for a failure: the last error dockerd logged after line
# FROM of LOG, when this script started it (an engine found running logs
# elsewhere). Prints nothing otherwise.
_brindle_engine_error() {
  local log=$1 from=$2
  [ -n "${BRINDLE_DOCKERD_PID:-}" ] && [ -r "$log" ] || return 0
  tail -n +"$((from + 1))" "$log" 2>/dev/null | grep 'level=error' | tail -n 1 | sed -n 's/.*msg=//p'
}

# Proves that the engine can import and run an image at all, in seconds, before
# minutes go into building the test image: an engine inside an unprivileged
# container answers but cannot make a container's mount namespace. The image
# is the host's /bin/true with the libraries it loads. Prints why not, and
# fails, when it cannot.
_brindle_docker_probe() {
  local log=$1 probe=brindle-engine-probe:latest dir out why="" from=0 f
  [ -r "$log" ] && from=$(wc -l <"$log")
  dir=$(mktemp -d "${TMPDIR:-/tmp}/brindle-probe.XXXXXX") || {
    echo "cannot create a directory for the probe image"
    return 1
  }
  for f in /bin/true $(ldd /bin/true 2>/dev/null | grep -o '/[^ ]*'); do
    cp --parents "$f" "$dir" 2>/dev/null || { why="cannot copy $f for the probe image"; break; }
  done
  if [ -z "$why" ] && ! out=$(tar -C "$dir" -c . | timeout 60 docker import - "$probe" 2>&1); then
    why="docker import: $(printf '%s\n' "$out" | grep . | tail -n 1)"
  elif [ -z "$why" ] && ! out=$(timeout 60 docker run --rm --network none "$probe" /bin/true 2>&1); then
    why="docker run: $(printf '%s\n' "$out" | grep . | tail -n 1)"
  fi
  timeout 60 docker rmi -f "$probe" >/dev/null 2>&1 || true
  rm -rf "$dir" || true
  [ -n "$why" ] || return 0
  local engine
  engine=$(_brindle_engine_error "$log" "$from")
  echo "$why${engine:+ (dockerd: $engine)}"
  return 1
}

_brindle_docker_env() {
  local image=brindle-test-python:latest
  local sock=/var/run/docker.sock
  local here logdir
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." 2>/dev/null && pwd) || here=$PWD
  logdir=${BRINDLE_DOCKER_LOG_DIR:-$here/build}
  mkdir -p "$logdir" 2>/dev/null || true
  local log=$logdir/dockerd.log
  local bootlog=$logdir/debootstrap.log

  if ! command -v docker >/dev/null 2>&1; then
    export BRINDLE_DOCKER_SKIP="docker CLI not installed"
    return 0
  fi

  if ! timeout 20 docker -H "unix://$sock" version >/dev/null 2>&1; then
    if ! command -v dockerd >/dev/null 2>&1; then
      export BRINDLE_DOCKER_SKIP="no engine on $sock and dockerd is not installed"
      return 0
    fi
    if [ "$(id -u 2>/dev/null || echo 1)" != 0 ]; then
      export BRINDLE_DOCKER_SKIP="no engine on $sock and starting dockerd needs root"
      return 0
    fi
    echo "docker-test-env: starting dockerd (log: $log)" >&2
    # The pid is kept so that the caller can stop the engine it did not find running.
    nohup dockerd --iptables=false --ip6tables=false --bridge=none >"$log" 2>&1 </dev/null &
    export BRINDLE_DOCKERD_PID=$!
    local i
    for i in $(seq 1 60); do
      if docker -H "unix://$sock" version >/dev/null 2>&1; then break; fi
      kill -0 "$BRINDLE_DOCKERD_PID" 2>/dev/null || break
      sleep 0.5
    done
    if ! timeout 20 docker -H "unix://$sock" version >/dev/null 2>&1; then
      export BRINDLE_DOCKER_SKIP="dockerd did not answer within 30 s (see $log)"
      return 0
    fi
  fi

  if ! timeout 60 docker image inspect "$image" >/dev/null 2>&1; then
    local why
    if ! why=$(_brindle_docker_probe "$log"); then
      export BRINDLE_DOCKER_SKIP="the engine cannot import and run a tiny image: $why"
      return 0
    fi
    if ! command -v debootstrap >/dev/null 2>&1; then
      export BRINDLE_DOCKER_SKIP="test image $image missing and debootstrap is not installed"
      return 0
    fi
    local mirror
    mirror=$(brindle_apt_mirror bookworm) || mirror=""
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/brindle-rootfs.XXXXXX") || {
      export BRINDLE_DOCKER_SKIP="cannot create a directory for the test image"
      return 0
    }
    echo "docker-test-env: building $image with debootstrap from ${mirror:-the default mirror} (log: $bootlog)" >&2
    # An empty mirror argument lets debootstrap pick its own default.
    if ! brindle_progress_run "docker-test-env: debootstrap" "$bootlog" 's/^I: (.*)/\1/p' \
        debootstrap --variant=minbase --include=python3,python3-pip,python3-venv \
        bookworm "$dir" ${mirror:+"$mirror"} >&2; then
      rm -rf "$dir" || true
      export BRINDLE_DOCKER_SKIP="debootstrap from ${mirror:-the default mirror} failed (see $bootlog)"
      return 0
    fi
    ln -sf python3 "$dir/usr/bin/python" || true
    # pip refuses to install outside a venv while this marker exists.
    rm -f "$dir"/usr/lib/python3*/EXTERNALLY-MANAGED || true
    local from=0 out
    [ -r "$log" ] && from=$(wc -l <"$log")
    if ! out=$(tar -C "$dir" -c . | docker import - "$image" 2>&1); then
      rm -rf "$dir" || true
      local engine
      engine=$(_brindle_engine_error "$log" "$from")
      out=$(printf '%s\n' "$out" | grep . | tail -n 1)
      export BRINDLE_DOCKER_SKIP="docker import of the test image failed${out:+: $out}${engine:+ (dockerd: $engine)}"
      return 0
    fi
    rm -rf "$dir" || true
  fi

  # An engine that answers may still be unable to start containers (no cgroup
  # access, a broken runtime): the tests need one that runs the image.
  local out from=0
  [ -r "$log" ] && from=$(wc -l <"$log")
  if ! out=$(timeout 60 docker run --rm --network none "$image" python3 -c 'print("ok")' 2>&1) ||
      [ "$out" != ok ]; then
    out=$(printf '%s' "$out" | tail -n 1)
    local engine
    engine=$(_brindle_engine_error "$log" "$from")
    export BRINDLE_DOCKER_SKIP="the engine cannot run a container of $image within 60 s${out:+: $out}${engine:+ (dockerd: $engine)}"
    return 0
  fi

  local api
  api=$(timeout 20 docker version --format '{{.Server.APIVersion}}' 2>/dev/null) || api=""
  if [ -z "$api" ]; then
    export BRINDLE_DOCKER_SKIP="cannot read the engine's API version"
    return 0
  fi
  export DOCKER_API_VERSION="$api"
  export BRINDLE_TEST_IMAGE="$image"
  unset BRINDLE_DOCKER_SKIP || true
  return 0
}

_brindle_docker_env || export BRINDLE_DOCKER_SKIP="docker test environment setup failed"
# brindle_apt_mirror and brindle_progress_run stay: the caller may use them too.
unset -f _brindle_docker_env _brindle_docker_probe _brindle_engine_error || true
unset _brindle_lib || true
