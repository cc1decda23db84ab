#!/usr/bin/env bash
# Runs every test of one preset through CTest. Extra arguments go to ctest
# (for example: -L core).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
ctest --preset "$preset" "$@"
