#include "platform/desktop/window_fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace zl {

WindowFit fit_window(int width, int height, const ScreenRect& work_area, bool desktop_places) {
  WindowFit fit;
  if (width <= 0 || height <= 0) return fit;
  // The page's size is `steps` steps of step_w x step_h; the window takes as
  // many as the work area holds, and no more than the page has.
  const int steps = std::gcd(width, height);
  const int step_w = width / steps, step_h = height / steps;
  int taken = steps;
  const auto held = [&](int room) {
    return std::min((work_area.width - room) / step_w, (work_area.height - room) / step_h);
  };
  if (work_area.width > 0 && work_area.height > 0) {
    taken = std::clamp(held(0), 1, steps);
    if (taken < steps && desktop_places) taken = std::clamp(held(1), 1, steps);
  }
  fit.zoom = static_cast<double>(taken) / steps;
  fit.placed.width = step_w * taken;
  fit.placed.height = step_h * taken;
  // Centred; a window larger than the work area (a monitor smaller than one
  // step) starts at its corner.
  fit.placed.x = work_area.x + std::max(0, (work_area.width - fit.placed.width) / 2);
  fit.placed.y = work_area.y + std::max(0, (work_area.height - fit.placed.height) / 2);
  return fit;
}

std::string describe(const WindowFit& fit) {
  return fmt::format("{}x{}{:+d}{:+d} zoom {:.4g}", fit.placed.width, fit.placed.height, fit.placed.x,
                     fit.placed.y, fit.zoom);
}

}  // namespace zl
