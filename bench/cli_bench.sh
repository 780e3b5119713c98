#!/usr/bin/env bash
# Times the start of the real binary: `brindle --help`, and `brindle set-jobhandler
# docker` against a throw-away HOME holding a configuration file, beside starting
# /bin/true as the floor of any process start. Prints the median of each.
#
# Usage: bash bench/cli_bench.sh [path/to/brindle]   (RUNS=n to change the run count)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/brindle}")
runs=${RUNS:-300}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.brindle"
printf 'fetch_frequency: 5\njobhandler: python_venv\n' >"$work/home/.brindle/config.yaml"

# A clean environment: only the variables the runs need.
env -i PATH="$PATH" HOME="$work/home" \
  hyperfine --shell=none --warmup 20 --runs "$runs" --style basic --export-json "$work/results.json" \
  --command-name 'true (process start)' /bin/true \
  --command-name 'brindle --help' "$bin --help" \
  --command-name 'brindle set-jobhandler docker' "$bin set-jobhandler docker" >"$work/hyperfine.log" 2>&1 ||
  { cat "$work/hyperfine.log"; exit 1; }

python3 - "$work/results.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
# CPU time (user + system) says more than wall time on a busy machine.
print(f"{'command':32} {'median':>10} {'over true':>10} {'cpu mean':>10}")
for r in results:
    cpu = (r["user"] + r["system"]) * 1e3
    print(f"{r['command']:32} {r['median'] * 1e3:8.2f}ms {(r['median'] - base) * 1e3:8.2f}ms {cpu:8.2f}ms")
PY
