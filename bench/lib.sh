# Setup shared by the benchmark scripts that time the real binary. Source it
# from the repository root; `build` may be set first (default: $BRINDLE_BUILD_DIR
# or build).

root=$(pwd)
build=${build:-${BRINDLE_BUILD_DIR:-build}}
case $build in /*) ;; *) build="$root/$build" ;; esac

# Fails unless each named program is built (paths, or names under $build).
bench_require() {
  local f
  for f in "$@"; do
    case $f in /*) ;; *) f="$build/$f" ;; esac
    [ -x "$f" ] || { echo "missing $f: build it first" >&2; exit 1; }
  done
}

# Fails unless the test image exists; pins the engine's API version once.
bench_require_image() {
  docker image inspect "$1" >/dev/null 2>&1 ||
    { echo "image $1 missing: source scripts/docker-test-env.sh" >&2; exit 1; }
  bench_pin_api_version
}

bench_pin_api_version() {
  if [ -z "${DOCKER_API_VERSION:-}" ]; then
    DOCKER_API_VERSION=$(docker version --format '{{.Server.APIVersion}}')
    export DOCKER_API_VERSION
  fi
}

# A work folder, and the background programs listed in `pids`: both gone on
# every way out (KEEP=1 keeps the folder and says where it is).
work=$(mktemp -d)
pids=()
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ] && [ "$KEEP" != 0 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap bench_cleanup EXIT
