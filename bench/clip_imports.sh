#!/usr/bin/env bash
# Clips that need converting (1920 x 1080 MPEG-4 of 40, 50 and 60 s, made
# once in /tmp/zl-import-clips) imported through the theme editor in the
# real application window, one after another, each until the editor's
# preview shows the clip; prints how long each took and the page's longest
# stall (the largest gap between a 100 ms timer's ticks in the page, from
# the click on Add until the clip shows), fails on a frozen page,
# a progress left up or a preview that never shows the clip.
# The editor after each import is kept as /tmp/zl-window-imports-editor-N.png.
#   bench/clip_imports.sh [imports, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build/default --target zl_tests_core_window >/dev/null
ZL_IMPORTS="${1:-10}" ./build/default/tests/zl_tests_core_window --gtest_also_run_disabled_tests \
  --gtest_filter='DesktopWindowTools.DISABLED_ClipImportsInARow' 2>/dev/null | grep -E '^import|^\[ +(OK|FAILED)|Failure|never|import [0-9]'
