#!/usr/bin/env bash
# Installs build, test and demo dependencies from Debian's packages.
# Idempotent: when everything is present it runs no apt command and prints nothing.
#   bash scripts/install-deps.sh            everything the build, the tests and the demo need
#   bash scripts/install-deps.sh build      only what building brindle and its job server needs
#                                           (and running a python_venv job, in its
#                                           sandbox too: the demo)
#   bash scripts/install-deps.sh windows    everything, and the Windows cross build run under wine
# apt's own output goes to BRINDLE_DEPS_LOG (default /tmp/brindle-install-deps.log);
# the console gets a line per step and apt's progress, at least once a minute.
set -euo pipefail

build_packages=(
  # file: cpack's Debian generator runs it on every packaged file.
  build-essential cmake ninja-build pkg-config file
  libcurl4-openssl-dev libssl-dev zlib1g-dev libre2-dev libyaml-cpp-dev nlohmann-json3-dev
  libtoml11-dev libcpp-httplib-dev prometheus-cpp-dev libsystemd-dev libsimdjson-dev
  python3 python3-venv bubblewrap
)
test_packages=(
  git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-tidy-14
  python3-pip
  bash bash-completion zsh fish
  docker.io debootstrap
  hyperfine time
  prometheus dpkg-dev fakeroot systemd
  python3-kubernetes python3-pyhcl
)

packages=("${build_packages[@]}")
[ $# -eq 0 ] && packages+=("${test_packages[@]}")
for group in "$@"; do
  case $group in
    build) ;;
    test)
      packages+=("${test_packages[@]}")
      ;;
    windows)
      packages+=("${test_packages[@]}" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
        dpkg-dev unicode-data)
      ;;
    *)
      echo "install-deps: unknown group $group" >&2
      exit 2
      ;;
  esac
done

# One dpkg-query for all: it runs at the start of every test run.
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { printf "%s ", $1 }') " || true
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# A package named by two groups is installed once.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
log=${BRINDLE_DEPS_LOG:-${TMPDIR:-/tmp}/brindle-install-deps.log}
: >"$log"
stage() { echo "install-deps: $(date +%H:%M:%S) $*"; }

# apt_progress WHAT: apt's status lines (APT::Status-Fd) on standard input; a
# line each time the percentage passes a tenth, and at least once a minute.
apt_progress() {
  local what=$1 kind item pct text shown=-1 at="" next=$((SECONDS + 60))
  while :; do
    if IFS=: read -r -t 60 kind item pct text; then
      case $kind in dlstatus | pmstatus) ;; *) continue ;; esac
      pct=${pct%%.*}
      at="$pct% (${text:-$item})"
      if [ "$shown" -ge 0 ] && [ "${pct:-0}" -lt $((shown + 10)) ] && [ "$SECONDS" -lt "$next" ]; then
        continue
      fi
      shown=${pct:-0}
    elif [ $? -le 128 ]; then
      break  # the end of apt's output; above 128 the minute passed without a line
    fi
    stage "$what: ${at:-under way}"
    next=$((SECONDS + 60))
  done
}
# apt_get WHAT ARGS...: apt-get with its output in the log and its progress shown;
# on failure the log's end is shown.
apt_get() {
  local what=$1
  shift
  if ! apt-get -o APT::Status-Fd=3 "$@" 3>&1 >>"$log" 2>&1 | apt_progress "$what"; then
    tail -n 30 "$log" >&2
    echo "install-deps: apt-get $* failed (log: $log)" >&2
    return 1
  fi
}

stage "${#missing[@]} packages missing: ${missing[*]}"
stage "updating the package lists (apt's log: $log)"
apt_get "updating" update
stage "downloading"
apt_get "downloading" install -y --no-install-recommends --download-only "${missing[@]}"
stage "unpacking and configuring"
apt_get "unpacking and configuring" install -y --no-install-recommends "${missing[@]}"
stage "done"
