# The Debian mirror apt on this machine uses, for the scripts that debootstrap
# a Debian 12 tree (the docker tests' image, the package test's and the
# newcomer test's containers). Sourced; defines brindle_apt_mirror only.

# brindle_apt_mirror SUITE: the first mirror of a "deb" source naming SUITE,
# deb822 files first, then the one-line format. Prints nothing when none is
# configured (debootstrap then picks its own default). Never fails.
brindle_apt_mirror() {
  local suite=$1 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    # One stanza per blank-line separated block; take a "deb" stanza naming the suite.
    awk -v suite="$suite" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
        types = ""; suites = ""; uris = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      tolower($1) == "types:"  { $1 = ""; types = $0 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "uris:"   { $1 = ""; uris = $0 }
      END { if (!found) flush() }
    ' "$f" 2>/dev/null | head -n 1 | grep . && return 0
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    # deb [options] URI suite components...
    sed -E -n 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+).*/\2 \3/p' \
        "$f" 2>/dev/null | awk -v suite="$suite" '$2 == suite { print $1; exit }' | grep . && return 0
  done
  return 0
}
