#!/usr/bin/env bash
# Frames a second a simulated TFT screen gets from the real application
# window (under a private X server), and the CPU it costs the application
# and its web process, for a still picture, a GIF and a video clip theme.
#   bench/screen_stream.sh [seconds per theme]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-20}"
cmake --build build/default --target zl_tests_core_window >/dev/null
ZL_MEASURE_SECONDS="$secs" ./build/default/tests/zl_tests_core_window \
  --gtest_filter='DesktopWindowScreen.*' 2>/dev/null | grep -E '^\[ measure|^\[ +(OK|FAILED)'
