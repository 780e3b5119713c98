#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian's packages.
# Idempotent: when everything is present it runs no apt command and prints nothing.
#   bash scripts/install-deps.sh            the Linux build, tests and demo
#   bash scripts/install-deps.sh windows    those, and the Windows cross build run under wine
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libcurl4-openssl-dev libre2-dev libyaml-cpp-dev nlohmann-json3-dev libtoml11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang-14 libclang-rt-14-dev clang-tidy-14
  python3 python3-venv python3-pip
  bash zsh fish
  docker.io debootstrap
  hyperfine time
)
for group in "$@"; do
  case $group in
    windows)
      packages+=(g++-mingw-w64-x86-64-posix wine wine64 ccache dpkg-dev unicode-data)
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

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
