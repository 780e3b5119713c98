#!/usr/bin/env bash
# Builds the Windows programs with mingw-w64 against static libraries made from
# Debian's sources (scripts/windows-sysroot.sh, cached outside the clone), checks
# that they import system DLLs only, and runs the Windows test binary under wine.
#   bash scripts/windows-test.sh     (as root on Debian 12; installs what is missing)
# Output: build-win/brindle.exe, build-win/brindle_tests.exe; wine's prefix is build-win/wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${BRINDLE_JOBS:-2}
build=$root/build-win

bash scripts/install-deps.sh windows
sysroot=$(bash scripts/windows-sysroot.sh)

# Wine's prefix lives in the build folder (never in the home directory), and its
# own diagnostics would drown the test output.
export WINEPREFIX=$build/wine WINEDEBUG=-all
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# CMake keeps the paths it found in its cache: a build folder configured against
# another dependency tree would go on linking that tree. Start it afresh.
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/sysroot" 2>/dev/null)" != "$sysroot" ]; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
echo "=== build build-win (mingw-w64, dependencies from $sysroot)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BRINDLE_WIN_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DBRINDLE_WIN_SYSROOT="$sysroot" \
  -DBRINDLE_BENCH=OFF -DBRINDLE_SPLIT_TESTS=OFF "${launcher[@]}" >/dev/null
echo "$sysroot" >"$build/sysroot"
cmake --build "$build" -j "$jobs"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== wine prefix"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi

# Every imported DLL must be one that Windows itself ships (wine's system32 has a
# stand-in for each): a mingw runtime DLL here would be missing on a real host.
echo "=== imports"
system32=$WINEPREFIX/drive_c/windows/system32
status=0
for exe in "$build"/*.exe; do
  while read -r dll; do
    if [ ! -e "$system32/${dll,,}" ]; then
      echo "$(basename "$exe") imports $dll, which is not a system DLL" >&2
      status=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -u)
done
[ "$status" = 0 ] || exit 1
echo "system DLLs only"

echo "=== test build-win (under wine)"
status=0
wine "$build/brindle_tests.exe" --gtest_brief=1 2>&1 | tee "$build/tests.log" || status=$?
wineserver -w  # leave no wine processes behind
# A test binary that crashes under wine can leave wine's status at 0: the run
# counts only when GoogleTest reached its summary.
if ! grep -Eq '^\[==========\] [0-9]+ tests? from .* ran\.' "$build/tests.log"; then
  echo "the Windows test binary ended before its summary (a crash?)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
