#!/usr/bin/env bash
# Frames a second a simulated TFT screen gets from the real application
# window (under a private X server), and the CPU it costs the application,
# its web view's processes and ffmpeg, for a still picture, a GIF and a video
# clip theme; the simulated screen's own work is not counted
# (bench/support/cpu_share.sh).
#   [RUNS=n] [ZL_BUILD="tree..."] bench/screen_stream.sh [seconds per theme]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-20}"
source bench/support/runs.sh
one_run() {
  cmake --build "$1" --target zl_tests_core_window >/dev/null
  ZL_MEASURE_SECONDS="$secs" "$1/tests/zl_tests_core_window" --gtest_filter='DesktopWindowScreen.*' 2>/dev/null |
    grep -E '^\[ (measure|memory)|^\[ +(OK|FAILED)' || true
}
zl_bench_runs
