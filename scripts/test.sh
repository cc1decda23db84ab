#!/usr/bin/env bash
# Runs every test of one preset through CTest. Extra arguments go to ctest
# (for example: -L core, or -j 2 to choose the number of tests at once).
set -euo pipefail
cd "$(dirname "$0")/.."
# Some suites run Node.js (the browser ones, the soak scripts' own tests).
source scripts/node.sh
zl_node_path
preset="${1:-default}"
shift || true
# As many tests at once as the cores this process may use (at most eight),
# and one web engine (a real window or a browser suite) per three of them,
# rounded to the nearest, at least one: on a two-core machine a second
# engine would starve the first. The window and browser tests each count as two.
cores=$(nproc)
jobs=$(( cores < 8 ? cores : 8 ))
engines=$(( (cores + 1) / 3 > 0 ? (cores + 1) / 3 : 1 ))
spec="build/$preset/web_engines.json"
if [[ -d "build/$preset" ]]; then
  printf '{"version":{"major":1,"minor":0},"local":[{"web_engines":[{"id":"0","slots":%d}]}]}\n' \
    "$engines" > "$spec"
  set -- --resource-spec-file "$PWD/$spec" "$@"
fi
ctest --preset "$preset" -j "$jobs" "$@"
