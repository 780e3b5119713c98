#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 container and checks it as
# an operator would meet it: the program, its man page, its bash completion, the
# service unit and the template unit (brindle@NAME), and for each one
# python_venv job run by the unit's command line, as the unit's user with the
# unit's environment, against the packaged job server.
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

# shellcheck source=scripts/lib/debian-base.sh
source "$(dirname "$0")/lib/debian-base.sh"

# Every program and library in the package is stripped (CPack strips only what
# install(TARGETS) installs).
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
unstripped=$(find "$unpacked" -type f -exec file {} + | grep ' ELF ' | grep -v ', stripped' || true)
rm -rf "$unpacked"
if [ -n "$unstripped" ]; then
  echo "package-test: not stripped:"; echo "$unstripped"; exit 1
fi

ensure_debian_base "$base"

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
page=$(man brindle 2>/dev/null)
for want in "brindle start-runner" SETTINGS job_timeout ENVIRONMENT SERVER_URL FILES SERVICE; do
  grep -q -- "$want" <<<"$page" || { echo "man brindle: no \"$want\""; exit 1; }
done
step "the documentation under /usr/share/doc/brindle"
ls /usr/share/doc/brindle
test -s /usr/share/doc/brindle/README.md
head -n 1 /usr/share/doc/brindle/copyright | grep -q "^Format: "
brindle-job-server --help | head -n 1 | grep -q "^usage: brindle-job-server "

step "bash completion of \"brindle reg<TAB>\""
got=$(bash -c "source /usr/share/bash-completion/bash_completion
  _completion_loader brindle
  fn=\$(complete -p brindle | sed -E \"s/.* -F ([^ ]+) .*/\\1/\")
  COMP_WORDS=(brindle reg); COMP_CWORD=1; COMP_LINE=\"brindle reg\"; COMP_POINT=\${#COMP_LINE}
  \"\$fn\" brindle reg brindle
  echo \"\${COMPREPLY[*]}\"")
echo "  -> $got"
[ "$got" = register ]

step "systemd-analyze verify brindle.service brindle@.service (no warnings)"
out=$(systemd-analyze verify /usr/lib/systemd/system/brindle.service \
  /usr/lib/systemd/system/brindle@.service 2>&1)
[ -z "$out" ] || { echo "$out"; exit 1; }

step "the system user and its home"
getent passwd brindle
test -d /var/lib/brindle/.brindle && test -d /var/lib/brindle/work

step "the state directories: postinst and the units agree on their mode"
for unit in brindle.service brindle@.service; do
  mode=$(sed -n "s/^StateDirectoryMode=0*//p" /usr/lib/systemd/system/$unit)
  for dir in /var/lib/brindle /var/lib/brindle/work /var/lib/brindle/tmp; do
    [ "$(stat -c %a "$dir")" = "$mode" ] || { echo "$dir: mode $(stat -c %a "$dir"), $unit: $mode"; exit 1; }
  done
done

# run_unit UNIT INSTANCE JOB-ID SETTINGS-FILE: one python_venv job through the
# unit'"'"'s command line, run as its User= in its WorkingDirectory= with its
# Environment=, after its StateDirectory= made as systemd would; registered and
# set up with the same command line (its --config, if any).
run_unit() {
  local unit=/usr/lib/systemd/system/$1 instance=$2 id=$3 settings=$4
  value() { sed -n "s/^$1=//p" "$unit" | head -n 1 | sed "s/%i/$instance/g"; }
  local user workdir env exec_start brindle_cmd token server url port runner dir
  user=$(value User); workdir=$(value WorkingDirectory)
  env=$(sed -n "s/^Environment=//p" "$unit" | sed "s/%i/$instance/g" | tr "\n" " ")
  exec_start=$(value ExecStart); brindle_cmd=${exec_start% start-runner}
  for dir in $(value StateDirectory); do
    install -d -o "$user" -g "$user" -m "$(value StateDirectoryMode)" "/var/lib/$dir"
  done
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d " \n")
  cat >/tmp/job.json <<JOB
{"id": "$id", "dependency": [], "env_vars": {}, "script": "import os, sys\nprint(\"packaged job on\", sys.version.split()[0])\nprint(\"settings visible:\", os.path.exists(\"$settings\"))\n"}
JOB
  brindle-job-server --port 0 --token "$token" --exit-when-done 1 >/tmp/server.log 2>&1 &
  server=$!
  for _ in $(seq 100); do grep -q "^listening on " /tmp/server.log && break; sleep 0.1; done
  url=$(sed -n "s/^listening on //p" /tmp/server.log)
  port=${url##*:}
  brindle-job-server --port "$port" --token "$token" --queue /tmp/job.json
  as_unit() { (cd "$workdir" && exec runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME=/var/lib/brindle $env "$@"); }
  as_unit $brindle_cmd register --server-url "$url" --token "$token" >/dev/null
  as_unit $brindle_cmd set-jobhandler python_venv >/dev/null
  as_unit $brindle_cmd set-fetch-frequency 1 >/dev/null
  test -f "$settings"
  as_unit $exec_start >/tmp/runner.log 2>&1 &
  runner=$!
  for _ in $(seq 1200); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  kill -TERM "$runner" 2>/dev/null || true
  wait "$runner" || true
  if kill -0 "$server" 2>/dev/null; then
    cat /tmp/runner.log /tmp/server.log; echo "package-test: the job did not finish"; exit 1
  fi
  cat /tmp/server.log
  grep -q "\[$id\] packaged job on" /tmp/server.log
  grep -q "\[$id\] done" /tmp/server.log
  # In the sandbox the job cannot see the runner'"'"'s settings.
  case " $env " in
    *" VENV_SANDBOX=true "*) grep -q "\[$id\] settings visible: False" /tmp/server.log ;;
  esac
}

step "one python_venv job through brindle.service'"'"'s command line, in the venv sandbox"
grep -q "^Environment=.*VENV_SANDBOX=true" /usr/lib/systemd/system/brindle.service
run_unit brindle.service "" pkg-1 /var/lib/brindle/.brindle/config.yaml

step "one python_venv job through brindle@second.service'"'"'s command line"
run_unit brindle@.service second pkg-2 /var/lib/brindle/second/config.yaml
test -d /var/lib/brindle/second/work/.brindle-venv-templates

step "purge removes the user and its state"
apt-get purge -y -qq brindle >/dev/null 2>&1
! getent passwd brindle >/dev/null
test ! -e /var/lib/brindle
step "all checks passed"
'
