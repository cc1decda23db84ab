#!/usr/bin/env bash
# A walk through the application in the real window, a fresh start per
# language (a HID display, the lighting controller and a TFT screen
# simulated): the devices page, each device's panel, the controller's four
# tabs, the screens page, the screen's panel, the theme editor and its widget
# dialog, the settings page and back to the monitor, two seconds after each
# click. Prints each step's longest stall: the largest gap between the ticks
# of a 50 ms timer in the page, from the click to the end of those seconds.
#   bench/page_tour.sh [language…]   (default de-De ar-Sa zh-Hans)
# ZL_TOUR_THEME=light|dark starts in that theme; ZL_TOUR_SHOTS=DIR keeps a
# picture of each step there (taking it costs the page a little).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build/default --target zl_tests_core_window >/dev/null
ZL_TOUR_LANGUAGES="${*:-de-De ar-Sa zh-Hans}" ./build/default/tests/zl_tests_core_window \
  --gtest_also_run_disabled_tests --gtest_filter='DesktopWindowTools.DISABLED_PageTour' 2>/dev/null |
  grep -vE '^\[ +(RUN|==========|----------|PASSED) |^Note:|^Running main'
