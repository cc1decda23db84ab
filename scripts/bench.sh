#!/usr/bin/env bash
# Runs every benchmark program of the default build.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/default/bench/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $b"
  "$b" --benchmark_min_time=0.2 "$@"
done
