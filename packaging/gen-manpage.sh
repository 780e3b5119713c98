#!/usr/bin/env bash
# Writes the man page brindle(1) from the program's own help texts, so that the
# page says what the built program says: `brindle --help`, then each command's
# `--help` (and each sub-command's), verbatim. The settings keys and the
# variables that override them come from SECTIONS (tools/brindle_man_sections),
# built from the same list of keys the program reads; the files and the service
# are described here.
#   gen-manpage.sh BRINDLE SECTIONS VERSION OUT
set -euo pipefail
brindle=$1
sections=$2
version=$3
out=$4
trap 'rm -f "$out.tmp"' EXIT  # a failed run leaves no half-written page

# groff: a backslash is written \e, and a line that starts with . or ' would be
# read as a request, so it gets a zero-width \& in front.
escape() {
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e 's/-/\\-/g'
}

# The names listed under "Available Commands:" of a help text.
commands_of() {
  awk '/^Available Commands:/ { inside = 1; next }
       inside && /^$/ { inside = 0 }
       inside { print $1 }'
}

verbatim() {
  printf '.PP\n.nf\n'
  escape
  printf '.fi\n'
}

top=$("$brindle" --help)
{
  printf '.TH BRINDLE 1 "" "brindle %s" "User Commands"\n' "$version"
  printf '.SH NAME\nbrindle \\- job runner agent for a brindle job server\n'
  printf '.SH SYNOPSIS\n.B brindle\n.RI [ command ]\n.RI [ flags ]\n'
  printf '.SH DESCRIPTION\n'
  printf '%s\n' "$top" | verbatim
  printf '.SH COMMANDS\n'
  for cmd in $(printf '%s\n' "$top" | commands_of); do
    [ "$cmd" = help ] && continue
    help=$("$brindle" "$cmd" --help)
    printf '.SS "brindle %s"\n' "$cmd"
    printf '%s\n' "$help" | verbatim
    for sub in $(printf '%s\n' "$help" | commands_of); do
      printf '.SS "brindle %s %s"\n' "$cmd" "$sub"
      "$brindle" "$cmd" "$sub" --help | verbatim
    done
  done
  cat <<'ROFF'
.SH SETTINGS
The settings live in
.I ~/.brindle/config.yaml
(created owner\-only), or in the file named with \fB\-\-config\fR, in any format
its name gives (yaml, json, toml, properties, hcl, dotenv, ini).
Each key can be overridden by an environment variable (see ENVIRONMENT).
Keys are compared without regard to case.
ROFF
  "$sections" settings
  cat <<'ROFF'
.SH ENVIRONMENT
A variable that overrides a setting counts when it is set and not empty; the
processes of a python_venv job get none of them.
ROFF
  "$sections" environment
  cat <<'ROFF'
.TP
\fBHOME\fR
The home directory, where \fI.brindle/config.yaml\fR is looked for.
.TP
\fBHTTP_PROXY\fR, \fBHTTPS_PROXY\fR, \fBNO_PROXY\fR (or in lower case)
The proxy for requests to the job server, and the hosts reached without it
(names, \fI.domain\fR, addresses, CIDR ranges, \fB*\fR). Loopback is never proxied.
.TP
\fBDOCKER_HOST\fR, \fBDOCKER_API_VERSION\fR, \fBDOCKER_CERT_PATH\fR
The docker handler's engine (default \fIunix:///var/run/docker.sock\fR), the
Engine API version it asks for (default 1.47), and the folder of its TLS files.
.TP
\fBTMPDIR\fR
Where the docker handler writes a job's script file for the engine to mount.
.TP
\fBNOTIFY_SOCKET\fR, \fBWATCHDOG_USEC\fR
Set by systemd: the runner reports its start, its status and, with
\fBWatchdogSec=\fR, pets the watchdog.
.SH FILES
.TP
.I ~/.brindle/config.yaml
The settings, token included; the package's service has its own in
.IR /var/lib/brindle/.brindle/config.yaml .
.TP
.I /var/lib/brindle/work
The service's working directory: each python_venv job runs in a directory
named after its execution ID, removed afterwards.
.TP
.I .brindle\-venv\-templates
In the working directory, with \fBvenv_template\fR on: one template
environment per Python interpreter.
.TP
.I /var/lib/brindle/tmp
The docker handler's script files, under the service.
.TP
.I /usr/lib/brindle/brindle\-metrics.so
The metrics endpoint, loaded only when \fBmetrics_listen\fR is set.
.TP
.I /usr/lib/systemd/system/brindle.service
The service unit (see SERVICE).
.TP
.I /usr/bin/brindle\-job\-server
A local job server for trying the runner out; \fBbrindle\-job\-server \-\-help\fR
describes it and its job files.
.TP
.I /usr/share/doc/brindle/README.md
Installing, registering, the handlers, the service, metrics.
.SH SERVICE
The unit \fBbrindle.service\fR runs \fBbrindle start\-runner\fR as the system
user \fBbrindle\fR (home \fI/var/lib/brindle\fR) in \fI/var/lib/brindle/work\fR,
with \fBType=notify\fR, \fBRestart=on\-failure\fR,
\fBEnvironment=SHUTDOWN_TIMEOUT=30 VENV_TEMPLATE=true\fR and
\fBTimeoutStopSec=45s\fR, under \fBProtectSystem=strict\fR. Register it as
its user first, then enable it:
.PP
.nf
runuser \-u brindle \-\- sh \-c 'cd ~ && brindle register \-\-server\-url URL \-\-token TOKEN'
runuser \-u brindle \-\- sh \-c 'cd ~ && brindle set\-jobhandler python_venv'
systemctl enable \-\-now brindle
.fi
.PP
Change a setting with \fBsystemctl edit brindle\fR, for example
\fBEnvironment=SERVER_URL=https://jobs.example.org\fR or
\fBEnvironment=SHUTDOWN_TIMEOUT=120\fR with a longer \fBTimeoutStopSec=\fR.
\fBsystemctl status brindle\fR shows the running executions and the last
successful fetch; \fBjournalctl \-u brindle\fR its console records. The docker
handler needs the engine's socket: \fBusermod \-aG docker brindle\fR, which is
as good as root on that machine.
ROFF
  printf '.SH SEE ALSO\n.BR systemctl (1),\n.BR journalctl (1)\n'
} >"$out.tmp"
mv "$out.tmp" "$out"
