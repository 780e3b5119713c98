#!/usr/bin/env bash
# The README's two commands as a new user meets them: in a fresh Debian 12
# container (a debootstrapped minbase from the mirror apt uses here, plus git
# and ca-certificates; no privileges; the host's network), clone the project and
# run `bash scripts/demo.sh`, then `bash scripts/test.sh`, as root. Fails when
# either fails; prints each one's wall time, the machine's load while it ran
# and the disk it took.
#   bash scripts/newcomer-test.sh [SOURCE [COMMAND...]]
#     SOURCE    a clone's folder (its HEAD is cloned; default: this clone) or a git URL
#     COMMAND   demo and/or test, in the order given (default: both)
# Run by hand, not by CI: it runs the whole suite again, in a container that
# starts cold (no ccache, no images), which takes hours on a busy machine.
# Needs a docker engine and debootstrap. The base image is built once and kept
# as brindle-newcomer-base:bookworm; each run gets a fresh container of it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib/apt-mirror.sh
source "$here/scripts/lib/apt-mirror.sh"
# shellcheck source=scripts/lib/progress.sh
source "$here/scripts/lib/progress.sh"

source=${1:-$here}
[ $# -gt 0 ] && shift
commands=("$@")
[ ${#commands[@]} -gt 0 ] || commands=(demo test)
for c in "${commands[@]}"; do
  case $c in demo | test) ;; *) echo "newcomer-test: unknown command '$c' (demo or test)" >&2; exit 2 ;; esac
done

base=brindle-newcomer-base:bookworm
work=$(mktemp -d "${TMPDIR:-/tmp}/brindle-newcomer.XXXXXX")
container=brindle-newcomer-$$
cleanup() {
  docker rm -f "$container" >/dev/null 2>&1 || true
  rm -rf "$work" "$work.rootfs"
}
trap cleanup EXIT

if ! docker image inspect "$base" >/dev/null 2>&1; then
  mirror=$(brindle_apt_mirror bookworm)
  echo "newcomer-test: building $base with debootstrap from ${mirror:-the default mirror}"
  brindle_progress_run "newcomer-test: debootstrap" "$work/debootstrap.log" 's/^I: (.*)/\1/p' \
    debootstrap --variant=minbase --include=git,ca-certificates bookworm "$work.rootfs" \
    ${mirror:+"$mirror"} || { tail -n 20 "$work/debootstrap.log"; exit 1; }
  tar -C "$work.rootfs" -c . | docker import - "$base" >/dev/null
  rm -rf "$work.rootfs"
fi

# A folder is handed over as a bundle of its HEAD: a worktree's .git is a link
# into another folder, and the container must not see the host's clone.
if [ -d "$source" ]; then
  git -C "$source" bundle create "$work/brindle.bundle" HEAD 2>/dev/null
  echo "newcomer-test: cloning $source at $(git -C "$source" rev-parse --short HEAD)"
  clone_from=/newcomer/brindle.bundle
else
  echo "newcomer-test: cloning $source"
  clone_from=$source
fi

echo "newcomer-test: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
# Inside: each command's wall time, the load at its start and end (the host's:
# /proc/loadavg is not per container) and the highest one-minute load sampled
# every minute while it ran, and the disk the container's files grew by.
docker run --rm --name "$container" --network host -v "$work:/newcomer:ro" \
  -e COMMANDS="${commands[*]}" -e CLONE_FROM="$clone_from" "$base" bash -euo pipefail -c '
load() { cut -d" " -f1 /proc/loadavg; }
used_mb() { du -sxm / 2>/dev/null | cut -f1; }
git -c advice.detachedHead=false clone -q "$CLONE_FROM" /root/brindle
cd /root/brindle
summary=()
status=0
for c in $COMMANDS; do
  echo "=== newcomer-test: bash scripts/$c.sh"
  start_load=$(load)
  disk0=$(used_mb)
  (while sleep 60; do load; done >/tmp/load-samples) &
  sampler=$!
  t0=$SECONDS
  rc=0
  bash "scripts/$c.sh" || rc=$?
  secs=$((SECONDS - t0))
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$( (cat /tmp/load-samples; load) | sort -g | tail -n 1)
  line=$(printf "%-5s %s in %dm%02ds; load %s at the start, %s at the end, %s at most; disk +%s MB" \
    "$c" "$([ "$rc" = 0 ] && echo passed || echo "FAILED (status $rc)")" $((secs / 60)) $((secs % 60)) \
    "$start_load" "$(load)" "$peak" $(($(used_mb) - disk0)))
  summary+=("$line")
  echo "=== newcomer-test: $line"
  if [ "$rc" != 0 ]; then status=$rc; break; fi
done
echo "=== newcomer-test summary ($(nproc) cores; the container holds $(used_mb) MB in all)"
printf "  %s\n" "${summary[@]}"
exit "$status"
'
