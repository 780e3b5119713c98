#!/usr/bin/env bash
# Builds the runner image from the project's Debian package:
#   bash packaging/container/build-image.sh build/brindle_<version>_amd64.deb [TAG]
# TAG defaults to brindle:<version> and brindle:latest. The base is a
# Debian 12 minbase made here with debootstrap (kept as
# brindle-pkg-base:bookworm), since no registry needs to be reachable; the
# build installs Debian packages from the mirror apt uses, over the host's
# network. Needs a docker engine and debootstrap.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1")
version=$(dpkg-deb --field "$deb" Version)
# The package names of its Depends, each alternative's first.
depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' |
  grep . | tr '\n' ' ')
tags=(-t "${2:-brindle:$version}")
[ -n "${2:-}" ] || tags+=(-t brindle:latest)
base=brindle-pkg-base:bookworm

# shellcheck source=scripts/lib/debian-base.sh
source "$here/../../scripts/lib/debian-base.sh"
ensure_debian_base "$base"

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
cp "$here/Containerfile" "$here/entrypoint.sh" "$here/healthcheck.sh" "$context/"
cp "$deb" "$context/brindle.deb"
echo "build-image: building ${tags[1]} from $(basename "$deb")"
docker build --force-rm --network host --build-arg "BASE=$base" --build-arg "DEPENDS=$depends" \
  -f "$context/Containerfile" "${tags[@]}" "$context" >"$context/build.log" 2>&1 ||
  { tail -n 40 "$context/build.log"; exit 1; }
echo "build-image: ${tags[1]} ($(docker image inspect --format '{{.Size}}' "${tags[1]}" | awk '{ printf "%d MB", $1 / 1e6 }'))"
