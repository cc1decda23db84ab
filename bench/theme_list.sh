#!/usr/bin/env bash
# A screen page with twenty themes in the real application window (under a
# private X server): when the active theme's thumbnail and all the others
# show, and the longest pause of the page's thread meanwhile; run `runs`
# times (default 3).
#   bench/theme_list.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
cmake --build build/default --target zl_tests_core_window >/dev/null
for _ in $(seq "$runs"); do
  ./build/default/tests/zl_tests_core_window \
    --gtest_filter='DesktopWindowThemes.*' 2>/dev/null |
    grep -E '^\[ measure|^\[ +(OK|FAILED)'
done
