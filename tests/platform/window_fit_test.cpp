#include "platform/desktop/window_fit.h"

#include <gtest/gtest.h>

namespace zl {
namespace {

TEST(WindowFit, ScalesDownWholeAndCentresOnlyWhereTheWorkAreaIsSmaller) {
  struct Case {
    ScreenRect work_area;
    WindowFit expected;
  };
  const Case cases[] = {
      // Large enough: whole, centred, as before.
      {{0, 0, 1920, 1080}, {{240, 90, 1440, 900}, 1.0}},
      {{0, 0, 1440, 900}, {{0, 0, 1440, 900}, 1.0}},
      // A second monitor to the right of the first, and a panel on top.
      {{1920, 27, 2560, 1413}, {{2480, 283, 1440, 900}, 1.0}},
      // Laptop screens: the height decides, in whole 8 x 5 steps.
      {{0, 0, 1366, 768}, {{71, 1, 1224, 765}, 0.85}},
      {{0, 0, 1280, 720}, {{64, 0, 1152, 720}, 0.8}},
      {{0, 0, 1280, 800}, {{0, 0, 1280, 800}, 8.0 / 9}},
      // A panel takes 32 px: 137 steps.
      {{0, 32, 1280, 688}, {{92, 33, 1096, 685}, 137.0 / 180}},
      // The width decides on a tall screen.
      {{0, 0, 1080, 1920}, {{0, 622, 1080, 675}, 0.75}},
      // One pixel short of the full size.
      {{0, 0, 1439, 900}, {{3, 2, 1432, 895}, 179.0 / 180}},
      // Less than one step: the smallest window, at the corner.
      {{10, 20, 4, 3}, {{10, 20, 8, 5}, 1.0 / 180}},
      // No monitor known: whole.
      {{0, 0, 0, 0}, {{0, 0, 1440, 900}, 1.0}},
  };
  for (const auto& c : cases) {
    const WindowFit fit = fit_window(1440, 900, c.work_area);
    EXPECT_EQ(fit.placed, c.expected.placed) << describe(fit);
    EXPECT_DOUBLE_EQ(fit.zoom, c.expected.zoom) << describe(fit);
    // The page still lays out at its own size.
    EXPECT_DOUBLE_EQ(fit.placed.width / fit.zoom, 1440.0);
    EXPECT_DOUBLE_EQ(fit.placed.height / fit.zoom, 900.0);
  }
  EXPECT_EQ(describe(fit_window(1440, 900, {0, 0, 1366, 768})), "1224x765+71+1 zoom 0.85");
}

TEST(WindowFit, WhereTheDesktopPlacesItAScaledDownWindowStaysAStepInside) {
  const struct {
    ScreenRect work_area;
    ScreenRect placed;
  } cases[] = {
      // Already short of both edges.
      {{0, 0, 1366, 768}, {71, 1, 1224, 765}},
      // As tall as the monitor otherwise.
      {{0, 0, 1280, 720}, {68, 2, 1144, 715}},
      {{0, 0, 1280, 800}, {4, 2, 1272, 795}},
      // Whole: as it is, even where it fills the monitor.
      {{0, 0, 1440, 900}, {0, 0, 1440, 900}},
      {{0, 0, 1920, 1080}, {240, 90, 1440, 900}},
  };
  for (const auto& c : cases) {
    const WindowFit fit = fit_window(1440, 900, c.work_area, true);
    EXPECT_EQ(fit.placed, c.placed) << describe(fit);
    EXPECT_DOUBLE_EQ(fit.placed.width / fit.zoom, 1440.0);
  }
}

}  // namespace
}  // namespace zl
