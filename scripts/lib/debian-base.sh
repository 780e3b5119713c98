# A Debian 12 base image made here, for lack of a registry: a debootstrapped
# bookworm minbase from the mirror apt uses, imported once and kept by name.
# Sourced; needs a docker engine and debootstrap.

# shellcheck source=scripts/lib/apt-mirror.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-mirror.sh"

# ensure_debian_base IMAGE: builds IMAGE unless the engine has it.
ensure_debian_base() {
  local image=$1 dir mirror
  docker image inspect "$image" >/dev/null 2>&1 && return 0
  dir=$(mktemp -d)
  mirror=$(brindle_apt_mirror bookworm)
  echo "$(basename "$0"): building $image with debootstrap from ${mirror:-the default mirror}"
  # An interrupted or failed debootstrap leaves no root tree behind.
  if ! debootstrap --variant=minbase bookworm "$dir" ${mirror:+"$mirror"} >"$dir.log" 2>&1; then
    tail -n 20 "$dir.log"
    rm -rf "$dir" "$dir.log"
    return 1
  fi
  tar -C "$dir" -c . | docker import - "$image" >/dev/null
  rm -rf "$dir" "$dir.log"
}
