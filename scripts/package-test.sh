#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 container and checks it as
# an operator would meet it: the program, its man page, its bash completion, the
# service unit, and one python_venv job run by the unit's command line, as the
# unit's user with the unit's environment, against the packaged job server.
#   bash scripts/package-test.sh DEB
# Needs a docker engine (scripts/docker-test-env.sh) and debootstrap. The base
# image, a debootstrapped bookworm minbase from the mirror apt uses here, is
# built once and kept as brindle-pkg-base:bookworm.
#
# systemd itself cannot be the container's first process on this kind of host
# (cgroup v1, mounted read-only in containers; privileged containers are
# refused), so the unit is checked with systemd-analyze verify and its
# ExecStart is run with the unit's User=, WorkingDirectory= and Environment=,
# the venv sandbox on as the unit turns it on. For the sandbox to be made in the
# container, the engine's default seccomp and AppArmor profiles (which refuse
# user namespaces and mounts) and its masks over parts of /proc (under which the
# kernel refuses a new /proc) are lifted for this container; no capability is
# added.
set -euo pipefail
deb=$(realpath "$1")
base=brindle-pkg-base:bookworm

mirror_of() {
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

if ! docker image inspect "$base" >/dev/null 2>&1; then
  dir=$(mktemp -d)
  # An interrupted or failed debootstrap leaves no root tree behind.
  trap 'rm -rf "$dir" "$dir.log"' EXIT
  mirror=$(mirror_of || true)
  echo "package-test: building $base with debootstrap from ${mirror:-the default mirror}"
  debootstrap --variant=minbase bookworm "$dir" ${mirror:+"$mirror"} >"$dir.log" 2>&1 ||
    { tail -n 20 "$dir.log"; exit 1; }
  tar -C "$dir" -c . | docker import - "$base" >/dev/null
  rm -rf "$dir" "$dir.log"
  trap - EXIT
fi

echo "package-test: installing $(basename "$deb") into a fresh $base container"
docker run --rm --network host --security-opt seccomp=unconfined \
  --security-opt apparmor=unconfined --security-opt systempaths=unconfined \
  -v "$deb:/tmp/$(basename "$deb"):ro" "$base" bash -euo pipefail -c '
deb=/tmp/'"$(basename "$deb")"'
step() { echo "package-test: $*"; }
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
step "apt-get install ./$(basename "$deb") (with its recommendations)"
apt-get install -y -qq "$deb" >/tmp/apt.log 2>&1 || { tail -n 30 /tmp/apt.log; exit 1; }
# The checks need a man reader and systemd-analyze; neither is the package'"'"'s.
apt-get install -y -qq --no-install-recommends man-db systemd >/tmp/apt.log 2>&1 ||
  { tail -n 30 /tmp/apt.log; exit 1; }

step "brindle --help"
brindle --help | head -n 1
step "man -w brindle: $(man -w brindle)"
man brindle 2>/dev/null | grep -q "brindle start-runner"

step "bash completion of \"brindle reg<TAB>\""
got=$(bash -c "source /usr/share/bash-completion/bash_completion
  _completion_loader brindle
  fn=\$(complete -p brindle | sed -E \"s/.* -F ([^ ]+) .*/\\1/\")
  COMP_WORDS=(brindle reg); COMP_CWORD=1; COMP_LINE=\"brindle reg\"; COMP_POINT=\${#COMP_LINE}
  \"\$fn\" brindle reg brindle
  echo \"\${COMPREPLY[*]}\"")
echo "  -> $got"
[ "$got" = register ]

step "systemd-analyze verify brindle.service"
systemd-analyze verify /usr/lib/systemd/system/brindle.service

step "the system user and its home"
getent passwd brindle
test -d /var/lib/brindle/.brindle && test -d /var/lib/brindle/work

step "one python_venv job through the unit'"'"'s command line"
unit=/usr/lib/systemd/system/brindle.service
value() { sed -n "s/^$1=//p" "$unit" | head -n 1; }
user=$(value User); workdir=$(value WorkingDirectory); exec_start=$(value ExecStart)
env=$(sed -n "s/^Environment=//p" "$unit" | tr "\n" " ")
case " $env " in *" VENV_SANDBOX=true "*) ;; *) echo "package-test: the unit does not turn the venv sandbox on"; exit 1 ;; esac
# systemd would create the state directories.
install -d -o "$user" -g "$user" /var/lib/brindle/work /var/lib/brindle/tmp
token=$(od -An -N16 -tx1 /dev/urandom | tr -d " \n")
cat >/tmp/job.json <<JOB
{"id": "pkg-1", "dependency": [], "env_vars": {}, "script": "import os, sys\nprint(\"packaged job on\", sys.version.split()[0])\nprint(\"settings visible:\", os.path.exists(\"/var/lib/brindle/.brindle/config.yaml\"))\n"}
JOB
brindle-job-server --port 0 --token "$token" --exit-when-done 1 >/tmp/server.log 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "^listening on " /tmp/server.log && break; sleep 0.1; done
url=$(sed -n "s/^listening on //p" /tmp/server.log)
port=${url##*:}
brindle-job-server --port "$port" --token "$token" --queue /tmp/job.json
as_unit() { runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME=/var/lib/brindle $env "$@"; }
(cd "$workdir" && as_unit brindle register --server-url "$url" --token "$token" >/dev/null)
(cd "$workdir" && as_unit brindle set-jobhandler python_venv >/dev/null)
(cd "$workdir" && as_unit brindle set-fetch-frequency 1 >/dev/null)
test -f /var/lib/brindle/.brindle/config.yaml
(cd "$workdir" && exec runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME=/var/lib/brindle $env $exec_start) \
  >/tmp/runner.log 2>&1 &
runner=$!
for _ in $(seq 1200); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
kill -TERM "$runner" 2>/dev/null || true
wait "$runner" || true
if kill -0 "$server" 2>/dev/null; then
  cat /tmp/runner.log /tmp/server.log; echo "package-test: the job did not finish"; exit 1
fi
cat /tmp/server.log
grep -q "\[pkg-1\] packaged job on" /tmp/server.log
grep -q "\[pkg-1\] settings visible: False" /tmp/server.log  # in the sandbox
grep -q "\[pkg-1\] done" /tmp/server.log

step "purge removes the user and its state"
apt-get purge -y -qq brindle >/dev/null 2>&1
! getent passwd brindle >/dev/null
test ! -e /var/lib/brindle
step "all checks passed"
'
