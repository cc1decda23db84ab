#!/usr/bin/env bash
# Simulated TFT screens fed by the real application window hidden in the
# tray, with no screen page open: first a still picture with widgets beside a
# plain still picture, then the same still picture beside a clip the back end
# plays, then four screens each on a clip (a run of the application of its
# own). Prints the frames a second each screen gets and the CPU it costs the
# application, its web view's processes and ffmpeg, per phase; the simulated
# screens' own work is not counted (bench/support/cpu_share.sh).
#   [RUNS=n] [ZL_BUILD="tree..."] bench/background_stream.sh [seconds per phase]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-120}"
source bench/support/runs.sh
one_run() {
  cmake --build "$1" --target zl_tests_core_window >/dev/null
  local filter
  # Each in a process of its own: the window runs once per process.
  for filter in DesktopWindowBackground.ScreensKeepTheirThemesWithTheWindowHidden \
    DesktopWindowTools.DISABLED_FourClipScreensWithTheWindowHidden; do
    ZL_MEASURE_SECONDS="$secs" "$1/tests/zl_tests_core_window" --gtest_also_run_disabled_tests \
      --gtest_filter="$filter" 2>/dev/null |
      grep -E '^\[ (measure|memory)|^\[ +(OK|FAILED)' || true
  done
}
zl_bench_runs
