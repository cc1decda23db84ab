#!/usr/bin/env bash
# Configures and builds one CMake preset (default, asan or tsan); further
# arguments name the targets to build (default: all of them).
# With ccache installed, compilations go through it; its cache lives outside
# the clone (ccache's own default, ~/.cache/ccache, unless CCACHE_DIR says
# otherwise) and paths are taken relative to the clone, so every clone and
# every CI run on the machine share it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
# The back end embeds the built front end, so it comes first.
bash scripts/frontend.sh build
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  # The clang builds compile against precompiled headers (CMakeLists.txt),
  # which ccache caches only when it may ignore the macros a precompiled
  # header defines and the time macros (no file of ours uses them).
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake --preset "$preset" "${launcher[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
