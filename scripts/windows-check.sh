#!/usr/bin/env bash
# Compiles the Windows build's sources with mingw-w64 and links them, to catch
# Windows-only mistakes on a Linux machine. There are no Windows builds of the
# third-party libraries here, so their headers are borrowed from the host and
# their symbols are left out of the link check.
#   bash scripts/windows-check.sh      (installs g++-mingw-w64-x86-64-posix if missing)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q g++-mingw-w64-x86-64-posix >/dev/null
fi

# A fixed folder inside the clone, so that ccache (when the caller set it up, as
# scripts/test.sh does) finds the same flags on the next run.
work=build/windows-check
rm -rf "$work"
mkdir -p "$work/include" "$work/obj"
cxx=(x86_64-w64-mingw32-g++-posix)
if [ -n "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null; then cxx=(ccache "${cxx[@]}"); fi
# Only the libraries' own headers: the host's C library headers would clash.
ln -s "$(dirname "$(find /usr/include -path '*/curl/curl.h' | head -1)")" "$work/include/curl"
for h in re2 yaml-cpp nlohmann toml toml.hpp; do
  [ -e "/usr/include/$h" ] && ln -s "/usr/include/$h" "$work/include/$h"
done

# Two compiles at a time; any failure fails the check after all have run.
export work
if ! find src -name '*.cc' ! -name '*_posix.cc' | sort |
    xargs -P 2 -I{} sh -c 'exec "$@" -std=c++20 -O0 -Wall -DUNICODE -D_UNICODE \
      -Isrc -I"$work/include" -c "$0" -o "$work/obj/$(echo "$0" | tr / _).o"' {} "${cxx[@]}"; then
  echo "windows-check: compile errors" >&2
  exit 1
fi

# Any undefined symbol that is not a third-party library's is a missing system
# library in CMakeLists.txt or a function never written for Windows.
missing=$(x86_64-w64-mingw32-g++-posix -o "$work/brindle.exe" "$work"/obj/*.o -static \
            -lbcrypt -lws2_32 2>&1 |
          grep -oE "undefined reference to \`[^']+'" |
          grep -vE '`(__imp_)?curl_|re2::|RE2|YAML::|toml::' | sort -u || true)
if [ -n "$missing" ]; then
  echo "$missing" >&2
  echo "windows-check: unresolved symbols" >&2
  exit 1
fi
echo "windows-check: the Windows sources compile and link"
