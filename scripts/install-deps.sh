#!/usr/bin/env bash
# Installs build, test and demo dependencies from Debian's packages.
# Idempotent: when everything is present it runs no apt command and prints nothing.
#   bash scripts/install-deps.sh            everything the build, the tests and the demo need
#   bash scripts/install-deps.sh build      only what building brindle and its job server needs
#                                           (and running a python_venv job, in its
#                                           sandbox too: the demo)
#   bash scripts/install-deps.sh windows    everything, and the Windows cross build run under wine
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev libre2-dev libyaml-cpp-dev nlohmann-json3-dev
  libtoml11-dev libcpp-httplib-dev prometheus-cpp-dev libsystemd-dev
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
# apt is quiet for minutes at a time: one line per stage says where it is.
stage() { echo "install-deps: $(date +%H:%M:%S) $*"; }
stage "${#missing[@]} packages missing: ${missing[*]}"
stage "updating the package lists"
apt-get update -qq
stage "downloading"
apt-get install -y -qq --no-install-recommends --download-only "${missing[@]}" >/dev/null
stage "unpacking and configuring"
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
stage "done"
