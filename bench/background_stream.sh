#!/usr/bin/env bash
# Two simulated TFT screens fed by the real application window hidden in the
# tray, with no screen page open: first a still picture with widgets beside a
# plain still picture, then the same still picture beside a clip the back end
# plays. Prints the frames a second each screen gets and the CPU it costs the
# application, its web process and ffmpeg, per phase.
#   bench/background_stream.sh [seconds per phase]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-120}"
cmake --build build/default --target zl_tests_core_window >/dev/null
ZL_MEASURE_SECONDS="$secs" ./build/default/tests/zl_tests_core_window \
  --gtest_filter='DesktopWindowBackground.*' 2>/dev/null | grep -E '^\[ measure|^\[ +(OK|FAILED)'
