#!/usr/bin/env bash
# How closely the screen page's preview of a 640 x 480 clip follows the
# clip the screen plays, in the real application window: the largest and
# mean distance at each sync event over a minute.
#   bench/preview_sync.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build/default --target zl_tests_core_window >/dev/null
ZL_SYNC_SECONDS="${1:-60}" ./build/default/tests/zl_tests_core_window --gtest_also_run_disabled_tests \
  --gtest_filter='DesktopWindowTools.DISABLED_PreviewFollowsTheScreen' 2>/dev/null | grep -E '^over|^\[ +(OK|FAILED)|never'
