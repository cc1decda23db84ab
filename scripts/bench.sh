#!/usr/bin/env bash
# Runs every benchmark program of the default build, the start of the real
# window, then the front end's benches (the built page in Chromium against
# the harness).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh
zl_node_path
for b in build/default/bench/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $b"
  "$b" --benchmark_min_time=0.2 "$@"
done
# Start to first paint and to the monitor's readings, the real window under
# its own X server (10 runs; min, median and max).
if [[ -x build/default/bench/first_paint ]]; then
  echo "== build/default/bench/first_paint"
  build/default/bench/first_paint
fi
for b in frontend/bench/*.bench.mjs; do
  [[ -f "$b" ]] || continue
  echo "== $b"
  node "$b"
done
