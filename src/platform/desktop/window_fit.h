// How a window laid out for one size fits a monitor: whole where the
// monitor's work area holds it, else scaled down (the page's zoom) until it
// does, and centred in the work area. The page always lays out at its one
// size in CSS pixels. No toolkit state.
#pragma once

#include <string>

namespace zl {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct WindowFit {
  // The window on the screen, in the desktop's own (logical) pixels.
  ScreenRect placed;
  // The page's zoom: its CSS pixels per screen pixel, 1 where it fits whole.
  double zoom = 1.0;
  bool operator==(const WindowFit&) const = default;
};

// `width` x `height` (the page's size) on `work_area`. A smaller window keeps
// the page's proportions in whole steps (1440 x 900: 8 x 5 pixels each), so
// the page still lays out at exactly its size. An empty work area (no
// monitor known yet) leaves the window whole, at the work area's corner.
// `desktop_places`: the desktop, not the window, chooses where it goes (a
// Wayland session). A scaled-down window then stays a step short of the work
// area's edges: a window as tall or as wide as the work area is put in its
// corner rather than its middle by some desktops (mutter).
WindowFit fit_window(int width, int height, const ScreenRect& work_area, bool desktop_places = false);

// "1224x765+71+1 zoom 0.85", for the log.
std::string describe(const WindowFit& fit);

}  // namespace zl
