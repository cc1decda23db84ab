#!/usr/bin/env bash
# Runs every benchmark program of the default build, then the front end's
# benches (the built page in Chromium against the harness).
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/default/bench/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $b"
  "$b" --benchmark_min_time=0.2 "$@"
done
for b in frontend/bench/*.bench.mjs; do
  [[ -f "$b" ]] || continue
  echo "== $b"
  node "$b"
done
