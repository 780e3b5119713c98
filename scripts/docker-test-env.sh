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

# The Debian mirror apt on this machine uses for the given suite: deb822 files
# first, then the one-line format. Prints nothing when none is configured.
_brindle_apt_mirror() {
  local suite=$1 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    # One stanza per blank-line separated block; take a "deb" stanza naming the suite.
    awk -v suite="$suite" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
        types = ""; suites = ""; uris = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      tolower($1) == "types:"  { $1 = ""; types = $0 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "uris:"   { $1 = ""; uris = $0 }
      END { if (!found) flush() }
    ' "$f" 2>/dev/null | head -n 1 | grep . && return 0
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    # deb [options] URI suite components...
    sed -E -n 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+).*/\2 \3/p' \
        "$f" 2>/dev/null | awk -v suite="$suite" '$2 == suite { print $1; exit }' | grep . && return 0
  done
  return 0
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
    if ! command -v debootstrap >/dev/null 2>&1; then
      export BRINDLE_DOCKER_SKIP="test image $image missing and debootstrap is not installed"
      return 0
    fi
    local mirror
    mirror=$(_brindle_apt_mirror bookworm) || mirror=""
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/brindle-rootfs.XXXXXX") || {
      export BRINDLE_DOCKER_SKIP="cannot create a directory for the test image"
      return 0
    }
    echo "docker-test-env: building $image with debootstrap from ${mirror:-the default mirror} (log: $bootlog)" >&2
    # An empty mirror argument lets debootstrap pick its own default.
    if ! debootstrap --variant=minbase --include=python3,python3-pip,python3-venv \
        bookworm "$dir" ${mirror:+"$mirror"} >"$bootlog" 2>&1; then
      rm -rf "$dir" || true
      export BRINDLE_DOCKER_SKIP="debootstrap from ${mirror:-the default mirror} failed (see $bootlog)"
      return 0
    fi
    ln -sf python3 "$dir/usr/bin/python" || true
    # pip refuses to install outside a venv while this marker exists.
    rm -f "$dir"/usr/lib/python3*/EXTERNALLY-MANAGED || true
    if ! tar -C "$dir" -c . | docker import - "$image" >/dev/null 2>&1; then
      rm -rf "$dir" || true
      export BRINDLE_DOCKER_SKIP="docker import of the test image failed"
      return 0
    fi
    rm -rf "$dir" || true
  fi

  # An engine that answers may still be unable to start containers (no cgroup
  # access, a broken runtime): the tests need one that runs the image.
  local out
  if ! out=$(timeout 60 docker run --rm --network none "$image" python3 -c 'print("ok")' 2>&1) ||
      [ "$out" != ok ]; then
    out=$(printf '%s' "$out" | tail -n 1)
    export BRINDLE_DOCKER_SKIP="the engine cannot run a container of $image within 60 s${out:+: $out}"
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
unset -f _brindle_docker_env _brindle_apt_mirror || true
