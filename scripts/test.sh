#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: a normal
# build and an AddressSanitizer+UndefinedBehaviorSanitizer build; then the
# concurrency tests under ThreadSanitizer and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${BRINDLE_JOBS:-2}

bash scripts/install-deps.sh

# The docker tests need a running engine and a local test image; the script
# exports DOCKER_API_VERSION and BRINDLE_TEST_IMAGE, or BRINDLE_DOCKER_SKIP with the reason.
if [ -f scripts/docker-test-env.sh ]; then
  # shellcheck source=/dev/null
  source scripts/docker-test-env.sh
fi

run_suite() {
  local dir=$1; shift
  echo "=== build $dir ($*)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== test $dir"
  (cd "$dir" && ctest --output-on-failure -j 2 --timeout 900)
}

run_suite build

echo "=== demo (the README's first command)"
demo_log=$(mktemp)
bash scripts/demo.sh >"$demo_log" 2>&1 && grep -q "\[demo-1\] done" "$demo_log" || { cat "$demo_log"; exit 1; }
rm -f "$demo_log"

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan -DBRINDLE_SANITIZE=address -DBRINDLE_BENCH=OFF

echo "=== thread sanitizer: concurrency tests"
cmake -S . -B build-tsan -G Ninja -DBRINDLE_SANITIZE=thread -DBRINDLE_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target brindle_tests brindle
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ./brindle_tests --gtest_filter='*Concurren*:*Frame*:*Pipeline*:*Runner*')

echo "=== fuzzers (bounded)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DBRINDLE_FUZZ=ON -DBRINDLE_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
for f in build-fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$root/fuzz/corpus/${name%_fuzz}"
  mkdir -p "build-fuzz/corpus-$name"
  echo "--- $name"
  "$f" -max_total_time="${BRINDLE_FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
    "build-fuzz/corpus-$name" $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 | tail -3
done
echo "=== windows cross-compile check"
bash scripts/windows-check.sh

echo "=== all suites passed"
