# Prepares a local Docker engine and the test image for the docker tests.
# Meant to be sourced (scripts/test.sh runs under `set -euo pipefail`), so every
# command is guarded and nothing here may end the caller. On success it exports
# DOCKER_API_VERSION and BRINDLE_TEST_IMAGE; on any failure it exports
# BRINDLE_DOCKER_SKIP with the reason, and the docker tests skip with it.

_brindle_docker_env() {
  local image=brindle-test-python:latest
  local sock=/var/run/docker.sock
  local log=/tmp/brindle-dockerd.log

  if ! command -v docker >/dev/null 2>&1; then
    export BRINDLE_DOCKER_SKIP="docker CLI not installed"
    return 0
  fi

  if ! docker -H "unix://$sock" version >/dev/null 2>&1; then
    if ! command -v dockerd >/dev/null 2>&1; then
      export BRINDLE_DOCKER_SKIP="no engine on $sock and dockerd is not installed"
      return 0
    fi
    if [ "$(id -u 2>/dev/null || echo 1)" != 0 ]; then
      export BRINDLE_DOCKER_SKIP="no engine on $sock and starting dockerd needs root"
      return 0
    fi
    echo "docker-test-env: starting dockerd (log: $log)" >&2
    (nohup dockerd --iptables=false --ip6tables=false --bridge=none >"$log" 2>&1 &) || true
    local i
    for i in $(seq 1 60); do
      if docker -H "unix://$sock" version >/dev/null 2>&1; then break; fi
      sleep 0.5
    done
    if ! docker -H "unix://$sock" version >/dev/null 2>&1; then
      export BRINDLE_DOCKER_SKIP="dockerd did not answer within 30 s (see $log)"
      return 0
    fi
  fi

  if ! docker image inspect "$image" >/dev/null 2>&1; then
    if ! command -v debootstrap >/dev/null 2>&1; then
      export BRINDLE_DOCKER_SKIP="test image $image missing and debootstrap is not installed"
      return 0
    fi
    local dir
    dir=$(mktemp -d /tmp/brindle-rootfs.XXXXXX) || {
      export BRINDLE_DOCKER_SKIP="cannot create a directory for the test image"
      return 0
    }
    echo "docker-test-env: building $image with debootstrap (log: /tmp/brindle-debootstrap.log)" >&2
    if ! debootstrap --variant=minbase --include=python3,python3-pip,python3-venv \
        bookworm "$dir" >/tmp/brindle-debootstrap.log 2>&1; then
      rm -rf "$dir" || true
      export BRINDLE_DOCKER_SKIP="debootstrap failed (see /tmp/brindle-debootstrap.log)"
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

  local api
  api=$(docker version --format '{{.Server.APIVersion}}' 2>/dev/null) || api=""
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
unset -f _brindle_docker_env || true
