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
# As many tests at once as the cores this process may use, at most four: on
# a two-core machine four would starve the real-window and browser tests.
cores=$(nproc)
ctest --preset "$preset" -j "$(( cores < 4 ? cores : 4 ))" "$@"
