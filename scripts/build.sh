#!/usr/bin/env bash
# Configures and builds one CMake preset (default, asan or tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
# The back end embeds the built front end, so it comes first.
bash scripts/frontend.sh build
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
