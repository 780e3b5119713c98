#!/usr/bin/env bash
# Writes the man page brindle(1) from the program's own help texts, so that the
# page says what the built program says: `brindle --help`, then each command's
# `--help` (and each sub-command's), verbatim.
#   gen-manpage.sh BRINDLE VERSION OUT
set -euo pipefail
brindle=$1
version=$2
out=$3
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
summary=$(printf '%s\n' "$top" | head -n 1)
{
  printf '.TH BRINDLE 1 "" "brindle %s" "User Commands"\n' "$version"
  printf '.SH NAME\nbrindle \\- %s\n' "$(printf '%s' "${summary%.}" | escape)"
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
  printf '.SH SEE ALSO\n.BR systemctl (1),\n.BR journalctl (1)\n'
} >"$out.tmp"
mv "$out.tmp" "$out"
