# A Debian 12 base image made here, for lack of a registry: a debootstrapped
# bookworm minbase from the mirror apt uses, imported once and kept by name.
# Sourced; needs a docker engine and debootstrap.

# debian_mirror: the bookworm mirror of this machine's apt sources, if any.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk '/^[ \t]*$/ { if (t ~ /deb/ && s ~ /bookworm/ && u != "") { print u; exit } t = s = u = "" }
         tolower($1) == "types:" { t = $0 } tolower($1) == "suites:" { s = $0 }
         tolower($1) == "uris:" { u = $2 }
         END { if (t ~ /deb/ && s ~ /bookworm/ && u != "") print u }' "$f" | head -n 1 | grep . && return 0
  done
  sed -E -n 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+bookworm[[:space:]].*/\2/p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1
}

# ensure_debian_base IMAGE: builds IMAGE unless the engine has it.
ensure_debian_base() {
  local image=$1 dir mirror
  docker image inspect "$image" >/dev/null 2>&1 && return 0
  dir=$(mktemp -d)
  mirror=$(debian_mirror || true)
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
